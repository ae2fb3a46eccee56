#!/usr/bin/env bash
# Sets up, builds and runs all tests: tools/test.sh [BUILD_DIR] [extra cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
shift || true
bash tools/setup.sh
bash tools/build.sh "$dir" "$@"
ctest --test-dir "$dir" -j "$(nproc)" --output-on-failure --timeout 900
