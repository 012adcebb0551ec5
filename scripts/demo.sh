#!/usr/bin/env bash
# The demo: set-up, build, a sample system image and signature database, and
# the engine started on them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" normal

kelvorn="$root/build/bin/kelvorn"
demo="$root/build/demo"
image="$demo/image"
rm -rf "$demo"
mkdir -p "$demo"

step() { printf '\n== %s ==\n' "$*"; }

step "A sample system image: Windows XP Professional"
"$kelvorn" image init "$image"
"$kelvorn" image show "$image"

step "The sample signature database"
"$kelvorn" sigdb verify "$root/build/lib/ferrunal.dat"

step "The engine starting on them"
"$kelvorn" info --image "$image"
