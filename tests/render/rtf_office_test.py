#!/usr/bin/env python3
"""Open the RTF of each sample (and of a document wider than the page) in
LibreOffice headless and in pandoc, and check what a reader gets:

- the text on the page (pdftotext) and pandoc's text equal the text
  renderer's, whitespace normalised; headers and footers left out;
- the page is Letter with 1 inch margins: every word of the body lies
  between them, and the body starts at the left one;
- superscripts and subscripts end where the document ends them (pandoc
  ignores \\nosupersub, so only a group ends them): pandoc's Superscript and
  Subscript runs are the <sup> and <sub> runs of the HTML renderer;
- report.vw3: its header on every page, its footer the page's number;
- a document set at a narrower pitch keeps its size past an empty page.

All files go through ONE soffice invocation (it is slow to start).

Usage: rtf_office_test.py VW3CONV SAMPLES_DIR
Exit 77 (skipped) when soffice, pdftotext or pandoc is missing, unless CI=true.
"""
import html
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

from skip_rule import skip_or_fail

SAMPLES = ("letter.vw3", "report.vw3", "trailing.vw3")
POINT = 1.0 / 72  # inch
MARGIN = 72.0     # pt: 1 inch
TOLERANCE = 1.0   # pt


def wide_document():
    """Rulers wider than the page: entry 1 from column 0 to 85, entry 2 from
    column 50 to 85 with its first line at column 0, and a superscript."""
    def line(text):
        return text.encode("cp437") + b"\r\n"
    doc = b"\xfa\\#" + b"-" * 83 + b"/\r\n"
    doc += b"\xfa#" + b"-" * 49 + b"\\" + b"-" * 34 + b"/\r\n\r\n"
    words = " ".join("word%d" % i for i in range(40))
    doc += line("Wide body text " + words + " and E=mc") + b"\x182\x18" + line(" is its end.")
    doc += b"\r\n" + line("..LAYOUT002")
    doc += line("Indented past the page " + words + " done.")
    return doc


def empty_page_document():
    """A ruler to column 100 (17 characters per inch), an empty page
    between two pages of text."""
    words = " ".join("word%d" % i for i in range(30))
    return (b"\xfa\\" + b"-" * 99 + b"/\r\n" + ("Before the break " + words).encode() + b"\x14\r\n" +
            b"..PAGE\r\n..PAGE\r\n" + ("After the break " + words).encode() + b"\x14\r\n")


def normalise(text):
    return " ".join(text.replace("\u00a0", " ").replace("\u2011", "-").split())


def pdf_pages(pdftotext, pdf):
    """Per page: (width, height, [(xMin, yMin, xMax, yMax, word)])."""
    out = subprocess.run([pdftotext, "-bbox", pdf, "-"], capture_output=True, check=True).stdout.decode()
    pages = []
    for m in re.finditer(r'<page width="([\d.]+)" height="([\d.]+)">(.*?)</page>', out, re.S):
        words = [(float(a), float(b), float(c), float(d), html.unescape(w))
                 for a, b, c, d, w in re.findall(
                     r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">(.*?)</word>',
                     m.group(3))]
        pages.append((float(m.group(1)), float(m.group(2)), words))
    return pages


def pandoc_runs(node, out, scripts, inside=None):
    """Flatten pandoc's JSON AST to text; collect the text of every
    Superscript and Subscript run."""
    if isinstance(node, list):
        for n in node:
            pandoc_runs(n, out, scripts, inside)
        return
    if not isinstance(node, dict) or "t" not in node:
        return
    kind, content = node["t"], node.get("c")
    if kind == "Str":
        out.append(content)
        if inside is not None:
            inside.append(content)
    elif kind in ("Space", "SoftBreak", "LineBreak"):
        out.append(" ")
        if inside is not None:
            inside.append(" ")
    elif kind in ("Superscript", "Subscript"):
        mine = []
        pandoc_runs(content, out, scripts, mine)
        scripts.append((kind, normalise("".join(mine))))
        if inside is not None:
            inside.extend(mine)
    elif kind in ("Para", "Plain", "Header", "Div"):
        out.append(" ")
        pandoc_runs(content, out, scripts, inside)
        out.append(" ")
    else:
        pandoc_runs(content, out, scripts, inside)


def html_scripts(text):
    found = []
    for tag, inner in re.findall(r"<(sup|sub)>(.*?)</\1>", text, re.S):
        found.append(("Superscript" if tag == "sup" else "Subscript",
                      normalise(html.unescape(re.sub(r"<[^>]*>", "", inner)))))
    return found


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    vw3conv, samples = sys.argv[1], sys.argv[2]
    tools = {name: shutil.which(name) for name in ("soffice", "pdftotext", "pandoc")}
    for name, package in (("soffice", "libreoffice-writer-nogui"), ("pdftotext", "poppler-utils"),
                          ("pandoc", "pandoc")):
        if tools[name] is None:
            return skip_or_fail("%s not installed (Debian package %s)" % (name, package))
    failures = []
    with tempfile.TemporaryDirectory() as work:
        docs = []
        for sample in SAMPLES:
            docs.append((sample, os.path.join(samples, sample)))
        wide = os.path.join(work, "wide.vw3")
        with open(wide, "wb") as f:
            f.write(wide_document())
        docs.append(("wide.vw3", wide))
        breaks = os.path.join(work, "breaks.vw3")
        with open(breaks, "wb") as f:
            f.write(empty_page_document())
        docs.append(("breaks.vw3", breaks))

        rtfs, texts, htmls = {}, {}, {}
        for name, path in docs:
            stem = os.path.join(work, name[:-4])
            subprocess.run([vw3conv, "-t", "rtf", "-o", stem + ".rtf", path], check=True)
            rtfs[name] = stem + ".rtf"
            texts[name] = subprocess.run([vw3conv, "-t", "text", path], capture_output=True,
                                         check=True).stdout.decode("utf-8")
            htmls[name] = subprocess.run([vw3conv, "-t", "html", path], capture_output=True,
                                         check=True).stdout.decode("utf-8")
        profile = "file://" + os.path.join(work, "profile")
        subprocess.run([tools["soffice"], "-env:UserInstallation=" + profile, "--headless",
                        "--convert-to", "pdf", "--outdir", work] + list(rtfs.values()),
                       check=True, capture_output=True, timeout=600)

        for name, _ in docs:
            want = normalise(texts[name])
            pdf = rtfs[name][:-4] + ".pdf"
            if not os.path.exists(pdf):
                failures.append("%s: LibreOffice wrote no PDF" % name)
                continue
            pages = pdf_pages(tools["pdftotext"], pdf)
            body, furniture = [], []
            lefts = []
            for number, (width, height, words) in enumerate(pages, 1):
                if abs(width - 612) > TOLERANCE or abs(height - 792) > TOLERANCE:
                    failures.append("%s page %d: %gx%g pt, not Letter" % (name, number, width, height))
                head = [w for w in words if w[3] <= MARGIN + TOLERANCE]
                foot = [w for w in words if w[1] >= height - MARGIN - TOLERANCE]
                furniture.append((" ".join(w[4] for w in head), " ".join(w[4] for w in foot)))
                previous = None
                for w in words:
                    if w in head or w in foot:
                        continue
                    # pdftotext splits a word where the font changes (a
                    # superscript): pieces that touch are one word.
                    if previous is not None and -0.5 < w[0] - previous[2] < 2.0 and body:
                        body[-1] += w[4]
                    else:
                        body.append(w[4])
                    previous = w
                    lefts.append(w[0])
                    if w[0] < MARGIN - TOLERANCE or w[2] > width - MARGIN + TOLERANCE:
                        failures.append("%s page %d: \"%s\" at x %.1f..%.1f pt, outside the margins"
                                        % (name, number, w[4], w[0], w[2]))
            got = normalise(" ".join(body))
            if got != want:
                failures.append("%s: LibreOffice's text differs\n  pdf:  %s\n  text: %s" % (name, got, want))
            if not lefts or abs(min(lefts) - MARGIN) > TOLERANCE:
                failures.append("%s: the body does not start at the 1 inch margin (%s)"
                                % (name, min(lefts) if lefts else "no text"))

            ast = json.loads(subprocess.run([tools["pandoc"], "-f", "rtf", "-t", "json", rtfs[name]],
                                            capture_output=True, check=True).stdout)
            flat, scripts = [], []
            pandoc_runs(ast["blocks"], flat, scripts)
            if normalise("".join(flat)) != want:
                failures.append("%s: pandoc's text differs\n  pandoc: %s\n  text:   %s"
                                % (name, normalise("".join(flat)), want))
            if scripts != html_scripts(htmls[name]):
                failures.append("%s: pandoc's super- and subscripts %s, the document's %s"
                                % (name, scripts, html_scripts(htmls[name])))

            if name == "breaks.vw3":
                # The height of a word's box is its type size.
                sizes = [sorted({round(w[3] - w[1], 1) for w in page[2]}) for page in pages]
                if len(pages) != 3 or sizes[0] != sizes[2] or len(sizes[0]) != 1:
                    failures.append("breaks.vw3: the word heights of its %d pages are %s, wanted one size"
                                    % (len(pages), sizes))
            if name == "report.vw3":
                if len(pages) < 2:
                    failures.append("report.vw3: %d page(s), expected several" % len(pages))
                for number, (head, foot) in enumerate(furniture, 1):
                    if head != "Word Processing Pool: Third Quarter 1988":
                        failures.append("report.vw3 page %d: header \"%s\"" % (number, head))
                    if foot != "Page %d" % number:
                        failures.append("report.vw3 page %d: footer \"%s\"" % (number, foot))
            print("checked %s: %d pages, %d characters" % (name, len(pages), len(want)))
    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
