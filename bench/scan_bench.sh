#!/usr/bin/env bash
# scan_bench.sh: how fast `kelvorn scan` goes, beside the least work any
# scanner must do (the floor: open every file, read its first 4 KiB, close
# it) and beside ClamAV's clamscan and YARA on the same corpus with the same
# signatures, when they are installed.
#
#   bash bench/scan_bench.sh [--build DIR] [--work DIR] [--files N] [--records N]
#                            [--jobs N] [--seed S] [--runs N] [--install] [--keep]
#
# It writes a signature source of --records entry-point records with kvgen,
# compiles it with `kelvorn sigdb compile`, writes a corpus of --files files
# (4 to 64 KiB, half PE files, half other data, some carrying a record's
# patterns), translates the source to an entry-point-anchored .ndb file
# (Name:1:EP+0:hex) and to YARA rules ($a at pe.entry_point), and times each
# scanner --runs times from a warm page cache, keeping the fastest run.
# --install installs clamav and yara with apt-get first (as root).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
work="${TMPDIR:-/tmp}/kelvorn-bench"
files=20000
records=2600
jobs="$(nproc)"
seed=1
runs=3
install=0
keep=0

while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --files) files="$2"; shift 2 ;;
    --records) records="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --install) install=1; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) echo "scan_bench: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

kelvorn="$build/bin/kelvorn"
kvgen="$build/bin/kvgen"
for program in "$kelvorn" "$kvgen"; do
  if [ ! -x "$program" ]; then
    echo "scan_bench: $program is missing; build first (bash scripts/build.sh)" >&2
    exit 2
  fi
done

if [ "$install" -eq 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "scan_bench: --install needs root (apt-get install clamav yara)" >&2
    exit 2
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends clamav yara >/dev/null
fi

rm -rf "$work"
mkdir -p "$work"
if [ "$keep" -eq 0 ]; then
  trap 'rm -rf "$work"' EXIT
fi

# The floor: the bench build's program when there is one, else compiled here.
floor="$build/bin/floor"
if [ ! -x "$floor" ]; then
  floor="$work/floor"
  c++ -O2 -std=c++20 -o "$floor" "$root/bench/floor.cpp"
fi

echo "== corpus: $files files, $records signatures, seed $seed (in $work) =="
"$kvgen" signatures "$work/bench.toml" --records "$records" --seed "$seed"
"$kelvorn" sigdb compile "$work/bench.toml" -o "$work/bench.dat" >/dev/null
"$kvgen" corpus "$work/corpus" --files "$files" --seed "$seed" --signatures "$work/bench.toml" \
  --list "$work/matching.txt"
"$kvgen" translate "$work/bench.toml" --ndb "$work/bench.ndb" --yara "$work/bench.yar"
expected="$(wc -l < "$work/matching.txt")"
corpus="$work/corpus"

now() { date +%s.%N; }

# best NAME FOUND-COMMAND -- COMMAND...: runs COMMAND $runs times (output to
# a file), keeps the fastest, and records how many files it found.
results="$work/results.txt"
: > "$results"
best() {
  local name="$1" count="$2"
  shift 3
  local fastest="" found=""
  for _ in $(seq "$runs"); do
    local start end elapsed
    start="$(now)"
    "$@" > "$work/out.txt" 2>"$work/err.txt" || true
    end="$(now)"
    elapsed="$(echo "$end - $start" | bc -l)"
    if [ -z "$fastest" ] || [ "$(echo "$elapsed < $fastest" | bc -l)" -eq 1 ]; then fastest="$elapsed"; fi
  done
  found="$(eval "$count" < "$work/out.txt")"
  printf '%s\t%s\t%s\n' "$name" "$fastest" "$found" >> "$results"
}

# Every file once, so every run below starts from a warm page cache.
"$floor" "$corpus" >/dev/null

best "floor (open, read 4 KiB, close)" "echo -" -- "$floor" "$corpus"
best "kelvorn scan -r (1 worker)" "grep -c ' FOUND\$'" -- "$kelvorn" scan -r -i --no-summary -d "$work/bench.dat" "$corpus"
best "kelvorn scan -r -j $jobs" "grep -c ' FOUND\$'" -- "$kelvorn" scan -r -i --no-summary -j "$jobs" -d "$work/bench.dat" "$corpus"
if command -v clamscan >/dev/null; then
  best "clamscan -r (.ndb, EP+0)" "grep -c ' FOUND\$'" -- clamscan -r -i --no-summary -d "$work/bench.ndb" "$corpus"
fi
if command -v yara >/dev/null; then
  best "yara -r -p 1 (at pe.entry_point)" "awk '{print \$2}' | sort -u | wc -l" -- yara -r -p 1 "$work/bench.yar" "$corpus"
  best "yara -r -p $jobs (at pe.entry_point)" "awk '{print \$2}' | sort -u | wc -l" -- yara -r -p "$jobs" "$work/bench.yar" "$corpus"
fi

floorSeconds="$(awk -F'\t' 'NR==1 {print $2}' "$results")"
echo
echo "== $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, $(uname -sr); files carrying a signature: $expected =="
printf '%-40s %10s %12s %10s %8s\n' "scanner" "seconds" "files/s" "x floor" "found"
while IFS=$'\t' read -r name seconds found; do
  rate="$(echo "$files / $seconds" | bc -l)"
  ratio="$(echo "$seconds / $floorSeconds" | bc -l)"
  printf '%-40s %10.3f %12.0f %10.2f %8s\n' "$name" "$seconds" "$rate" "$ratio" "$found"
done < "$results"
