# bash completion for quillmarctl
_quillmarctl() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} verb="" i
  local verbs="status connect locations disconnect killswitch lockdown logs help version doctor bugreport"
  case $prev in
    --port | --timeout | --iid | --bypass | -n | --lines) return ;;
  esac
  # The verb is the first word that is neither an option nor an option's value; the installation
  # id and the port, wherever they stand, are those the location ids are listed with.
  local iid="" port=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --iid) iid=${COMP_WORDS[i + 1]} && ((i++)) ;;
      --port) port=(--port "${COMP_WORDS[i + 1]}") && ((i++)) ;;
      --timeout | --bypass | -n | --lines) ((i++)) ;;
      -*) ;;
      *) [ -z "$verb" ] && verb=${COMP_WORDS[i]} ;;
    esac
  done
  local words="" options="--port --json --insecure-any-daemon --timeout --help"
  case $verb in
    "") words=$verbs options="$options --version" ;;
    status) options="$options -v --verbose" ;;
    connect)
      options="$options --iid --killswitch --lan --cleanweb --webblock --small-packets --bypass"
      # The ids a connect can use, as the helper lists them; nothing without an installation id.
      [[ -n $iid && $cur != -* ]] &&
        words=$(quillmarctl locations --iid "$iid" "${port[@]}" --timeout 5 2>/dev/null | awk 'NF == 1')
      ;;
    locations) options="$options --iid" ;;
    killswitch | lockdown) words="on off" ;;
    logs) options="$options --engine --helper -n --lines -f --follow" ;;
    help) words=$verbs options="" ;;
    bugreport)
      [[ $cur != -* ]] && COMPREPLY=($(compgen -f -- "$cur")) && return
      ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
  fi
}
complete -F _quillmarctl quillmarctl
