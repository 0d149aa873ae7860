#!/usr/bin/env bash
# The installed man pages: each renders through man -l with every groff
# warning enabled (-ww) and none given, and documents exactly the options
# and commands that the tool's own --help names, so that the two cannot
# drift apart.
#   check_man.sh BUILD-DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export LC_ALL=C.UTF-8 MANWIDTH=80
cmake --install "$build" --prefix "$scratch" >/dev/null
status=0
fail() { echo "check_man: $*" >&2; status=1; }

# The options a text names: words that start with - or -- after a space,
# bracket, bar or comma.
options() { grep -oE -- '(^|[][ ,|(])--?[[:alpha:]][[:alnum:]-]*' | sed 's/^[^-]*//' | sort -u; }
# A page's source as plain text: \- is a minus, font changes go.
plain() { sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$1"; }

for tool in gp4 cfbtool; do
  page=$scratch/share/man/man1/$tool.1
  [[ -f $page ]] || { fail "$tool.1 was not installed"; continue; }
  if ! man --warnings=w -l "$page" >"$scratch/out" 2>"$scratch/err" || [[ -s $scratch/err ]]; then
    fail "$tool.1 does not render cleanly:"; cat "$scratch/err" >&2
  fi
  grep -q "^NAME" "$scratch/out" || fail "$tool.1 renders without a NAME section"
  if ! groff -ww -man -z "$page" 2>"$scratch/err" || [[ -s $scratch/err ]]; then
    fail "groff -ww warns about $tool.1:"; cat "$scratch/err" >&2
  fi

  if ! "$scratch/bin/$tool" --help >"$scratch/help" 2>"$scratch/err" || [[ -s $scratch/err ]]; then
    fail "$tool --help does not exit 0 with its text on standard output"
  fi
  diff <(options <"$scratch/help") <(plain "$page" | options) >"$scratch/diff" ||
    fail "options of $tool --help (<) and $tool.1 (>) differ: $(grep '^[<>]' "$scratch/diff" | tr '\n' ' ')"
  for command in $(sed -nE "s/^(usage:)? +$tool ([a-z]+).*/\2/p" "$scratch/help" | sort -u); do
    # Not "plain | grep -q": grep ends at the first match, and under pipefail
    # the writer's broken pipe would fail the check.
    grep -q "$tool $command" <(plain "$page") || fail "$tool.1 does not show the command $command"
  done
done
[[ $status -eq 0 ]] && echo "check_man: both pages render cleanly and match --help"
exit $status
