#!/usr/bin/env bash
# build-matrix.sh [BUILD_TYPE...]: builds every build type with GCC and with
# clang, warnings as errors, into build-matrix/<compiler>-<type>/, and says
# which failed. Not part of CI (it is eight builds); run it before changing
# compiler flags or after a compiler upgrade. Default: Debug Release
# RelWithDebInfo MinSizeRel.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${KELVORN_JOBS:-$(nproc)}"
types=("$@")
[ ${#types[@]} -eq 0 ] && types=(Debug Release RelWithDebInfo MinSizeRel)
failed=()
mkdir -p "$root/build-matrix"
for compiler in gcc clang; do
  case "$compiler" in
    gcc) cc=gcc cxx=g++ ;;
    clang) cc=clang cxx=clang++ ;;
  esac
  if ! command -v "$cxx" >/dev/null; then
    echo "== $compiler: $cxx is not installed, left out"
    continue
  fi
  for type in "${types[@]}"; do
    dir="$root/build-matrix/$compiler-$type"
    echo "== $compiler $type ($dir)"
    if CC=$cc CXX=$cxx cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DKELVORN_WERROR=ON \
         >"$dir.log" 2>&1 && cmake --build "$dir" -j "$jobs" >>"$dir.log" 2>&1; then
      echo "   built"
    else
      echo "   FAILED (see $dir.log)"
      failed+=("$compiler-$type")
    fi
  done
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "every build succeeded"
