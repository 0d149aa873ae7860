#!/usr/bin/env bash
# The shared library's dynamic symbol table must hold exactly the names of the
# exports lists: nothing missing, nothing leaked.
set -euo pipefail
lib=$1 list=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
expected=$(sort -u "$list")
if ! diff <(echo "$expected") <(echo "$actual") >/tmp/ibgp4-exports.$$; then
  echo "export list differs ('<' listed but not exported, '>' exported but not listed):"
  cat /tmp/ibgp4-exports.$$
  rm -f /tmp/ibgp4-exports.$$
  exit 1
fi
rm -f /tmp/ibgp4-exports.$$
echo "$(echo "$actual" | wc -l) names exported, as listed"
