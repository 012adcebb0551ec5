#!/usr/bin/env bash
# build.sh [normal|sanitize]: configures and builds into build/ or build-asan/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kind="${1:-normal}"
jobs="${KELVORN_JOBS:-$(nproc)}"
case "$kind" in
  normal) dir="$root/build"; flags=() ;;
  sanitize) dir="$root/build-asan"; flags=(-DKELVORN_SANITIZE=ON -DKELVORN_BENCHMARKS=OFF) ;;
  *) echo "usage: build.sh [normal|sanitize]" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORN_WERROR=ON "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
