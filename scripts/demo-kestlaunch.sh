#!/bin/sh
# demo-kestlaunch.sh: four copies of a command that prints its index, then
# the same with the launcher's debug lines, over the stand-in library.
set -e
dist=${CORVEX_DIST:?CORVEX_DIST must name the dist directory of a build}
export LD_LIBRARY_PATH="$dist/lib"
launcher=$dist/baseline/kestlaunch
echo "\$ kestlaunch -n 4 sh -c 'echo \"copy \$KEST_INDEX of \$KEST_COUNT\"'"
"$launcher" -n 4 sh -c 'echo "copy $KEST_INDEX of $KEST_COUNT"'
echo "\$ kestlaunch --debug -n 4 sh -c 'echo \"copy \$KEST_INDEX\"; exit \$KEST_INDEX'"
status=0
"$launcher" --debug -n 4 sh -c 'echo "copy $KEST_INDEX"; exit $KEST_INDEX' 2>&1 || status=$?
echo "(exit status $status: the first copy to fail ends the run and gives its status)"
