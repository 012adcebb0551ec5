#!/usr/bin/env bash
# windows.sh [build|test]: the engine as kelvorn.dll with its Windows
# companions and kelvorn.exe, cross built with mingw-w64 into build-windows/;
# "test" (the default) also runs the Windows tests under wine in a fresh
# prefix, whose wine server is ended afterwards. Installs mingw-w64 and wine
# when missing (as root; otherwise prints the apt-get line to run).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
action="${1:-test}"
jobs="${KELVORN_JOBS:-$(nproc)}"
case "$action" in
  build|test) ;;
  *) echo "usage: windows.sh [build|test]" >&2; exit 2 ;;
esac

source "$root/scripts/lib.sh"
install_packages windows g++-mingw-w64-x86-64-posix wine64

build="$root/build-windows"
cmake -S "$root/winkit" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" >/dev/null
cmake --build "$build" -j "$jobs"

# Exactly the six exports, by name.
exports="$(x86_64-w64-mingw32-objdump -p "$build/bin/kelvorn.dll" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/^\t\[/ {print $NF}' | sort | tr '\n' ' ')"
expected="CreateWormScanObject DeleteWormScanObject LibDeinit LibInit ReloadSignatures WORM_CleanUserMode "
if [ "$exports" != "$expected" ]; then
  echo "windows: kelvorn.dll exports '$exports', not '$expected'" >&2
  exit 1
fi
echo "windows: kelvorn.dll exports $exports"
[ "$action" = build ] && exit 0

wine="$(command -v wine64 || echo /usr/lib/wine/wine64)"
wineserver="$(command -v wineserver || echo /usr/lib/wine/wineserver)"
prefix="$(mktemp -d /tmp/kelvorn-wine.XXXXXX)"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
echo "== Windows tests under wine =="
"$wine" wineboot -i >/dev/null 2>&1
"$wine" "$build/bin/test_windows.exe"

# The sample worms of the Linux build, found and cleaned by kelvorn.exe as
# the Linux command finds and cleans them in a system image.
linux="$root/build"
if [ -x "$linux/bin/kvgen" ] && [ -x "$linux/bin/kelvorn" ] && [ -f "$linux/lib/ferrunal.dat" ]; then
  echo "== sample worms: kelvorn.exe under wine against the Linux command =="
  work="$(mktemp -d /tmp/kelvorn-samples.XXXXXX)"
  trap 'cleanup; rm -rf "$work"' EXIT
  "$linux/bin/kvgen" sample "$work/samples" >/dev/null
  "$linux/bin/kelvorn" image init "$work/image" >/dev/null
  mkdir -p "$work/image/C/samples"
  cp "$work/samples/"* "$work/image/C/samples/"
  engine="$prefix/drive_c/kvengine"
  mkdir -p "$engine" "$prefix/drive_c/kvsamples"
  cp "$build/bin/"*.dll "$build/bin/kelvorn.exe" "$linux/lib/ferrunal.dat" "$engine/"
  cp "$work/samples/"* "$prefix/drive_c/kvsamples/"

  "$linux/bin/kelvorn" scan --image "$work/image" --clean -i --no-summary 'C:\samples' >"$work/linux.txt" || true
  "$wine" 'C:\kvengine\kelvorn.exe' scan --clean 'C:\kvsamples' >"$work/windows.txt" || true
  # name, worm, WormId of every detection, then each file's state after the clean
  sed -n 's/^C:\\samples\\\(.*\): \(.*\) (id \([0-9]*\)) FOUND$/\1 \2 \3/p' "$work/linux.txt" | sort >"$work/linux.found"
  tr -d '\r' <"$work/windows.txt" |
    sed -n 's/^C:\\kvsamples\\\([^:]*\): \(.*\) (WormId \([0-9]*\)): .*/\1 \2 \3/p' | sort >"$work/windows.found"
  state() {
    for name in $(ls "$work/samples"); do
      if [ -f "$1/$name" ]; then echo "$name $(sha256sum <"$1/$name" | cut -c1-16)"; else echo "$name gone"; fi
    done
  }
  state "$work/image/C/samples" >"$work/linux.after"
  state "$prefix/drive_c/kvsamples" >"$work/windows.after"
  samples=$(ls "$work/samples" | wc -l)
  found=$(wc -l <"$work/windows.found")
  if [ "$samples" -eq 0 ] || [ "$found" -ne "$samples" ] ||
     ! diff -u "$work/linux.found" "$work/windows.found" || ! diff -u "$work/linux.after" "$work/windows.after"; then
    echo "windows: kelvorn.exe found or cleaned the sample worms otherwise than the Linux command:" >&2
    tr -d '\r' <"$work/windows.txt" >&2
    exit 1
  fi
  echo "windows: $found of $samples sample worms found and cleaned as on Linux"
fi
