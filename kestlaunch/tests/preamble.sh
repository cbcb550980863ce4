# Sourced by the test scripts: skips a variant this processor cannot run, and
# sets up a scratch folder and the failure count.
if ! "$(dirname "$launcher")/../../tools/cpu-check" "$variant"; then
  echo "skipped: this processor cannot run the $variant build"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
