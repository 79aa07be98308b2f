#!/usr/bin/env bash
# make_case over its binary: a value that is not wholly a number or size, or out of range, is
# refused (exit 2, the value named, nothing written); the files hold the keys and records the
# options ask for; and the cases it writes run (no node outside the terrain at the default
# reach, nodes outside below reach 1).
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
--alfalayer -5
--alfalayer -1
--fine-reach 0
--fine-reach -1
--meso-reach 0
--fine 1x80
--fine 80
--fine 80x80x
--meso 2x21
--surface 41x2
--surface 3x41
ROWS

# The first line of file that starts with "key = ", or "key absent".
key_line() { grep -m1 "^$2 = " "$1" || echo "$2 absent"; }
# check CASE FILE "key = value"...: each key holds its value in CASE/FILE.
check() {
  local case=$1 file=$2 want
  shift 2
  for want in "$@"; do
    local got
    got=$(key_line "$case/$file" "${want%% *}")
    [ "$got" = "$want" ] || fail "$case/$file: '$got', expected '$want'"
  done
}
records() { wc -l <"$1" | tr -d ' '; }

# The defaults: 41 x 33 surface keys, 80 x 80 fine nodes, 20 x 20 mesoscale nodes, rot 30, and
# alfalayer a fifth of the shorter half-width (ymax = 60 x 32 = 1920).
"$make_case" "$tmp/default"
check "$tmp/default" korvel.cfg "nig = 41" "njg = 33" "ibcs = 1"
check "$tmp/default" preproc.cfg "nim = 21" "njm = 21" "nir = 80" "njr = 80" "xmin = -2400.0" \
  "xmax = 2800.0" "ymin = -1600.0" "ymax = 1920.0" "alfalayer = 384.0" "rot = 30.0" \
  "xcentre = 352000.0" "ycentre = 4125000.0" "npassfilter absent"
[ "$(records "$tmp/default/topography/roug.dat")" = 6400 ] || fail "default roug.dat records"
[ "$(records "$tmp/default/topography/topo.wrf")" = 400 ] || fail "default topo.wrf records"
[ -d "$tmp/default/tecplot" ] && [ -z "$(ls -A "$tmp/default/tecplot")" ] || fail "tecplot/"

# The keys hold the values as given; ibcs 0 writes no mesoscale grid, and npassfilter.
"$make_case" "$tmp/keys" --rot 22.75 --alfalayer 300.125 --ibcs 0 --fine 30x40 --surface 21x17
check "$tmp/keys" korvel.cfg "nig = 21" "njg = 17" "ibcs = 0"
check "$tmp/keys" preproc.cfg "rot = 22.75" "alfalayer = 300.125" "nir = 30" "njr = 40" \
  "xmax = 1400.0" "ymax = 960.0" "npassfilter = 2" "nim absent"
[ "$(records "$tmp/keys/topography/roug.dat")" = 1200 ] || fail "30x40 roug.dat records"
[ ! -e "$tmp/keys/topography/topo.wrf" ] || fail "ibcs 0 wrote topo.wrf"
"$make_case" "$tmp/zero" --alfalayer 0 --meso 5x7
check "$tmp/zero" preproc.cfg "alfalayer = 0.0" "nim = 5" "njm = 7"
[ "$(records "$tmp/zero/topography/topo.wrf")" = 24 ] || fail "5x7 topo.wrf records"

# The fine grid's forms: one column given twice (in the first row of 80 nodes, one x equal to
# the one before it), and every number with a D exponent.
"$make_case" "$tmp/forms" --dup-column --d-exponent
twice=$(awk 'NR > 1 && NR <= 80 && $1 == x { n++ } { x = $1 } END { print n + 0 }' \
  "$tmp/forms/topography/roug.dat")
[ "$twice" = 1 ] || fail "--dup-column: $twice columns given twice"
d='-?0\.[0-9]{7}D[+-][0-9]{2}'
fine=$tmp/forms/topography/roug.dat
grep -qvE "^$d $d $d\$" "$fine" && fail "--d-exponent: $(grep -vE "^$d $d $d\$" "$fine" | head -1)"

# args, outside lines expected: every case runs; at the default reach no node falls outside.
while read -r outside args; do
  rm -rf "$tmp/case"
  # shellcheck disable=SC2086
  "$make_case" "$tmp/case" $args
  status=0
  "$surfgen" "$tmp/case" >"$tmp/out" 2>&1 || status=$?
  [ "$status" = 0 ] || fail "make_case $args: surfgen exit $status: $(tail -2 "$tmp/out")"
  got=$(grep -c "point out" "$tmp/out" || true)
  case $outside in
    none) [ "$got" = 0 ] || fail "make_case $args: $got nodes outside" ;;
    some) [ "$got" -gt 0 ] || fail "make_case $args: no node outside" ;;
  esac
done <<'ROWS'
none
none --ibcs 0 --rot 12.5 --fine 30x40
none --ibcs 2 --surface 4x4
none --dup-column --d-exponent
some --ibcs 0 --fine-reach 0.5
some --meso-reach 0.5
ROWS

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
echo "make_case refuses bad values, writes the keys and records asked for, and its cases run"
