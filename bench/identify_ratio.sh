#!/usr/bin/env bash
# Identification of a tree against file(1) with the same parallelism
# (figures, not a test):
#   bench/identify_ratio.sh VW3CONV GEN_DOCUMENT [JOBS] [FILES] [RUNS]
# The tree holds FILES files (default 100,000), 100 a directory, made from
# this machine as a disk to be sorted looks: of every ten, seven text files
# from /usr/share, /etc and /usr/include (those of at most 64 KiB, in path
# order, round and round), one program or library, two documents of the
# benchmark generator (200 different ones). Then, RUNS times in turn
# (default 3), file -b on every file through xargs -P JOBS and
# vw3conv --identify -r -j JOBS on the tree; the medians and their ratio.
# Everything is made under a fresh directory in /tmp and removed at the end.
set -euo pipefail
conv=$1 gen=$2 jobs=${3:-4} files=${4:-100000} runs=${5:-3}
work=$(mktemp -d /tmp/vw3identify.XXXXXX)
trap 'rm -rf "$work"' EXIT
now() { date +%s.%N; }
median() { python3 -c 'import sys, statistics; print(f"{statistics.median(map(float, sys.argv[1:])):.2f}")' "$@"; }

mkdir -p "$work/docs"
for seed in $(seq 1 200); do "$gen" $((1024 + seed * 97)) "$seed" >"$work/docs/$seed.vw3"; done
# Names keep no extension, as on a disk whose files were renamed.
python3 - "$work" "$files" <<'PY'
import os, shutil, sys
work, files = sys.argv[1], int(sys.argv[2])
def walk(roots, limit, depth=None):
    out = []
    for root in roots:
        for d, dirs, names in os.walk(root):
            if depth is not None and d != root:
                dirs[:] = []
                continue
            for n in names:
                p = os.path.join(d, n)
                try:
                    if os.path.isfile(p) and not os.path.islink(p) and os.path.getsize(p) <= limit and os.access(p, os.R_OK):
                        out.append(p)
                except OSError:
                    pass
    return sorted(out)
text = walk(["/usr/share", "/etc", "/usr/include"], 64 * 1024)
bins = walk(["/usr/bin", "/usr/lib/x86_64-linux-gnu"], 200 * 1024, depth=1)[:500]
counts = {"text": 0, "bin": 0, "doc": 0}
for i in range(files):
    d = os.path.join(work, "tree", "d%d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(d)
    k = i % 10
    if k == 7:
        src = bins[counts["bin"] % len(bins)]; counts["bin"] += 1
    elif k >= 8:
        src = os.path.join(work, "docs", "%d.vw3" % (counts["doc"] % 200 + 1)); counts["doc"] += 1
    else:
        src = text[counts["text"] % len(text)]; counts["text"] += 1
    try:
        shutil.copyfile(src, os.path.join(d, "f%d" % i))
    except OSError:
        open(os.path.join(d, "f%d" % i), "wb").close()
print("tree: %d files, %d distinct text files" % (files, len(text)))
PY
sync
echo "tree: $(du -sh "$work/tree" | cut -f1), -j $jobs, $runs runs each"

file_times=() conv_times=() ratios=()
for r in $(seq 1 "$runs"); do
  t0=$(now); find "$work/tree" -type f -print0 | xargs -0 -P "$jobs" -n 500 file -b >/dev/null; t1=$(now)
  "$conv" --identify -r -j "$jobs" "$work/tree" >"$work/identify.txt"; t2=$(now)
  f=$(python3 -c "print($t1-$t0)") c=$(python3 -c "print($t2-$t1)")
  file_times+=("$f") conv_times+=("$c") ratios+=("$(python3 -c "print($c/$f)")")
done
echo "file -b: median $(median "${file_times[@]}")s; vw3conv --identify: median $(median "${conv_times[@]}")s; ratio (median of pairs) $(median "${ratios[@]}")"
echo "vw3conv said: $(sed 's/^.*: \(volkswriter3 [a-z]*\|other\).*/\1/' "$work/identify.txt" | sort | uniq -c | tr '\n' ';' | tr -s ' ')"
