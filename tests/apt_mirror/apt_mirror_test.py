#!/usr/bin/env python3
"""scripts/apt-mirror.py against the apt sources in fixtures/.

    apt_mirror_test.py SOURCE_ROOT

fixtures/mixed holds one-line and deb822 files whose entries, in apt's order,
each break one rule before the entry that serves the suite (a comment, deb-src
only, a cdrom: or file: URI, another architecture, a file name apt ignores,
"Enabled: no", components without main); fixtures/deb822-only is a Debian 12
installation's own debian.sources without sources.list.
"""
import pathlib
import subprocess
import sys

# (fixture, architecture, suite, component, the URI printed; "": none serves it)
CASES = [
    ("mixed", "amd64", "bookworm", "main", "http://site-mirror.example/debian"),
    ("mixed", "arm64", "bookworm", "main", "http://arm64-only.example/debian"),
    ("mixed", "amd64", "bookworm", "contrib", "http://no-main.example/debian"),
    ("mixed", "amd64", "bookworm-updates", "main", "http://classic-updates.example/debian"),
    ("mixed", "amd64", "bookworm-security", "main", "http://security.example/debian-security"),
    ("mixed", "amd64", "bookworm-backports", "main", "http://classic-tabs.example/debian"),
    ("mixed", "amd64", "trixie", "main", ""),
    ("deb822-only", "amd64", "bookworm", "main", "https://mirror.example/debian"),
    ("deb822-only", "amd64", "bookworm-security", "main", "https://mirror.example/debian-security"),
    ("deb822-only", "amd64", "bookworm-security", "contrib", ""),
]


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    source = pathlib.Path(sys.argv[1])
    fixtures = pathlib.Path(__file__).resolve().parent / "fixtures"
    failures = 0
    for fixture, arch, suite, component, expected in CASES:
        run = subprocess.run(
            [sys.executable, source / "scripts/apt-mirror.py", "--root", fixtures / fixture,
             "--arch", arch, suite, component],
            capture_output=True, text=True,
        )
        if run.returncode != 0 or run.stdout != (expected + "\n" if expected else ""):
            failures += 1
            print(f"FAIL {fixture} {arch} {suite} {component}: expected {expected!r}, "
                  f"got {run.stdout!r}, exit status {run.returncode} {run.stderr.strip()}")
    print(f"{len(CASES) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
