#!/usr/bin/env bash
# Sets up, builds and runs VanuVanu.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
bash tools/build.sh build
if [ -x build/app/VanuVanu ]; then
  exec build/app/VanuVanu "$@"
fi
echo "Built the libraries, tests and tools in build/. The VanuVanu program itself is not part of the tree yet."
