#!/usr/bin/env bash
# make_case over its binary: a value that is not wholly a number or size is refused (exit 2,
# the value named, nothing written), and the cases it writes run.
#   make_case_test.sh MAKE_CASE SURFGEN
set -euo pipefail
make_case=$1 surfgen=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$make_case" --help | head -1 | grep -qx "usage: make_case DIR \[options\]" || fail "--help"

# option, value: each refused
while read -r option value; do
  status=0
  "$make_case" "$tmp/refused" "$option" "$value" >/dev/null 2>"$tmp/err" || status=$?
  [ "$status" = 2 ] || fail "$option $value: exit $status"
  [ "$(head -1 "$tmp/err")" = "make_case: bad value '$value' for $option" ] ||
    fail "$option $value: $(head -1 "$tmp/err")"
  [ ! -e "$tmp/refused" ] || fail "$option $value: wrote a case"
done <<'ROWS'
--rot abc
--rot 30deg
--ibcs one
--alfalayer 5m
--fine-reach 0
--fine 1x80
--fine 80
--fine 80x80x
--meso 2x21
--surface 41x2
--surface 3x41
ROWS

# The keys hold the values as given.
"$make_case" "$tmp/keys" --rot 22.75 --alfalayer 300.125 --ibcs 0
grep -qx "rot = 22.75" "$tmp/keys/preproc.cfg" || fail "$(grep rot "$tmp/keys/preproc.cfg")"
grep -qx "alfalayer = 300.125" "$tmp/keys/preproc.cfg" || fail "$(grep alfa "$tmp/keys/preproc.cfg")"

for args in "" "--ibcs 0 --rot 12.5 --fine 30x40" "--ibcs 2 --surface 4x4"; do
  rm -rf "$tmp/case"
  # shellcheck disable=SC2086
  "$make_case" "$tmp/case" $args
  status=0
  "$surfgen" "$tmp/case" >"$tmp/out" 2>&1 || status=$?
  [ "$status" = 0 ] || fail "make_case $args: surfgen exit $status: $(tail -2 "$tmp/out")"
done
echo "make_case refuses bad values and writes cases that run"
