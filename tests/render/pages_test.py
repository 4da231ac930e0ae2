#!/usr/bin/env python3
"""The header and footer of every printed page, in each paged format:
the PDF read page by page with pdftotext; ODT, DOCX and RTF printed to PDF
by LibreOffice (one soffice run for all), then read the same way; text and
Markdown with --furniture=pages. A table of documents: a header that
changes after a page break, odd/even pairs, empty pages, furniture given
before the text, a page that fills and breaks by itself.

A header or footer takes effect on the page it stands on if that page's
text has not begun, else from the next page.

Usage: pages_test.py VW3CONV
Exit 77 (skipped) when pdftotext or soffice is missing, unless CI=true.
"""
import os
import shutil
import subprocess
import sys
import tempfile

from skip_rule import skip_or_fail


def lines(*texts):
    return b"".join(t.encode("cp437") + b"\r\n" for t in texts)


# name, document, the (header, footer) of each page; whether LibreOffice
# breaks the pages where the PDF does (a page that fills by itself breaks
# where LibreOffice's line height puts it).
CASES = [
    ("changing header", lines("..HEAD1OC First chapter", "..FOOT1OR Page #", "Body one", "..PAGE",
                              "..HEAD1OC Second chapter", "Body two", "", "more two", "..HEAD1OC Third chapter",
                              "..PAGE", "Body three"),
     [("First chapter", "Page 1"), ("Second chapter", "Page 2"), ("Third chapter", "Page 3")], True),
    ("odd and even pairs", lines("..HEAD1O Odd side", "..HEAD1E Even side", "..FOOT1O odd foot #",
                                 "..FOOT1E even foot #", "One", "..PAGE", "Two", "..PAGE", "Three"),
     [("Odd side", "odd foot 1"), ("Even side", "even foot 2"), ("Odd side", "odd foot 3")], True),
    ("odd alone on every page", lines("..HEAD1O Odd only", "One", "..PAGE", "Two"),
     [("Odd only", ""), ("Odd only", "")], True),
    ("empty pages", lines("..HEAD1 Head #", "One", "..PAGE", "..PAGE", "Three"),
     [("Head 1", ""), ("Head 2", ""), ("Head 3", "")], True),
    ("defined after the text: the next page's", lines("One", "..HEAD1 Late", "..FOOT1 Foot #", "More", "..PAGE",
                                                       "Two"),
     [("", ""), ("Late", "Foot 2")], True),
    ("empty page before a new header keeps the old", lines("..HEAD1 First #", "One", "..PAGE", "..PAGE",
                                                           "..HEAD1 Third #", "Three"),
     [("First 1", ""), ("First 2", ""), ("Third 3", "")], True),
    ("a break before the first header", lines("..PAGE", "..HEAD1 Second #", "Two"),
     [("", ""), ("Second 2", "")], True),
    ("odd and even from the second page", lines("..HEAD1 Plain head", "One", "..PAGE", "..HEAD1O Odd side",
                                                "..HEAD1E Even side", "Two", "..PAGE", "Three"),
     [("Plain head", ""), ("Even side", ""), ("Odd side", "")], True),
    ("odd and even after two plain pages", lines("..HEAD1 Plain head", "..FOOT1 Foot #", "One", "..PAGE", "Two",
                                                 "..PAGE", "..HEAD1O Odd side", "..HEAD1E Even side", "Three",
                                                 "..PAGE", "Four"),
     [("Plain head", "Foot 1"), ("Plain head", "Foot 2"), ("Odd side", "Foot 3"), ("Even side", "Foot 4")], True),
    ("a page that fills", lines("..HEAD1 Top #", "..FOOT1 Bottom #", *sum((["Line %d" % i, ""] for i in range(40)), [])),
     [("Top 1", "Bottom 1"), ("Top 2", "Bottom 2")], False),
]


def page_texts(pdf):
    """The text of each page of `pdf`, whitespace collapsed."""
    info = subprocess.run(["pdfinfo", pdf], capture_output=True, check=True, text=True).stdout
    count = int(next(l.split()[1] for l in info.splitlines() if l.startswith("Pages:")))
    out = []
    for p in range(1, count + 1):
        t = subprocess.run(["pdftotext", "-f", str(p), "-l", str(p), "-layout", pdf, "-"], capture_output=True,
                           check=True, text=True).stdout
        out.append(" ".join(t.split()))
    return out


def check_pages(where, texts, expected, exact, failures):
    if (len(texts) != len(expected)) if exact else (len(texts) < len(expected)):
        failures.append("%s: %d pages, wanted %d" % (where, len(texts), len(expected)))
        return
    others = {w for pair in expected for w in pair if w}
    for number, (text, (head, foot)) in enumerate(zip(texts, expected), 1):
        for want in (head, foot):
            if want and want not in text:
                failures.append("%s page %d: no %r in %r" % (where, number, want, text))
            elif want and text.count(want) > 1:
                failures.append("%s page %d: %r more than once in %r" % (where, number, want, text))
        for other in others - {head, foot}:
            # Another page's header or footer: only where it is a part of
            # this page's own ("Page 1" in "Page 12" cannot happen here).
            if other in text and not any(other in mine for mine in (head, foot)):
                failures.append("%s page %d: %r belongs to another page: %r" % (where, number, other, text))


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    vw3conv = sys.argv[1]
    for tool, package in (("pdftotext", "poppler-utils"), ("pdfinfo", "poppler-utils")):
        if shutil.which(tool) is None:
            return skip_or_fail("%s not installed (Debian package %s)" % (tool, package))
    soffice = shutil.which("soffice")
    failures = []
    with tempfile.TemporaryDirectory() as work:
        office = []
        for i, (name, doc, expected, exact) in enumerate(CASES):
            src = os.path.join(work, "doc%d.vw3" % i)
            with open(src, "wb") as f:
                f.write(doc)
            pdf = os.path.join(work, "doc%d.pdf" % i)
            subprocess.run([vw3conv, "-t", "pdf", "-o", pdf, src], check=True)
            check_pages("%s (pdf)" % name, page_texts(pdf), expected, True, failures)
            # Text: each page's header and footer lines, the header first.
            text = subprocess.run([vw3conv, "-t", "text", "--furniture=pages", "--page-break=none", src],
                                  capture_output=True, check=True, text=True).stdout
            shown = [" ".join(l.split()) for l in text.splitlines() if l.strip()]
            for number, (head, foot) in enumerate(expected, 1):
                for want in (head, foot):
                    if want and want not in shown:
                        failures.append("%s (text) page %d: no line %r in %r" % (name, number, want, shown))
            for fmt in ("odt", "docx", "rtf"):
                path = os.path.join(work, "doc%d_%s.%s" % (i, fmt, fmt))
                subprocess.run([vw3conv, "-t", fmt, "-o", path, src], check=True)
                office.append((name, fmt, path, expected, exact))
        if soffice is None:
            print("%d documents checked in PDF and text; ODT, DOCX and RTF not: soffice missing" % len(CASES))
            if os.environ.get("CI") == "true":
                failures.append("soffice not installed (Debian package libreoffice-writer-nogui)")
        else:
            profile = "file://" + os.path.join(work, "profile")
            subprocess.run([soffice, "-env:UserInstallation=" + profile, "--headless", "--convert-to", "pdf",
                            "--outdir", os.path.join(work, "office")] + [o[2] for o in office],
                           check=True, capture_output=True, timeout=600)
            pages = 0
            for name, fmt, path, expected, exact in office:
                pdf = os.path.join(work, "office", os.path.basename(path).rsplit(".", 1)[0] + ".pdf")
                texts = page_texts(pdf)
                pages += len(texts)
                check_pages("%s (%s)" % (name, fmt), texts, expected, exact, failures)
            print("%d documents; %d pages printed by LibreOffice checked" % (len(CASES), pages))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
