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

The bare program runs three times: as is, with WEBKIT_DISABLE_COMPOSITING_MODE=1
(what the hardware-acceleration policy "never" does, as the window has it),
and so with its web process in WebKit's sandbox too (as the window's is): the
like-for-like floor. The dock application runs with TORVANE_STARTUP_TRACE=1,
and its start-up milestones make the time budget printed at the end.

With --installed PREFIX (a `cmake --install` prefix) the program installed there
is measured too, started as a desktop does it: `gio launch` of its desktop
entry, which is D-Bus activatable, so the session bus (started with the
prefix's share/ in XDG_DATA_DIRS) starts it from its service file.
"""
import argparse
import ctypes
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchsupport import (add_common_arguments, become_subreaper, cpu_ticks, kill_all, pss_kib,  # noqa: E402
                          start_display_and_bus, stop, tree)

TOKEN = "bench-device-token"
OVERLAY_FADE_SECONDS = 0.3


def own_descendants(exclude):
    return [p for p in tree(os.getpid())[1:] if p not in exclude]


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


def read_milestones(path, start):
    """The program's start-up milestones (TORVANE_STARTUP_TRACE=1) in seconds after exec."""
    found = {}
    with open(path, errors="replace") as f:
        for line in f:
            parts = line.rstrip("\n").split(" ", 2)
            if len(parts) == 3 and parts[0] == "torvane-startup":
                found.setdefault(parts[2], float(parts[1]) / 1000 - start)
    return found


def measure(name, argv, env, screen, exclude, idle_seconds, trace=None):
    start = time.monotonic()
    err = open(trace, "w") if trace else subprocess.DEVNULL
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=err)
    if trace:
        err.close()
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
    milestones = read_milestones(trace, start) if trace else {}
    if trace:
        milestones["page painted (seen on screen)"] = painted
    return painted, pss, idle, milestones


def print_budget(runs):
    """Median time of each milestone after exec, in the order they came, and the step from the one before."""
    if not runs:
        return
    names = sorted({n for r in runs for n in r}, key=lambda n: statistics.median(r[n] for r in runs if n in r))
    print("\ndock application: time budget from exec (median of %d runs)" % len(runs))
    previous = 0.0
    for n in names:
        t = statistics.median(r[n] for r in runs if n in r)
        print("  %-34s %7.0f ms  (+%4.0f ms)" % (n, t * 1000, (t - previous) * 1000))
        previous = t


def main():
    ap = argparse.ArgumentParser()
    add_common_arguments(ap)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--idle-seconds", type=float, default=60)
    ap.add_argument("--installed", help="a cmake --install prefix: also measure `gio launch` of its desktop entry")
    args = ap.parse_args()

    become_subreaper()
    work = tempfile.mkdtemp(prefix="torvane-browser-bench.")
    env = dict(os.environ)
    env.update(XDG_RUNTIME_DIR=os.path.join(work, "run"), GDK_BACKEND="x11", NO_AT_BRIDGE="1")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    env.pop("WAYLAND_DISPLAY", None)
    if args.installed:
        share = os.path.join(os.path.abspath(args.installed), "share")
        env["XDG_DATA_DIRS"] = share + ":" + env.get("XDG_DATA_DIRS", "/usr/local/share:/usr/share")

    xvfb, bus = start_display_and_bus(env, "1440x900x24")
    sys.path.insert(0, os.path.dirname(os.path.abspath(args.server)))
    import start_sample_server
    server, port = start_sample_server.start(args.ca, token=TOKEN)
    origin = "https://localhost:%d" % port
    url = origin + "/device/%s/self-service" % TOKEN
    # The agent's folder is this namespace's own (isolated-run.sh --empty-agent-config).
    start_sample_server.write_agent_plist("/etc/tarrow/com.tarrow.agent.plist", origin)
    exclude = {xvfb.pid, bus.pid, server.pid}
    # Left of the header's text: in a window at the left edge (bare, Chromium)
    # and in the dock application's, centred on the 1440 x 900 work area.
    screen = Screen(env["DISPLAY"], [10, 180], 900)

    def fresh_home():
        home = tempfile.mkdtemp(dir=work)
        e = dict(env)
        e.update(HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_CACHE_HOME=home + "/.cache")
        return e

    programs = [("dock application", lambda e: [args.program], {"TORVANE_STARTUP_TRACE": "1"}),
                ("bare WebKitGTK", lambda e: [args.bare, url], {}),
                ("bare WebKitGTK, no compositing", lambda e: [args.bare, url], {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}),
                ("bare, no compositing, sandboxed", lambda e: [args.bare, url],
                 {"WEBKIT_DISABLE_COMPOSITING_MODE": "1", "BARE_WEBKIT_SANDBOX": "1"})]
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
    budget = []  # the dock application's milestones, one dict per run
    try:
        for i in range(args.runs):
            for name, argv, extra in programs:
                e = fresh_home()
                e.update(extra)
                trace = os.path.join(work, "trace.txt") if "TORVANE_STARTUP_TRACE" in extra else None
                painted, pss, _, milestones = measure(name, argv(e), e, screen, exclude, 0, trace)
                if trace:
                    budget.append(milestones)
                results[name][0].append(painted)
                results[name][1].append(pss)
                print("run %d: %-32s painted %.3f s, PSS %d MiB" % (i + 1, name, painted, pss // 1024), flush=True)
        if args.idle_seconds:
            for name, argv, extra in programs:
                e = fresh_home()
                e.update(extra)
                _, _, idle, _ = measure(name, argv(e), e, screen, exclude, args.idle_seconds)
                results[name] = (results[name][0], results[name][1], idle)
                print("%-32s idle CPU %.2f s in the first %.0f s after paint" % (name, idle, args.idle_seconds),
                      flush=True)
    finally:
        stop([server, bus, xvfb])
        shutil.rmtree(work, ignore_errors=True)

    print_budget(budget)
    print()
    for name, (times, pss, idle) in results.items():
        print("%-32s median painted %.3f s, median PSS %d MiB%s" % (
            name, statistics.median(times), statistics.median(pss) // 1024,
            "" if idle is None else ", idle CPU %.2f s/min" % (idle * 60 / args.idle_seconds)))
    # Like for like: the window draws without compositing, its web process
    # runs in WebKit's sandbox, and it fades its loading overlay out over 0.3 s
    # once the page has loaded.
    dock = statistics.median(results["dock application"][0])
    for floor_name in ("bare WebKitGTK, no compositing", "bare, no compositing, sandboxed"):
        floor = statistics.median(results[floor_name][0]) + OVERLAY_FADE_SECONDS
        print("dock / (%s + %.1f s fade) painted: %.2f%s" % (
            floor_name, OVERLAY_FADE_SECONDS, dock / floor,
            " (target <= 1.1)" if floor_name.endswith("sandboxed") else ""))
    if "Chromium app window" in results:
        chrome_times, _, chrome_idle = results["Chromium app window"]
        chrome = statistics.median(chrome_times)
        print("Chromium / dock painted: %.2f (target >= 1.2)" % (chrome / dock))
        dock_idle = results["dock application"][2]
        if dock_idle is not None and chrome_idle is not None:
            print("dock / Chromium idle CPU: %.2f (target <= 1.0)" % (dock_idle / chrome_idle if chrome_idle else 0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
