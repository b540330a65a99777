# bash completion for modbus-sim
_modbus_sim() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    COMPREPLY=()
    case $prev in
        --device) COMPREPLY=($(compgen -f -- "${cur:-/dev/tty}")); return ;;
        --baud) COMPREPLY=($(compgen -W "@PLC_RATES@" -- "$cur")); return ;;
        --parity|--master-parity) COMPREPLY=($(compgen -W "none odd even" -- "$cur")); return ;;
        --data-bits|--master-data-bits) COMPREPLY=($(compgen -W "7 8" -- "$cur")); return ;;
        --stop-bits) COMPREPLY=($(compgen -W "1 2" -- "$cur")); return ;;
        --pattern) COMPREPLY=($(compgen -W "fixed counting" -- "$cur")); return ;;
        --fault) COMPREPLY=($(compgen -W "@PLC_FAULTS@" -- "$cur")); return ;;
        --fill) COMPREPLY=($(compgen -W "zero address" -- "$cur")); return ;;
        --rs485) COMPREPLY=($(compgen -W "rts-on-send rts-after-send" -- "$cur")); return ;;
        --pty) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --scenario|--replay) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --control) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --fd|--slave|--registers|--delay-ms|--gap-ms|--turnaround-ms|--holding|--input|--coils|--discrete|--inputs|--coil-values|--discrete-values|--rs485-delay-before|--rs485-delay-after|--speed) return ;;
    esac
    COMPREPLY=($(compgen -W "--device --baud --parity --data-bits --stop-bits --fd --pty --master-parity --master-data-bits --pace --no-pace --turnaround-ms --slave --registers --pattern --fault --delay-ms --gap-ms --verbose --holding --input --coils --discrete --inputs --coil-values --discrete-values --fill --rs485 --rs485-delay-before --rs485-delay-after --scenario --replay --loop --strict --speed --control --commands --help --version" -- "$cur"))
}
complete -F _modbus_sim modbus-sim
