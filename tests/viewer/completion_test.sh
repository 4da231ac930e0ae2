#!/usr/bin/env bash
# Sources the bash completion of vw3view and checks what it offers; the
# options come from the vw3view found on PATH.
set -u
source "$1" || { echo "cannot source $1"; exit 1; }
complete -p vw3view >/dev/null || { echo "no completion registered for vw3view"; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/../support/completion.sh" || exit 1
COMPLETION_FUNCTION=_vw3view
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir folder && : >doc.vw3
expect "vw3view --enc" "--encoding"
expect "vw3view --ch" "--chop-long-lines"
expect "vw3view -e CP86" "CP860 CP863 CP865"
expect "vw3view --encoding=ISO" "ISO-8859-1"
expect "vw3view -V" "-V"
expect "vw3view d" "doc.vw3"
expect "vw3view f" "folder"
exit $status
