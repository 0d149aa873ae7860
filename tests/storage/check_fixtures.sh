#!/usr/bin/env bash
# Compares what cfbtool reads in the committed fixture documents with what the
# independent reader recorded: DOC.list (the entries) and DOC.sha256 (the
# bytes of every stream). A DOC.xz is unpacked first.
#   check_fixtures.sh CFBTOOL FIXTURES_DIR
set -uo pipefail
cfbtool=$1 fixtures=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0 checked=0

for listing in "$fixtures"/*.list; do
  doc=${listing%.list}
  name=$(basename "$doc")
  if [[ ! -f "$doc" ]]; then
    if [[ -f "$doc.xz" ]]; then
      xz -dc "$doc.xz" >"$work/$name" && doc="$work/$name"
    else
      echo "FAIL $name: document missing"; failures=$((failures + 1)); continue
    fi
  fi
  if ! "$cfbtool" list "$doc" >"$work/got.list"; then
    echo "FAIL $name: cfbtool list failed"; failures=$((failures + 1)); continue
  fi
  if ! diff -u "$listing" "$work/got.list"; then
    echo "FAIL $name: listing differs"; failures=$((failures + 1))
  fi
  streams=0
  while read -r sum path; do
    got=$("$cfbtool" cat "$doc" "$path" | sha256sum | cut -d' ' -f1)
    if [[ "$got" != "$sum" ]]; then
      echo "FAIL $name: bytes of $path differ"; failures=$((failures + 1))
    fi
    streams=$((streams + 1))
  done <"${listing%.list}.sha256"
  echo "$name: $(wc -l <"$listing") entries, $streams streams checked"
  checked=$((checked + 1))
done
[[ $checked -gt 0 ]] || { echo "no fixtures found in $fixtures"; exit 1; }
[[ $failures -eq 0 ]]
