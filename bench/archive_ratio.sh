#!/usr/bin/env bash
# Archive runs against their floors, in one run (figures, not a test):
#   bench/archive_ratio.sh VW3CONV GEN_DOCUMENT [JOBS] [FILES] [TREE_FILES]
# 1. FILES documents of 8 KiB: vw3conv -o DIR/ -j JOBS with identification
#    and --report, against xargs -P JOBS cp of the same files.
# 1b. The same files to docx, pdf and md in one pass (-t docx,pdf,md)
#    against three single-format runs.
# 2. A mixed tree of TREE_FILES files (documents and copies of system
#    files): vw3conv --identify -r -j JOBS against file -b through xargs -P.
# 3. Peak memory of a tree run of 1,000 and of 100,000 files, from one root
#    and beside a second root.
# Everything is made under a fresh directory in /tmp and removed at the end.
set -euo pipefail
conv=$1 gen=$2 jobs=${3:-4} files=${4:-8000} treefiles=${5:-100000}
work=$(mktemp -d /tmp/vw3bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
now() { date +%s.%N; }
ratio() { python3 -c "print(f'{($2)/($1):.2f}')" "$@"; }

mkdir -p "$work/docs"
"$gen" 8K 1 >"$work/seed.vw3"
for i in $(seq 1 "$files"); do cp "$work/seed.vw3" "$work/docs/d$i.vw3"; done
sync
t0=$(now); (cd "$work/docs" && ls | xargs -P "$jobs" -n 200 cp -t "$work/cp-out") 2>/dev/null || { mkdir -p "$work/cp-out"; t0=$(now); (cd "$work/docs" && ls | xargs -P "$jobs" -n 200 cp -t "$work/cp-out"); }
t1=$(now)
"$conv" -j "$jobs" -o "$work/out/" --report "$work/report.jsonl" "$work"/docs/*.vw3 2>/dev/null
t2=$(now)
cp_s=$(python3 -c "print($t1-$t0)"); conv_s=$(python3 -c "print($t2-$t1)")
echo "batch of $files x 8 KiB, -j $jobs: cp ${cp_s}s, vw3conv+identify+report ${conv_s}s, ratio $(python3 -c "print(f'{$conv_s/$cp_s:.2f}')")"

t0=$(now)
if "$conv" -j "$jobs" -t docx,pdf,md -o "$work/multi/" "$work"/docs/*.vw3 2>/dev/null; then
  t1=$(now)
  for f in docx pdf md; do "$conv" -j "$jobs" -t "$f" -o "$work/single-$f/" "$work"/docs/*.vw3 2>/dev/null; done
  t2=$(now)
  echo "docx,pdf,md of $files files, -j $jobs: one pass $(python3 -c "print(f'{$t1-$t0:.2f}')")s, three runs $(python3 -c "print(f'{$t2-$t1:.2f}')")s, ratio $(python3 -c "print(f'{($t1-$t0)/($t2-$t1):.2f}')")"
else
  echo "docx,pdf,md in one pass: not supported by this vw3conv"
fi
rm -rf "$work/multi" "$work"/single-*

# A mixed tree: documents and system files, 100 per directory.
make_tree() { # DIR COUNT
  local dir=$1 count=$2 i=0
  mapfile -t sys < <(find /usr/bin /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -size -200k 2>/dev/null | head -200)
  while ((i < count)); do
    local d="$dir/d$((i / 100))"
    mkdir -p "$d"
    if ((i % 2)); then cp "$work/seed.vw3" "$d/f$i.vw3"; else cp "${sys[$((i % ${#sys[@]}))]}" "$d/f$i"; fi
    i=$((i + 1))
  done
}
make_tree "$work/tree" "$treefiles"
sync
t0=$(now); find "$work/tree" -type f -print0 | xargs -0 -P "$jobs" -n 500 file -b >/dev/null; t1=$(now)
"$conv" --identify -r -j "$jobs" "$work/tree" >/dev/null; t2=$(now)
file_s=$(python3 -c "print($t1-$t0)"); id_s=$(python3 -c "print($t2-$t1)")
echo "identify $treefiles mixed files, -j $jobs: file -b ${file_s}s, vw3conv --identify ${id_s}s, ratio $(python3 -c "print(f'{$id_s/$file_s:.2f}')")"

for n in 1000 "$treefiles"; do
  rm -rf "$work/m" "$work/mout"
  make_tree "$work/m" "$n"
  # A run that reports a problem still has its figure.
  kb=$( { /usr/bin/time -f %M "$conv" -r -j "$jobs" "$work/m" -o "$work/mout/" --report "$work/m.jsonl" 2>&1 >/dev/null || true; } | tail -1)
  echo "tree run of $n files: peak RSS ${kb} KiB"
  rm -rf "$work/mout"
  kb=$( { /usr/bin/time -f %M "$conv" -r -j "$jobs" "$work/m" "$work/docs" -o "$work/mout/" --report "$work/m.jsonl" 2>&1 >/dev/null || true; } | tail -1)
  echo "tree run of $n files and a second root: peak RSS ${kb} KiB"
done
