#!/usr/bin/env bash
# SIGINT sent to a gp4 batch of three workers, built with ThreadSanitizer,
# while one worker waits on a FIFO and the others convert: the run reports no
# data race and no handler that spoils errno, ends by SIGINT (130), and
# leaves no temporary file behind.
#   check_gp4_signal_threads.sh GP4_TSAN SAMPLE
set -uo pipefail
gp4=$1 sample=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! "$gp4" --version >"$work/version" 2>&1; then
  echo "the ThreadSanitizer build does not run here: $(head -3 "$work/version")"
  exit 77
fi
mkdir "$work/in" "$work/out"
mkfifo "$work/in/wait.cal"
inputs=("$work/in/wait.cal")
for n in 1 2 3 4 5 6 7 8; do
  cp "$sample" "$work/in/d$n.cal"
  inputs+=("$work/in/d$n.cal")
done
# Job control: without it a background command ignores SIGINT from the start.
set -m
TSAN_OPTIONS='halt_on_error=0' "$gp4" convert -q -j 3 -o "$work/out" "${inputs[@]}" 2>"$work/err" &
pid=$!
# The open for writing returns once gp4 has opened the FIFO to read it: the
# batch is under way.
exec 3>"$work/in/wait.cal"
kill -INT "$pid"
wait "$pid"
status=$?
exec 3>&-
if grep -q "ThreadSanitizer" "$work/err" || [[ $status -ne 130 ]]; then
  head -60 "$work/err"
  echo "FAIL: exit status $status"
  exit 1
fi
shopt -s nullglob
left=("$work"/out/*.part*)
if [[ ${#left[@]} -gt 0 ]]; then
  ls -la "$work/out"
  echo "FAIL: temporary files left"
  exit 1
fi
grep -q "interrupted: " "$work/err" || { cat "$work/err"; echo "FAIL: no summary of the stop"; exit 1; }
echo "gp4 SIGINT in a batch: no race reported, no temporary file left"
