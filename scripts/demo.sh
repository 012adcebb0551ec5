#!/usr/bin/env bash
# The demo: set-up, build, a sample system image and signature database, the
# engine started on them, a repair and a clean of the image, each undone; then
# the same on a Windows tree in an NTFS volume mounted with ntfs-3g (skipped
# where mounting is impossible).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
# Only what the demo runs: the command (with the engine and its companions),
# the sample database and the sample-worm generator.
bash "$root/scripts/build.sh" normal kelvorn_cli signature_database kvgen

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

step "Cleaning the image: each detection removed or disinfected, saved in the quarantine first, and the autostart entries of each removed worm swept"
status=0
"$kelvorn" scan --image "$image" --clean --sweep -i -r 'C:\WINDOWS' || status=$?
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

step "Part two: a Windows disk. An NTFS volume in a file, mounted with ntfs-3g"
volume="$demo/ntfs.img"
mnt="$demo/ntfs"
state="$demo/ntfs-state"
mkdir -p "$mnt"
truncate -s 16M "$volume"
if [ "$(id -u)" -ne 0 ] || [ ! -w /dev/fuse ] || ! mkntfs -F -Q -q "$volume" >/dev/null 2>&1 ||
   ! ntfs-3g "$volume" "$mnt" 2>/dev/null; then
  echo "Skipped: mounting an NTFS volume needs root, FUSE (/dev/fuse) and ntfs-3g here."
  exit 0
fi
trap 'fusermount -u "$mnt" 2>/dev/null || umount "$mnt" 2>/dev/null || true' EXIT
"$root/build/bin/kvgen" windows-tree "$mnt"
"$root/build/bin/kvgen" sample "$mnt/WINDOWS/system32" --signatures "$root/data/sample-worms.toml" >/dev/null
setfattr -h -n system.ntfs_attrib_be -v 0x00000026 "$mnt/WINDOWS/system32/KVSMP10.EXE"
"$kelvorn" image attach "$state" --windows "$mnt"
"$kelvorn" image import-reg "$root/data/demo/infected.reg" --windows "$mnt" --state "$state"
dump_hives() { for hive in "$mnt"/WINDOWS/system32/config/{system,software,default} "$mnt/Documents and Settings/Bob/NTUSER.DAT"; do
  echo "== $hive"; hivexregedit --export "$hive" '\' 2>/dev/null; done; }
attributes() { getfattr -e hex -n system.ntfs_attrib_be "$1" 2>/dev/null | sed -n 's/^system.ntfs_attrib_be=//p'; }
dump_hives >"$demo/hives-before.txt"
echo "NTFS attributes of KVSMP10.EXE (hidden, system, archive): $(attributes "$mnt/WINDOWS/system32/KVSMP10.EXE")"

step "Cleaning the disk: files on the volume, registry in its hives, journal and quarantine in $state"
status=0
"$kelvorn" scan --image "$state" --clean --sweep -i -r 'C:\WINDOWS' || status=$?
echo "(exit status $status: 1 means something was found)"
hivexregedit --export "$mnt/WINDOWS/system32/config/software" '\Microsoft\Windows\CurrentVersion\Run' 2>/dev/null
session="$("$kelvorn" journal list --image "$state" | awk 'END { print $1 }')"

step "Undoing the clean of the disk (journal session $session)"
"$kelvorn" journal undo "$session" --image "$state" | tail -n 1
dump_hives >"$demo/hives-after-undo.txt"
if cmp -s "$demo/hives-before.txt" "$demo/hives-after-undo.txt"; then
  echo "Every hive after the undo holds what it held before the clean (hivexregedit's own export)."
else
  echo "The hives after the undo differ from before the clean:" >&2
  diff "$demo/hives-before.txt" "$demo/hives-after-undo.txt" | head -n 20 >&2 || true
  exit 1
fi
echo "Attributes of KVSMP10.EXE on the volume: $(attributes "$mnt/WINDOWS/system32/KVSMP10.EXE")"
