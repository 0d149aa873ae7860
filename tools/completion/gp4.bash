# bash completion for gp4: commands, options and their values; file names
# everywhere else (readline's own completion, through -o default).

_gp4() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  case $prev in
    -o | --output-dir)
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      compopt -o filenames 2>/dev/null
      return ;;
    -j | --jobs | --format | --source | --dpi | --timeout)
      # A value of the option, never a file name.
      compopt +o default 2>/dev/null
      case $prev in
        --format) mapfile -t COMPREPLY < <(compgen -W "png pbm tiff pdf null" -- "$cur") ;;
        --source) mapfile -t COMPREPLY < <(compgen -W "file memory proc" -- "$cur") ;;
      esac
      return ;;
    --files-from) return ;;
  esac
  # The command is the first word that is neither an option nor its value.
  local i command=
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -o | --output-dir | -j | --jobs | --format | --source | --dpi | --files-from | --timeout) ((i++)) ;;
      -*) ;;
      *) command=${COMP_WORDS[i]}; break ;;
    esac
  done
  if [[ $cur == -* ]]; then
    # Each command's own options (another's is a usage error); all of them
    # before the command is given.
    local common="--files-from -0 --null --timeout --dpi --source -q --quiet -h --help --version"
    local convert="-o --output-dir --parents -n --no-clobber -j --jobs --format --keep-partial"
    local words="$convert --json $common"
    [[ $command == info ]] && words="--json $common"
    [[ $command == convert ]] && words="$convert $common"
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
    return
  fi
  [[ -z $command ]] && mapfile -t COMPREPLY < <(compgen -W "info convert" -- "$cur")
}
complete -o default -F _gp4 gp4
