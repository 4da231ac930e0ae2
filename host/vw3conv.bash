# Bash completion for vw3conv.
_vw3conv() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_CWORD:+${COMP_WORDS[COMP_CWORD-1]}}
    local opts="--to= --output= --encoding= --wrap= --columns= --page-break= --show-markup --title= --font= --filter= --jobs= --info --identify --json --force --recursive --dereference --update --report= --list-formats --help --version -t -o -e -w -j -r -L -h -V"
    # The formats of the program being completed, as it lists them.
    local formats
    formats=$("${COMP_WORDS[0]}" --list-formats 2>/dev/null)
    case $prev in
        -t) mapfile -t COMPREPLY < <(compgen -W "$formats" -- "$cur"); return ;;
        -e) mapfile -t COMPREPLY < <(compgen -W "CP437 CP850 CP852 CP860 CP863 CP865 ISO-8859-1" -- "$cur"); return ;;
        -o) mapfile -t COMPREPLY < <(compgen -f -- "$cur"); return ;;
        -j|-w) return ;;
    esac
    case $cur in
        --to=*) mapfile -t COMPREPLY < <(compgen -W "$formats" -- "${cur#*=}"); return ;;
        --wrap=*) mapfile -t COMPREPLY < <(compgen -W "margins none" -- "${cur#*=}"); return ;;
        --page-break=*) mapfile -t COMPREPLY < <(compgen -W "ff blank none" -- "${cur#*=}"); return ;;
        --encoding=*) mapfile -t COMPREPLY < <(compgen -W "CP437 CP850 CP852 CP860 CP863 CP865 ISO-8859-1" -- "${cur#*=}"); return ;;
        --output=*|--filter=*|--report=*) mapfile -t COMPREPLY < <(compgen -f -- "${cur#*=}"); return ;;
        -*)
            mapfile -t COMPREPLY < <(compgen -W "$opts" -- "$cur")
            # An option that takes a value gets no space after its "=".
            [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
            return ;;
    esac
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}
complete -o filenames -F _vw3conv vw3conv
