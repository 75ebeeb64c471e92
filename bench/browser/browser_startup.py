#!/usr/bin/env python3
"""Start-up, memory and idle CPU of the dock application's window beside a bare
WebKitGTK program and, when installed, Chromium's app window, on the same page.

Runs inside a private mount namespace that trusts the test CA and holds the
agent's files on tmpfs (run it through bench/browser/browser-startup.sh). Starts
its own X server (1440 x 900), session bus and the sample server, then,
alternating, N times each program, measures exec -> the self-service page
painted (the page's dark header seen on the screen, read through Xlib), then
the PSS over all its processes. With --idle-seconds S (default 60) it also
measures, once per program, the CPU time all its processes use in the first S
seconds after the paint while nothing happens.

The bare program runs twice: as is, and with WEBKIT_DISABLE_COMPOSITING_MODE=1
(what the hardware-acceleration policy "never" does), on this page, which
scrolls.

With --installed PREFIX (a `cmake --install` prefix) the program installed there
is measured too, started as a desktop does it: `gio launch` of its desktop
entry, which is D-Bus activatable, so the session bus (started with the
prefix's share/ in XDG_DATA_DIRS) starts it from its service file.
"""
import argparse
import ctypes
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

PR_SET_CHILD_SUBREAPER = 36
TOKEN = "bench-device-token"


def children_of(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            kids.append(int(entry))
    return kids


def tree(pid):
    out = [pid]
    for kid in children_of(pid):
        out += tree(kid)
    return out


def own_descendants(exclude):
    return [p for p in tree(os.getpid())[1:] if p not in exclude]


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpu_ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def kill_all(pids):
    for p in reversed(pids):
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass
    end = time.monotonic() + 10
    while time.monotonic() < end and any(os.path.exists("/proc/%d" % p) for p in pids):
        reap()
        time.sleep(0.05)


class Screen:
    """Reads columns of the root window: cheap enough to poll every few ms."""

    def __init__(self, display, xs, height):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XGetImage.restype = ctypes.c_void_p
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                       ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XGetPixel.restype = ctypes.c_ulong
        self.x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        self.x11.XDestroyImage.argtypes = [ctypes.c_void_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.display = self.x11.XOpenDisplay(display.encode())
        if not self.display:
            raise RuntimeError("cannot open display " + display)
        self.root = self.x11.XDefaultRootWindow(self.display)
        self.xs, self.height = xs, height

    def header_seen(self):
        return any(self.column_has_header(x) for x in self.xs)

    def column_has_header(self, x):
        image = self.x11.XGetImage(self.display, self.root, x, 0, 1, self.height, 0xFFFFFFFF, 2)
        if not image:
            return False
        try:
            run = 0
            # Fetching every pixel through ctypes is slow; every 4th row is enough for a 48 px header.
            for y in range(0, self.height, 4):
                p = self.x11.XGetPixel(image, 0, y)
                r, g, b = (p >> 16) & 255, (p >> 8) & 255, p & 255
                run = run + 1 if (r < 60 and g < 60 and b > r + 25) else 0
                if run >= 8:
                    return True
            return False
        finally:
            self.x11.XDestroyImage(image)


def measure(name, argv, env, screen, exclude, idle_seconds):
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    painted = None
    while time.monotonic() - start < 60:
        if screen.header_seen():
            painted = time.monotonic() - start
            break
        time.sleep(0.005)
    if painted is None:
        kill_all(own_descendants(exclude))
        raise RuntimeError("%s: page never painted" % name)
    idle = None
    if idle_seconds:
        time.sleep(1)
        before = cpu_ticks(own_descendants(exclude))
        time.sleep(idle_seconds - 1)
        idle = (cpu_ticks(own_descendants(exclude)) - before) / os.sysconf("SC_CLK_TCK")
        idle *= idle_seconds / (idle_seconds - 1)
    else:
        time.sleep(3)
    pids = own_descendants(exclude)
    pss = pss_kib(pids)
    kill_all(pids)
    proc.wait()
    return painted, pss, idle


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--bare", required=True)
    ap.add_argument("--server", required=True)
    ap.add_argument("--ca", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--idle-seconds", type=float, default=60)
    ap.add_argument("--installed", help="a cmake --install prefix: also measure `gio launch` of its desktop entry")
    args = ap.parse_args()

    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    work = tempfile.mkdtemp(prefix="torvane-browser-bench.")
    env = dict(os.environ)
    env.update(XDG_RUNTIME_DIR=os.path.join(work, "run"), GDK_BACKEND="x11", NO_AT_BRIDGE="1")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    env.pop("WAYLAND_DISPLAY", None)
    if args.installed:
        share = os.path.join(os.path.abspath(args.installed), "share")
        env["XDG_DATA_DIRS"] = share + ":" + env.get("XDG_DATA_DIRS", "/usr/local/share:/usr/share")

    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1440x900x24", "-nolisten", "tcp"],
                            pass_fds=[w], stderr=subprocess.DEVNULL)
    os.close(w)
    env["DISPLAY"] = ":" + os.read(r, 64).decode().strip()
    os.close(r)
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                           env=env)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
    server = subprocess.Popen([sys.executable, args.server, "--port", "0", "--cert", args.ca + "/server.crt", "--key",
                               args.ca + "/server.key", "--token", TOKEN, "--quiet", "--no-ipv6"],
                              stdout=subprocess.PIPE, env=env)
    port = int(server.stdout.readline().decode().split()[1])
    origin = "https://localhost:%d" % port
    url = origin + "/device/%s/self-service" % TOKEN
    with open("/etc/tarrow/com.tarrow.agent.plist", "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict><key>TorvaneURL</key>'
                "<string>%s</string></dict></plist>\n" % origin)
    exclude = {xvfb.pid, bus.pid, server.pid}
    # Left of the header's text: in a window at the left edge (bare, Chromium)
    # and in the dock application's, centred on the 1440 x 900 work area.
    screen = Screen(env["DISPLAY"], [10, 180], 900)

    def fresh_home():
        home = tempfile.mkdtemp(dir=work)
        e = dict(env)
        e.update(HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_CACHE_HOME=home + "/.cache")
        return e

    programs = [("dock application", lambda e: [args.program], {}),
                ("bare WebKitGTK", lambda e: [args.bare, url], {}),
                ("bare WebKitGTK, no compositing", lambda e: [args.bare, url], {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"})]
    if args.installed:
        entry = os.path.join(os.path.abspath(args.installed), "share/applications/com.torvane.desktop.desktop")
        programs.insert(1, ("installed, gio launch", lambda e: ["gio", "launch", entry], {}))
    chromium = shutil.which("chromium")

    def chromium_argv(e):
        # Chromium reads trust from NSS, not the bundle: the test CA goes into a
        # private NSS database in its home (verification stays on).
        nssdb = "sql:" + e["HOME"] + "/.pki/nssdb"
        os.makedirs(e["HOME"] + "/.pki/nssdb")
        subprocess.run(["certutil", "-N", "--empty-password", "-d", nssdb], check=True)
        subprocess.run(["certutil", "-A", "-n", "torvane-test-ca", "-t", "C,,", "-i", args.ca + "/ca.crt", "-d", nssdb],
                       check=True)
        return [
            chromium, "--app=" + url, "--user-data-dir=" + e["HOME"] + "/chromium", "--no-first-run",
            "--no-default-browser-check", "--window-position=0,0", "--window-size=1100,720", "--no-sandbox",
            "--disable-gpu", "--password-store=basic"]

    if chromium and shutil.which("certutil"):
        programs.append(("Chromium app window", chromium_argv, {}))
    results = {name: ([], [], None) for name, _, _ in programs}
    try:
        for i in range(args.runs):
            for name, argv, extra in programs:
                e = fresh_home()
                e.update(extra)
                painted, pss, _ = measure(name, argv(e), e, screen, exclude, 0)
                results[name][0].append(painted)
                results[name][1].append(pss)
                print("run %d: %-32s painted %.3f s, PSS %d MiB" % (i + 1, name, painted, pss // 1024), flush=True)
        if args.idle_seconds:
            for name, argv, extra in programs:
                e = fresh_home()
                e.update(extra)
                _, _, idle = measure(name, argv(e), e, screen, exclude, args.idle_seconds)
                results[name] = (results[name][0], results[name][1], idle)
                print("%-32s idle CPU %.2f s in the first %.0f s after paint" % (name, idle, args.idle_seconds),
                      flush=True)
    finally:
        for p in (server, bus, xvfb):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        reap()
        shutil.rmtree(work, ignore_errors=True)

    print()
    for name, (times, pss, idle) in results.items():
        print("%-32s median painted %.3f s, median PSS %d MiB%s" % (
            name, statistics.median(times), statistics.median(pss) // 1024,
            "" if idle is None else ", idle CPU %.2f s/min" % (idle * 60 / args.idle_seconds)))
    dock = statistics.median(results["dock application"][0])
    bare = statistics.median(results["bare WebKitGTK"][0])
    print("dock / bare painted: %.2f (target <= 1.0)" % (dock / bare))
    if "Chromium app window" in results:
        chrome = statistics.median(results["Chromium app window"][0])
        print("Chromium / dock painted: %.2f (target >= 1.2)" % (chrome / dock))
    return 0


if __name__ == "__main__":
    sys.exit(main())
