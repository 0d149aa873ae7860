#!/usr/bin/env bash
# cfbtool refuses what it cannot read with a message and exit status 1:
# a file that is not a compound document, a damaged one, a missing path, a
# storage where a stream is asked for; a usage error gives status 2.
#   check_cfbtool_errors.sh CFBTOOL FIXTURES_DIR
set -uo pipefail
cfbtool=$1 fixtures=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

expect() { # status message-pattern command...
  local status=$1 pattern=$2
  shift 2
  "$@" >"$work/out" 2>"$work/err"
  local got=$?
  if [[ $got -ne $status ]] || { [[ -n "$pattern" ]] && ! grep -q -- "$pattern" "$work/err"; }; then
    echo "FAIL: $* gave status $got and: $(cat "$work/err")"
    failures=$((failures + 1))
  fi
}

doc=$fixtures/npm-nested.cfb
head -c 3000 "$doc" >"$work/truncated.cfb"
printf 'plain text, not a document\n' >"$work/text.txt"
: >"$work/empty"

expect 1 "not a compound document" "$cfbtool" list "$work/text.txt"
expect 1 "not a compound document" "$cfbtool" list "$work/empty"
expect 1 "damaged compound document" "$cfbtool" list "$work/truncated.cfb"
expect 1 "cannot open" "$cfbtool" list "$work/missing"
expect 1 "no stream Part0/Nothing" "$cfbtool" cat "$doc" Part0/Nothing
expect 1 "no stream Nothing/Item0" "$cfbtool" cat "$doc" Nothing/Item0
expect 1 "Part0 is a storage, not a stream" "$cfbtool" cat "$doc" Part0
expect 2 "Try 'cfbtool --help'" "$cfbtool" list
expect 2 "Try 'cfbtool --help'" "$cfbtool" cat "$doc"

# Names are matched case-blind and \xNN in a path stands for that byte.
expect 0 "" "$cfbtool" cat "$doc" 'part0/SECTION1/item2' '\x01Sh33tJ5'
[[ $(wc -c <"$work/out") -gt 4 ]] || { echo "FAIL: case-blind cat read nothing"; failures=$((failures + 1)); }

[[ $failures -eq 0 ]] && echo "cfbtool errors: all cases pass"
[[ $failures -eq 0 ]]
