#!/usr/bin/env bash
# Makes the pictures in docs/images (the README's, and the screenshots of the
# AppStream metadata) from the screenshots the display tests themselves take
# of the real programs: the dock window after "Try Again" brought the
# self-service page back, the notification card in light and dark, and the
# sign-in form. Runs those tests (built in BUILD_DIR, default build/) on Xvfb
# with a private session bus, as scripts/test.sh does, with
# TORVANE_SCREENSHOT_DIR pointing at a fresh folder; then crops each picture
# to its window and compresses it. Commit the pictures it changes.
#   scripts/update-screenshots.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
images=$root/docs/images
shots=$build/screenshots
[ -f "$build/build.ninja" ] || { echo "update-screenshots: configure $build first (scripts/build.sh $build)" >&2; exit 2; }
for tool in convert optipng xvfb-run dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "update-screenshots: $tool is missing (scripts/install-deps.sh)" >&2; exit 2; }
done

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
cmake --build "$build" -j 2 --target torvane_dock_tests toast_e2e_tests torvane_psso_form_tests

rm -rf "$shots"
mkdir -p "$shots" "$images"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
tests='DockApplication.AnUnreachableServerIsNamedInTheWindowAndTryAgainLoadsThePage'
tests+='|ToastEndToEndTest.CardLooksLightAndDarkAndFollowsTheDesktop'
tests+='|PSSOFormTest.WrongPasswordThenRightPasswordInLightAppearance'
HOME=$home XDG_CACHE_HOME=$home/.cache TORVANE_SCREENSHOT_DIR=$shots \
  dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" \
  ctest --test-dir "$build" -R "^($tests)\$" --output-on-failure

# Each picture: taken as, kept as, and how it is cut out. "window": the screen
# is black around the one window (trim it away); "card": the notification card
# in the corner of a plain desktop, kept with a margin of that desktop;
# "as-is": the test took the window alone.
pictures=(
  "dock/unreachable-after-try-again.png dock-window.png window"
  "toast/toast-light.png toast-light.png card"
  "toast/toast-dark.png toast-dark.png card"
  "psso/form-light.png sign-in-form.png as-is"
)
for picture in "${pictures[@]}"; do
  read -r taken kept cut <<<"$picture"
  [ -f "$shots/$taken" ] || { echo "update-screenshots: the tests kept no $taken" >&2; exit 1; }
  case $cut in
    window) convert "$shots/$taken" -trim +repage "$images/$kept" ;;
    card)
      # The desktop's colour is the top-left pixel's; the card and its shadow stay.
      desktop=$(convert "$shots/$taken" -format '%[pixel:p{0,0}]' info:)
      convert "$shots/$taken" -trim +repage -bordercolor "$desktop" -border 16 "$images/$kept" ;;
    as-is) cp "$shots/$taken" "$images/$kept" ;;
  esac
  # Pictures without time stamps or text chunks: the bytes change only when the pixels do.
  optipng -quiet -o5 -strip all "$images/$kept"
  printf '%-18s %s  %s bytes\n' "$kept" "$(identify -format '%wx%h' "$images/$kept")" "$(stat -c %s "$images/$kept")"
done
