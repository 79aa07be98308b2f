#!/usr/bin/env bash
# Installs a build tree into a temporary prefix, checks what lands there, and runs the installed
# program on the installed example case: stdout, exit status and both files byte for byte.
#   install_test.sh CMAKE BUILD_DIR VERSION HAVE_IMPORTER(0|1) HAVE_CASE(0|1)
set -euo pipefail
cmake=$1 build=$2 version=$3 have_importer=${4:-0} have_case=${5:-0}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$cmake" --install "$build" --prefix "$tmp/prefix" >/dev/null
cd "$tmp/prefix"
want="bin/surfgen
$([ "$have_case" = 1 ] && echo bin/surfgen-case || true)
$([ "$have_importer" = 1 ] && echo bin/surfgen-import || true)
bin/surfgen-view
share/doc/surfgen/README.md
share/doc/surfgen/docs/valley.png
share/doc/surfgen/examples/jacksboro/README.md
share/doc/surfgen/examples/jacksboro/expected/exit_status
share/doc/surfgen/examples/jacksboro/expected/rough_nrot.vtk
share/doc/surfgen/examples/jacksboro/expected/rough_rot.vtk
share/doc/surfgen/examples/jacksboro/expected/stdout
share/doc/surfgen/examples/jacksboro/jacksboro_dem.tif
share/doc/surfgen/examples/jacksboro/korvel.cfg
share/doc/surfgen/examples/jacksboro/make_dem.py
share/doc/surfgen/examples/jacksboro/preproc.cfg
share/doc/surfgen/examples/jacksboro/tecplot/.keep
share/doc/surfgen/examples/jacksboro/topography/roug.dat
share/doc/surfgen/examples/jacksboro/topography/topo.wrf
share/doc/surfgen/examples/valley/expected/exit_status
share/doc/surfgen/examples/valley/expected/rough_nrot.vtk
share/doc/surfgen/examples/valley/expected/rough_rot.vtk
share/doc/surfgen/examples/valley/expected/stdout
share/doc/surfgen/examples/valley/korvel.cfg
share/doc/surfgen/examples/valley/preproc.cfg
share/doc/surfgen/examples/valley/tecplot/.keep
share/doc/surfgen/examples/valley/topography/roug.dat
share/doc/surfgen/examples/valley/topography/topo.wrf
share/surfgen-view/surfgen_view/__init__.py
share/surfgen-view/surfgen_view/cli.py
share/surfgen-view/surfgen_view/keywords.py
share/surfgen-view/surfgen_view/memory_room.py
share/surfgen-view/surfgen_view/picture.py
share/surfgen-view/surfgen_view/sectors.py
share/surfgen-view/surfgen_view/vtk_surface.py"
want=$(grep -v "^$" <<<"$want")
got=$(find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
if [ "$got" != "$want" ]; then
  echo "installed files differ:"; diff <(echo "$want") <(echo "$got") || true; exit 1
fi
test -x bin/surfgen
[ "$have_importer" = 1 ] && { bin/surfgen-import --help >/dev/null || { echo "installed surfgen-import fails"; exit 1; }; }

[ "$(bin/surfgen --version)" = "surfgen $version" ] || { echo "bad --version"; exit 1; }

cp -r share/doc/surfgen/examples/valley "$tmp/valley"
cd "$tmp"
status=0
prefix/bin/surfgen valley >stdout 2>stderr || status=$?
expected=valley/expected
[ "$status" = "$(cat $expected/exit_status)" ] || { echo "exit status $status"; cat stderr; exit 1; }
[ ! -s stderr ] || { echo "stderr not empty:"; cat stderr; exit 1; }
cmp stdout $expected/stdout
cmp valley/tecplot/rough_rot.vtk $expected/rough_rot.vtk
cmp valley/tecplot/rough_nrot.vtk $expected/rough_nrot.vtk
echo "installed surfgen $version runs the example case"

# The README's import walk-through, followed with the installed programs on an installed copy:
# the terrain files and keys it writes are the ones installed, and surfgen gives the expected run.
if [ "$have_importer" = 1 ]; then
  installed=prefix/share/doc/surfgen/examples/jacksboro
  cp -r "$installed" "$tmp/jacksboro"
  (cd "$tmp/jacksboro" &&
   ../prefix/bin/surfgen-import fine jacksboro_dem.tif --update-config &&
   ../prefix/bin/surfgen-import meso jacksboro_dem.tif --res 600 --resampling average --update-config
  ) >/dev/null 2>jstderr || { echo "installed surfgen-import fails on the example:"; cat jstderr; exit 1; }
  for f in preproc.cfg topography/roug.dat topography/topo.wrf; do cmp "$installed/$f" "jacksboro/$f"; done
  status=0
  prefix/bin/surfgen jacksboro >stdout 2>stderr || status=$?
  expected=jacksboro/expected
  [ "$status" = "$(cat $expected/exit_status)" ] || { echo "exit status $status"; cat stderr; exit 1; }
  cmp stdout $expected/stdout
  cmp jacksboro/tecplot/rough_rot.vtk $expected/rough_rot.vtk
  cmp jacksboro/tecplot/rough_nrot.vtk $expected/rough_nrot.vtk
  echo "installed surfgen-import and surfgen follow the import walk-through"
fi

have_view=0
/usr/bin/python3 -c "import numpy, matplotlib" 2>/dev/null && have_view=1
# The installed viewer finds its package under share/ (where numpy and matplotlib are present).
if [ "$have_view" = 1 ]; then
  MPLBACKEND=Agg MPLCONFIGDIR="$tmp/mpl" prefix/bin/surfgen-view valley -o "$tmp/valley.png" >/dev/null
  [ -s "$tmp/valley.png" ] || { echo "installed surfgen-view wrote no picture"; exit 1; }
fi

# The README's first case, its three commands with the installed programs on the installed
# raster: each prints what the installed README shows (its lines indented as a code block).
readme=prefix/share/doc/surfgen/README.md
shows_in_readme() {
  while IFS= read -r line; do
    grep -qxF "    $line" "$readme" || { echo "README does not show the line: $line"; exit 1; }
  done <"$1"
}
if [ "$have_case" = 1 ]; then
  dem=prefix/share/doc/surfgen/examples/jacksboro/jacksboro_dem.tif
  status=0
  # Installed programs are on PATH (as in /usr/bin), so the next commands it prints name them.
  PATH="$tmp/prefix/bin:$PATH" prefix/bin/surfgen-case mycase --dem "$dem" --centre -84.25 36.58 --half-width 3000 --rot 20 \
    >stdout 2>stderr || status=$?
  [ "$status" = 0 ] && [ ! -s stderr ] || { echo "installed surfgen-case: exit $status"; cat stderr; exit 1; }
  shows_in_readme stdout
  status=0
  prefix/bin/surfgen mycase >stdout 2>stderr || status=$?
  [ "$status" = 0 ] && [ ! -s stderr ] || { echo "surfgen on the first case: exit $status"; cat stderr; exit 1; }
  ! grep -q "error, point" stdout || { echo "surfgen on the first case: nodes outside"; exit 1; }
  tail -n 3 stdout >last
  shows_in_readme last
  if [ "$have_view" = 1 ]; then
    MPLBACKEND=Agg MPLCONFIGDIR="$tmp/mpl" prefix/bin/surfgen-view mycase >stdout
    shows_in_readme stdout
    [ -s mycase/surface.png ] || { echo "no picture of the first case"; exit 1; }
  fi
  echo "installed surfgen-case, surfgen and surfgen-view follow the README's first case"
fi
