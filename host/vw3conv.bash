# Bash completion for vw3conv. The options, their values and short forms
# are read from the --help of the program being completed, and the formats
# from its --list-formats, so what is offered is what that build takes.

# COMPREPLY: the values of option $1 that start with $2, from the tables
# _vw3conv read.
_vw3conv_value() {
    local kind=${arg[$1]-}
    if [[ -n ${values[$1]-} ]]; then
        mapfile -t COMPREPLY < <(compgen -W "${values[$1]}" -- "$2")
        return
    fi
    case $kind in
        FORMAT) mapfile -t COMPREPLY < <(compgen -W "$("${COMP_WORDS[0]}" --list-formats 2>/dev/null)" -- "$2") ;;
        ENCODING) mapfile -t COMPREPLY < <(compgen -W "CP437 CP850 CP852 CP860 CP863 CP865 ISO-8859-1" -- "$2") ;;
        OUT|PATH|FILE) mapfile -t COMPREPLY < <(compgen -f -- "$2") ;;
        *) COMPREPLY=() ;;
    esac
}

_vw3conv() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_CWORD:+${COMP_WORDS[COMP_CWORD-1]}}
    local -A arg=() values=() long=()
    local -a opts=()
    local line name value re='^(  -([[:alnum:]]), |      )(--[a-z][a-z-]*)(=([^ ]+))?( |$)'
    # "  -t, --to=FORMAT  text", "      --wrap=margins|none  text": a value
    # list, or a placeholder naming what the value is.
    while IFS= read -r line; do
        [[ $line =~ $re ]] || continue
        name=${BASH_REMATCH[3]}
        value=${BASH_REMATCH[5]}
        [[ -n ${BASH_REMATCH[2]} ]] && { long[-${BASH_REMATCH[2]}]=$name; opts+=("-${BASH_REMATCH[2]}"); }
        if [[ -z $value ]]; then
            [[ -v arg[$name] ]] || opts+=("$name")
            continue
        fi
        [[ -v arg[$name] ]] || opts+=("$name=")
        arg[$name]=$value
        # A format may give the name values of its own: offer them all.
        if [[ $value == *"|"* ]]; then
            for value in ${value//|/ }; do
                [[ " ${values[$name]-} " == *" $value "* ]] || values[$name]+=" $value"
            done
        fi
    done < <("${COMP_WORDS[0]}" --help 2>/dev/null)

    if [[ -n $prev && -v long[$prev] && -v arg[${long[$prev]}] ]]; then
        _vw3conv_value "${long[$prev]}" "$cur"
        return
    fi
    case $cur in
        --*=*)
            _vw3conv_value "${cur%%=*}" "${cur#*=}"
            return ;;
        -*)
            mapfile -t COMPREPLY < <(compgen -W "${opts[*]}" -- "$cur")
            # An option that takes a value gets no space after its "=".
            [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
            return ;;
    esac
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}
complete -o filenames -F _vw3conv vw3conv
