#!/usr/bin/env python3
"""Write the sample Volkswriter 3 documents of this directory.

Deterministic: running it again gives the same bytes. Usage:
    python3 samples/make_samples.py [output-dir]
"""
import os
import sys

CRLF = b"\r\n"
BOLD = b"\x12"       # attribute 2 on/off
UNDERLINE = b"\x1f"  # attribute 4 on/off
SUPER = b"\x18"      # attribute 11 on/off
SUB = b"\x19"        # attribute 10 on/off
CENTRE = b"\x07"     # centre the paragraph
PARA = b"\x14"       # paragraph end; the two bytes after it are dropped
LAYOUT = b"\xfa"     # layout line marker
END = b"\x1a\x1aL"   # end-of-text marker


def cp437(text):
    """The few accented letters the samples use, in code page 437."""
    table = {"é": 0x82, "è": 0x8A, "ç": 0x87, "ü": 0x81, "ê": 0x88,
             "à": 0x85, "ô": 0x93, "ö": 0x94, "ë": 0x89, "É": 0x90}
    out = bytearray()
    for ch in text:
        if ch in table:
            out.append(table[ch])
        elif ord(ch) < 0x80:
            out.append(ord(ch))
        else:
            raise ValueError("no code page 437 byte for %r" % ch)
    return bytes(out)


def ruler(left, indent, right):
    """A layout line: backslash, number sign and slash at their columns,
    dashes between, ended by CR LF. Without a number sign the entry keeps
    the indent of the entry before it (0 for the first)."""
    cols = bytearray(b"-" * (right + 1))
    cols[left] = ord("\\")
    if indent is not None:
        assert cols[indent] == ord("-")
        cols[indent] = ord("#")
    cols[right] = ord("/")
    return LAYOUT + bytes(cols) + CRLF


def lines(*text):
    """Text lines, each ended by CR LF."""
    return b"".join(cp437(t) if isinstance(t, str) else t for t in text)


def line(*parts):
    return b"".join(cp437(p) if isinstance(p, str) else p for p in parts) + CRLF


def held(*parts):
    """A line that keeps its own line: ended by the paragraph end byte."""
    return b"".join(cp437(p) if isinstance(p, str) else p for p in parts) + PARA + CRLF


def letter():
    doc = bytearray()
    doc += ruler(0, 5, 65)
    doc += CRLF
    doc += held(CENTRE, "MAISON DUBÉ & FILS")
    doc += held(CENTRE, "Fournitures de bureau, Rue de Carouge 41, Genève")
    doc += CRLF
    doc += held("Genève, 14 March 1988")
    doc += CRLF
    doc += held("Mr. François Müller")
    doc += held("Müller & Cie, Papeterie")
    doc += held("Rue du Marché 12")
    doc += held("1003 Lausanne")
    doc += CRLF
    doc += line("Dear Mr. Müller,")
    doc += CRLF
    doc += line("Thank you for your order of 2 March. We are pleased to")
    doc += line("confirm that the forty boxes of ", BOLD, "continuous listing paper", BOLD)
    doc += line("and the twelve ribbon cartridges will leave our depot in")
    doc += line("Genève on Monday, and should reach you by Wednesday.")
    doc += CRLF
    doc += line("Please note that our new price list takes effect on")
    doc += line(UNDERLINE, "1 April 1988", UNDERLINE, ". Orders that reach us before that date")
    doc += line("are charged at the old rates, and we shall be glad to reserve")
    doc += line("stock for you at those rates until the end of the month.")
    doc += CRLF
    doc += line("Our representative, Mr. Noël Berçot, will call on you during")
    doc += line("the week after Easter to show you the new ", BOLD, "électronique", BOLD)
    doc += line("typewriters. He would welcome the chance to see how your")
    doc += line("shop uses its present machines, so that he can suggest the")
    doc += line(UNDERLINE, "model best suited", UNDERLINE, " to your work.")
    doc += CRLF
    doc += line("Yours sincerely,")
    doc += CRLF
    doc += CRLF
    doc += held("Hélène Dubé")
    doc += held("Sales Manager")
    return bytes(doc)


def report():
    doc = bytearray()
    doc += line("..HEAD1OC Word Processing Pool: Third Quarter 1988")
    doc += line("..FOOT1OR Page #")
    # Margin entry 1: the body text. Entry 2: quotations, indented.
    # Entry 3: the wide cost table.
    doc += ruler(0, 4, 65)
    doc += ruler(8, 0, 57)
    doc += ruler(4, 0, 75)
    doc += CRLF
    doc += held(CENTRE, BOLD, "THIRD QUARTER REPORT", BOLD)
    doc += held(CENTRE, "Word Processing Pool, Head Office")
    doc += CRLF
    doc += held(BOLD, "1. Summary", BOLD)
    doc += line("The pool produced 4,870 pages in the quarter, an increase of")
    doc += line("eleven per cent over the second quarter. Turnaround for")
    doc += line("routine correspondence fell from two days to one, and the")
    doc += line("backlog of technical manuals was cleared by mid-September.", PARA)
    doc += CRLF
    doc += line("Two operators completed the advanced course on the new")
    doc += line("software", SUPER, "1", SUPER, ", and the remaining four will attend in October.", PARA)
    doc += CRLF
    doc += line("..PAGE")
    doc += held(BOLD, "2. Comments from departments", BOLD)
    doc += line("The Sales Office wrote in its quarterly return:", PARA)
    doc += CRLF
    doc += line("..LAYOUT002")
    doc += line(UNDERLINE, "The new letter templates", UNDERLINE, " have saved each secretary")
    doc += line("about an hour a week. We would like the price list to be")
    doc += line("kept on the same system, so that quotations can be prepared")
    doc += line("without retyping the tables.", PARA)
    doc += line("..LAYOUT001")
    doc += line("Accounts asked for better handling of formulae in internal")
    doc += line("memoranda. The present machines can now set the notation")
    doc += line("for squared quantities, such as floor area in m", SUPER, "2", SUPER, ", and")
    doc += line("indices such as x", SUB, "1", SUB, " to x", SUB, "n", SUB, ", which were previously written")
    doc += line("in by hand.", PARA)
    doc += CRLF
    doc += line("..PAGE")
    doc += held(BOLD, "3. Costs", BOLD)
    doc += line("..TWFMT 003")
    doc += CRLF
    doc += held("Item                          Q2 1988      Q3 1988")
    doc += held("Paper and ribbons            1,240.00     1,315.50")
    doc += held("Maintenance contract           860.00       860.00")
    doc += held("Overtime                     2,110.00     1,470.00")
    doc += held("Training", SUPER, "1", SUPER, "                         -       640.00")
    doc += line("..LAYOUT001")
    doc += CRLF
    doc += line(SUPER, "1", SUPER, " Course fees and travel for two operators.", PARA)
    doc += CRLF
    doc += line("J. Whitcombe, Supervisor", PARA)
    return bytes(doc)


def trailing():
    doc = bytearray()
    doc += ruler(0, None, 60)
    doc += CRLF
    doc += held(BOLD, "MEMORANDUM", BOLD)
    doc += CRLF
    doc += held("To:   All department heads")
    doc += held("From: Office Services")
    doc += held("Date: 3 October 1988")
    doc += CRLF
    doc += line("The printers on the second floor will be replaced on")
    doc += line("Thursday. Please send any urgent work to the pool before")
    doc += line("noon on Wednesday.")
    doc += END
    # What the editor leaves after the marker: the tail of an earlier,
    # longer version of the text, then filler up to the next 128 bytes.
    doc += lines("noon on Wednesday, and collect it from the\r\n",
                 "pool office.\r\n\r\nOffice Services\r\n")
    doc += b"\x00" * 3
    doc += b"\x1a" * ((-len(doc)) % 128 or 128)
    return bytes(doc)


SAMPLES = {"letter.vw3": letter, "report.vw3": report, "trailing.vw3": trailing}


def main():
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for name, make in SAMPLES.items():
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(make())


if __name__ == "__main__":
    main()
