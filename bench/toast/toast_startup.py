#!/usr/bin/env python3
"""Start-up time and memory of the toast against a bare WebKitGTK program.

Runs inside a private mount namespace that trusts the test CA (run it through
bench/toast/toast-startup.sh). Starts its own X server, session bus and the
sample server, then, alternating, N times each:
  toast: `TorvaneDesktop notify --url PAGE` from exec to the parent's exit
         with "Notification displayed."; then the PSS of the toast child and
         its helper processes.
  bare:  bench_bare_webkit PAGE from exec to "load-finished"; then its PSS.
PAGE is the sample server's /toast/ready, which posts "ready" when it loads.
Prints the medians and the ratio.

With --cpu-page PATH it measures instead the CPU time the toast's processes use
while the card with that page stays on screen (--cpu-seconds), e.g. for a page
taller than the card, to weigh settings such as GTK_OVERLAY_SCROLLING=0
(--toast-env).
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchsupport import (add_common_arguments, become_subreaper, children_of, cpu_ticks,  # noqa: E402
                          kill_all, pss_kib, start_display_and_bus, stop, tree)


def toast_child(exclude):
    end = time.monotonic() + 10
    while time.monotonic() < end:
        for kid in children_of(os.getpid()):
            if kid in exclude:
                continue
            try:
                with open("/proc/%d/comm" % kid) as f:
                    if f.read().strip() == "TorvaneDesktop":
                        return kid
            except OSError:
                pass
        time.sleep(0.02)
    return None


def measure_cpu(args, env, toast_env, url, helpers):
    """CPU time of the toast's processes over a window while the card is shown."""
    hz = os.sysconf("SC_CLK_TCK")
    samples = []
    for i in range(args.runs):
        parent = subprocess.run([args.program, "notify", "--url", url], capture_output=True, env=toast_env,
                                timeout=120)
        if parent.returncode != 0:
            print("toast run failed: %r" % parent.stderr)
            return 1
        child = toast_child(helpers)
        time.sleep(2)  # past loading
        pids = tree(child)
        before = cpu_ticks(pids)
        time.sleep(args.cpu_seconds)
        used = (cpu_ticks(tree(child)) - before) / hz
        samples.append(used)
        print("run %d: %.2f CPU s in %.0f s" % (i + 1, used, args.cpu_seconds), flush=True)
        kill_all(tree(child))
    print("median CPU: %.2f s per %.0f s shown" % (statistics.median(samples), args.cpu_seconds))
    return 0


def main():
    ap = argparse.ArgumentParser()
    add_common_arguments(ap)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--settle", type=float, default=3.0, help="seconds before reading PSS")
    ap.add_argument("--toast-env", action="append", default=[], help="KEY=VALUE for the toast only")
    ap.add_argument("--cpu-page", help="instead: CPU seconds the toast burns while showing this page path")
    ap.add_argument("--cpu-seconds", type=float, default=30)
    args = ap.parse_args()

    become_subreaper()
    work = tempfile.mkdtemp(prefix="torvane-toast-bench.")
    env = dict(os.environ)
    for sub in ("run", "home/.cache", "home/.config"):
        os.makedirs(os.path.join(work, sub), exist_ok=True)
    os.chmod(os.path.join(work, "run"), 0o700)
    env.update(XDG_RUNTIME_DIR=os.path.join(work, "run"), HOME=os.path.join(work, "home"),
               XDG_CACHE_HOME=os.path.join(work, "home/.cache"), XDG_CONFIG_HOME=os.path.join(work, "home/.config"),
               GDK_BACKEND="x11", NO_AT_BRIDGE="1")
    env.pop("WAYLAND_DISPLAY", None)

    xvfb, bus = start_display_and_bus(env, "1920x1080x24")
    sys.path.insert(0, os.path.dirname(os.path.abspath(args.server)))
    import start_sample_server
    server, port = start_sample_server.start(args.ca)
    url = "https://localhost:%d/toast/ready?quiet=1" % port
    toast_env = dict(env)
    for item in args.toast_env:
        key, _, value = item.partition("=")
        toast_env[key] = value

    helpers = {xvfb.pid, bus.pid, server.pid}
    if args.cpu_page:
        try:
            return measure_cpu(args, env, toast_env, "https://localhost:%d%s" % (port, args.cpu_page), helpers)
        finally:
            stop([server, bus, xvfb])
            subprocess.run(["rm", "-rf", work])
    toast_times, bare_times, toast_pss, bare_pss = [], [], [], []
    try:
        for i in range(args.runs):
            # toast
            start = time.monotonic()
            parent = subprocess.run([args.program, "notify", "--url", url], capture_output=True, env=toast_env,
                                    timeout=120)
            elapsed = time.monotonic() - start
            if parent.returncode != 0 or parent.stdout.decode() != "Notification displayed.\n":
                print("toast run failed: %d %r %r" % (parent.returncode, parent.stdout, parent.stderr))
                return 1
            toast_times.append(elapsed)
            child = toast_child(helpers)
            time.sleep(args.settle)
            pids = tree(child)
            toast_pss.append(pss_kib(pids))
            kill_all(tree(child))

            # bare
            start = time.monotonic()
            bare = subprocess.Popen([args.bare, url], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
            line = bare.stdout.readline().decode()
            elapsed = time.monotonic() - start
            if line.strip() != "load-finished":
                print("bare run failed")
                return 1
            bare_times.append(elapsed)
            time.sleep(args.settle)
            pids = tree(bare.pid)
            bare_pss.append(pss_kib(pids))
            kill_all(tree(bare.pid))
            print("run %d: toast %.3f s %d MiB, bare %.3f s %d MiB" % (
                i + 1, toast_times[-1], toast_pss[-1] // 1024, bare_times[-1], bare_pss[-1] // 1024), flush=True)
    finally:
        stop([server, bus, xvfb])
        subprocess.run(["rm", "-rf", work])

    t, b = statistics.median(toast_times), statistics.median(bare_times)
    tp, bp = statistics.median(toast_pss), statistics.median(bare_pss)
    print("median start-up: toast %.3f s, bare WebKitGTK %.3f s, ratio %.2f (target <= 1.15)" % (t, b, t / b))
    print("median PSS: toast %.0f MiB, bare WebKitGTK %.0f MiB, ratio %.2f" % (tp / 1024, bp / 1024, tp / bp))
    return 0


if __name__ == "__main__":
    sys.exit(main())
