#!/usr/bin/env python3
"""Write the bad-input documents of fixtures/ (deterministic):
    python3 tests/documents/make_fixtures.py
"""
import os

CRLF = b"\r\n"
PARA = b"\x14" + CRLF
BOLD, UNDERLINE, STRIKE_LIKE, SUPER = b"\x12", b"\x1f", b"\x19", b"\x18"

FIXTURES = {
    # Thousands of page breaks, a short paragraph on each page.
    "many_breaks.vw3": b"".join(b"Page %d of the many.%s..PAGE%s" % (i + 1, PARA, CRLF) for i in range(2000))
    + b"The last page." + PARA,
    # A page break as the first and as the last thing.
    "break_first_last.vw3": b"..PAGE" + CRLF + b"Between two breaks." + PARA + b"..PAGE" + CRLF,
    "empty.vw3": b"",
    # A header and a footer and no body.
    "header_only.vw3": b"..HEAD1 Only a header" + CRLF + b"..FOOT1 Page #" + CRLF,
    # Headers for odd and for even pages (two sides: each on its own), a
    # footer for even pages alone (on every page), over five pages.
    "odd_even.vw3": b"..HEAD1OL Odd side" + CRLF + b"..HEAD1ER Even side" + CRLF + b"..FOOT1EC Folio #" + CRLF
    + (b"..PAGE" + CRLF).join(b"Text of page %d.%s" % (i + 1, PARA) for i in range(5)),
    # Attributes switched on and never off.
    "unclosed.vw3": b"Plain, " + BOLD + b"bold, " + UNDERLINE + b"underlined, " + SUPER + b"raised to the end",
    # Characters Markdown reads as syntax, at line starts and inside words.
    "syntax.vw3": PARA.join([
        b"# not a heading", b"> not a quote", b"- not a list", b"+ nor this", b"1. not numbered",
        b"12) nor this", b"*stars* and _under_scores_ in*side*words", b"[a](link) and ![img](x) `code`",
        b"<b>tag</b> &amp; &copy; a|b|c ~~struck~~ back\\slash", b"***", b"---", b"___", b"    four spaces",
        b"=== under", b"#hash#in#words", b"a*b*c_d_e", BOLD + b"(bold)" + BOLD + b"word" + BOLD + b"x." + BOLD + b"y",
    ]) + PARA,
}

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
os.makedirs(here, exist_ok=True)
for name, data in FIXTURES.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
