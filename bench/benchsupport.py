"""What the Python benchmarks share: their common arguments, the processes a
measured program made (as their subreaper), their memory (PSS) and CPU time,
and a private X server and session bus to run them on."""
import ctypes
import os
import signal
import subprocess
import time

PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Orphans of the programs measured (detached children) become ours, so that they can be counted and ended."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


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
    """User and system time of the processes, in clock ticks (os.sysconf("SC_CLK_TCK") a second)."""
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


def wait_gone(pids, bound=10):
    end = time.monotonic() + bound
    while time.monotonic() < end:
        reap()
        if not any(os.path.exists("/proc/%d" % p) for p in pids):
            return
        time.sleep(0.05)


def kill_all(pids):
    """SIGKILL, children first, and wait until they are gone."""
    for p in reversed(pids):
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass
    wait_gone(pids)


def add_common_arguments(parser):
    """The programs both benchmarks measure, and the sample server they run against."""
    parser.add_argument("--program", required=True, help="TorvaneDesktop")
    parser.add_argument("--bare", required=True, help="bench_bare_webkit, the bare WebKitGTK program")
    parser.add_argument("--server", required=True, help="the sample server (start_sample_server.py beside it starts it)")
    parser.add_argument("--ca", required=True, help="the test CA's folder")


def start_display_and_bus(env, screen):
    """An Xvfb of `screen` (WxHxD) and a session bus, set in `env`; returns both processes."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", screen, "-nolisten", "tcp"],
                            pass_fds=[w], stderr=subprocess.DEVNULL)
    os.close(w)
    env["DISPLAY"] = ":" + os.read(r, 64).decode().strip()
    os.close(r)
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                           env=env)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
    return xvfb, bus


def stop(processes):
    for p in processes:
        p.terminate()
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
    reap()
