#!/usr/bin/env bash
# Builds the Debian package of a build tree and checks its contents and declared dependencies.
#   deb_test.sh CPACK BUILD_DIR VERSION HAVE_CASE(0|1)
set -euo pipefail
cpack=$1 build=$2 version=$3 have_case=${4:-0}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$tmp" >"$tmp/log" 2>&1 || { cat "$tmp/log"; exit 1; }
deb=$(ls "$tmp"/surfgen_"$version"_*.deb)
[ "$(dpkg-deb -f "$deb" Package)" = surfgen ]
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ]
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libgcc-s1; do
  case ", $depends," in
    *", $lib "*|*", $lib,"*) ;;
    *) echo "Depends lacks $lib: $depends"; exit 1 ;;
  esac
done
recommends=$(dpkg-deb -f "$deb" Recommends)
case "$recommends" in *python3-matplotlib*) ;; *) echo "Recommends lacks python3-matplotlib: $recommends"; exit 1 ;; esac
contents=$(dpkg-deb -c "$deb")
programs="./usr/bin/surfgen ./usr/bin/surfgen-view"
[ "$have_case" = 1 ] && programs="$programs ./usr/bin/surfgen-case"
for f in $programs ./usr/share/doc/surfgen/README.md \
         ./usr/share/doc/surfgen/examples/valley/korvel.cfg \
         ./usr/share/doc/surfgen/examples/jacksboro/jacksboro_dem.tif \
         ./usr/share/doc/surfgen/examples/jacksboro/preproc.cfg; do
  grep -q " $f\$" <<<"$contents" || { echo "package lacks $f"; exit 1; }
done
echo "$(basename "$deb"): Depends: $depends"
