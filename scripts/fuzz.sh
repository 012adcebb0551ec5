#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds the fuzz targets with clang's libFuzzer (and
# ASan/UBSan) into build-fuzz/ and runs each for SECONDS (default 60) on a
# copy of its seed corpus. Crashing inputs land in build-fuzz/crashes/<target>/;
# a minimised crasher belongs in fuzz/corpus/<target>/ so the tests replay it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
dir="$root/build-fuzz"
bash "$root/scripts/setup.sh"
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DKELVORN_FUZZ=ON -DKELVORN_WERROR=ON -DKELVORN_BENCHMARKS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)"
for source in "$root"/fuzz/fuzz_*.cpp; do
  name="$(basename "$source" .cpp)"
  corpus="$dir/corpus/$name"
  mkdir -p "$corpus" "$dir/crashes/$name"
  cp -n "$root/fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true
  echo "== $name for ${seconds}s =="
  "$dir/bin/$name" -max_total_time="$seconds" -artifact_prefix="$dir/crashes/$name/" "$corpus"
done
