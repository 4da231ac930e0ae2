#!/usr/bin/env bash
# Sources the bash completion of vw3conv and checks what it offers; the
# formats come from the vw3conv found on PATH.
set -u
source "$1" || { echo "cannot source $1"; exit 1; }
complete -p vw3conv >/dev/null || { echo "no completion registered for vw3conv"; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../support/completion.sh" || exit 1
COMPLETION_FUNCTION=_vw3conv
expect "vw3conv --to" "--to="
expect "vw3conv --to=h" "html"
expect "vw3conv -t " "text html rtf trace markdown odt docx pdf"
expect "vw3conv --wrap=" "margins none"
expect "vw3conv --page-break=b" "blank"
# Each format's own values: text's, then markdown's.
expect "vw3conv --page-break=" "ff blank none rule comment"
expect "vw3conv --page-break=r" "rule"
expect "vw3conv --fon" "--font="
expect "vw3conv --show" "--show-markup"
expect "vw3conv -w " ""
expect "vw3conv -t markdown --page" "--page-break="
expect "vw3conv --inf" "--info"
expect "vw3conv --col" "--columns="
expect "vw3conv --list" "--list-formats"
expect "vw3conv -e CP85" "CP850 CP852"
dir=$(mktemp -d)
touch "$dir/letter.vw3"
expect "vw3conv $dir/lett" "$dir/letter.vw3"
expect "vw3conv -o $dir/lett" "$dir/letter.vw3"
expect "vw3conv --report=$dir/lett" "$dir/letter.vw3"
rm -r "$dir"
# Every option --help names is offered, with "=" where it takes a value.
while read -r option; do
    expect "vw3conv ${option%=}" "$option"
done < <(vw3conv --help | grep -oE -- '^(  -[[:alnum:]], |      )--[a-z-]+(=)?' | grep -oE -- '--[a-z-]+=?' | sort -u)
exit $status
