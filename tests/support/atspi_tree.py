#!/usr/bin/python3
"""Reads the accessibility (AT-SPI) tree the way a screen reader does.

Run on the session bus of the program under test (DBUS_SESSION_BUS_ADDRESS);
the accessibility bus is found through it. As a command:

  atspi_tree.py dump [--app NAME]
      prints every application's tree (or one's): role, name, states, text
  atspi_tree.py find [--app NAME] [--role ROLE] [--name NAME] [--text TEXT]
                     [--state STATE]... [--gone] [--timeout SECONDS]
      waits until a node with all the given properties is in the tree (or,
      with --gone, until none is); prints the node and exits 0, else prints
      the tree and exits 1. ROLE and STATE are AT-SPI's names with spaces
      ("push button", "notification", "busy"); NAME matches exactly, TEXT
      is looked for within the node's text. Hidden nodes count only when the
      node is "showing" unless --state is given (a hidden node is what a
      screen reader skips).

As a module: find(...) and dump(...) with the same meaning.
"""
import argparse
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# Trees of real programs are small; a bound keeps a broken one from hanging the walk.
MAX_NODES = 20000
MAX_DEPTH = 80


def _safe(call, default=None):
    try:
        return call()
    except Exception:  # a node that went away while it was read
        return default


def role(node):
    return _safe(node.get_role_name, "") or ""


def name(node):
    return _safe(node.get_name, "") or ""


def states(node):
    state_set = _safe(node.get_state_set)
    if state_set is None:
        return set()
    return {Atspi.StateType(s).value_nick.replace("-", " ") for s in state_set.get_states()}


def text(node):
    if not _safe(lambda: node.is_text(), False):
        return ""
    count = _safe(lambda: Atspi.Text.get_character_count(node), 0) or 0
    return _safe(lambda: Atspi.Text.get_text(node, 0, count), "") or ""


def applications(app=None):
    desktop = Atspi.get_desktop(0)
    for i in range(_safe(desktop.get_child_count, 0) or 0):
        child = _safe(lambda: desktop.get_child_at_index(i))
        if child is None:
            continue
        if app is None or name(child) == app:
            yield child


def walk(root, depth=0, count=None):
    count = [0] if count is None else count
    count[0] += 1
    if count[0] > MAX_NODES or depth > MAX_DEPTH:
        return
    yield root, depth
    for i in range(_safe(root.get_child_count, 0) or 0):
        child = _safe(lambda: root.get_child_at_index(i))
        if child is not None:
            yield from walk(child, depth + 1, count)


def describe(node):
    line = "[%s] %r" % (role(node), name(node))
    found = text(node)
    if found:
        line += " text=%r" % found[:200]
    description = _safe(node.get_description, "")
    if description:
        line += " description=%r" % description
    line += " {%s}" % ", ".join(sorted(states(node)))
    return line


def dump(app=None, out=sys.stdout):
    for application in applications(app):
        for node, depth in walk(application):
            out.write("  " * depth + describe(node) + "\n")


def matches(node, want_role=None, want_name=None, want_text=None, want_states=()):
    if want_role is not None and role(node) != want_role:
        return False
    if want_name is not None and name(node) != want_name:
        return False
    node_states = states(node)
    if want_states:
        if not set(want_states) <= node_states:
            return False
    elif "showing" not in node_states and role(node) != "application":
        return False
    if want_text is not None and want_text not in text(node) and want_text not in name(node):
        return False
    return True


def find_now(app=None, **wanted):
    for application in applications(app):
        for node, _ in walk(application):
            if matches(node, **wanted):
                return node
    return None


def find(app=None, timeout=30.0, gone=False, **wanted):
    """The node (or True once gone), polling until the timeout; None if not in time."""
    deadline = time.monotonic() + timeout
    while True:
        node = find_now(app, **wanted)
        if gone and node is None:
            return True
        if not gone and node is not None:
            return node
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.2)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=["dump", "find"])
    parser.add_argument("--app")
    parser.add_argument("--role")
    parser.add_argument("--name")
    parser.add_argument("--text")
    parser.add_argument("--state", action="append", default=[])
    parser.add_argument("--gone", action="store_true")
    parser.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args(argv)
    if args.command == "dump":
        dump(args.app)
        return 0
    found = find(args.app, timeout=args.timeout, gone=args.gone, want_role=args.role, want_name=args.name,
                 want_text=args.text, want_states=args.state)
    if found is None:
        sys.stdout.write("not in time; the tree:\n")
        dump(args.app)
        return 1
    if found is not True:
        sys.stdout.write(describe(found) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
