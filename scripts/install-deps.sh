#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
#   scripts/install-deps.sh [--full | --packaging]
# --packaging adds what only the Debian package's build and its clean-install
# test use (scripts/package.sh, scripts/package-test.sh); --full adds those and
# the clang toolchain of the fuzz targets and of scripts/tidy.sh (what
# scripts/test.sh --full, CI's run, needs beyond the README's test command).
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # toolchain, and clang-format for the format check
  build-essential cmake ninja-build pkg-config ccache clang-format
  # product dependencies
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev libssl-dev
  libplist-dev nlohmann-json3-dev libkeybinder-3.0-dev libsystemd-dev liburiparser-dev
  # GLib's proxy resolvers (desktop settings, environment variables), as WebKit uses them
  glib-networking
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus libglib2.0-bin xdotool x11-utils xcompmgr imagemagick libx11-dev libxext-dev
  # reading a page's text the way a user copies it (Select All, Copy)
  xclip
  # screen readers' view in the accessibility tests: the accessibility bus
  # (at-spi2-core), the toolkits' bridge, and the tree read from Python
  at-spi2-core libatk-bridge2.0-0 libatk-adaptor gir1.2-atspi-2.0 python3-pyatspi
  # the program's threads, printed when a dock test's window never comes
  gdb
  # the toast under real window managers (one compositing, one not), a second
  # monitor through Xorg's dummy driver, and a headless Wayland session to try
  openbox xfwm4 xserver-xorg-core xserver-xorg-video-dummy x11-xserver-utils mutter xwayland
  # WebKit's process sandbox for the toast
  bubblewrap xdg-dbus-proxy
  python3 python3-jwcrypto python3-cryptography python3-gi gir1.2-webkit2-4.1
  # logind stood in on a private system bus (the notify-from-root tests); note
  # that Debian makes it pull in dbus-x11
  python3-dbusmock
  openssl ca-certificates util-linux mount procps curl
  # the proxy that requests must pass through in the proxy tests
  tinyproxy
  # the sign-on daemon: its units checked with systemd-analyze, its test user made with useradd
  systemd passwd
  # the login module and its offline verifiers (libpam, libxcrypt), driven by pamtester in its tests
  libpam0g-dev libcrypt-dev pamtester
  # translations: the template's extraction, the catalogues' compilation and
  # checks (xgettext, msgfmt, msgmerge, msgcmp; gettext(1) in the install test)
  gettext gettext-base
  # desktop integration: the entries' checks, the icon's sizes, the profile
  # type's MIME database, the manual page's check
  desktop-file-utils xdg-utils hicolor-icon-theme librsvg2-bin shared-mime-info man-db
  # the software centres' metadata (appstreamcli validate) and the README's
  # pictures, compressed (scripts/update-screenshots.sh)
  appstream optipng
)
# the package build, its lint and the clean-install test
packaging=(dpkg-dev fakeroot lintian debootstrap)
case "${1:-}" in
  # clang and its runtime for the fuzz targets; clang-tidy for scripts/tidy.sh
  --full) packages+=(clang libclang-rt-14-dev clang-tidy "${packaging[@]}") ;;
  --packaging) packages+=("${packaging[@]}") ;;
  "") ;;
  *) echo "usage: scripts/install-deps.sh [--full | --packaging]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
