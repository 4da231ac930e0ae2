#!/usr/bin/env python3
"""Read-back fidelity: seeded documents rendered in every format and read
back by a real client, against the text layout.

    readback_test.py VW3CONV

PDF through pdftotext -bbox; ODT, DOCX and RTF printed to PDF by
LibreOffice (one soffice call for all) and read page by page; HTML printed
by Chromium; Markdown through cmark. Checked: the body words in order;
where the format has pages (HTML in pages too), each page's words and its
header and footer (page number in place of '#'); in the PDF each word's
column at the document's pitch.

A printed page is read as rows of words by where they stand: a word is
on the row whose height its middle lies in, so that raised and lowered
words stay on their line however the reader's own line finding would
have split it.

VW3_FIDELITY_DOCS (default 12) documents from VW3_FIDELITY_SEED
(default 19), and the fixtures of make_documents (named fix0 ..);
VW3_FIDELITY_DOCS=300 for the full run; VW3_FIDELITY_KEEP
names a folder to keep the documents and what was printed in. Checks
listed in PENDING are reported as expected failures while what they need
is built elsewhere; one of them that passes is reported, not failed.
Exit 77 (skipped) when a client is missing, unless CI=true.
"""
import concurrent.futures
import html
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "render"))
from make_documents import document, fixtures  # noqa: E402
from skip_rule import skip_or_fail  # noqa: E402

FORMATS = ("pdf", "odt", "docx", "rtf", "html", "md")
# (format, check) -> why it cannot hold yet.
PENDING = {}
LEFT_PT = 72.0


def column_pt(widest):
    """The column width of the paged formats for a document whose widest
    line ends at column `widest`: 10, 12 or 17 per inch between one-inch
    margins on Letter, an exact fit beyond."""
    for per_inch in (10, 12, 17):
        if widest <= int(6.5 * per_inch + 1e-9):
            return 72.0 / per_inch
    return 468.0 / widest


def words(text):
    return text.split()


def align(want, got, skip=()):
    """The first place where `got` (words read back) leaves `want`, or None.
    A word may come back in pieces (a long word broken at the line end, a
    raised mark read apart from its word), never more pieces than its
    letters allow; word sequences in `skip` (furniture) are passed over."""
    i = j = 0
    while i < len(want) and j < len(got):
        for seq in skip:
            if seq and got[j:j + len(seq)] == seq and want[i:i + len(seq)] != seq:
                j += len(seq)
                break
        else:
            a, b = want[i], got[j]
            i += 1
            j += 1
            pieces = 1
            while a != b:
                if len(b) < len(a) and a.startswith(b) and j < len(got):
                    b += got[j]
                    j += 1
                    pieces += 1
                    # spaced-apart letters: too many pieces for a word this short
                    if pieces > 2 and len(a) < 16 * pieces:
                        return "word %r read back as pieces near %r" % (a, got[j - pieces:j])
                elif len(a) < len(b) and b.startswith(a) and i < len(want):
                    a += want[i]
                    i += 1
                else:
                    return "expected %r, read %r (word %d)" % (want[i - 1], got[j - 1], j)
            continue
    if i < len(want):
        return "missing from %r on (%d of %d words read)" % (want[i], i, len(want))
    rest = got[j:]
    for seq in skip:  # furniture after the last word
        while seq and rest[:len(seq)] == seq:
            rest = rest[len(seq):]
    if rest:
        return "more words than the document: %r" % rest[:8]
    return None


def page_boxes(pdf):
    """Per page, its words as (xMin, yMin, yMax, word)."""
    out = subprocess.run(["pdftotext", "-bbox", pdf, "-"], capture_output=True, check=True).stdout.decode("utf-8", "replace")
    return [[(float(m.group(1)), float(m.group(2)), float(m.group(3)), html.unescape(m.group(4)))
             for m in re.finditer(r'<word xMin="([-\d.]+)" yMin="([-\d.]+)" xMax="[-\d.]+" yMax="([-\d.]+)">([^<]*)</word>',
                                  page)]
            for page in re.findall(r"<page [^>]*>(.*?)</page>", out, re.S)]


def rows(boxes):
    """The words of a page in rows, top to bottom, each left to right: a
    word joins the row whose height (of the words in it so far) holds its
    middle, taking the words in order of their middles."""
    out = []  # [top, bottom, [(x, word)]]
    for x, top, bottom, w in sorted(boxes, key=lambda b: (b[1] + b[2]) / 2):
        middle = (top + bottom) / 2
        if out and out[-1][0] <= middle <= out[-1][1]:
            row = out[-1]
            row[0], row[1] = min(row[0], top), max(row[1], bottom)
            row[2].append((x, w))
        else:
            out.append([top, bottom, [(x, w)]])
    return [[w for _, w in sorted(r[2])] for r in out]


def pdf_pages(pdf):
    """Per page, its rows of words."""
    return [rows(b) for b in page_boxes(pdf)]


def furniture_words(spec, page, side=None):
    if spec is None:
        return []
    if side is None:
        side = 0 if page == "#" or page % 2 else 1
    text = spec if isinstance(spec, str) else spec[side]
    return words(text.replace("#", str(page)))


def check_pages(fmt, pages, want_pages, furniture, report):
    """Per page: its first line the header in force, its last the footer
    (page number in place of '#'), the lines between the body's words."""
    if len(pages) != len(want_pages):
        report(fmt, "pages", "%d pages, the text layout has %d" % (len(pages), len(want_pages)))
        return
    for n, (page, want) in enumerate(zip(pages, want_pages), 1):
        lines = list(page)
        header, footer = furniture[n - 1]
        hw, fw = furniture_words(header, n), furniture_words(footer, n)
        top = lines.pop(0) if hw and lines else []
        bottom = lines.pop() if fw and lines else []
        if top != hw or bottom != fw:
            report(fmt, "furniture", "page %d: header %r footer %r, read %r ... %r" % (n, hw, fw, top, bottom))
        err = align(words(want), [w for line in lines for w in line])
        if err:
            report(fmt, "words", "page %d: %s" % (n, err))


def pdf_columns(pdf, want_pages, widest, report):
    """Each word's left edge at 72 pt + its column of the text layout x
    the column width of the document's pitch."""
    width = column_pt(widest)
    for n, (page, want) in enumerate(zip(page_boxes(pdf), want_pages), 1):
        cols = {}
        for line in want.split("\n"):
            for m in re.finditer(r"\S+", line):
                cols.setdefault(m.group(0), set()).add(m.start())
        # A word longer than any line goes on in pieces on the rows below
        # from column 0; a piece may spell a word of the text.
        long_words = [t for t in cols if len(t) > 60]
        for x, y, _, w in page:
            if y < 70 or y > 720 or w not in cols or any(w in t for t in long_words if t != w):
                continue  # furniture, a word the reader split, or maybe a piece
            col = (x - LEFT_PT) / width
            if not any(abs(col - c) * width <= 0.1 for c in cols[w]):
                report("pdf", "columns", "page %d: %r at %.2f pt, column %.2f of %.3f pt; the text has %s" %
                       (n, w, x, col, width, sorted(cols[w])))
                return


def chromium():
    for name in ("chromium", "chromium-browser"):
        if shutil.which(name):
            return shutil.which(name)
    return None


def print_html(browser, page, pdf, work):
    args = [browser, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--user-data-dir=" + os.path.join(work, "chromium-" + os.path.basename(page)),
            "--no-pdf-header-footer", "--print-to-pdf=" + pdf, "file://" + page]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    subprocess.run(args, capture_output=True, timeout=180, check=True)


def print_office(files, outdir, work):
    """Many files to each soffice call (it is slow to start), in batches
    so that one that fails loses few."""
    for i in range(0, len(files), 60):
        subprocess.run(["soffice", "-env:UserInstallation=file://" + work + "/lo", "--headless",
                        "--convert-to", "pdf", "--outdir", outdir] + files[i:i + 60],
                       capture_output=True, timeout=1800)


def main():
    vw3conv = sys.argv[1]
    browser = chromium()
    for tool in ("soffice", "pdftotext", "cmark"):
        if not shutil.which(tool):
            return skip_or_fail("%s not installed" % tool)
    if not browser:
        return skip_or_fail("chromium not installed")
    count = int(os.environ.get("VW3_FIDELITY_DOCS", "12"))
    seed = int(os.environ.get("VW3_FIDELITY_SEED", "19"))
    rng = random.Random(seed)
    results = {}  # (fmt, check) -> [failures]
    checked = {f: [0, 0] for f in FORMATS}  # documents, pages

    def report(fmt, check, message, doc=[None]):
        results.setdefault((fmt, check), []).append("%s: %s" % (doc[0], message))

    keep = os.environ.get("VW3_FIDELITY_KEEP")
    if keep:
        os.makedirs(keep, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="vw3-fidelity-") as scratch:
        work = keep or scratch
        docs = []
        made = [("d%03d" % i, document(rng)) for i in range(count)]
        made += [("fix%d" % i, doc) for i, doc in enumerate(fixtures())]
        for name, (data, furniture, widest) in made:
            src = os.path.join(work, name + ".vw3")
            with open(src, "wb") as f:
                f.write(data)
            docs.append((name, src, furniture, widest))

        def render(doc):
            name, src = doc[:2]
            for fmt in FORMATS:
                subprocess.run([vw3conv, "-t", fmt, "-o", os.path.join(work, "%s_%s.%s" % (name, fmt, fmt)), src],
                               check=True, capture_output=True)
            return subprocess.run([vw3conv, "-t", "text", src], capture_output=True, check=True).stdout.decode()

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            texts = list(pool.map(render, docs))
            office = [os.path.join(work, "%s_%s.%s" % (d[0], f, f)) for d in docs for f in ("odt", "docx", "rtf")]
            outdir = os.path.join(work, "printed")
            soffice = pool.submit(print_office, office, outdir, work)
            list(pool.map(lambda d: print_html(browser, os.path.join(work, d[0] + "_html.html"),
                                               os.path.join(work, d[0] + "_html.pdf"), work), docs))
            soffice.result()

        for (name, _, furniture, widest), text in zip(docs, texts):
            report.__defaults__[0][0] = name
            want_pages = text.split("\f")
            allwords = words(text)
            # Every header and footer text of the document, with any number or '#'.
            furn_seqs = sorted({tuple(furniture_words(x, n, side)) for n in list(range(1, len(want_pages) + 2)) + ["#"]
                                for h in furniture for x in h if x for side in (0, 1)}, key=len, reverse=True)
            furn_seqs = [list(x) for x in furn_seqs]
            for fmt in ("pdf", "odt", "docx", "rtf"):
                pdf = os.path.join(work, "%s_%s.pdf" % (name, fmt)) if fmt == "pdf" else \
                    os.path.join(outdir, "%s_%s.pdf" % (name, fmt))
                if not os.path.exists(pdf):
                    report(fmt, "words", "no PDF printed")
                    continue
                pages = pdf_pages(pdf)
                checked[fmt][0] += 1
                checked[fmt][1] += len(pages)
                check_pages(fmt, pages, want_pages, furniture, report)
                if fmt == "pdf":
                    pdf_columns(pdf, want_pages, widest, report)
            pages = pdf_pages(os.path.join(work, name + "_html.pdf"))
            checked["html"][0] += 1
            checked["html"][1] += len(pages)
            with open(os.path.join(work, name + "_html.html"), encoding="utf-8") as f:
                paged = '<section class="page"' in f.read()
            if paged:  # its own pages, printed one to a sheet
                check_pages("html", pages, want_pages, furniture, report)
            else:  # one flowing page, broken where the browser fills a sheet
                err = align(allwords, [w for page in pages for line in page for w in line], furn_seqs)
                if err:
                    report("html", "words", err)
            with open(os.path.join(work, name + "_md.md"), "rb") as f:
                rendered = subprocess.run(["cmark"], input=f.read(), capture_output=True, check=True).stdout.decode()
            checked["md"][0] += 1
            plain = html.unescape(re.sub(r"<[^>]*>", " ", rendered))
            err = align(allwords, words(plain.replace("* * *", "")), [["*", "*", "*"]])
            if err:
                report("md", "words", err)

    failed = False
    print("documents %d (seed %d) and %d fixtures" % (count, seed, len(docs) - count))
    for fmt in FORMATS:
        docs_n, pages_n = checked[fmt]
        print("%-5s %d documents, %d pages" % (fmt, docs_n, pages_n))
        for check in ("words", "pages", "furniture", "columns"):
            fails = results.get((fmt, check), [])
            pending = PENDING.get((fmt, check))
            if fails and pending:
                print("  %-9s expected failure (%s): %d, first: %s" % (check, pending, len(fails), fails[0]))
            elif fails:
                failed = True
                print("  %-9s FAIL %d" % (check, len(fails)))
                for f in fails[:10]:
                    print("    " + f)
            elif pending:
                print("  %-9s passes although pending: %s" % (check, pending))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
