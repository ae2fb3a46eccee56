#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing VanuVanu
# need, when any of them is missing. Safe to run again.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config libssl-dev openssl qt6-base-dev libgl-dev libp11-kit-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # run
  p7zip p11-kit-modules opensc
  # a desktop run through Qt's xcb plugin (its libraries come with libqt6gui6)
  qt6-qpa-plugins libxcb-cursor0
  # tests and pictures
  python3 softhsm2 gnutls-bin xvfb xdotool fonts-noto-cjk
  # installation and desktop integration tests (xdg-mime reads the MIME
  # database through `mimetype`; man checks the manual page)
  desktop-file-utils shared-mime-info xdg-utils libfile-mimeinfo-perl man-db
  # terminal sessions of the command-line tests
  tmux
  # fuzzing (tools/fuzz.sh): clang++, its libFuzzer and sanitizer runtimes,
  # llvm-symbolizer for readable stacks
  clang libclang-rt-14-dev llvm
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
