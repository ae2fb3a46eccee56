#!/usr/bin/env bash
# Starts the real program once on a virtual X server through Qt's xcb
# plugin, waits until its main window is mapped, presses Enter (the default
# button, Quit) and expects the program to end cleanly.
#   tools/xvfb_smoke.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
program="$build/app/VanuVanu"
[ -x "$program" ] || { echo "xvfb_smoke: $program is missing" >&2; exit 1; }

work="$(mktemp -d)"
display=":$((90 + RANDOM % 100))"
cleanup() {
  [ -n "${app:-}" ] && kill "$app" 2>/dev/null || true
  [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 50); do
  DISPLAY="$display" xdotool getdisplaygeometry >/dev/null 2>&1 && break
  sleep 0.1
done

# A first start: settings made in a scratch folder, English interface.
DISPLAY="$display" QT_QPA_PLATFORM=xcb XDG_CONFIG_HOME="$work/config" LANG=C.UTF-8 \
  "$program" >"$work/program.log" 2>&1 &
app=$!

window="$(DISPLAY="$display" timeout 30 xdotool search --sync --onlyvisible --pid "$app" --name '^VanuVanu$' | head -1)" || {
  echo "xvfb_smoke: the main window was not mapped within 30 s" >&2
  cat "$work/program.log" >&2
  exit 1
}
echo "xvfb_smoke: main window $window mapped"
# No window manager runs: give the window the keyboard focus directly and
# type Enter through the XTEST extension, as a keyboard would.
DISPLAY="$display" xdotool windowfocus --sync "$window"
DISPLAY="$display" xdotool key Return

for _ in $(seq 100); do
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$app" 2>/dev/null; then
  echo "xvfb_smoke: the program did not quit on Enter" >&2
  cat "$work/program.log" >&2
  exit 1
fi
status=0
wait "$app" || status=$?
app=""
if [ "$status" -ne 0 ]; then
  echo "xvfb_smoke: the program ended with status $status" >&2
  cat "$work/program.log" >&2
  exit 1
fi
[ -f "$work/config/VanuVanu/registry.ini" ] || { echo "xvfb_smoke: no settings were made" >&2; exit 1; }
echo "xvfb_smoke: the program quit cleanly"
