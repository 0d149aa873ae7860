# bash completion for cfbtool: its commands and options; for `cat`, the
# paths of the document's streams as `cfbtool list` prints them; file names
# everywhere else (readline's own completion, through -o default).

_cfbtool() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    mapfile -t COMPREPLY < <(compgen -W "list cat create -h --help --version" -- "$cur")
    return
  fi
  [[ ${COMP_WORDS[1]} == cat ]] && ((COMP_CWORD >= 3)) || return
  local file=${COMP_WORDS[2]}
  # The word as typed: a leading ~/ is the only expansion done here.
  # shellcheck disable=SC2088
  [[ $file == "~/"* ]] && file=$HOME/${file#"~/"}
  [[ -f $file ]] || return
  compopt +o default 2>/dev/null
  # Names come from the document: they are matched and quoted here, never
  # handed to compgen -W, which would expand them as shell words.
  local path quoted
  while IFS= read -r path; do
    printf -v quoted %q "$path"
    [[ $quoted == "$cur"* ]] && COMPREPLY+=("$quoted")
  done < <(command cfbtool list "$file" 2>/dev/null | sed -n 's/^stream [0-9]* //p')
}
complete -o default -F _cfbtool cfbtool
