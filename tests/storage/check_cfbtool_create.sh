#!/usr/bin/env bash
# `cfbtool create` packs a tree of files and directories; `cfbtool list` and
# `cfbtool cat` give back every entry and every byte, and olefile, an
# independent reader, lists the same entries. Names the format cannot hold
# are refused with a message, and no document is left behind.
#   check_cfbtool_create.sh CFBTOOL FIXTURES_DIR
set -uo pipefail
cfbtool=$1 fixtures=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# The tree: sizes around the mini-stream cut-off and sector boundaries, an
# empty file, an empty directory, nested directories, a 31-character name,
# and one file of 7.5 MiB (a FAT that needs the DIFAT).
tree=$work/tree
mkdir -p "$tree/Docs/Deep" "$tree/Hollow" "$tree/Sizes"
for n in 0 1 63 64 65 511 512 513 4095 4096 4097 12289; do head -c "$n" /dev/urandom >"$tree/Sizes/s$n"; done
head -c 7864320 /dev/urandom >"$tree/Huge"
head -c 3000 /dev/urandom >"$tree/Docs/Deep/beta"
head -c 20000 /dev/urandom >"$tree/Docs/Gamma"
head -c 77 /dev/urandom >"$tree/Docs/LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL"
echo "plain text" >"$tree/readme.txt"

doc=$work/out.cfb
if ! "$cfbtool" create "$doc" "$tree"/*; then
  fail "create: non-zero exit"
fi

# What the tree should list as, in the form and order of `cfbtool list`.
(cd "$tree" && find . -mindepth 1 | sed 's|^\./||' | while read -r path; do
  if [[ -d "$path" ]]; then echo "storage - $path"; else echo "stream $(stat -c %s "$path") $path"; fi
done) | sort >"$work/want.list"
"$cfbtool" list "$doc" >"$work/got.list" || fail "list: non-zero exit"
sort "$work/got.list" | diff -u "$work/want.list" - || fail "list differs from the tree"

# Every byte back.
streams=0
while read -r kind size path; do
  [[ $kind == stream ]] || continue
  "$cfbtool" cat "$doc" "$path" | cmp -s - "$tree/$path" || fail "cat $path differs"
  streams=$((streams + 1))
done <"$work/got.list"

# The independent reader sees the same tree.
if /usr/bin/python3 -c 'import olefile' 2>/dev/null; then
  mkdir "$work/ole"
  /usr/bin/python3 "$fixtures/olefile_dump.py" "$doc" "$work/ole" | sort | diff -u "$work/want.list" - ||
    fail "olefile lists another tree"
else
  fail "python3-olefile is not installed"
fi

# Refused names: the message says why, the exit status is 1, and the output
# file is not made.
refuse() { # description expected-text paths...
  local what=$1 text=$2
  shift 2
  rm -f "$work/bad.cfb"
  if "$cfbtool" create "$work/bad.cfb" "$@" 2>"$work/err"; then
    fail "$what: accepted"
  elif ! grep -q -- "$text" "$work/err"; then
    fail "$what: message '$(cat "$work/err")' lacks '$text'"
  elif [[ -e "$work/bad.cfb" ]]; then
    fail "$what: left a document behind"
  fi
}
mkdir -p "$work/long" "$work/case"
touch "$work/long/NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN" "$work/case/Name" "$work/case/name"
refuse "32-character name" "at most 31" "$work/long"
refuse "names differing in case" "already taken" "$work/case"
refuse "the same name twice" "already taken" "$tree/readme.txt" "$tree/readme.txt"
refuse "missing path" "No such file" "$work/absent"
"$cfbtool" create "$work/bad.cfb" >/dev/null 2>&1
[[ $? -eq 2 ]] || fail "create without paths: exit status is not 2"

# An existing OUT is replaced only by a complete document: a write that fails
# (here the file size limit, with SIGXFSZ ignored so that write reports EFBIG)
# leaves it as it was, and no temporary file stays beside it.
mkdir "$work/replace"
keep=$work/replace/keep.cfb
echo "precious" >"$keep"
(trap '' XFSZ; ulimit -f 64; exec "$cfbtool" create "$keep" "$tree/Huge") 2>"$work/err"
status=$?
[[ $status -eq 1 ]] || fail "failing write: exit status $status ($(cat "$work/err"))"
[[ $(cat "$keep" 2>/dev/null) == precious ]] || fail "failing write: the existing file was changed or removed"
[[ $(ls "$work/replace") == keep.cfb ]] || fail "failing write: left $(ls "$work/replace" | tr '\n' ' ')"
"$cfbtool" create "$keep" "$tree/readme.txt" || fail "replacing an existing file: non-zero exit"
[[ $("$cfbtool" cat "$keep" readme.txt) == "plain text" ]] || fail "the existing file was not replaced"
[[ $(ls "$work/replace") == keep.cfb ]] || fail "replacing: left $(ls "$work/replace" | tr '\n' ' ')"

# An OUT that is not a regular file (a fifo) is refused and left in place.
mkfifo "$work/replace/pipe"
timeout 20 "$cfbtool" create "$work/replace/pipe" "$tree/readme.txt" 2>"$work/err" </dev/null
status=$?
[[ $status -eq 1 ]] || fail "fifo as OUT: exit status $status"
grep -q "not a regular file" "$work/err" || fail "fifo as OUT: message '$(cat "$work/err")'"
[[ -p "$work/replace/pipe" ]] || fail "fifo as OUT: the fifo is gone"
[[ $(ls "$work/replace" | wc -l) -eq 2 ]] || fail "fifo as OUT: left $(ls "$work/replace" | tr '\n' ' ')"

echo "cfbtool create: $(wc -l <"$work/got.list") entries, $streams streams checked"
[[ $failures -eq 0 ]]
