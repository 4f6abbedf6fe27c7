#!/usr/bin/env bash
# Generates random-weight models with the real tiny, base and small dimensions
# (float16 files, like the published ones) once, measures the GEMM backend's
# peak and attention alone, then prints the engine's figures for each model in
# int8 and float32.
#   bench/engine/run.sh [BUILD_DIR] [SIZES...]
# THREADS (default 2) and COMPUTE_TYPES (default "int8 float32") override.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/linux}"
shift || true
sizes=("${@:-tiny base small}")
read -r -a sizes <<<"${sizes[*]}"
read -r -a threads <<<"${THREADS:-2}"
read -r -a types <<<"${COMPUTE_TYPES:-int8 float32}"
bench="$build/bench/engine/whisper_engine_bench"
models="$build/bench_models"
mkdir -p "$models"
for size in "${sizes[@]}"; do
  if [ ! -f "$models/$size/model.bin" ]; then
    /usr/bin/python3 "$root/tools/make_whisper_model.py" --out "$models/$size" --dims "$size" --seed 1 --dtype float16
  fi
done
for t in "${threads[@]}"; do
  "$bench" --gemm-peak "$t"
  "$bench" --attention "$t"
done
for size in "${sizes[@]}"; do
  for t in "${threads[@]}"; do
    for ct in "${types[@]}"; do
      "$bench" "$models/$size" "$t" "$ct"
    done
  done
done
