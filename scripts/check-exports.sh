#!/bin/sh
# check-exports.sh FILE SYMBOL...: FILE's dynamic symbol table defines exactly
# the given symbols.
file=$1; shift
want=$(printf '%s\n' "$@" | sort)
have=$(nm -D --defined-only "$file" | awk '{print $3}' | sort)
if [ "$want" != "$have" ]; then
  echo "exported symbols of $file differ:"
  printf 'want:\n%s\nhave:\n%s\n' "$want" "$have"
  exit 1
fi
echo "$file exports exactly: $*"
