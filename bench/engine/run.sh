#!/usr/bin/env bash
# Generates random-weight models with the real tiny, base and small dimensions
# (float16 files, like the published ones) once, then prints the engine's
# figures for each at 1 and 2 threads.
#   bench/engine/run.sh [BUILD_DIR] [SIZES...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/linux}"
shift || true
sizes=("${@:-tiny base small}")
read -r -a sizes <<<"${sizes[*]}"
models="$build/bench_models"
mkdir -p "$models"
for size in "${sizes[@]}"; do
  if [ ! -f "$models/$size/model.bin" ]; then
    /usr/bin/python3 "$root/tools/make_whisper_model.py" --out "$models/$size" --dims "$size" --seed 1 --dtype float16
  fi
done
for size in "${sizes[@]}"; do
  for threads in 1 2; do
    "$build/bench/engine/whisper_engine_bench" "$models/$size" "$threads"
  done
done
