#!/usr/bin/env bash
# build.sh [normal|sanitize] [TARGET...]: configures and builds into build/ or
# build-asan/, everything or only the targets named.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:-normal}"
shift || true
jobs="${KELVORN_JOBS:-$(nproc)}"
# Line tables only (-g1): enough for backtraces and sanitizer reports, and
# about a quarter of the compile time. The sanitized build uses -O1, the level
# the sanitizers are made for: half the compile time of -O2 with the same checks.
case "$kind" in
  normal) dir="$root/build"; opt="-O2 -g1 -DNDEBUG"; flags=() ;;
  sanitize) dir="$root/build-asan"; opt="-O1 -g1 -DNDEBUG"; flags=(-DKELVORN_SANITIZE=ON -DKELVORN_BENCHMARKS=OFF) ;;
  *) echo "usage: build.sh [normal|sanitize] [TARGET...]" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$opt" \
  -DKELVORN_WERROR=ON "${flags[@]}" >/dev/null
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$dir" -j "$jobs" "${targets[@]}"
