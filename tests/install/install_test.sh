#!/usr/bin/env bash
# install_test.sh BUILD SOURCE CMAKE GENERATOR: the build is up to date, and
# what `cmake --install` puts in a prefix works from there: the command scans
# and cleans the sample image, a C host compiles and runs against the engine
# through pkg-config and through find_package(Kelvorn), the manual page
# renders and names every verb and option the command knows.
set -euo pipefail
build=$1 source=$2 cmake=$3 generator=$4
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kelvorn-install-test-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }

if [[ $generator == Ninja* ]]; then
  echo "== a build with nothing changed has no work to do"
  # A dry run first, so that a stale tree is reported, not built behind the
  # back of the tests around this one (a dry run cannot tell whether the
  # globbed folders changed). Then configure again, as scripts/build.sh does
  # each time, and build: nothing may be left to do, CMake not re-run.
  plan=$("$cmake" --build "$build" -- -n 2>&1) || fail "dry run of the build: $plan"
  pending=$(grep -E '^\[' <<<"$plan" | grep -vE 'Re-checking globbed directories|Re-running CMake' || true)
  if [ -n "$pending" ]; then
    fail "the build is not up to date (build it before testing):
$pending"
  else
    "$cmake" "$build" >/dev/null
    done=$("$cmake" --build "$build" 2>&1) || fail "build: $done"
    if ! grep -q "no work to do" <<<"$done" || grep -q "Re-running CMake" <<<"$done"; then
      fail "a build with nothing changed did work:
$done"
    fi
  fi
fi

echo "== install into a temporary prefix, then move it: the run paths are relative"
"$cmake" --install "$build" --prefix "$scratch/first" >/dev/null
mv "$scratch/first" "$scratch/prefix"
prefix=$scratch/prefix
kelvorn=$prefix/bin/kelvorn
for file in bin/kelvorn lib/kelvorn/kelvorn lib/kelvorn/libkelvorn.so lib/kelvorn/libkvimage.so \
  lib/kelvorn/libosmerik.so lib/kelvorn/libdravello.so lib/kelvorn/libpumerast.so lib/kelvorn/libmoltrave2.so \
  lib/kelvorn/libgorvandt.so lib/kelvorn/libwexlund.so lib/kelvorn/ferrunal.dat include/kelvorn/kelvorn.h \
  include/kelvorn/hostkit.h include/kelvorn/companion/registry.h lib/cmake/Kelvorn/KelvornConfig.cmake \
  lib/cmake/Kelvorn/KelvornConfigVersion.cmake lib/pkgconfig/kelvorn.pc share/man/man1/kelvorn.1 \
  share/bash-completion/completions/kelvorn; do
  [ -e "$prefix/$file" ] || fail "not installed: $file"
done
if readelf -d "$prefix/lib/kelvorn/kelvorn" | grep -E 'R(UN)?PATH' | grep -q "$build"; then
  fail "the installed command's run path names the build tree"
fi

echo "== the installed command scans and cleans the sample image"
image=$scratch/image
"$kelvorn" image init "$image" >/dev/null
"$build/bin/kvgen" sample "$image/C/WINDOWS/system32" --signatures "$source/data/sample-worms.toml" >/dev/null
"$build/bin/kvgen" sample "$image/C/WINDOWS" --signatures "$source/data/signatures.toml" >/dev/null
# Companion files the cleaning directives of Kelvorn.Test.A delete.
echo companion >"$image/C/WINDOWS/system32/KVTESTA.DLL"
echo companion >"$image/C/WINDOWS/system32/KVTESTA.SYS"
status=0
report=$(LD_LIBRARY_PATH= "$kelvorn" scan --image "$image" -r 'C:\WINDOWS\system32') || status=$?
[ "$status" -eq 1 ] || fail "scan of the sample image: exit status $status, not 1 (found)"
grep -qxF 'C:\WINDOWS\system32\KVSMP10.EXE: Kelvorn.Sample.P32 (id 10) FOUND' <<<"$report" ||
  fail "scan of the sample image: KVSMP10.EXE not found:
$report"
grep -qxF "Signature database: $prefix/lib/kelvorn/ferrunal.dat" <<<"$report" ||
  fail "the installed command did not use the installed database:
$report"
status=0
cleaned=$("$kelvorn" scan --image "$image" --clean 'C:\WINDOWS\KVTESTA.EXE') || status=$?
grep -qxF 'C:\WINDOWS\KVTESTA.EXE: REMOVED' <<<"$cleaned" || fail "clean of KVTESTA.EXE:
$cleaned"
for companion in KVTESTA.DLL KVTESTA.SYS; do
  [ ! -e "$image/C/WINDOWS/system32/$companion" ] ||
    fail "the clean left $companion: the cleaning directives did not find the database beside the command"
done

echo "== a C host through pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
read -r -a flags <<<"$(pkg-config --cflags --libs kelvorn)"
cc -std=c11 -Wall -Wextra -Werror "$source/tests/install/host.c" -o "$scratch/pkg-host" "${flags[@]}"
found=$("$scratch/pkg-host" "$image" 'C:\WINDOWS\system32\KVSMP10.EXE') || fail "the pkg-config host did not run"
[ "$found" = "10 Kelvorn.Sample.P32" ] || fail "the pkg-config host found '$found', not '10 Kelvorn.Sample.P32'"

echo "== a C host through find_package(Kelvorn)"
if "$cmake" -S "$source/tests/install/cmake_host" -B "$scratch/cmake-host" -G "$generator" \
    -DCMAKE_PREFIX_PATH="$prefix" -DHOST_SOURCE="$source/tests/install/host.c" >"$scratch/cmake-host.log" 2>&1 &&
   "$cmake" --build "$scratch/cmake-host" >>"$scratch/cmake-host.log" 2>&1; then
  found=$("$scratch/cmake-host/host" "$image" 'C:\WINDOWS\system32\KVSMP10.EXE') || fail "the CMake host did not run"
  [ "$found" = "10 Kelvorn.Sample.P32" ] || fail "the CMake host found '$found'"
else
  fail "the CMake host did not build:
$(cat "$scratch/cmake-host.log")"
fi

echo "== the manual page renders and names every verb and option"
page=$prefix/share/man/man1/kelvorn.1
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l failed"
[ -z "$warnings" ] || fail "man -l $page warns:
$warnings"
# Sections of `--help`: verbs below "Subcommands:", option spellings below "Options:".
help_words() {
  local section=$1
  shift
  "$kelvorn" "$@" --help | awk -v want="$section" '
    /^[A-Z][a-z]*:$/ { section = tolower(substr($0, 1, length($0) - 1)); next }
    section == want && want == "subcommands" && /^  [a-z]/ { print $1 }
    section == want && want == "options" && /^  -/ { n = split($1, names, ","); for (i = 1; i <= n; i++) print names[i] }'
}
roff() { sed 's/-/\\-/g' <<<"$1"; }
check_verb() {
  local verb
  grep -qF ".SS \"kelvorn $(roff "$*")" "$page" || fail "the manual page has no section for 'kelvorn $*'"
  for option in $(help_words options "$@"); do
    [[ $option == --* ]] || continue
    grep -qF "$(roff "$option")" "$page" || fail "the manual page does not name $option of 'kelvorn $*'"
  done
  for verb in $(help_words subcommands "$@"); do check_verb "$@" "$verb"; done
}
for option in $(help_words options); do
  [[ $option == --* ]] || continue
  grep -qF "$(roff "$option")" "$page" || fail "the manual page does not name the option $option"
done
for verb in $(help_words subcommands); do
  if [ -n "$(help_words subcommands "$verb")" ]; then
    for below in $(help_words subcommands "$verb"); do check_verb "$verb" "$below"; done
  else
    check_verb "$verb"
  fi
done

echo "== bash completion offers what the command's help lists"
completion=$prefix/share/bash-completion/completions/kelvorn
# check_completion NAME EXPECTED WORD...: completing the last word offers EXPECTED.
check_completion() {
  local name=$1 expected=$2 offered
  shift 2
  offered=$(bash -c 'source "$1"; command=$2; shift 2; COMP_WORDS=("$command" "$@"); COMP_CWORD=$#
    _kelvorn "$command"; echo "${COMPREPLY[*]}"' _ "$completion" "$kelvorn" "$@")
  [ "$offered" = "$expected" ] || fail "completion, $name: 'kelvorn $*' offers '$offered', not '$expected'"
}
check_completion "the verbs" "$(help_words subcommands | xargs)" ""
check_completion "a verb below image" "export-reg" image ex
check_completion "an option of a verb" "--force" journal undo --f
check_completion "the values of an option" "nt 9x" image init --family ""

[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "install test passed"
