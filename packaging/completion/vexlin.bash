# bash completion for vexlin                                    -*- shell-script -*-

_vexlin() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local IFS=$'\n'

  # --config=PATH: bash splits at "=", so PATH follows a word "=".
  if [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi

  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W $'auth\nhttp\ntcp\nudp\nstart\nfiles\ndoctor\ndemo\nversion\nhelp' -- "$cur"))
    return
  fi

  case $prev in
    --config | -config)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --token | -token | --name | -name | --endpoint | -endpoint | --port | -port)
      COMPREPLY=()
      return
      ;;
  esac

  local options
  case ${COMP_WORDS[1]} in
    http | tcp | udp | files) options=$'--token\n--name\n--endpoint\n--config' ;;
    auth | start | doctor) options=$'--token\n--config' ;;
    demo) options=$'--port\n--config' ;;
    *) options= ;;
  esac

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  elif ((COMP_CWORD == 2)) && [[ ${COMP_WORDS[1]} == files ]]; then
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -d -- "$cur"))
  else
    COMPREPLY=()
  fi
}

complete -F _vexlin vexlin
