#!/usr/bin/env bash
# gp4 convert with two workers and its progress bar on a terminal (the
# pseudo-terminal of script(1)), built with ThreadSanitizer: the run reports
# no data race between the workers, the progress bar and the filter.
#   check_gp4_threads.sh GP4_TSAN SAMPLE
set -uo pipefail
gp4=$1 sample=$2
command -v script >/dev/null 2>&1 || { echo "script(1) is not installed"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Some kernels' address layouts keep ThreadSanitizer from starting at all.
if ! "$gp4" --version >"$work/version" 2>&1; then
  echo "the ThreadSanitizer build does not run here: $(head -3 "$work/version")"
  exit 77
fi
mkdir "$work/in" "$work/out"
inputs=()
for n in 1 2 3 4 5 6; do
  cp "$sample" "$work/in/d$n.cal"
  inputs+=("$work/in/d$n.cal")
done
inner="TSAN_OPTIONS='exitcode=66' $(printf '%q ' "$gp4" convert -j 2 -o "$work/out" "${inputs[@]}")"
script -qec "$inner" /dev/null >"$work/transcript" 2>&1
status=$?
if grep -q "ThreadSanitizer" "$work/transcript" || [[ $status -ne 0 ]]; then
  sed 's/\x1b\[[0-9;]*m//g' "$work/transcript" | head -60
  echo "FAIL: exit status $status"
  exit 1
fi
[[ $(ls "$work/out" | wc -l) -eq 6 ]] || { echo "FAIL: not every image was written"; exit 1; }
echo "gp4 threads: no race reported"
