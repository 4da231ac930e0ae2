# Bash completion for vw3view: its options from the --help of the program
# being completed, code pages after -e, and files and folders otherwise.

_vw3view() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_CWORD:+${COMP_WORDS[COMP_CWORD-1]}}
    local -a opts=()
    local line re='^  (-[[:alnum:]]), (--[a-z][a-z-]*)'
    while IFS= read -r line; do
        [[ $line =~ $re ]] && opts+=("${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}")
    done < <("${COMP_WORDS[0]}" --help 2>/dev/null)
    case $prev in
        -e|--encoding)
            mapfile -t COMPREPLY < <(compgen -W "CP437 CP850 CP852 CP860 CP863 CP865 ISO-8859-1" -- "$cur")
            return ;;
    esac
    case $cur in
        --encoding=*)
            mapfile -t COMPREPLY < <(compgen -W "CP437 CP850 CP852 CP860 CP863 CP865 ISO-8859-1" -- "${cur#*=}")
            return ;;
        -*)
            mapfile -t COMPREPLY < <(compgen -W "${opts[*]}" -- "$cur")
            return ;;
    esac
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}
complete -F _vw3view vw3view
