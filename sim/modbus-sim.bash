# bash completion for modbus-sim
_modbus_sim() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    COMPREPLY=()
    case $prev in
        --device) COMPREPLY=($(compgen -f -- "${cur:-/dev/tty}")); return ;;
        --baud) COMPREPLY=($(compgen -W "@PLC_RATES@" -- "$cur")); return ;;
        --parity) COMPREPLY=($(compgen -W "none odd even" -- "$cur")); return ;;
        --data-bits) COMPREPLY=($(compgen -W "7 8" -- "$cur")); return ;;
        --stop-bits) COMPREPLY=($(compgen -W "1 2" -- "$cur")); return ;;
        --pattern) COMPREPLY=($(compgen -W "fixed counting" -- "$cur")); return ;;
        --fault) COMPREPLY=($(compgen -W "none silence delay pieces bad-crc exception wrong-slave truncated noise" -- "$cur")); return ;;
        --fd|--slave|--registers|--delay-ms|--gap-ms|--turnaround-ms) return ;;
    esac
    COMPREPLY=($(compgen -W "--device --baud --parity --data-bits --stop-bits --fd --pace --turnaround-ms --slave --registers --pattern --fault --delay-ms --gap-ms --verbose --help --version" -- "$cur"))
}
complete -F _modbus_sim modbus-sim
