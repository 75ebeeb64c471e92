#!/usr/bin/env python3
"""Round trip of `TorvaneDesktop notify` when the child refuses at once (the
notification lock is held), beside a minimal C program that does pipe +
posix_spawn of itself + one line back. Prints the medians and their ratio.

    bench/notify_roundtrip.py BUILD_DIR [RUNS]
"""
import fcntl
import os
import statistics
import subprocess
import sys
import tempfile
import time


def median_ms(argv, env, runs, expect_status):
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
        samples.append((time.perf_counter() - start) * 1000)
        if done.returncode != expect_status:
            sys.exit(f"{argv[0]} exited {done.returncode}: {done.stderr.decode()}")
    return statistics.median(samples)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    program = os.path.join(build, "app", "TorvaneDesktop")
    baseline = os.path.join(build, "bench", "spawn_baseline")
    with tempfile.TemporaryDirectory() as runtime:
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        lock = open(os.path.join(runtime, "com.torvane.desktop.notify.lock"), "w")
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        # Interleave the two so that machine noise hits both alike.
        ours, floor = [], []
        for _ in range(5):
            ours.append(median_ms([program, "notify", "--url", "https://127.0.0.1/t"], env, runs // 5, 50))
            floor.append(median_ms([baseline], env, runs // 5, 50))
        a, b = statistics.median(ours), statistics.median(floor)
        print(f"notify round trip (lock held): {a:.2f} ms median")
        print(f"pipe + posix_spawn baseline:   {b:.2f} ms median")
        print(f"ratio: {a / b:.2f}")


if __name__ == "__main__":
    main()
