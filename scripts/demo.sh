#!/usr/bin/env bash
# The demo: set-up, build, a sample system image and signature database, the
# engine started on them, a repair and a clean of the image, each undone.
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

step "An infection: the sample worms in C:\\WINDOWS\\system32 and what they did to the registry"
"$root/build/bin/kvgen" sample "$image/C/WINDOWS/system32" --signatures "$root/data/sample-worms.toml" >/dev/null
"$kelvorn" image import-reg "$image" "$root/data/demo/infected.reg"
"$kelvorn" image export-reg "$image" -o "$demo/before.reg"
files_digest() { (cd "$image/C" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
files_digest >"$demo/before.sha256"

step "Scanning the image"
status=0
"$kelvorn" scan --image "$image" -r 'C:\WINDOWS\system32' || status=$?
echo "(exit status $status: 1 means something was found)"

step "Repairing the system around KVSMP10.EXE (every autostart reference, Winlogon, debugger hijacks)"
"$kelvorn" repair --image "$image" --worm-id 30000 'C:\WINDOWS\system32\KVSMP10.EXE'
"$kelvorn" journal list --image "$image"
session="$("$kelvorn" journal list --image "$image" | awk 'END { print $1 }')"

step "Undoing the repair (journal session $session)"
"$kelvorn" journal undo "$session" --image "$image" | tail -n 1
"$kelvorn" image export-reg "$image" -o "$demo/after-undo.reg"
if cmp -s "$demo/before.reg" "$demo/after-undo.reg"; then
  echo "The registry after the undo is identical to the registry before the repair."
else
  echo "The registry after the undo differs from before the repair:" >&2
  diff "$demo/before.reg" "$demo/after-undo.reg" | head -n 20 >&2 || true
  exit 1
fi

step "Cleaning the image: each detection removed or disinfected, saved in the quarantine first"
status=0
"$kelvorn" scan --image "$image" --clean -i -r 'C:\WINDOWS' || status=$?
echo "(exit status $status: 1 means something was found)"
"$kelvorn" quarantine list --image "$image"
session="$("$kelvorn" journal list --image "$image" | awk 'END { print $1 }')"

step "Undoing the clean (journal session $session)"
"$kelvorn" journal undo "$session" --image "$image" | tail -n 1
"$kelvorn" image export-reg "$image" -o "$demo/after-clean-undo.reg"
files_digest >"$demo/after-clean-undo.sha256"
if cmp -s "$demo/before.reg" "$demo/after-clean-undo.reg" && cmp -s "$demo/before.sha256" "$demo/after-clean-undo.sha256"; then
  echo "The registry and every file after the undo are identical to before the clean."
else
  echo "The image after the undo differs from before the clean:" >&2
  diff "$demo/before.reg" "$demo/after-clean-undo.reg" | head -n 20 >&2 || true
  diff "$demo/before.sha256" "$demo/after-clean-undo.sha256" | head -n 20 >&2 || true
  exit 1
fi
