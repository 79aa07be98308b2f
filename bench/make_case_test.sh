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

# Each case runs to its closing line with nothing on stderr, holds the keys its options name,
# and gives files of the surface it asked for (DIMENSIONS: nig-1, njg-1) and only those.
# args | keys that must be in korvel.cfg and preproc.cfg | DIMENSIONS line
while IFS='|' read -r args keys dims; do
  rm -rf "$tmp/case"
  # shellcheck disable=SC2086
  "$make_case" "$tmp/case" $args
  for key in $keys; do
    grep -qx "${key/=/ = }" "$tmp/case/korvel.cfg" "$tmp/case/preproc.cfg" ||
      fail "make_case $args: no line '${key/=/ = }'"
  done
  want_topo=yes have_topo=no
  [[ "$args" != *--ibcs* ]] || want_topo=no
  [ ! -e "$tmp/case/topography/topo.wrf" ] || have_topo=yes
  [ "$have_topo" = "$want_topo" ] || fail "make_case $args: topo.wrf present: $have_topo"
  status=0
  "$surfgen" "$tmp/case" >"$tmp/out" 2>"$tmp/err" || status=$?
  [ "$status" = 0 ] || fail "make_case $args: surfgen exit $status: $(tail -2 "$tmp/out")"
  [ ! -s "$tmp/err" ] || fail "make_case $args: stderr: $(cat "$tmp/err")"
  [ "$(tail -1 "$tmp/out")" = " -----------------------------Done--------------------------" ] ||
    fail "make_case $args: last line $(tail -1 "$tmp/out")"
  [ "$(ls -A "$tmp/case/tecplot" | tr '\n' ' ')" = "rough_nrot.vtk rough_rot.vtk " ] ||
    fail "make_case $args: tecplot/ holds $(ls -A "$tmp/case/tecplot")"
  for f in rough_rot.vtk rough_nrot.vtk; do
    [ "$(sed -n 5p "$tmp/case/tecplot/$f")" = "DIMENSIONS $dims 001" ] ||
      fail "make_case $args: $f: $(sed -n 5p "$tmp/case/tecplot/$f")"
  done
done <<'ROWS'
|nig=41 njg=33 ibcs=1 nir=80 njr=80 nim=21 njm=21 rot=30.0|040 032
--ibcs 0 --rot 12.5 --fine 30x40|ibcs=0 rot=12.5 nir=30 njr=40|040 032
--ibcs 2 --surface 4x4|ibcs=2 nig=4 njg=4|003 003
--surface 7x5 --meso 9x12|nig=7 njg=5 nim=9 njm=12 ibcs=1|006 004
ROWS
echo "make_case refuses bad values and writes cases that run"
