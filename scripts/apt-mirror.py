#!/usr/bin/env python3
"""Prints the archive this machine's apt takes a suite's component from.

    apt-mirror.py [--root DIR] [--arch ARCH] SUITE [COMPONENT]

Reads the sources in apt's order: /etc/apt/sources.list, then the files in
/etc/apt/sources.list.d/ by name (one-line *.list and deb822 *.sources; apt
ignores other names, and so does this). Prints the first http:// or https:// URI
of the first entry that
  - is a binary entry (type deb; deb-src alone does not count),
  - is enabled (a deb822 stanza without "Enabled: no"),
  - names SUITE among its suites and COMPONENT (default main) among its
    components,
  - serves ARCH (default: dpkg --print-architecture) when it limits the
    architectures (arch= in one-line form, Architectures: in deb822),
  - and has such a URI: debootstrap fetches from it and the chroot's apt must
    reach it, which a cdrom: or file: archive of the host does not allow.
The URI is printed without a trailing slash; nothing is printed when no entry
serves the suite's component (the exit status is 0 all the same).

--root DIR reads DIR/etc/apt instead of /etc/apt (the tests' fixtures).
"""
import argparse
import dataclasses
import pathlib
import re
import subprocess
import sys

# apt reads only these names in sources.list.d.
PART_NAME = re.compile(r"^[A-Za-z0-9_.-]+\.(list|sources)$")
FALSE = {"no", "false", "without", "off", "0", "disable"}


@dataclasses.dataclass
class Entry:
    types: list[str]
    uris: list[str]
    suites: list[str]
    components: list[str]
    architectures: list[str]  # empty: every architecture
    enabled: bool = True


def one_line_entries(text: str) -> list[Entry]:
    """deb [ key=value ... ] URI SUITE [COMPONENT...]; '#' starts a comment anywhere.

    A cdrom: URI's label may hold spaces and split into words: the entry is
    skipped all the same.
    """
    entries = []
    for line in text.splitlines():
        parts = line.split("#", 1)[0].split(None, 1)
        if len(parts) < 2:
            continue
        kind, rest = parts
        architectures = []
        if rest.startswith("["):
            options, closed, rest = rest[1:].partition("]")
            if not closed:
                continue
            for option in options.split():
                key, _, value = option.partition("=")
                if key == "arch":
                    architectures = value.split(",")
        words = rest.split()
        if len(words) < 2:
            continue
        entries.append(Entry([kind], [words[0]], [words[1]], words[2:], architectures))
    return entries


def deb822_entries(text: str) -> list[Entry]:
    """Stanzas separated by blank lines; '#' lines are comments, indented lines continue a field."""
    entries = []
    for stanza in re.split(r"\n[ \t]*\n", text):
        fields = {}
        name = None
        for line in stanza.splitlines():
            if line.startswith("#") or not line.strip():
                continue
            if line[0] in " \t":
                if name:
                    fields[name] += " " + line.strip()
                continue
            name, colon, value = line.partition(":")
            if not colon:
                name = None
                continue
            name = name.strip().lower()
            fields[name] = value.strip()
        if not fields:
            continue
        entries.append(
            Entry(
                fields.get("types", "").split(),
                fields.get("uris", "").split(),
                fields.get("suites", "").split(),
                fields.get("components", "").split(),
                fields.get("architectures", "").split(),
                fields.get("enabled", "yes").lower() not in FALSE,
            )
        )
    return entries


def entries(etc_apt: pathlib.Path) -> list[Entry]:
    found = []
    main_list = etc_apt / "sources.list"
    if main_list.is_file():
        found += one_line_entries(main_list.read_text())
    parts = etc_apt / "sources.list.d"
    if parts.is_dir():
        for path in sorted(parts.iterdir(), key=lambda p: p.name):
            match = PART_NAME.match(path.name)
            if not match or not path.is_file():
                continue
            text = path.read_text()
            found += one_line_entries(text) if match.group(1) == "list" else deb822_entries(text)
    return found


def mirror(etc_apt: pathlib.Path, suite: str, component: str, arch: str) -> str | None:
    for entry in entries(etc_apt):
        if not entry.enabled or "deb" not in entry.types:
            continue
        if suite not in entry.suites or component not in entry.components:
            continue
        if entry.architectures and arch not in entry.architectures:
            continue
        for uri in entry.uris:
            if uri.startswith(("http://", "https://")):
                return uri.rstrip("/")
    return None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", default="/")
    parser.add_argument("--arch")
    parser.add_argument("suite")
    parser.add_argument("component", nargs="?", default="main")
    args = parser.parse_args()
    arch = args.arch or subprocess.run(
        ["dpkg", "--print-architecture"], check=True, capture_output=True, text=True
    ).stdout.strip()
    uri = mirror(pathlib.Path(args.root) / "etc/apt", args.suite, args.component, arch)
    if uri:
        print(uri)
    return 0


if __name__ == "__main__":
    sys.exit(main())
