"""Seeded documents for the read-back yardstick: body text in every
attribute with accents, long words, wide rulers, tables typed with spaces
with raised marks in them, headers and footers that change at page
breaks, odd/even pairs, empty pages. Each page is short enough that only
the document's own breaks end it, so a page's header is known here.

document(rng) -> (bytes, furniture, widest): furniture[k] is the (header,
footer) text of the section after the k-th page break, '#' for the page
number; each is a text, or a pair (odd pages, even pages), or None;
widest is the column after the widest line (the right margin of the
widest ruler a paragraph is set under), which sets the paged formats' pitch.
"""
CRLF = b"\r\n"
PARA = b"\x14"
BOLD, UNDERLINE, STRIKE, DOUBLE, SUPER, SUB = b"\x12", b"\x1f", b"\x1d", b"\x1c", b"\x18", b"\x19"
ATTRS = [BOLD, UNDERLINE, STRIKE, DOUBLE]
ACCENTED = {"é": 0x82, "è": 0x8A, "ç": 0x87, "ü": 0x81, "ê": 0x88, "à": 0x85, "ô": 0x93, "ö": 0x94}
WORDS = ("boat shed roof must hold about four hundred pounds tide harbour ledger invoice "
         "quarter report training overtime ribbon carton desk memo clerk").split()
NAMES = "Alpha Beta Gamma Delta Epsilon Zeta Theta Kappa".split()


def cp437(text):
    return bytes(ACCENTED[c] if c in ACCENTED else ord(c) for c in text)


def ruler(right):
    cols = bytearray(b"-" * (right + 1))
    cols[0] = ord("\\")
    cols[right] = ord("/")
    return b"\xfa" + bytes(cols) + CRLF


def word(rng):
    w = rng.choice(WORDS)
    if rng.random() < 0.15:
        w = w[:2] + rng.choice(list(ACCENTED)) + w[2:]
    return w


def sentence(rng, n):
    out = []
    for _ in range(n):
        w = cp437(word(rng))
        r = rng.random()
        if r < 0.12:
            a = rng.choice(ATTRS)
            w = a + w + a
        elif r < 0.16:
            w = SUPER + w + SUPER
        elif r < 0.18:
            w = SUB + w + SUB
        out.append(w)
    return b" ".join(out)


def table(rng):
    rows = [b"Item            Q2 1988      Q3 1988" + PARA + CRLF]
    for _ in range(rng.randint(2, 4)):
        name = rng.choice(WORDS).capitalize()
        mark = SUPER + str(rng.randint(1, 9)).encode() + SUPER if rng.random() < 0.6 else b""
        plain_len = len(name) + (1 if mark else 0)
        a, b = "%d.%02d" % (rng.randint(1, 999), rng.randint(0, 99)), "%d.%02d" % (rng.randint(1, 999), rng.randint(0, 99))
        rows.append(name.encode() + mark + b" " * (16 - plain_len) + a.rjust(7).encode() + b" " * 6 +
                    b.rjust(7).encode() + PARA + CRLF)
    return b"".join(rows)


def furniture_line(kind, sel, align, text):
    return b"..%s1%s%s %s" % (kind, sel, align, text.encode()) + CRLF


def document(rng):
    doc = bytearray()
    wide = rng.random() < 0.3
    widest = right = 65
    doc += ruler(65)
    if wide:
        right = rng.choice([80, 100, 120, 140])
        doc += ruler(right)
    sections = rng.randint(1, 4)
    furniture = []
    header = footer = None
    for k in range(sections):
        if k:
            doc += b"..PAGE" + CRLF
            if rng.random() < 0.15:  # an empty page
                doc += b"..PAGE" + CRLF
                furniture.append((header, footer))
        r = rng.random()
        if k == 0 or r < 0.5:  # headers that change where a page begins
            name = rng.choice(NAMES)
            if rng.random() < 0.3:
                header = ("Odd %s chapter" % name, "Even %s chapter" % name)
                doc += furniture_line(b"HEAD", b"O", b"L", header[0])
                doc += furniture_line(b"HEAD", b"E", b"R", header[1])
            else:
                header = "Chapter %s %d" % (name, k + 1)
                doc += furniture_line(b"HEAD", b"", b"", header)
        if k == 0 and rng.random() < 0.8:
            footer = rng.choice(["Page #", "Folio # of the file", "Sheet #"])
            doc += furniture_line(b"FOOT", b"", b"", footer)
        furniture.append((header, footer))
        if wide and rng.random() < 0.7:
            widest = right
            doc += b"..LAYOUT002" + CRLF
            doc += sentence(rng, rng.randint(20, 40)) + PARA + CRLF
            doc += b"=" * rng.randint(70, 135) + PARA + CRLF
            doc += b"..LAYOUT001" + CRLF
        for _ in range(rng.randint(1, 3)):
            r = rng.random()
            if r < 0.25:
                doc += table(rng)
            elif r < 0.35:
                doc += b"A " + b"".join(rng.choice(WORDS).encode() for _ in range(rng.randint(12, 30))) + b" end" + PARA + CRLF
            else:
                doc += sentence(rng, rng.randint(8, 40)) + PARA + CRLF
            doc += CRLF
    return bytes(doc), furniture, widest


def fixtures():
    """Documents that once read back wrongly, as document() returns them:
    a lowered word beside a raised one where a line starts, at 17
    characters per inch (a reader's own line finding puts one of them on
    a row of its own); odd and even
    headers given before the text (RTF wrote the header twice); an empty
    page before a new header (it took the new one); odd and even pages
    from a later page on (RTF showed the odd one on every page)."""
    scripts = (furniture_line(b"HEAD", b"", b"", "Chapter Fixture 1") + furniture_line(b"FOOT", b"", b"", "Page #") +
               SUB + b"shed" + SUB + b" " + SUPER + b"carton" + SUPER + b" report about tide desk clerk hundred" +
               PARA + CRLF + CRLF +
               SUB + b"pounds" + SUB + b" " + SUB + b"quarter" + SUB + b" report training hold " + SUPER + b"ledger" +
               SUPER + b" hold report must" + PARA + CRLF)
    odd_even = ("Odd Fixture chapter", "Even Fixture chapter")
    pages = (furniture_line(b"HEAD", b"O", b"L", odd_even[0]) + furniture_line(b"HEAD", b"E", b"R", odd_even[1]) +
             furniture_line(b"FOOT", b"", b"", "Sheet #") + b"first page words" + PARA + CRLF +
             b"..PAGE" + CRLF + b"..PAGE" + CRLF + furniture_line(b"HEAD", b"", b"", "Chapter Fixture 3") +
             b"third page words" + PARA + CRLF)
    later = (furniture_line(b"HEAD", b"", b"", "Chapter Fixture 1") + b"first page words" + PARA + CRLF +
             b"..PAGE" + CRLF + furniture_line(b"HEAD", b"O", b"L", odd_even[0]) +
             furniture_line(b"HEAD", b"E", b"R", odd_even[1]) + b"second page words" + PARA + CRLF +
             b"..PAGE" + CRLF + b"third page words" + PARA + CRLF)
    return [
        (ruler(65) + ruler(100) + scripts + b"..LAYOUT002" + CRLF + b"=" * 90 + PARA + CRLF + b"..LAYOUT001" + CRLF,
         [("Chapter Fixture 1", "Page #")], 100),
        (ruler(65) + pages, [(odd_even, "Sheet #"), (odd_even, "Sheet #"), ("Chapter Fixture 3", "Sheet #")], 65),
        (ruler(65) + later, [("Chapter Fixture 1", None), (odd_even, None), (odd_even, None)], 65),
    ]
