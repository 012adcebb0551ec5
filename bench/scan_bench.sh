#!/usr/bin/env bash
# scan_bench.sh: how fast `kelvorn scan` goes, beside the least work any
# scanner must do (the floor: open every file, read its first 4 KiB, close
# it; the two-page floor also reads the page at the entry point when it lies
# past the first) and beside ClamAV's clamscan and YARA on the same corpus
# with the same signatures, when they are installed.
#
#   bash bench/scan_bench.sh [--build DIR] [--work DIR] [--files N] [--deep-files N]
#                            [--records N] [--jobs N] [--seed S] [--runs N]
#                            [--install] [--ntfs] [--keep]
#
# It writes a signature source of --records entry-point records with kvgen,
# compiles it with `kelvorn sigdb compile`, writes a corpus of --files files
# (4 to 64 KiB, half PE files, half other data, some carrying a record's
# patterns, entry points in the first 17 KiB) and a deep corpus of
# --deep-files files (256 KiB to 1 MiB, entry points anywhere in the code;
# 0 leaves it out), translates the source to an entry-point-anchored .ndb
# file (Name:1:EP+0:hex) and to YARA rules ($a at pe.entry_point), and times
# everything from a warm page cache.
#
# Each scanner runs --runs times, each run right after a run of the floor it
# is set against (the two-page floor with the same number of threads), so
# that "x floor" is the median of ratios taken side by side: a busy machine
# slows both of a pair alike. "seconds" is the scanner's median. For
# `kelvorn scan` one more run each gives its peak resident memory (GNU time)
# and its system calls per file (strace -f -c, start-up included), when
# those tools are installed. clamscan and YARA run once, against the floor.
# A scan of an empty folder, against the floor's, gives the start-up alone;
# the last lines give each corpus's cost a file with start-up taken away.
# --install installs clamav and yara with apt-get first (as root).
# --ntfs writes both corpora into an NTFS volume instead (mkntfs on a sparse
# file in the work folder, mounted with ntfs-3g; as root, with FUSE), so that
# every scanner and its floor read through the same ntfs-3g mount.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
work="${TMPDIR:-/tmp}/kelvorn-bench"
files=20000
deepFiles=1000
records=2600
jobs="$(nproc)"
seed=1
runs=5
install=0
ntfs=0
keep=0

while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --work) work="$2"; shift 2 ;;
    --files) files="$2"; shift 2 ;;
    --deep-files) deepFiles="$2"; shift 2 ;;
    --records) records="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --install) install=1; shift ;;
    --ntfs) ntfs=1; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,35p' "$0"; exit 0 ;;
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

if mountpoint -q "$work/mnt" 2>/dev/null; then umount "$work/mnt"; fi
rm -rf "$work"
mkdir -p "$work"
# Where the corpora lie: the work folder, or the NTFS volume mounted in it.
data="$work"
cleanup() {
  if mountpoint -q "$work/mnt" 2>/dev/null; then umount "$work/mnt" || umount -l "$work/mnt"; fi
  if [ "$keep" -eq 0 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT
if [ "$ntfs" -eq 1 ]; then
  for tool in mkntfs ntfs-3g mountpoint; do
    if ! command -v "$tool" >/dev/null; then
      echo "scan_bench: --ntfs needs $tool (apt-get install ntfs-3g)" >&2
      exit 2
    fi
  done
  if [ "$(id -u)" -ne 0 ] || [ ! -e /dev/fuse ]; then
    echo "scan_bench: --ntfs needs root and /dev/fuse to mount the volume" >&2
    exit 2
  fi
  # Room for both corpora (64 KiB and 1 MiB files at most) and the volume's own.
  volumeMiB=$(( (files * 64 + deepFiles * 1024) / 1024 + 512 ))
  truncate -s "${volumeMiB}M" "$work/ntfs.img"
  # mkntfs warns that a file is no disk with a geometry; only a failure counts.
  if ! mkntfs -F -Q -q -L kelvorn-bench "$work/ntfs.img" > "$work/mkntfs.txt" 2>&1; then
    cat "$work/mkntfs.txt" >&2
    exit 2
  fi
  mkdir -p "$work/mnt"
  ntfs-3g "$work/ntfs.img" "$work/mnt"
  data="$work/mnt"
fi

# The floor: the bench build's program when there is one, else compiled here.
floor="$build/bin/floor"
if [ ! -x "$floor" ]; then
  floor="$work/floor"
  c++ -O2 -std=c++20 -pthread -o "$floor" "$root/bench/floor.cpp"
fi

echo "== corpus: $files files, $records signatures, seed $seed (in $work) =="
"$kvgen" signatures "$work/bench.toml" --records "$records" --seed "$seed"
"$kelvorn" sigdb compile "$work/bench.toml" -o "$work/bench.dat" >/dev/null
"$kvgen" corpus "$data/corpus" --files "$files" --seed "$seed" --signatures "$work/bench.toml" \
  --list "$work/matching.txt"
if [ "$deepFiles" -gt 0 ]; then
  "$kvgen" corpus "$data/deep" --deep --files "$deepFiles" --seed "$seed" --signatures "$work/bench.toml" \
    --list "$work/deep-matching.txt"
fi
"$kvgen" translate "$work/bench.toml" --ndb "$work/bench.ndb" --yara "$work/bench.yar"
expected="$(wc -l < "$work/matching.txt")"

now() { date +%s.%N; }
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# seconds COMMAND...: one run's wall time, output to out.txt.
seconds() {
  local start end
  start="$(now)"
  "$@" > "$work/out.txt" 2>"$work/err.txt" || true
  end="$(now)"
  echo "$end - $start" | bc -l
}

results="$work/results.txt"
: > "$results"
declare -A floorCommand

# floorLine NAME COMMAND...: the floor's median over --runs runs.
floorLine() {
  local name="$1"
  shift
  floorCommand["$name"]="$*"
  local times=()
  for _ in $(seq "$runs"); do times+=("$(seconds "$@")"); done
  local middle
  middle="$(printf '%s\n' "${times[@]}" | median)"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$middle" "-" "-" "-" "-" "-" >> "$results"
}

# measure NAME FLOOR COUNT RUNS PROFILE -- COMMAND...: COMMAND RUNS times, each
# after a run of FLOOR; the median of the pairs' ratios, the found files
# (COUNT reads the output), and with PROFILE=1 peak memory and system calls.
measure() {
  local name="$1" against="$2" count="$3" times="$4" profile="$5"
  shift 5
  shift  # --
  local ratios=() own=()
  read -r -a floorRun <<< "${floorCommand[$against]}"
  for _ in $(seq "$times"); do
    local base mine
    base="$(seconds "${floorRun[@]}")"
    mine="$(seconds "$@")"
    own+=("$mine")
    ratios+=("$(echo "$mine / $base" | bc -l)")
  done
  local found peak="-" calls="-"
  found="$(eval "$count" < "$work/out.txt" || true)"
  if [ "$profile" -eq 1 ] && [ -x /usr/bin/time ]; then
    /usr/bin/time -f %M -o "$work/peak.txt" "$@" > /dev/null 2>&1 || true
    peak="$(echo "$(tail -n 1 "$work/peak.txt") / 1024" | bc -l)"
  fi
  if [ "$profile" -eq 1 ] && command -v strace >/dev/null; then
    strace -f -c -o "$work/strace.txt" "$@" > /dev/null 2>&1 || true
    calls="$(awk -v n="$corpusFiles" '$NF == "total" {print $4 / n}' "$work/strace.txt")"
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$(printf '%s\n' "${own[@]}" | median)" "$against" \
    "$(printf '%s\n' "${ratios[@]}" | median)" "$found" "$peak" "$calls" >> "$results"
}

# Every file once, so every run below starts from a warm page cache.
"$floor" "$data/corpus" >/dev/null
if [ "$deepFiles" -gt 0 ]; then "$floor" -e "$data/deep" >/dev/null; fi

kelvornScan() { echo "$kelvorn scan -r -i --no-summary -d $work/bench.dat"; }
found="grep -c ' FOUND\$'"
corpus="$data/corpus"
corpusFiles="$files"
floorLine "floor" "$floor" "$corpus"
floorLine "floor, 2 pages" "$floor" -e "$corpus"
floorLine "floor -j $jobs" "$floor" -j "$jobs" "$corpus"
floorLine "floor -j $jobs, 2 pages" "$floor" -j "$jobs" -e "$corpus"
measure "kelvorn scan -r (1 worker)" "floor, 2 pages" "$found" "$runs" 1 -- $(kelvornScan) "$corpus"
measure "kelvorn scan -r -j $jobs" "floor -j $jobs, 2 pages" "$found" "$runs" 1 -- $(kelvornScan) -j "$jobs" "$corpus"
if command -v clamscan >/dev/null; then
  measure "clamscan -r (.ndb, EP+0)" "floor" "$found" 1 0 -- clamscan -r -i --no-summary -d "$work/bench.ndb" "$corpus"
fi
if command -v yara >/dev/null; then
  yaraFound="awk '{print \$2}' | sort -u | wc -l"
  measure "yara -r -p 1 (at pe.entry_point)" "floor" "$yaraFound" 1 0 -- yara -r -p 1 "$work/bench.yar" "$corpus"
  measure "yara -r -p $jobs (at pe.entry_point)" "floor -j $jobs" "$yaraFound" 1 0 -- yara -r -p "$jobs" "$work/bench.yar" "$corpus"
fi
if [ "$deepFiles" -gt 0 ]; then
  deep="$data/deep"
  corpusFiles="$deepFiles"
  floorLine "deep: floor, 2 pages" "$floor" -e "$deep"
  floorLine "deep: floor -j $jobs, 2 pages" "$floor" -j "$jobs" -e "$deep"
  measure "deep: kelvorn scan -r (1 worker)" "deep: floor, 2 pages" "$found" "$runs" 1 -- $(kelvornScan) "$deep"
  measure "deep: kelvorn scan -r -j $jobs" "deep: floor -j $jobs, 2 pages" "$found" "$runs" 1 -- $(kelvornScan) -j "$jobs" "$deep"
fi
# Start-up alone: an empty folder, so that what a run costs per file can be
# told from what it costs once.
mkdir -p "$work/empty"
floorLine "start-up: floor" "$floor" "$work/empty"
measure "start-up: kelvorn scan -r" "start-up: floor" "$found" "$runs" 0 -- $(kelvornScan) "$work/empty"

echo
echo "== $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), $(uname -sr) =="
if [ "$ntfs" -eq 1 ]; then echo "== corpora on an NTFS volume mounted with ntfs-3g ($(ntfs-3g --version 2>&1 | head -n 1)) =="; fi
deepExpected=""
[ "$deepFiles" -gt 0 ] && deepExpected=", in the deep corpus $(wc -l < "$work/deep-matching.txt")"
echo "== files carrying a signature: $expected$deepExpected =="
printf '%-40s %9s %10s  %-28s %7s %6s %9s %10s\n' "scanner" "seconds" "files/s" "against" "x" "found" "peak MiB" "calls/file"
while IFS=$'\t' read -r name middle against ratio hits peak calls; do
  count="$files"
  case "$name" in deep:*) count="$deepFiles" ;; start-up:*) count=0 ;; esac
  rate="-"
  [ "$count" -eq 0 ] || rate="$(printf '%.0f' "$(echo "$count / $middle" | bc -l)")"
  [ "$ratio" = "-" ] || ratio="$(printf '%.2f' "$ratio")"
  [ "$peak" = "-" ] || peak="$(printf '%.1f' "$peak")"
  [ "$calls" = "-" ] || calls="$(printf '%.2f' "$calls")"
  printf '%-40s %9.3f %10s  %-28s %7s %6s %9s %10s\n' "$name" "$middle" "$rate" "$against" "$ratio" "$hits" "$peak" "$calls"
done < "$results"

# What one file costs beyond start-up, from the medians above.
seconds_of() { awk -F'\t' -v n="$1" '$1 == n {print $2}' "$results"; }
perFile() {
  local name="$1" against="$2" count="$3" mine base mineStart baseStart
  mine="$(seconds_of "$name")" base="$(seconds_of "$against")"
  mineStart="$(seconds_of "start-up: kelvorn scan -r")" baseStart="$(seconds_of "start-up: floor")"
  [ -n "$mine" ] && [ -n "$base" ] || return 0
  awk -v m="$mine" -v b="$base" -v ms="$mineStart" -v bs="$baseStart" -v n="$count" -v name="$name" -v against="$against" \
    'BEGIN {printf "%-40s %6.2f us a file against %6.2f us (%s): %.2fx\n", name ", start-up apart", (m - ms) * 1e6 / n, (b - bs) * 1e6 / n, against, (m - ms) / (b - bs)}'
}
echo
perFile "kelvorn scan -r (1 worker)" "floor, 2 pages" "$files"
[ "$deepFiles" -gt 0 ] && perFile "deep: kelvorn scan -r (1 worker)" "deep: floor, 2 pages" "$deepFiles"
true
