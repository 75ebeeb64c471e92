#!/usr/bin/env python3
"""Prepares a parallel test run's processor slots.

    scripts/test-slots.py BUILD_DIR SLOTS RESOURCE_FILE

Every test takes one slot of the `cpu` resource (RESOURCE_GROUPS cpu:1, see
the top-level CMakeLists.txt) except those labelled `waiting`, which spend
their time on a real clock and take none. This writes RESOURCE_FILE, which
gives ctest SLOTS such slots and the toast tests' two `toasts` slots, and
prints the number of tests that may run at once: the slots plus the waiting
tests.

A test that has neither is refused (exit status 1, its name on standard
error): it would run beside the slots unnoticed.
"""
import json
import os
import subprocess
import sys


def main() -> int:
    if len(sys.argv) != 4 or not sys.argv[2].isdigit() or int(sys.argv[2]) < 1:
        print("usage: scripts/test-slots.py BUILD_DIR SLOTS RESOURCE_FILE", file=sys.stderr)
        return 2
    build, slots, resource_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                             check=True, capture_output=True, text=True).stdout
    waiting, unplaced = 0, []
    for test in json.loads(listing)["tests"]:
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        if "waiting" in properties.get("LABELS", []):
            waiting += 1
        elif not any(q.get(".type") == "cpu" for r in properties.get("RESOURCE_GROUPS", [])
                     for q in r.get("requirements", [])):
            unplaced.append(test["name"])
    if unplaced:
        print("These tests take no processor slot and are not labelled `waiting`"
              " (add ${TORVANE_TEST_SLOT} to their properties):", file=sys.stderr)
        for name in unplaced:
            print("  " + name, file=sys.stderr)
        return 1
    # `toasts`: a window-manager run of the toast takes both slots, an
    # end-to-end toast test one (tests/toast/e2e/CMakeLists.txt).
    resources = {"version": {"major": 1, "minor": 0},
                 "local": [{"cpu": [{"id": "0", "slots": slots}], "toasts": [{"id": "0", "slots": 2}]}]}
    os.makedirs(os.path.dirname(os.path.abspath(resource_file)), exist_ok=True)
    with open(resource_file, "w", encoding="utf-8") as out:
        json.dump(resources, out)
    print(slots + waiting)
    return 0


if __name__ == "__main__":
    sys.exit(main())
