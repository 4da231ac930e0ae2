#!/usr/bin/env python3
"""Write the seeds of the generators' fuzz target (fuzz_render.cpp): the
samples through every format, and the hostile cases met before: option
values with controls and markup, outputs that throw early, documents of
header changes and page breaks."""
import pathlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "fuzz" / "corpus-render"
FORMATS = ["text", "html", "rtf", "trace", "markdown", "odt", "docx", "pdf"]  # registry order


def seed(fmt, doc, flags=0, fail_at=0, font=b"", title=b""):
    return bytes([FORMATS.index(fmt), flags, fail_at, len(font)]) + font + bytes([len(title)]) + title + doc


def main():
    OUT.mkdir(exist_ok=True)
    for old in OUT.iterdir():
        old.unlink()
    samples = {p.stem: p.read_bytes() for p in sorted((ROOT / "samples").glob("*.vw3"))}
    seeds = {}
    for fmt in FORMATS:
        for name, doc in samples.items():
            seeds[f"{fmt}-{name}"] = seed(fmt, doc)
        seeds[f"{fmt}-markup-wrap-none"] = seed(fmt, samples["report"], flags=0x03 | 0x20)
    headers = b"".join(b"..HEAD%dOC Header %d\r\n" % (i % 2, i) for i in range(40))
    pages = b"..PAGE\r\n" * 60
    for fmt in FORMATS:
        seeds[f"{fmt}-headers-in-a-paragraph"] = seed(fmt, b"Text " + headers + b"more text\r\n\x14\r\n")
        seeds[f"{fmt}-page-breaks"] = seed(fmt, pages + b"end\r\n")
        seeds[f"{fmt}-throw-at-1"] = seed(fmt, samples["report"], fail_at=1)
        seeds[f"{fmt}-throw-at-3"] = seed(fmt, samples["report"], fail_at=3)
    for fmt in ("odt", "docx", "pdf"):
        seeds[f"{fmt}-font-control"] = seed(fmt, samples["letter"], font=b"A\x01B")
        seeds[f"{fmt}-font-control-direct"] = seed(fmt, samples["letter"], flags=0x10, font=b"A\x01B")
        seeds[f"{fmt}-font-markup"] = seed(fmt, samples["letter"], font=b'A"<&>\'B')
    for fmt in ("html", "odt", "docx", "pdf"):
        # An empty first line, so that the title option shows.
        doc = b"\r\n" + samples["letter"]
        seeds[f"{fmt}-title-control"] = seed(fmt, doc, title=b"T\x01\x7f\xc2\x85\xff")
        seeds[f"{fmt}-title-markup"] = seed(fmt, doc, title=b"</title><script>(x)\\ &amp; ]]>")
        seeds[f"{fmt}-title-noncharacter"] = seed(fmt, doc, flags=0x10, title=b"\xef\xbf\xbe\xef\xbf\xbf")
    for name, data in seeds.items():
        (OUT / name).write_bytes(data)
    print(f"{len(seeds)} seeds in {OUT.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
