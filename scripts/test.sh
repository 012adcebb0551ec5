#!/usr/bin/env bash
# The test command: set-up, build, and every test twice, once normally and
# once under AddressSanitizer and UndefinedBehaviorSanitizer, then the
# Windows build under wine.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
jobs="${KELVORN_JOBS:-$(nproc)}"

bash "$root/scripts/build.sh" normal
echo "== tests =="
ctest --test-dir "$root/build" --output-on-failure -j "$jobs" --timeout 300

bash "$root/scripts/build.sh" sanitize
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs" --timeout 600

# The engine as kelvorn.dll, cross built and tested under wine.
bash "$root/scripts/windows.sh"
