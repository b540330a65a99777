# bash completion for line-scan
_line_scan() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    COMPREPLY=()
    case $prev in
        --device) COMPREPLY=($(compgen -f -- "${cur:-/dev/tty}")); return ;;
        --rates)
            # A comma separated list: complete its last item.
            local head=${cur%"${cur##*,}"}
            COMPREPLY=($(compgen -P "$head" -W "@PLC_RATES@" -- "${cur##*,}"))
            return ;;
        --framings)
            local head=${cur%"${cur##*,}"}
            COMPREPLY=($(compgen -P "$head" -W "8N1 8E1 8O1 8N2 8E2 8O2 7E1 7O1 7N2 7E2 7O2 7N1" -- "${cur##*,}"))
            return ;;
        --slaves) return ;;
    esac
    COMPREPLY=($(compgen -W "--device --slaves --all --rates --framings --json --help --version" -- "$cur"))
}
complete -F _line_scan line-scan
