#!/usr/bin/env bash
# vw3conv refuses a face name no file can carry as a usage error (exit 2)
# before it writes anything, for every format that takes --font.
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
exit "$status"
