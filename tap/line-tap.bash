# bash completion for line-tap
_line_tap() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    COMPREPLY=()
    case $prev in
        --device) COMPREPLY=($(compgen -f -- "${cur:-/dev/tty}")); return ;;
        --link|--trace-file|--pcap) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --baud) COMPREPLY=($(compgen -W "@PLC_RATES@" -- "$cur")); return ;;
        --parity) COMPREPLY=($(compgen -W "none odd even" -- "$cur")); return ;;
        --data-bits) COMPREPLY=($(compgen -W "7 8" -- "$cur")); return ;;
        --stop-bits) COMPREPLY=($(compgen -W "1 2" -- "$cur")); return ;;
        --max-bytes|--keep|--on-fault|--duration) return ;;
    esac
    COMPREPLY=($(compgen -W "--device --link --move-aside --baud --parity --data-bits --stop-bits --trace --json --trace-file --pcap --max-bytes --keep --on-fault --duration --help --version" -- "$cur"))
}
complete -F _line_tap line-tap
