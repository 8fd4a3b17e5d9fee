#!/bin/sh
# System calls of store_drain_bench, counted by strace -c -f (every thread),
# for one format: run it with RECORDS queued and divide the total calls by
# the records stored (singles + backlog + rows put in first).
#   bench/store_drain_syscalls.sh FORMAT [ROWS_BEFORE] [RECORDS] [SINGLES]
set -e
bench=${BENCH:-build/bench/store_drain_bench}
out=$(mktemp)
strace -c -f -o "$out" "$bench" "$@"
tail -n 3 "$out"
total=$(awk '/total/ {print $4}' "$out")
records=$(( ${2:-0} + ${3:-100000} + ${4:-200} ))
awk -v t="$total" -v r="$records" 'BEGIN { printf "system calls: %d for %d records: %.1f a record\n", t, r, t / r }'
rm -f "$out"
