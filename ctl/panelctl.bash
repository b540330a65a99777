# bash completion for panelctl
_panelctl() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    COMPREPLY=()
    case $prev in
        --state-file) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --interval|--count) return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "--state-file --interval --count --timestamps --json --help --version" -- "$cur"))
        return
    fi
    # The command is the first word that is neither an option nor its value.
    local i command=
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            --state-file|--interval|--count) ((i++)) ;;
            -*) ;;
            *) command=${COMP_WORDS[i]}; break ;;
        esac
    done
    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "get set watch sim url" -- "$cur"))
    elif [[ $command == sim ]]; then
        if [[ $i -eq $((COMP_CWORD - 1)) ]]; then
            COMPREPLY=($(compgen -W "fault delay silence set framing get status help" -- "$cur"))
        elif [[ $i -eq $((COMP_CWORD - 2)) && ${COMP_WORDS[i + 1]} == fault ]]; then
            COMPREPLY=($(compgen -W "@PLC_FAULTS@" -- "$cur"))
        fi
    elif [[ $command != set || $i -eq $((COMP_CWORD - 1)) ]]; then
        COMPREPLY=($(compgen -W "LB0 LB1 LW0 LW1 LW3 LW4" -- "$cur"))
    fi
}
complete -F _panelctl panelctl
