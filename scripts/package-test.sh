#!/usr/bin/env bash
# The Debian package from end to end (the last step of scripts/test.sh; it
# builds a release tree and installs into a Debian 12 chroot, a few minutes):
#  1. scripts/package.sh builds torvane-desktop_<version>_amd64.deb in build-deb/;
#  2. lintian finds no error and no warning;
#  3. a clean Debian 12 (debootstrap --variant=minbase bookworm; made once and
#     kept as a tarball in /var/cache/torvane/package-test/ for every checkout
#     on this machine) installs it with apt-get, which fetches its dependencies
#     from the Debian archive (the downloads are kept there too);
#  4. the package holds exactly the files `cmake --install` puts in a prefix,
#     with the same modes, the autostart entry is a conffile, every library
#     the programs load is there, the desktop database and the icon cache list
#     our entry and icon after the install, not after removal, and again after
#     a second install (by the dependencies' file triggers alone), and
#     xdg-mime, inside the chroot, names our entry for torvane: links.
#   scripts/package-test.sh [BUILD_DIR]
# Needs root (debootstrap, chroot) and network access to the archives, which
# are this machine's own (scripts/apt-mirror.py reads its apt sources):
#  - bookworm and bookworm-updates: TORVANE_DEBIAN_MIRROR (an archive's URI,
#    http://HOST/debian), else the first source serving bookworm main, and
#    bookworm-updates from the first source serving bookworm-updates main;
#  - bookworm-security: TORVANE_DEBIAN_SECURITY_MIRROR (empty: none), else the
#    first source serving bookworm-security main.
# A suite no source serves is left out of the chroot's sources (bookworm itself
# must be served).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-deb}
work=$build/package-test
cache=/var/cache/torvane/package-test
[ "$(id -u)" -eq 0 ] || { echo "package-test: run as root (debootstrap, chroot)" >&2; exit 2; }

status=0
fail() { echo "FAIL: $*"; status=1; }
step() { printf '\n== %s (%ds)\n' "$*" "$SECONDS"; }

# The archives (empty: none serves the suite).
if [ -n "${TORVANE_DEBIAN_MIRROR:-}" ]; then
  mirror=${TORVANE_DEBIAN_MIRROR%/}
  updates=$mirror
else
  mirror=$("$root/scripts/apt-mirror.py" bookworm main)
  updates=$("$root/scripts/apt-mirror.py" bookworm-updates main)
  [ -n "$mirror" ] || { echo "package-test: no apt source serves bookworm main; set TORVANE_DEBIAN_MIRROR" >&2; exit 2; }
fi
security=${TORVANE_DEBIAN_SECURITY_MIRROR-$("$root/scripts/apt-mirror.py" bookworm-security main)}
security=${security%/}

step "package"
deb=$("$root/scripts/package.sh" "$build" | tail -n 1)
echo "$deb"
dpkg-deb --field "$deb" Package Version Architecture Depends

step "lintian"
lintian --fail-on error,warning --display-info "$deb" || fail "lintian reported errors or warnings"

step "clean Debian 12"
echo "bookworm:          $mirror"
echo "bookworm-updates:  ${updates:-(none)}"
echo "bookworm-security: ${security:-(none)}"
mkdir -p "$work" "$cache"
# One run at a time uses the cache (another checkout's run waits here).
exec 9>"$cache/lock"
flock 9
tarball=$cache/bookworm-minbase.tar
if [ ! -f "$tarball" ]; then
  rm -rf "$work/bootstrap"
  debootstrap --variant=minbase bookworm "$work/bootstrap" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log"; echo "FAIL: debootstrap"; exit 1; }
  tar -C "$work/bootstrap" -cf "$tarball.$$" . && mv "$tarball.$$" "$tarball"
  rm -rf "$work/bootstrap"
fi
chroot_dir=$work/root
rm -rf "$chroot_dir"
mkdir -p "$chroot_dir"
tar -C "$chroot_dir" -xf "$tarball"
{
  echo "deb $mirror bookworm main"
  [ -z "$updates" ] || echo "deb $updates bookworm-updates main"
  [ -z "$security" ] || echo "deb $security bookworm-security main"
} >"$chroot_dir/etc/apt/sources.list"
# A minimal system has no CA certificates (the package brings them): apt in the
# chroot verifies an https archive against a copy of this machine's.
if grep -q ' https://' "$chroot_dir/etc/apt/sources.list"; then
  cp /etc/ssl/certs/ca-certificates.crt "$chroot_dir/etc/apt/host-ca-certificates.crt"
  echo 'Acquire::https::CAInfo "/etc/apt/host-ca-certificates.crt";' >"$chroot_dir/etc/apt/apt.conf.d/00host-ca"
fi
cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
cp "$deb" "$chroot_dir/tmp/"
# Downloaded packages are kept for the next run in $cache/apt-archives.
mkdir -p "$cache/apt-archives/partial"
# Mounts made in a private mount namespace end with it.
in_chroot() {
  unshare -m --propagation private -- sh -c '
    root=$1 archives=$2; shift 2
    mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" && mount -t tmpfs tmpfs "$root/run" &&
      mount --bind "$archives" "$root/var/cache/apt/archives" && exec chroot "$root" "$@"' \
    sh "$chroot_dir" "$cache/apt-archives" /usr/bin/env -i \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 HOME=/root "$@"
}

step "apt-get install ./$(basename "$deb")"
# A source that fails to download is an error, not a warning.
in_chroot apt-get update -qq -o APT::Update::Error-Mode=any || { fail "apt-get update failed"; exit 1; }
in_chroot apt-get install -y -qq "/tmp/$(basename "$deb")" >"$work/apt-install.log" ||
  { tail -n 30 "$work/apt-install.log"; fail "apt-get install failed"; exit 1; }
grep -E "^Setting up (torvane-desktop|desktop-file-utils|hicolor-icon-theme)" "$work/apt-install.log" || true

step "files: package against cmake --install"
staged=$work/staged
rm -rf "$staged"
DESTDIR=$staged cmake --install "$build" --prefix /usr >/dev/null
(cd "$staged" && find . ! -type d -printf '/%P %m\n' | sort) >"$work/files.install"
in_chroot sh -c 'dpkg-query -L torvane-desktop | while read -r f; do
    [ -d "$f" ] && [ ! -L "$f" ] || printf "%s %s\n" "$f" "$(stat -c %a "$f")"; done | sort' >"$work/files.package"
if diff -u "$work/files.install" "$work/files.package"; then
  echo "the same $(wc -l <"$work/files.package") files and modes"
else
  fail "the package's files differ from cmake --install's"
fi
conffiles=$(in_chroot dpkg-query -W -f='${Conffiles}' torvane-desktop)
echo "conffiles:$conffiles"
grep -q "/etc/xdg/autostart/com.torvane.desktop.desktop" <<<"$conffiles" || fail "the autostart entry is not a conffile"

step "libraries"
missing=$(in_chroot sh -c 'for f in /usr/bin/TorvaneDesktop /usr/bin/torvane-psso /usr/lib/torvane/*.so \
    /usr/lib/torvane/toast-web-extension/*.so; do ldd "$f" | sed -n "s|^|$f: |; /not found/p"; done')
if [ -n "$missing" ]; then echo "$missing"; fail "libraries missing after install"; else echo "every library found"; fi
in_chroot /usr/bin/TorvaneDesktop help || fail "TorvaneDesktop help failed"

step "desktop database, icon cache and MIME database"
# After the first install (desktop-file-utils, hicolor-icon-theme and shared-mime-info were set up
# with it), after removal and after installing again over the installed
# dependencies: then only their file triggers update the caches.
check_caches() { # present|absent
  local line icon=absent profile=absent
  line=$(grep '^x-scheme-handler/torvane=' "$chroot_dir/usr/share/applications/mimeinfo.cache" || true)
  grep -qs com.torvane.desktop "$chroot_dir/usr/share/icons/hicolor/icon-theme.cache" && icon=present
  grep -qs '^50:application/x-apple-aspen-config:\*\.mobileconfig$' "$chroot_dir/usr/share/mime/globs2" && profile=present
  echo "  mimeinfo.cache: ${line:-(no torvane line)}"
  echo "  icon-theme.cache: our icon $icon"
  echo "  mime globs2: the profile type $profile"
  if [ "$1" = present ]; then
    [ "$line" = "x-scheme-handler/torvane=com.torvane.desktop.desktop;" ] || fail "mimeinfo.cache does not name our entry"
  else
    [ -z "$line" ] || fail "mimeinfo.cache still names our entry"
  fi
  [ "$icon" = "$1" ] || fail "the hicolor icon cache: our icon is $icon, expected $1"
  [ "$profile" = "$1" ] || fail "the shared MIME database: the profile type is $profile, expected $1"
}
echo "installed:"; check_caches present
in_chroot dpkg --remove torvane-desktop >>"$work/apt-install.log"
echo "removed:"; check_caches absent
in_chroot dpkg --install "/tmp/$(basename "$deb")" >>"$work/apt-install.log"
grep -E "^Processing triggers for (desktop-file-utils|hicolor-icon-theme|shared-mime-info)" "$work/apt-install.log" | sort | uniq -c
echo "installed again:"; check_caches present
# xdg-utils is a tool of this test, not a dependency of the package.
in_chroot apt-get install -y -qq --no-install-recommends xdg-utils >>"$work/apt-install.log"
answer=$(in_chroot xdg-mime query default x-scheme-handler/torvane)
echo "xdg-mime query default x-scheme-handler/torvane: $answer"
[ "$answer" = "com.torvane.desktop.desktop" ] || fail "xdg-mime does not name our entry"

step "done"
if [ $status -eq 0 ]; then
  rm -rf "$chroot_dir"
  echo "package test passed"
else
  echo "package test FAILED (the chroot is kept in $chroot_dir)"
fi
exit $status
