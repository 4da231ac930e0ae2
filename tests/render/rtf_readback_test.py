#!/usr/bin/env python3
"""Read each sample's RTF back with unrtf and compare its text with the
plain text of the same document, whitespace normalised.

Usage: rtf_readback_test.py RENDER_TOOL SAMPLES_DIR
Exit 77 (skipped) when unrtf is not installed, unless CI=true.
"""
import os
import shutil
import subprocess
import sys
import tempfile

from skip_rule import skip_or_fail
SAMPLES = ("letter.vw3", "report.vw3", "trailing.vw3")


def normalise(text):
    """Whitespace runs become one space; no-break spaces count as spaces."""
    return " ".join(text.replace("\u00a0", " ").split())


def unrtf_text(raw):
    """unrtf --text without its header: comment lines of '###' and the
    line of dashes that opens the body. It leaves \\uN out and shows the
    fallback that follows, a code page 1252 byte or '?'."""
    lines = raw.decode("cp1252", errors="replace").splitlines()
    lines = [l for l in lines if not l.startswith("###")]
    if "-----------------" in lines:
        lines = lines[lines.index("-----------------") + 1:]
    return normalise("\n".join(lines))


def as_fallback(text):
    """What a reader without Unicode sees: characters outside code page
    1252 as '?'."""
    out = []
    for ch in text:
        try:
            ch.encode("cp1252")
            out.append(ch)
        except UnicodeEncodeError:
            out.append("?")
    return "".join(out)


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    tool, samples = sys.argv[1], sys.argv[2]
    unrtf = shutil.which("unrtf")
    if unrtf is None:
        return skip_or_fail("unrtf not installed (Debian package unrtf)")
    failures = 0
    with tempfile.TemporaryDirectory() as workdir:
        for sample in SAMPLES:
            rtf = os.path.join(workdir, sample + ".rtf")
            plain = os.path.join(workdir, sample + ".txt")
            src = os.path.join(samples, sample)
            subprocess.run([tool, "rtf", src, rtf], check=True)
            subprocess.run([tool, "plain", src, plain], check=True)
            done = subprocess.run([unrtf, "--text", rtf], capture_output=True, check=True)
            got = unrtf_text(done.stdout)
            with open(plain, encoding="utf-8") as f:
                want = as_fallback(normalise(f.read()))
            if not want:
                print("FAIL %s: the plain text is empty" % sample)
                failures += 1
            elif got != want:
                print("FAIL %s\n  unrtf: %s\n  text:  %s" % (sample, got, want))
                failures += 1
            else:
                print("ok   %s: %d characters" % (sample, len(want)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
