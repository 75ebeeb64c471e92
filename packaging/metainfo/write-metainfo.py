#!/usr/bin/env python3
"""Writes an AppStream metainfo file from its template.

    write-metainfo.py TEMPLATE OUTPUT --changelog FILE --copyright FILE
                      --images DIR --images-url URL --app-id ID

What the template leaves open comes from the files it must agree with, so that
they cannot drift apart: the releases from the Debian changelog (one per
upstream version, dated by its first entry, its items as the notes), the
licence, the holder (the developer) and the contact from the copyright file, and each screenshot's size
from the picture in DIR, which must exist (its address is URL/NAME).
"""
import argparse
import email.utils
import re
import struct
import sys
from xml.sax.saxutils import escape


def fail(message):
    sys.exit("write-metainfo: " + message)


def releases(changelog):
    """(version, ISO date, [items]) per upstream version, newest first."""
    found = []
    entry = None
    for line in open(changelog, encoding="utf-8").read().splitlines():
        head = re.match(r"^\S+ \(([^)]+)\) ", line)
        if head:
            entry = {"version": re.sub(r"-[^-]+$", "", head.group(1)), "items": []}
            continue
        if entry is None:
            continue
        item = re.match(r"^  \* (.*)$", line)
        if item:
            entry["items"].append(item.group(1).strip())
        elif re.match(r"^    \S", line) and entry["items"]:
            entry["items"][-1] += " " + line.strip()
        elif line.startswith(" -- "):
            when = email.utils.parsedate_to_datetime(line.split("  ", 1)[1])
            entry["date"] = when.date().isoformat()
            if found and found[-1]["version"] == entry["version"]:
                # An older Debian revision of the same version: the release is its first.
                found[-1]["date"] = entry["date"]
                found[-1]["items"] = entry["items"] + found[-1]["items"]
            else:
                found.append(entry)
            entry = None
    if not found:
        fail(changelog + ": no entries")
    return found


def releases_xml(entries):
    out = []
    for e in entries:
        out.append('    <release version="%s" date="%s">' % (escape(e["version"]), e["date"]))
        if e["items"]:
            out.append("      <description>")
            if len(e["items"]) == 1:
                out.append("        <p>%s</p>" % escape(e["items"][0]))
            else:
                out.append("        <ul>")
                out.extend("          <li>%s</li>" % escape(i) for i in e["items"])
                out.append("        </ul>")
            out.append("      </description>")
        out.append("    </release>")
    return "\n".join(out)


def copyright_fields(copyright):
    """For "Files: *": the licence as an SPDX expression and the holder; the upstream contact's address."""
    text = open(copyright, encoding="utf-8").read()
    contact = re.search(r"^Upstream-Contact: (.+)$", text, re.M)
    licence = re.search(r"^Files: \*\n(?:\S.*\n)*?License: (\S+)", text, re.M)
    holder = re.search(r"^Files: \*\n(?:\S.*\n)*?Copyright: (?:[0-9, -]+ )?(.+)$", text, re.M)
    if not contact or not licence or not holder:
        fail(copyright + ": no Upstream-Contact, or no Copyright or License for Files: *")
    # Debian's short name for a licence granting nothing; AppStream's is this.
    spdx = "LicenseRef-proprietary" if licence.group(1) == "proprietary" else licence.group(1)
    return spdx, holder.group(1).strip(), email.utils.parseaddr(contact.group(1))[1]


def png_size(path):
    try:
        head = open(path, "rb").read(24)
    except OSError:
        fail(path + ": no such picture (scripts/update-screenshots.sh makes it)")
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        fail(path + ": not a PNG")
    return struct.unpack(">II", head[16:24])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("template")
    parser.add_argument("output")
    parser.add_argument("--changelog", required=True)
    parser.add_argument("--copyright", required=True)
    parser.add_argument("--images", required=True)
    parser.add_argument("--images-url", required=True)
    parser.add_argument("--app-id", required=True)
    args = parser.parse_args()

    spdx, developer, address = copyright_fields(args.copyright)
    text = open(args.template, encoding="utf-8").read()

    def screenshot(match):
        name = match.group(1)
        width, height = png_size(args.images + "/" + name)
        return '<image type="source" width="%d" height="%d">%s/%s</image>' % (
            width, height, escape(args.images_url.rstrip("/")), name)

    text = re.sub(r'<image type="source">@IMAGES@/([A-Za-z0-9._-]+)</image>', screenshot, text)
    values = {
        "AppIdentifier": args.app_id,
        "PROJECT_LICENSE": spdx,
        "DEVELOPER_NAME": developer,
        "UPDATE_CONTACT": address,
        "RELEASES": releases_xml(releases(args.changelog)),
    }
    for key, value in values.items():
        text = text.replace("@%s@" % key, value if key == "RELEASES" else escape(value))
    left = re.search(r"@[A-Za-z_]+@", text)
    if left:
        fail(args.template + ": nothing fills " + left.group(0))
    with open(args.output, "w", encoding="utf-8") as out:
        out.write(text)


if __name__ == "__main__":
    main()
