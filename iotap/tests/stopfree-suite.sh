#!/bin/sh
# stopfree-suite.sh <iotap> <iotap_check> <group>: runs a group of iotap's
# tests with every iotap started as iotap --stop-free; both modes must show
# the same. Skipped (77) where eBPF cannot be used.
iotap=$1 check=$2 group=$3
why=$("$iotap" --stop-free 0 2>&1 >/dev/null)
case $why in
*"cannot run here"*)
  echo "skipped: $why"
  exit 77
  ;;
esac
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
printf '#!/bin/sh\nexec "%s" --stop-free "$@"\n' "$iotap" >"$dir/iotap"
chmod 755 "$dir" "$dir/iotap"
"$check" "$dir/iotap" "$group"
