#!/usr/bin/env bash
# Renders the program icon app/icon/vanuvanu.svg to the PNG sizes that are committed beside it
# (app/icon/vanuvanu-<N>.png). Run it after editing the SVG; the build uses the committed PNGs
# and does not need rsvg-convert.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v rsvg-convert >/dev/null 2>&1; then
  echo "Installing librsvg2-bin (rsvg-convert)"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends librsvg2-bin
fi

svg=app/icon/vanuvanu.svg
for size in 16 32 48 64 128 256; do
  out="app/icon/vanuvanu-${size}.png"
  rsvg-convert --width "$size" --height "$size" --format png --output "$out" "$svg"
  echo "$out"
done
