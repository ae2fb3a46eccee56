#!/usr/bin/env bash
# Builds the libFuzzer targets (clang++, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for a fixed time:
#
#   tools/fuzz.sh [SECONDS] [TARGET...]      (default: 60 s each; header decrypt settings)
#
# Each target starts from its seed corpus fuzz/corpus/<target>/ and keeps the
# inputs it finds in build-fuzz/corpus/<target>/; an input that fails is
# written to build-fuzz/artifacts/<target>/ and the log to
# build-fuzz/logs/<target>.log. Extra libFuzzer flags can be given in
# FUZZ_FLAGS (for example FUZZ_FLAGS=-jobs=1). Exits nonzero when any target
# finds a crash, a sanitizer report, a leak or a hang.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then targets=(header decrypt settings); fi
dir="${VANU_FUZZ_BUILD:-build-fuzz}"

bash tools/setup.sh
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DVANU_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target fuzz -j "$(nproc)"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# The longest input each target takes: a header and a little more; a header
# and a body of a few kilobytes (larger files are built from the input);
# a settings file of some dozens of lines.
declare -A max_len=([header]=4200 [decrypt]=16384 [settings]=8192)

failed=()
for t in "${targets[@]}"; do
  program="$dir/fuzz/vanu_fuzz_$t"
  [ -x "$program" ] || { echo "no fuzz target '$t'" >&2; exit 2; }
  mkdir -p "$dir/corpus/$t" "$dir/artifacts/$t" "$dir/logs"
  log="$dir/logs/$t.log"
  # One run takes up to about two seconds on an idle machine; the time limit
  # leaves room for a loaded one and still catches a job that never ends.
  flags=(-max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 -max_len="${max_len[$t]:-4096}"
         -artifact_prefix="$dir/artifacts/$t/" -print_final_stats=1)
  if [ -f "fuzz/$t.dict" ]; then flags+=(-dict="fuzz/$t.dict"); fi
  echo "== fuzzing $t for ${seconds} s"
  # shellcheck disable=SC2086
  if "$program" "${flags[@]}" ${FUZZ_FLAGS:-} "$dir/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1; then
    grep -E '^#[0-9]+.*(DONE|pulse)' "$log" | tail -n 1 || true
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" || true
  else
    echo "FAILED: $t (log: $log, inputs: $dir/artifacts/$t/)"
    tail -n 80 "$log"
    failed+=("$t")
  fi
done

if ((${#failed[@]})); then
  echo "fuzzing found faults in: ${failed[*]}"
  exit 1
fi
