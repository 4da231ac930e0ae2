# Shared by the completion tests: asks a bash completion function what it
# offers for a command line, as bash-completion would call it.
# Source this file, set COMPLETION_FUNCTION, then call
#   expect "WORDS..." "REPLY..."
# A line that ends in a space completes a new, empty word. A mismatch is
# printed and leaves status=1.
status=0
expect() {
    read -r -a COMP_WORDS <<<"$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    "$COMPLETION_FUNCTION"
    local got="${COMPREPLY[*]}"
    if [[ $got != "$2" ]]; then
        echo "for '$1': expected '$2', got '$got'"
        status=1
    fi
}
