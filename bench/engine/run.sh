#!/usr/bin/env bash
# Generates random-weight models with the real tiny, base and small dimensions
# (float16 files, like the published ones) once, measures the GEMM backend's
# peak and attention alone, then measures the engine on each model in each
# compute type: the Linux build, and beside it the Windows build under Wine
# when it has been built, runs interleaved, figures side by side.
#   bench/engine/run.sh [SIZES...]
# LINUX_BUILD (default build/linux), WINDOWS_BUILD (default build/windows-bench;
# skipped when its bench is missing), THREADS (default 2), COMPUTE_TYPES
# (default "int8 float32") and RUNS (default 3) override.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
linux_build="${LINUX_BUILD:-$root/build/linux}"
windows_build="${WINDOWS_BUILD:-$root/build/windows-bench}"
sizes=("${@:-tiny base small}")
read -r -a sizes <<<"${sizes[*]}"
read -r -a threads <<<"${THREADS:-2}"
read -r -a types <<<"${COMPUTE_TYPES:-int8 float32}"
runs="${RUNS:-3}"
linux_bench="$linux_build/bench/engine/whisper_engine_bench"
windows_bench="$windows_build/bench/engine/whisper_engine_bench.exe"
models="$linux_build/bench_models"
mkdir -p "$models"
for size in "${sizes[@]}"; do
  if [ ! -f "$models/$size/model.bin" ]; then
    /usr/bin/python3 "$root/tools/make_whisper_model.py" --out "$models/$size" --dims "$size" --seed 1 --dtype float16
  fi
done

out="$(mktemp -d)"
with_windows=0
cleanup() {
  rm -rf "$out"
  if [ "$with_windows" = 1 ]; then wine_cleanup; fi
}
trap cleanup EXIT
if [ -x "$windows_bench" ] || [ -f "$windows_bench" ]; then
  with_windows=1
  # shellcheck source=/dev/null
  source "$root/scripts/wine-env.sh"
  xvfb_ensure
  wine_prefix_ready
  wineserver_persist
fi
run_linux() { "$linux_bench" "$@"; }
run_windows() {
  local args=()
  for a in "$@"; do
    if [ -d "$a" ]; then args+=("Z:$(cd "$a" && pwd)"); else args+=("$a"); fi
  done
  wine "$windows_bench" "${args[@]}" 2>/dev/null | tr -d '\r'
}

grep -m1 "model name" /proc/cpuinfo || true
for t in "${threads[@]}"; do
  echo "== Linux"
  run_linux --gemm-peak "$t"
  run_linux --attention "$t"
  if [ "$with_windows" = 1 ]; then
    echo "== Windows under Wine"
    run_windows --gemm-peak "$t"
    run_windows --attention "$t"
  fi
done

for size in "${sizes[@]}"; do
  for t in "${threads[@]}"; do
    for ct in "${types[@]}"; do
      key="$size $ct threads $t"
      for ((r = 1; r <= runs; r++)); do
        run_linux "$models/$size" "$t" "$ct" >>"$out/linux.$size.$ct.$t"
        if [ "$with_windows" = 1 ]; then
          run_windows "$models/$size" "$t" "$ct" >>"$out/windows.$size.$ct.$t"
        fi
      done
      echo
      echo "== $key, $runs runs each (min / median / max)"
      /usr/bin/python3 "$root/bench/engine/side_by_side.py" "$out/linux.$size.$ct.$t" "$out/windows.$size.$ct.$t"
    done
  done
done
