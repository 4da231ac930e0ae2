#!/usr/bin/env bash
# vw3conv refuses a face name no file can carry as a usage error (exit 2)
# before it writes anything, for every format that takes --font; a PDF
# without any font fails without output.
#   font_option_test.sh VW3CONV SAMPLE
set -u
vw3conv="$1"
sample="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
for format in odt docx pdf; do
  for font in $'A\x01B' $'A\tB' $'A\xffB' $'A\xef\xbf\xbeB'; do
    "$vw3conv" -t "$format" --font "$font" -o "$work/out.$format" "$sample" 2>"$work/err"
    rc=$?
    if [ "$rc" -ne 2 ] || [ -e "$work/out.$format" ] || ! grep -q "invalid value for font" "$work/err"; then
      echo "FAIL: -t $format --font $(printf %q "$font"): exit $rc, stderr: $(cat "$work/err")" >&2
      status=1
    fi
  done
  # A name with markup in it is text, and converts.
  if ! "$vw3conv" -t "$format" --font 'A"<&>B' -o "$work/ok.$format" "$sample"; then
    echo "FAIL: -t $format --font with markup characters was refused" >&2
    status=1
  fi
done
# With no font to be had at all, the PDF fails naming the cause and
# leaves nothing behind: no file, and not a byte on standard output.
printf '<?xml version="1.0"?>\n<fontconfig></fontconfig>\n' >"$work/no-fonts.conf"
FONTCONFIG_FILE="$work/no-fonts.conf" "$vw3conv" -t pdf -o "$work/none.pdf" "$sample" 2>"$work/err"
rc=$?
if [ "$rc" -eq 0 ] || [ -e "$work/none.pdf" ] || ! grep -q "no font for the PDF" "$work/err"; then
  echo "FAIL: -t pdf without fonts, to a file: exit $rc, stderr: $(cat "$work/err")" >&2
  status=1
fi
FONTCONFIG_FILE="$work/no-fonts.conf" "$vw3conv" -t pdf "$sample" >"$work/stdout" 2>"$work/err"
rc=$?
if [ "$rc" -eq 0 ] || [ -s "$work/stdout" ] || ! grep -q "no font for the PDF" "$work/err"; then
  echo "FAIL: -t pdf without fonts, to standard output: exit $rc, $(wc -c <"$work/stdout") bytes, stderr: $(cat "$work/err")" >&2
  status=1
fi
exit "$status"
