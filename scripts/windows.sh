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

packages=(g++-mingw-w64-x86-64-posix wine64)
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "windows: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "windows: missing packages; run as root:" >&2
    echo "  apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi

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
