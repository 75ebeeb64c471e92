#!/bin/sh
# The plug-in's core stays toolkit-free: no GTK, GDK, WebKit, JavaScriptCore,
# GLib, curl, libplist or D-Bus header in psso/ outside psso/gtk/ and psso/host/.
# Usage: check_core_includes.sh PSSO_DIR
set -eu
dir=$1
found=$(find "$dir" -path "$dir/gtk" -prune -o -path "$dir/host" -prune -o \
    \( -name '*.h' -o -name '*.cpp' -o -name '*.inc' \) -print |
  xargs grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](gtk|gdk|webkit2?|JavaScriptCore|jsc|glib|gio|gobject|curl|plist|dbus|systemd)[/.-]' || true)
if [ -n "$found" ]; then
  echo "toolkit headers in the plug-in's core:"
  echo "$found"
  exit 1
fi
count=$(find "$dir" -path "$dir/gtk" -prune -o -path "$dir/host" -prune -o -name '*.cpp' -print | wc -l)
[ "$count" -gt 0 ] || { echo "no core sources found in $dir"; exit 1; }
echo "ok: $count core sources"
