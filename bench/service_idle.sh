#!/bin/sh
# bench/service_idle.sh [BUILD_DIR]
#
# Idle cost of the dock application's device service: runs the real
# TorvaneDesktop (GUI route) against the sample server on loopback, lets it
# settle (WINDOW=closed: then closes its window with Ctrl+W, as a user leaves
# it running for the badge), then counts over DURATION seconds the process's
# wake-ups (voluntary + involuntary context switches, summed over its threads,
# with a per-thread breakdown) and CPU time (utime + stime), and the polls the
# server saw. Figures are reported in total and per 60-second poll interval.
#
# Every figure is summed over the program and the processes below it (its
# window process, WebKit's web and network processes and their sandbox), and
# the proportional set size (PSS, /proc/PID/smaps_rollup) of all of them is
# printed at the start and the end of the window.
#
# Runs as root inside isolated-run.sh (test CA trusted, agent files on tmpfs),
# under its own D-Bus session and Xvfb. Environment: DURATION (default 180),
# SETTLE (default 15), WINDOW (open or closed; default open), CLOSED_WAIT
# (closed only: seconds waited after the window closed before measuring,
# default 0); GRACE_SECONDS sets the program's TORVANE_WINDOW_GRACE_SECONDS
# (how long the window's process outlives the closed window; 120 by default).
#
# MODE=handover measures a later launch instead: with the first instance
# running, RUNS (default 40) launches of `TorvaneDesktop --background` (found
# the first instance, handed over, ended with 0) are timed from exec to exit,
# beside the spawn floor (bench/spawn_baseline: an exec plus one posix_spawn
# of itself) and a bare exec of /bin/true.
set -eu

build=$(cd "${1:-build}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
duration=${DURATION:-180}
settle=${SETTLE:-15}
token=bench-device-token-0001

if [ "${TORVANE_BENCH_STAGE:-}" = inner ]; then
    # Inside the namespace, the bus and the display: start, settle, measure.
    snapshot() {  # pid → lines "tid comm voluntary nonvoluntary cpu-ticks"
        for task in /proc/"$1"/task/*; do
            tid=${task##*/}
            comm=$(cat "$task/comm" 2>/dev/null) || continue
            v=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$task/status" 2>/dev/null) || continue
            n=$(awk '/^nonvoluntary_ctxt_switches/ {print $2}' "$task/status" 2>/dev/null) || continue
            # utime and stime follow the parenthesised name, which may hold spaces.
            t=$(sed 's/.*) //' "$task/stat" 2>/dev/null | awk '{print $12 + $13}') || continue
            echo "$tid $(echo "$comm" | tr ' ' '_') $v $n $t"
        done
    }
    tree() {  # pid → it and every process below it, one a line
        ps -e -o pid=,ppid= | awk -v root="$1" '
            { pid[NR] = $1; parent[NR] = $2 }
            END {
                keep[root] = 1
                do { grown = 0; for (i in pid) if (!(pid[i] in keep) && (parent[i] in keep)) { keep[pid[i]] = 1; grown = 1 } } while (grown)
                for (p in keep) print p
            }'
    }
    snapshot_tree() { for p in $(tree "$1"); do snapshot "$p"; done; }
    cpu_ticks() { for p in $(tree "$1"); do awk '{print $14 + $15}' /proc/"$p"/stat 2>/dev/null; done | awk '{t += $1} END {print t + 0}'; }
    pss() {  # "PSS MiB (private MiB) in N processes: comm=PSS ..."
        for p in $(tree "$1"); do
            k=$(awk '/^Pss:/ {pss = $2} /^Private_(Clean|Dirty):/ {private += $2} END {if (pss != "") print pss, private + 0}' \
                /proc/"$p"/smaps_rollup 2>/dev/null) || continue
            [ -n "$k" ] && echo "$(tr ' ' '_' </proc/"$p"/comm 2>/dev/null) $k"
        done | awk '{t += $2; own += $3; n++; list = list sprintf(" %s=%.1f", $1, $2 / 1024)}
            END {printf "%.1f MiB (private %.1f MiB) in %d processes:%s\n", t / 1024, own / 1024, n, list}'
    }
    polls() {
        curl -s --cacert "$TORVANE_BENCH_CA/ca.crt" \
            "https://localhost:$TORVANE_BENCH_PORT/__control/requests?path_contains=/desktop" |
            python3 -c 'import json,sys; print(len(json.load(sys.stdin)["requests"]))'
    }

    "$build/app/TorvaneDesktop" >"$TORVANE_BENCH_WORK/program.log" 2>&1 &
    pid=$!
    sleep "$settle"
    kill -0 "$pid" 2>/dev/null || { echo "TorvaneDesktop exited early:" >&2; cat "$TORVANE_BENCH_WORK/program.log" >&2; exit 1; }
    if [ "${MODE:-idle}" = handover ]; then
        python3 - "$build" "${RUNS:-40}" <<'PY'
import statistics, subprocess, sys, time
build, runs = sys.argv[1], int(sys.argv[2])
def timed(argv):
    samples = []
    for _ in range(runs):
        start = time.perf_counter()
        status = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        samples.append((time.perf_counter() - start) * 1000)
        if status not in (0, 50):
            sys.exit(f"{argv[0]} ended with {status}")
    return statistics.median(samples), min(samples), max(samples)
rows = [("TorvaneDesktop --background (hand-over)", timed([build + "/app/TorvaneDesktop", "--background"])),
        ("spawn_baseline (spawn floor)", timed([build + "/bench/spawn_baseline"])),
        ("/bin/true (bare exec)", timed(["/bin/true"]))]
for name, (median, low, high) in rows:
    print(f"{name:42s} median {median:7.2f} ms  (min {low:.2f}, max {high:.2f}, {runs} runs)")
print(f"hand-over / spawn floor: {rows[0][1][0] / rows[1][1][0]:.2f}x")
PY
        kill "$pid"
        wait "$pid" 2>/dev/null || true
        exit 0
    fi
    if [ "${WINDOW:-open}" = closed ]; then
        # By its title: the window may belong to a process below the program (this Xvfb is the bench's own).
        window=$(timeout 30 xdotool search --all --sync --onlyvisible --name '^Torvane Desktop$' | head -1)
        xdotool windowfocus --sync "$window" key --clearmodifiers ctrl+w
        sleep 2
        xdotool search --all --onlyvisible --name '^Torvane Desktop$' >/dev/null &&
            { echo "the window did not close" >&2; exit 1; }
        echo "window closed with Ctrl+W; the program keeps running"
        echo "PSS just after closing: $(pss "$pid")"
        if [ "${CLOSED_WAIT:-0}" -gt 0 ]; then
            sleep "$CLOSED_WAIT"
            echo "waited ${CLOSED_WAIT}s more with the window closed"
        fi
    fi
    echo "processes measured: $(for p in $(tree "$pid"); do cat /proc/"$p"/comm 2>/dev/null; done | tr '\n' ' ')"
    echo "PSS at the start: $(pss "$pid")"
    snapshot_tree "$pid" >"$TORVANE_BENCH_WORK/before"
    cpu0=$(cpu_ticks "$pid")
    polls0=$(polls)
    # Once a second: the process's total wake-ups so far, to see when it woke.
    total_switches() {
        for p in $(tree "$1"); do cat /proc/"$p"/task/*/status 2>/dev/null; done |
            awk '/^(non)?voluntary_ctxt_switches/ {t += $2} END {print t}'
    }
    last=$(total_switches "$pid")
    : >"$TORVANE_BENCH_WORK/timeline"
    second=0
    while [ "$second" -lt "$duration" ]; do
        sleep 1
        second=$((second + 1))
        now=$(total_switches "$pid")
        [ "$now" != "$last" ] && echo "$second $((now - last))" >>"$TORVANE_BENCH_WORK/timeline"
        last=$now
    done
    snapshot_tree "$pid" >"$TORVANE_BENCH_WORK/after"
    cpu1=$(cpu_ticks "$pid")
    echo "PSS at the end: $(pss "$pid")"
    polls1=$(polls)
    kill "$pid"
    wait "$pid" 2>/dev/null || true

    hz=$(getconf CLK_TCK)
    echo "duration ${duration}s, polls seen by the server: $((polls1 - polls0))"
    awk -v hz="$hz" -v cpu0="$cpu0" -v cpu1="$cpu1" -v dur="$duration" '
        FNR == NR { v0[$1] = $3; n0[$1] = $4; t0[$1] = $5; next }
        {
            dv = $3 - ($1 in v0 ? v0[$1] : 0); dn = $4 - ($1 in n0 ? n0[$1] : 0); dt = $5 - ($1 in t0 ? t0[$1] : 0)
            if (dv + dn > 0) printf "  thread %-16s tid %-8s wake-ups %6d (voluntary %d, involuntary %d), CPU %.2f s\n", $2, $1, dv + dn, dv, dn, dt / hz
            total += dv + dn
        }
        END {
            intervals = dur / 60
            cpu = (cpu1 - cpu0) / hz
            printf "wake-ups: %d in all, %.1f per 60 s poll interval\n", total, total / intervals
            printf "CPU time: %.2f s in all, %.1f ms per 60 s poll interval\n", cpu, cpu * 1000 / intervals
        }' "$TORVANE_BENCH_WORK/before" "$TORVANE_BENCH_WORK/after"
    echo "(threads and processes that started and ended inside the window, such as curl's resolver, are not counted)"
    echo "seconds into the window with wake-ups (second: count; per-second sums of live threads):"
    awk '{printf "  %s: %s\n", $1, $2}' "$TORVANE_BENCH_WORK/timeline"
    exit 0
fi

[ -x "$build/app/TorvaneDesktop" ] || { echo "no $build/app/TorvaneDesktop: build first" >&2; exit 2; }
prefs=$(sed -n 's/^AgentPreferencesPath:[A-Z]*=//p' "$build/CMakeCache.txt")
agent_dir=$(dirname "$prefs")

work=$(mktemp -d /tmp/torvane-bench-XXXXXX)
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

ca="$build/test-ca"
sh "$src/scripts/make-test-ca.sh" "$ca"

started=$(python3 "$src/tools/sample_server/start_sample_server.py" --ca "$ca" --log "$work/server.out" \
    --token "$token" --host localhost --agent-plist "$work/agent/$(basename "$prefs")") ||
    { echo "sample server did not start" >&2; exit 1; }
server_pid=${started%% *}
port=${started##*:}

unset TARROW_ROOT_DIR
[ -n "${GRACE_SECONDS:-}" ] && export TORVANE_WINDOW_GRACE_SECONDS="$GRACE_SECONDS"
export TORVANE_BENCH_STAGE=inner TORVANE_BENCH_WORK="$work" TORVANE_BENCH_PORT="$port" TORVANE_BENCH_CA="$ca"
export HOME="$work" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
sh "$src/tests/support/isolated-run.sh" --bundle "$ca/ca-bundle.crt" --agent-config "$work/agent" \
    --agent-config-dir "$agent_dir" --token "$token" -- \
    dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" sh "$0" "$build"
