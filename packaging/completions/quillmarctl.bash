# bash completion for quillmarctl
_quillmarctl() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} verb="" i
  local verbs="status connect disconnect killswitch logs help version doctor"
  case $prev in
    --port | --timeout | --iid | --bypass | -n | --lines) return ;;
  esac
  # The verb is the first word that is neither an option nor an option's value.
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --port | --timeout | --iid | --bypass | -n | --lines) ((i++)) ;;
      -*) ;;
      *) verb=${COMP_WORDS[i]} && break ;;
    esac
  done
  local words="" options="--port --json --insecure-any-daemon --timeout --help"
  case $verb in
    "") words=$verbs options="$options --version" ;;
    status) options="$options -v --verbose" ;;
    connect) options="$options --iid --killswitch --lan --cleanweb --webblock --small-packets --bypass" ;;
    killswitch) words="on off" ;;
    logs) options="$options --engine --helper -n --lines -f --follow" ;;
    help) words=$verbs options="" ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
  fi
}
complete -F _quillmarctl quillmarctl
