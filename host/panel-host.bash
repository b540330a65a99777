# bash completion for panel-host
_panel_host() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    COMPREPLY=()
    case $prev in
        --driver) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --device) COMPREPLY=($(compgen -f -- "${cur:-/dev/tty}")); return ;;
        --state-file|--trace-file|--pcap) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --baud) COMPREPLY=($(compgen -W "@PLC_RATES@" -- "$cur")); return ;;
        --parity) COMPREPLY=($(compgen -W "none odd even" -- "$cur")); return ;;
        --data-bits) COMPREPLY=($(compgen -W "7 8" -- "$cur")); return ;;
        --stop-bits) COMPREPLY=($(compgen -W "1 2" -- "$cur")); return ;;
        --lb0) COMPREPLY=($(compgen -W "0 1" -- "$cur")); return ;;
        --sim-fault) COMPREPLY=($(compgen -W "@PLC_FAULTS@" -- "$cur")); return ;;
        --sim-pattern) COMPREPLY=($(compgen -W "counting fixed" -- "$cur")); return ;;
        --sim-pace) COMPREPLY=($(compgen -W "on off" -- "$cur")); return ;;
        --driver-console) COMPREPLY=($(compgen -W "on off prefix" -- "$cur")); return ;;
        --sim-baud) COMPREPLY=($(compgen -W "@PLC_RATES@" -- "$cur")); return ;;
        --sim-parity) COMPREPLY=($(compgen -W "none odd even" -- "$cur")); return ;;
        --sim-data-bits) COMPREPLY=($(compgen -W "7 8" -- "$cur")); return ;;
        --sim-stop-bits) COMPREPLY=($(compgen -W "1 2" -- "$cur")); return ;;
        --sim-scenario|--sim-replay) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --rs485) COMPREPLY=($(compgen -W "rts-on-send rts-after-send" -- "$cur")); return ;;
        --duration|--fail-on-loss|--sim-registers|--rs485-delay-before|--rs485-delay-after|--http|--sim-replay-speed|--max-bytes|--keep|--on-fault) return ;;
    esac
    COMPREPLY=($(compgen -W "--driver --device --baud --parity --data-bits --stop-bits --duration --fail-on-loss --state-file --lb0 --sim-fault --sim-pattern --sim-registers --sim-pace --sim-baud --sim-parity --sim-data-bits --sim-stop-bits --sim-scenario --sim-replay --sim-replay-loop --sim-replay-strict --sim-replay-speed --rs485 --rs485-delay-before --rs485-delay-after --trace --trace-file --pcap --max-bytes --keep --on-fault --driver-console --json --http --http-allow-remote --help --version" -- "$cur"))
}
complete -F _panel_host panel-host
