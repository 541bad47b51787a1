# bash completion for vexlin-server                             -*- shell-script -*-

_vexlin_server() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local IFS=$'\n'

  # --state=FILE: bash splits at "=", so FILE follows a word "=".
  if [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
    prev=${COMP_WORDS[COMP_CWORD - 2]}
  fi

  case $prev in
    --state | --store-password-file | --cluster-secret-file | --tokens | --tls-cert | --tls-key)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
    --tls-dir)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -d -- "$cur"))
      return
      ;;
    --listen | --domain | --tcp-ports | --udp-ports | --udp-idle | --max-pending-streams | \
      --max-udp-flows | --udp-queue | --control-queue | --head-timeout | --stream-wait | --stall-limit | --max-names-per-account | \
      --max-tunnels-per-account | --account-rate | --name-ttl | --metrics | --drain | --threads | --store | \
      --trusted-proxy | --accept-proxy-protocol | --node-id | --node-address | --lease)
      COMPREPLY=()
      return
      ;;
    --rate)
      COMPREPLY=($(compgen -W $'unlimited\ndefault' -- "$cur"))
      return
      ;;
  esac

  local options='--listen
--tokens
--domain
--tcp-ports
--udp-ports
--udp-idle
--max-pending-streams
--max-udp-flows
--udp-queue
--control-queue
--head-timeout
--stream-wait
--stall-limit
--tls-cert
--tls-key
--tls-dir
--trusted-proxy
--accept-proxy-protocol
--state
--store
--store-password-file
--node-id
--node-address
--cluster-secret-file
--lease
--max-names-per-account
--max-tunnels-per-account
--account-rate
--name-ttl
--metrics
--drain
--threads
--help'

  # "token", "name" and "account" are commands only as the first word; after them come an
  # action and --state or --store (with --store-password-file), anywhere; account set takes
  # --rate.
  local words
  if ((COMP_CWORD == 1)); then
    words=$'token\nname\naccount'
  else
    case ${COMP_WORDS[1]} in
      token | name | account)
        if [[ $cur == -* ]]; then
          local flags=$'--state\n--store\n--store-password-file'
          [[ ${COMP_WORDS[1]} == account ]] && flags+=$'\n--rate'
          COMPREPLY=($(compgen -W "$flags" -- "$cur"))
          return
        fi
        local i
        for ((i = 2; i < COMP_CWORD; i++)); do
          case ${COMP_WORDS[i]} in
            --state | --store | --store-password-file | --rate)
              [[ ${COMP_WORDS[i + 1]} == = ]] && ((i++))
              ((i++))
              ;;
            -*) ;;
            *) COMPREPLY=(); return ;;  # the action is given; its operand is free text
          esac
        done
        case ${COMP_WORDS[1]} in
          token) words=$'add\nlist\nrevoke' ;;
          name) words=$'list\npolicy\nrelease' ;;
          account) words=$'list\nshow\nset' ;;
        esac
        COMPREPLY=($(compgen -W "$words" -- "$cur"))
        return
        ;;
    esac
  fi

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
  fi
}

complete -F _vexlin_server vexlin-server
