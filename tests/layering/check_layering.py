#!/usr/bin/env python3
"""Keeps the tree's layers pointing one way.

Reads every C/C++ source under the given root and fails when
  - a core folder includes a toolkit or system-service header (GTK, GDK,
    WebKit, JavaScriptCore, curl, libplist, D-Bus): those belong to the
    platform layer or to a folder's gtk/, gio/, net/ or webext/ half;
  - a folder includes a folder it must not depend on.

    check_layering.py SOURCE_ROOT            check the tree
    check_layering.py --self-test            show that each rule catches a fault
"""
import pathlib
import re
import sys
import tempfile

# Headers of the components the core must reach only through the platform layer.
TOOLKIT = {
    "GTK": re.compile(r"^gtk/|^gtk\.h$"),
    "GDK": re.compile(r"^gdk/|^gdk-pixbuf/"),
    "WebKit": re.compile(r"^webkit2?/|^wpe/|^webkitdom/"),
    "JavaScriptCore": re.compile(r"^jsc/|^JavaScriptCore/"),
    "curl": re.compile(r"^curl/"),
    "libplist": re.compile(r"^plist/"),
    "D-Bus": re.compile(r"^dbus/|^systemd/sd-bus|^gio/"),
}
# The platform layer's toolkit-free half wraps libplist and the bus library itself.
PLATFORM_BASE_ALLOWED = {"libplist", "D-Bus"}

# Which of our folders each folder may include (besides itself and the
# generated BuildConfig.h). app/ is the entry on top and may include anything.
MAY_INCLUDE = {
    "platform": set(),
    "pages": {"platform"},
    "assertion": {"platform"},
    "browser": {"platform", "pages"},
    "service": {"platform", "pages", "browser"},
    "toast": {"platform", "pages"},
    "notify": {"platform", "toast"},
    "psso": {"platform", "assertion"},
}
# Subfolders that are a folder's toolkit half (psso/host is the sign-on host
# program, on top of the plug-in as app/ is on top of the rest).
TOOLKIT_HALVES = {"gtk", "gio", "net", "webext", "host"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
SOURCES = {".h", ".hpp", ".c", ".cc", ".cpp"}


def check(root: pathlib.Path) -> list[str]:
    problems = []
    for folder in sorted(MAY_INCLUDE) + ["app"]:
        base = root / folder
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix not in SOURCES or not path.is_file():
                continue
            relative = path.relative_to(root)
            toolkit_half = any(part in TOOLKIT_HALVES for part in relative.parts[1:-1])
            text = path.read_text(encoding="utf-8", errors="replace")
            for match in INCLUDE.finditer(text):
                kind, header = match.group(1), match.group(2)
                line = text.count("\n", 0, match.start()) + 1
                where = f"{relative}:{line}"
                if not toolkit_half:
                    for name, pattern in TOOLKIT.items():
                        if not pattern.search(header):
                            continue
                        if folder == "platform" and name in PLATFORM_BASE_ALLOWED:
                            continue
                        problems.append(f"{where}: includes {name} header <{header}> outside a toolkit folder")
                if kind == '"' and "/" in header and folder != "app":
                    target = header.split("/", 1)[0]
                    if target in MAY_INCLUDE or target == "app":
                        if target != folder and target not in MAY_INCLUDE[folder]:
                            problems.append(f"{where}: {folder}/ must not include {header}")
    return problems


def self_test() -> int:
    cases = [
        ("service/A.cpp", "#include <gtk/gtk.h>\n", "GTK header"),
        ("toast/A.h", "#include <webkit2/webkit2.h>\n", "WebKit header"),
        ("notify/A.cpp", "#include <jsc/jsc.h>\n", "JavaScriptCore header"),
        ("service/A.cpp", "#include <curl/curl.h>\n", "curl header"),
        ("service/A.cpp", "#include <plist/plist.h>\n", "libplist header"),
        ("browser/A.cpp", "#include <gio/gio.h>\n", "D-Bus header"),
        ("platform/A.cpp", "#include <gdk/gdk.h>\n", "GDK header"),
        ("notify/A.cpp", '#include "app/CLI.h"\n', "must not include app/CLI.h"),
        ("toast/A.cpp", '#include "service/TorvaneService.h"\n', "must not include service/"),
        ("service/A.cpp", '#include "toast/ToastWindow.h"\n', "must not include toast/"),
        ("platform/A.cpp", '#include "notify/Handshake.h"\n', "must not include notify/"),
        ("psso/A.cpp", "#include <curl/curl.h>\n", "curl header"),
        ("psso/A.cpp", '#include "service/TorvaneService.h"\n', "must not include service/"),
    ]
    allowed = [
        ("toast/gtk/A.cpp", "#include <gtk/gtk.h>\n"),
        ("platform/net/A.cpp", "#include <curl/curl.h>\n"),
        ("platform/A.cpp", "#include <plist/plist.h>\n"),
        ("app/A.cpp", '#include "service/TorvaneService.h"\n'),
        ("notify/A.cpp", '#include "toast/ToastLimits.h"\n'),
        ("psso/host/A.cpp", "#include <gtk/gtk.h>\n"),
        ("app/gio/A.cpp", "#include <gio/gio.h>\n"),
    ]
    failures = 0
    for relative, source, expected in cases:
        with tempfile.TemporaryDirectory() as tmp:
            path = pathlib.Path(tmp) / relative
            path.parent.mkdir(parents=True)
            path.write_text(source)
            found = check(pathlib.Path(tmp))
            if not any(expected in p for p in found):
                print(f"self-test: {relative} with {source.strip()!r} was not caught ({found})")
                failures += 1
    for relative, source in allowed:
        with tempfile.TemporaryDirectory() as tmp:
            path = pathlib.Path(tmp) / relative
            path.parent.mkdir(parents=True)
            path.write_text(source)
            found = check(pathlib.Path(tmp))
            if found:
                print(f"self-test: {relative} with {source.strip()!r} was refused: {found}")
                failures += 1
    print(f"{len(cases) + len(allowed) - failures} passed, {failures} failed")
    return 1 if failures else 0


def main() -> int:
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    problems = check(pathlib.Path(sys.argv[1]))
    for problem in problems:
        print(problem)
    print(f"{0 if problems else 1} passed, {1 if problems else 0} failed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
