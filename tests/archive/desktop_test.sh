#!/usr/bin/env bash
# The installed file type definitions work: file(1) with the magic fragment,
# update-mime-database on the installed package, and the desktop's lookup
# (xdg-mime through gio) by name and by content.
#   desktop_test.sh BUILD_DIR SOURCE_DIR WORK_DIR
# Exits 77 (skipped) when file(1) or update-mime-database is missing.
set -euo pipefail
build=$1 source=$2 work=$3
for tool in file update-mime-database; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (Debian: file, shared-mime-info)"
    exit 77
  fi
done
fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
magic=$prefix/share/vw3filter/volkswriter3.magic
[ -f "$magic" ] || fail "magic fragment not installed"
[ -f "$prefix/share/mime/packages/vw3filter.xml" ] || fail "mime definition not installed"

# Documents that start with each kind of line the fragment knows; a copy
# without the extension, so that only content can tell.
docs=$work/docs
mkdir -p "$docs"
cp "$source"/samples/*.vw3 "$docs"/
printf '..LAYOUT001\r\nText\r\n' >"$docs/keyword.vw3"
printf '..TWFMT 002\r\nText\r\n' >"$docs/twfmt.vw3"
printf '..foot1or Page #\r\nText\r\n' >"$docs/footer.vw3"
printf '..PAGE\r\nText\r\n' >"$docs/page.vw3"
cp "$source/samples/report.vw3" "$docs/report-without-extension"

for f in "$docs"/*; do
  got=$(file -b -m "$magic" "$f")
  [ "$got" = "Volkswriter 3 document" ] || fail "file -m: $f: $got"
  got=$(file -b --mime-type -m "$magic:/usr/share/misc/magic" "$f")
  [ "$got" = "application/x-volkswriter3" ] || fail "file --mime-type with the system database: $f: $got"
done
for f in /bin/sh "$source/CMakeLists.txt"; do
  got=$(file -b --mime-type -m "$magic:/usr/share/misc/magic" "$(readlink -f "$f")")
  [ "$got" != "application/x-volkswriter3" ] || fail "$f taken for a document"
done

# Files without an extension, where only content can tell: the Unix text
# that holds the format's bytes, damaged documents, and documents whose
# formatting starts after the first line. file -m calls a document exactly
# what vw3conv calls certain; the desktop database never calls one what
# vw3conv does not, and misses (as its comment says) documents with
# nothing but attribute pairs.
cases=$work/cases
mkdir -p "$cases"
printf '" keymap\n\026'"'"'\t\346\n\026"\t\306\n' >"$cases/keymap"
printf '.de Xx\n.ie \\B\007\\$2\007 \\{\\\n..\n' >"$cases/troff"
printf 'Dear Sir,\r\nwriteln(\047x\030y = y\030x\047);\r\n' >"$cases/dos-text"
printf 'Minutes\r\nThe board met.\r\n..PAGE\r\nAgenda\r\n' >"$cases/page-later"
printf 'Minutes\r\nThe \022board\022 met on \037Monday\037.\r\n' >"$cases/pairs-only"
tr -d '\r' <"$source/samples/report.vw3" >"$cases/cr-stripped"
{ cat "$source/samples/letter.vw3"; head -c 3000 /dev/zero; } >"$cases/zero-tail"
for f in "$cases"/*; do
  id=$("$build/host/vw3conv" --identify "$f")
  got=$(file -b -m "$magic" "$f")
  case "$id" in
    *": volkswriter3 certain") [ "$got" = "Volkswriter 3 document" ] || fail "file -m: $f: $got, vw3conv: $id" ;;
    *) [ "$got" != "Volkswriter 3 document" ] || fail "file -m: $f: a document, vw3conv: $id" ;;
  esac
done
echo "ok: file -m"

update-mime-database "$prefix/share/mime"
[ -f "$prefix/share/mime/application/x-volkswriter3.xml" ] || fail "update-mime-database made no entry"
grep -qx 'application/x-volkswriter3:\*\.vw3' <(cut -d: -f2- "$prefix/share/mime/globs2") || fail "no *.vw3 glob"
grep -qx 'application/x-volkswriter3:\*\.vw' <(cut -d: -f2- "$prefix/share/mime/globs2") || fail "no *.vw glob"
grep -q 'application/x-volkswriter3' "$prefix/share/mime/magic" || fail "no magic entry"
echo "ok: update-mime-database"

if ! command -v xdg-mime >/dev/null || ! command -v gio >/dev/null; then
  echo "skipped part: xdg-mime or gio is not installed (Debian: xdg-utils, libglib2.0-bin)"
  exit 0
fi
printf 'plain\r\n' >"$docs/unformatted.vw"
export XDG_DATA_DIRS=$prefix/share:/usr/share XDG_DATA_HOME=$work/home XDG_CURRENT_DESKTOP=GNOME
for f in "$docs/report.vw3" "$docs/report-without-extension" "$docs/unformatted.vw"; do
  got=$(xdg-mime query filetype "$f")
  [ "$got" = "application/x-volkswriter3" ] || fail "xdg-mime: $f: $got"
done
for f in "$cases"/*; do
  id=$("$build/host/vw3conv" --identify "$f")
  got=$(xdg-mime query filetype "$f")
  case "$f:$id" in
    */page-later:*|*/zero-tail:*) want=application/x-volkswriter3 ;;
    *": volkswriter3 certain") want=any ;;  # pairs-only: a document the database cannot see
    *) want=other ;;
  esac
  case "$want" in
    other) [ "$got" != "application/x-volkswriter3" ] || fail "xdg-mime: $f: a document, vw3conv: $id" ;;
    any) ;;
    *) [ "$got" = "$want" ] || fail "xdg-mime: $f: $got, vw3conv: $id" ;;
  esac
done
echo "ok: xdg-mime"
