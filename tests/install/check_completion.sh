#!/usr/bin/env bash
# The installed bash completion, loaded the way bash-completion loads it
# (from DATADIR/bash-completion/completions, found through XDG_DATA_DIRS),
# offers each tool's commands, options and option values, every option that
# --help names, and for `cfbtool cat` the streams of the document, quoted
# and never run as shell words.
#   check_completion.sh BUILD-DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
export PATH=$scratch/prefix/bin:$PATH XDG_DATA_DIRS=$scratch/prefix/share LC_ALL=C

# A document whose names need quoting, one of them a command substitution.
mkdir -p "$scratch/tree/Sub Folder" "$scratch/out dir" "$scratch/other"
echo a >"$scratch/tree/Sub Folder/Inner"
echo b >"$scratch/tree/\$(touch pwned)"
echo c >"$scratch/tree/plain"
cfbtool create "$scratch/doc.cfb" "$scratch/tree" >/dev/null
cd "$scratch"

bash --norc --noprofile -s -- "$(gp4 --help)" "$(cfbtool --help)" <<'SCRIPT'
set -u
. /usr/share/bash-completion/bash_completion
status=0

# The candidates for the last word of LINE, sorted, on one line.
candidates() {
  local line=$1 function
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$line COMP_POINT=${#line}
  COMPREPLY=()
  function=$(complete -p "${COMP_WORDS[0]}" 2>/dev/null | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
  [[ -n $function ]] || { echo "(no completion)"; return; }
  "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'
}

expect() {
  local got
  got=$(candidates "$1")
  [[ $got == "$2" ]] || { echo "check_completion: '$1' offers '$got', expected '$2'" >&2; status=1; }
}

for tool in gp4 cfbtool; do
  __load_completion "$tool" || { echo "check_completion: no completion found for $tool" >&2; exit 1; }
done

expect "gp4 " "convert info"
expect "gp4 -q con" "convert"
expect "gp4 convert --fo" "--format"
expect "gp4 info --j" "--json"
expect "gp4 convert --j" "--jobs"
expect "gp4 info --k" ""
expect "gp4 convert --format " "null pbm pdf png tiff"
expect "gp4 info --source m" "memory"
expect "gp4 convert -o ou" "out dir"
expect "gp4 convert -j 4 -o out a.cal " ""
expect "cfbtool " "--help --version -h cat create list"
expect "cfbtool cr" "create"
expect "cfbtool list " ""
expect "cfbtool cat doc.cfb " 'tree/Sub\ Folder/Inner tree/\$\(touch\ pwned\) tree/plain'
expect "cfbtool cat doc.cfb tree/S" 'tree/Sub\ Folder/Inner'
expect "cfbtool cat nothing.cfb " ""
[[ ! -e pwned ]] || { echo "check_completion: a name in the document was run as a command" >&2; status=1; }

# Every option that --help names is offered.
help=("$1" "$2") i=0
for tool in gp4 cfbtool; do
  offered=" $(candidates "$tool -") "
  for option in $(grep -oE -- '(^|[][ ,|(])--?[[:alpha:]][[:alnum:]-]*' <<<"${help[i]}" | sed 's/^[^-]*//' | sort -u); do
    [[ $offered == *" $option "* ]] || { echo "check_completion: '$tool -' does not offer $option" >&2; status=1; }
  done
  i=$((i + 1))
done
[[ $status -eq 0 ]] && echo "check_completion: all checks passed"
exit $status
SCRIPT
