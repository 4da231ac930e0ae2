#!/usr/bin/env python3
"""Write the fuzz seeds: every sample document and every golden-case
document, each behind three host headers (read size, break answers, end
breaks answered 0, resume chunk, fault)."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "fuzz" / "corpus"

# (h0 h1: read size - 1, h2: break pattern, h3: end zeros / other answer,
#  h4: resume chunk, h5: fault)
HEADERS = {
    "whole": bytes([0x07, 0xFF, 0x00, 0x00, 0x00, 0x00]),
    "byte": bytes([0x00, 0x00, 0xFF, 0x13, 0x01, 0x05]),
    "seven": bytes([0x00, 0x06, 0x55, 0x02, 0x03, 0x83]),
}


def unescape(text):
    """The trace files' escapes: \\xHH \\n \\r \\t \\0 \\\\."""
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\" or i + 1 == len(text):
            out += c.encode("latin-1")
            i += 1
            continue
        e = text[i + 1]
        i += 2
        if e == "x":
            out.append(int(text[i:i + 2], 16))
            i += 2
        else:
            out += {"n": b"\n", "r": b"\r", "t": b"\t", "0": b"\0", "\\": b"\\"}[e]
    return bytes(out)


def trace_document(path):
    doc = bytearray()
    for line in path.read_text(encoding="latin-1").splitlines():
        if line == "---":
            break
        if line.startswith("doc:"):
            doc += unescape(re.sub(r"^doc: ?", "", line))
        elif line.startswith("repeat:"):
            m = re.match(r"^repeat: ?(\d+) ?(.*)$", line)
            doc += unescape(m.group(2)) * int(m.group(1))
        elif line.startswith("file:"):
            doc += (ROOT / "samples" / line[5:].strip()).read_bytes()
    return bytes(doc)


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    docs = {}
    for sample in sorted((ROOT / "samples").glob("*.vw3")):
        docs["sample-" + sample.stem] = sample.read_bytes()
    for trace in sorted((ROOT / "tests" / "golden").glob("**/*.trace")):
        docs["trace-" + trace.stem] = trace_document(trace)
    seen = set()
    for name, doc in docs.items():
        if doc in seen or len(doc) > 65536:
            continue
        seen.add(doc)
        for variant, header in HEADERS.items():
            (OUT / f"{name}-{variant}").write_bytes(header + doc)
    print(f"{len(seen)} documents, {len(seen) * len(HEADERS)} seeds in {OUT}", file=sys.stderr)


if __name__ == "__main__":
    main()
