# Sourced by the iotap benchmarks: best ARGS... calls the script's one_run
# ARGS... $RUNS times and prints the smallest of the seconds it printed.
best() {
  b=""
  i=0
  while [ $i -lt "$RUNS" ]; do
    s=$(one_run "$@")
    b=$(echo "$s $b" | awk '{ m = $1; for (i = 2; i <= NF; i++) if ($i < m) m = $i; print m }')
    i=$((i + 1))
  done
  echo "$b"
}
