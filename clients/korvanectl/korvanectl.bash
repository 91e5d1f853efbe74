# bash completion of korvanectl. The commands and options come from korvanectl's own help, so
# this file never falls behind the program.

# The names listed under "Subcommands:" in the help of `korvanectl [GROUP] --help`.
_korvanectl_commands()
{
    "$1" "${@:2}" --help 2>/dev/null |
        awk '/^Subcommands:/ { listing = 1; next } listing && /^  [a-z]/ { print $1 } /^$/ { listing = 0 }'
}

_korvanectl()
{
    local cur prev words cword
    _init_completion || return

    local program=${words[0]} path=() word i
    local -a known
    # Walk the line: global options (with their values) first, then commands and groups.
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        case $word in
            --socket | --timeout) ((i++)) ;;
            -*) ;;
            *)
                mapfile -t known < <(_korvanectl_commands "$program" "${path[@]}")
                [[ " ${known[*]} " == *" $word "* ]] && path+=("$word") || break
                ;;
        esac
    done

    case $prev in
        --socket) _filedir; return ;;
        --timeout | --every | -r | --rate | -n | --count | -s | --speed | --for | --turn) return ;;
    esac
    if [[ ${path[0]} == watch && $cur != -* ]]; then
        COMPREPLY=($(compgen -W "positions velocities ir odometry" -- "$cur"))
        return
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_parse_help "$program" "${path[*]} --help")" -- "$cur"))
        return
    fi
    COMPREPLY=($(compgen -W "$(_korvanectl_commands "$program" "${path[@]}")" -- "$cur"))
}
complete -F _korvanectl korvanectl
