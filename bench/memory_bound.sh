#!/bin/bash
# Peak memory of vw3conv against the size of the document, per format and
# per document shape: what a generator holds must not grow with the input.
# Each shape is written at a small and a large size; the large run's peak
# RSS must stay within 1.2 x the small one's + 1 MiB.
#
#   bench/memory_bound.sh [BUILD_DIR] [SMALL_MIB] [LARGE_MIB]   (default build/default 1 256)
#
# Shapes: headers (header and footer changes inside one paragraph), breaks
# (page breaks alone), attributes (attribute switches on every character
# of one paragraph), empty (empty paragraphs). Exit status 1 when a format
# grows past the bound; the table goes to stdout.
set -euo pipefail
build=${1:-build/default}
small=${2:-1}
large=${3:-256}
formats=${FORMATS:-text html rtf markdown trace odt docx pdf}
conv=$build/host/vw3conv
[ -x "$conv" ] || { echo "memory_bound.sh: no $conv (build first)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_doc() { # shape mib file
    python3 - "$1" "$2" "$3" <<'EOF'
import sys
shape, mib, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
units = {
    "headers": b"Some text\r\n" + b"".join(b"..HEAD1OC Title %d\r\n..FOOT1OR Page # of %d\r\n" % (i, i)
                                           for i in range(50)),
    "breaks": b"..PAGE\r\n",
    "attributes": b"a\x12b\x12c\x1fd\x1fe\x18f\x18g\x19h\x19 ",
    "empty": b"\r\n",
}
unit, size = units[shape], mib << 20
with open(path, "wb") as out:
    block = unit * (max(1, (1 << 20) // len(unit)))
    written = 0
    while written < size:
        piece = block[:size - written]
        out.write(piece)
        written += len(piece)
EOF
}

peak_kib() { # format file
    /usr/bin/time -f %M -o "$work/rss" "$conv" --force -t "$1" "$2" >/dev/null 2>"$work/err" ||
        { echo "memory_bound.sh: vw3conv -t $1 $2 failed: $(head -c 300 "$work/err")" >&2; echo 0; return; }
    cat "$work/rss"
}

status=0
printf '%-10s %-9s %10s %10s %8s  %s\n' shape format "${small}MiB_KiB" "${large}MiB_KiB" ratio verdict
for shape in headers breaks attributes empty; do
    make_doc "$shape" "$small" "$work/small.vw3"
    make_doc "$shape" "$large" "$work/large.vw3"
    for f in $formats; do
        a=$(peak_kib "$f" "$work/small.vw3")
        b=$(peak_kib "$f" "$work/large.vw3")
        verdict=ok
        if [ "$a" -eq 0 ] || [ "$b" -eq 0 ]; then
            verdict=failed
            status=1
        elif [ $((b * 10)) -gt $((a * 12 + 10240)) ]; then
            verdict=GROWS
            status=1
        fi
        ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { if (a > 0) printf "%.2f", b / a; else print "-" }')
        printf '%-10s %-9s %10s %10s %8s  %s\n' "$shape" "$f" "$a" "$b" "$ratio" "$verdict"
    done
done
exit $status
