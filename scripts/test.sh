#!/bin/sh
# test.sh: installs what is missing, builds, runs every test, then builds the
# programs again with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# their tests once more.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)

# notes BUILD_DIR: what the tests that passed could not check (a note, a
# skipped case), which ctest alone shows only for failures.
notes() {
  awk '/^[0-9]+\/[0-9]+ Test: / { test = $3 }
       /^(note|skipped):|Reason: / { found = 1; print "  " test ": " $0 }
       END { if (!found) print "  none" }' "$1/Testing/Temporary/LastTest.log"
}

"$root/scripts/setup.sh" build
ctest --test-dir "$root/build" --output-on-failure -j2
echo "Left unchecked by tests that passed:"
notes "$root/build"
"$root/scripts/setup.sh" build-sanitize -DCORVEX_SANITIZE=ON
ctest --test-dir "$root/build-sanitize" --output-on-failure -j2 -L program
echo "Left unchecked by sanitizer tests that passed:"
notes "$root/build-sanitize"
