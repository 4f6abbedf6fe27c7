#!/usr/bin/env bash
# Builds the libFuzzer targets (preset linux-fuzz: clang with ASan and UBSan)
# and runs each for a given time, starting from the seed corpora of
# fuzz/make_seeds.py plus everything earlier runs found.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]     (default 60 s, every target)
#
# Environment:
#   NALFOR_FUZZ_RUNS=N       stop a target after N inputs (whichever comes first)
#   NALFOR_FUZZ_OPTIONAL=1   without clang's fuzzer runtime, say so and succeed
#   NALFOR_FUZZ_NO_BUILD=1   use the targets as built
#
# Under build/linux-fuzz: corpus/<target> (kept between runs), crashes/<target>
# (inputs that failed), logs/<target>.log. Exits non-zero when a target fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

seconds="${1:-60}"
shift || true

probe_dir="$(mktemp -d)"
seeds="$probe_dir/seeds"
trap 'rm -rf "$probe_dir"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
  > "$probe_dir/probe.cpp"
if ! command -v clang++ >/dev/null 2>&1 ||
   ! clang++ -fsanitize=fuzzer,address,undefined "$probe_dir/probe.cpp" -o "$probe_dir/probe" >/dev/null 2>&1; then
  echo "fuzz: clang++ with the libFuzzer runtime (clang, libclang-rt-14-dev) is not available"
  [ "${NALFOR_FUZZ_OPTIONAL:-0}" = 1 ] && { echo "fuzz: skipped"; exit 0; }
  exit 1
fi

build=build/linux-fuzz
if [ "${NALFOR_FUZZ_NO_BUILD:-0}" != 1 ]; then
  cmake --preset linux-fuzz >/dev/null
  cmake --build --preset linux-fuzz
fi

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < "$build/fuzz_targets.txt"
fi

python3 fuzz/make_seeds.py "$seeds"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=0
for t in "${targets[@]}"; do
  [ -n "$t" ] || continue
  mkdir -p "$build/corpus/$t" "$build/crashes/$t" "$build/logs"
  log="$build/logs/$t.log"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$build/crashes/$t/")
  [ -n "${NALFOR_FUZZ_RUNS:-}" ] && args+=(-runs="$NALFOR_FUZZ_RUNS")
  [ -f "fuzz/dict/$t.dict" ] && args+=(-dict="fuzz/dict/$t.dict")
  status=0
  "$build/fuzz/$t" "${args[@]}" "$build/corpus/$t" "$seeds/$t" >"$log" 2>&1 || status=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $t: ${runs:-?} inputs in up to ${seconds} s, no failure"
  else
    failed=1
    echo "fuzz: $t: FAILED after ${runs:-?} inputs (exit $status); log $log, inputs in $build/crashes/$t/"
    grep -E 'ERROR|runtime error|fuzz check failed|SUMMARY' "$log" | head -n 5 || true
  fi
done
exit "$failed"
