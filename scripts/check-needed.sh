#!/bin/sh
# check-needed.sh FILE...: each FILE needs only the C library (and the dynamic
# loader, where it is named) at run time: no C++ runtime, no libgcc_s, no libm.
status=0
for file in "$@"; do
  needed=$(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
  if [ -z "$needed" ] && ! readelf -d "$file" >/dev/null; then
    echo "$file: cannot read its dynamic section"
    status=1
    continue
  fi
  other=$(printf '%s\n' "$needed" | grep -vx -e libc.so.6 -e ld-linux-x86-64.so.2)
  if ! printf '%s\n' "$needed" | grep -qx libc.so.6 || [ -n "$other" ]; then
    echo "$file needs more than the C library:" $needed
    status=1
  else
    echo "$file needs:" $needed
  fi
done
exit $status
