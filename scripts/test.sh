#!/bin/sh
# test.sh: installs what is missing, builds, runs every test, then builds the
# programs again with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# their tests once more.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" build
ctest --test-dir "$root/build" --output-on-failure -j2
"$root/scripts/setup.sh" build-sanitize -DCORVEX_SANITIZE=ON
ctest --test-dir "$root/build-sanitize" --output-on-failure -j2 -L program
