#!/usr/bin/env python3
"""Read-back fidelity: seeded documents rendered in every format and read
back by a real client, against the text layout.

    readback_test.py VW3CONV

PDF through pdftotext -bbox; ODT, DOCX and RTF printed to PDF by
LibreOffice (one soffice call for all) and read page by page; HTML printed
by Chromium; Markdown through cmark. Checked: the body words in order;
where the format has pages, each page's words and its header and footer
(page number in place of '#'); in the PDF each word's column.

VW3_FIDELITY_DOCS (default 12) documents from VW3_FIDELITY_SEED
(default 19); VW3_FIDELITY_DOCS=300 for the full run. Checks listed in
PENDING are reported as expected failures while what they need is built
elsewhere; one of them that passes is reported, not failed.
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
from make_documents import document  # noqa: E402
from skip_rule import skip_or_fail  # noqa: E402

FORMATS = ("pdf", "odt", "docx", "rtf", "html", "md")
# (format, check) -> why it cannot hold yet.
PENDING = {
    ("pdf", "columns"): "PDF text on the column grid is being built (issue 19, part B)",
    ("pdf", "words"): "the PDF keeps words past the page edge (long words, wide rulers) once part B of issue 19 lands",
    ("rtf", "pages"): "page breaks in a row (empty pages) from the one pagination (issue 19, part A)",
    ("pdf", "furniture"): "headers and footers per printed page are being built (issue 19, part A)",
    ("odt", "furniture"): "headers and footers per printed page are being built (issue 19, part A)",
    ("docx", "furniture"): "headers and footers per printed page are being built (issue 19, part A)",
    ("rtf", "furniture"): "headers and footers per printed page are being built (issue 19, part A)",
    ("html", "pages"): "HTML in pages with their headers and footers is being built (issue 19, part A)",
}
COLUMN_PT, LEFT_PT = 7.2, 72.0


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


def pdf_pages(pdf):
    out = subprocess.run(["pdftotext", "-layout", pdf, "-"], capture_output=True, check=True).stdout
    pages = out.decode("utf-8", "replace").split("\f")
    return pages[:-1] if pages and not pages[-1].strip() else pages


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
        lines = [l for l in page.split("\n") if l.strip()]
        header, footer = furniture[n - 1]
        hw, fw = furniture_words(header, n), furniture_words(footer, n)
        top = words(lines.pop(0)) if hw and lines else []
        bottom = words(lines.pop()) if fw and lines else []
        if top != hw or bottom != fw:
            report(fmt, "furniture", "page %d: header %r footer %r, read %r ... %r" % (n, hw, fw, top, bottom))
        err = align(words(want), words("\n".join(lines)))
        if err:
            report(fmt, "words", "page %d: %s" % (n, err))


def pdf_columns(pdf, want_pages, report):
    """Each word's left edge at 72 pt + its column of the text layout x 7.2 pt."""
    out = subprocess.run(["pdftotext", "-bbox", pdf, "-"], capture_output=True, check=True).stdout.decode()
    pages = out.split("<page ")[1:]
    for n, (page, want) in enumerate(zip(pages, want_pages), 1):
        cols = {}
        for line in want.split("\n"):
            for m in re.finditer(r"\S+", line):
                cols.setdefault(m.group(0), set()).add(m.start())
        for m in re.finditer(r'<word xMin="([\d.]+)" yMin="([\d.]+)"[^>]*>([^<]*)</word>', page):
            x, y, w = float(m.group(1)), float(m.group(2)), html.unescape(m.group(3))
            if y < 70 or y > 720 or w not in cols:
                continue  # furniture, or a word the reader split
            col = (x - LEFT_PT) / COLUMN_PT
            if not any(abs(col - c) * COLUMN_PT <= 0.1 for c in cols[w]):
                report("pdf", "columns", "page %d: %r at %.2f pt, column %.2f; the text has %s" %
                       (n, w, x, col, sorted(cols[w])))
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

    with tempfile.TemporaryDirectory(prefix="vw3-fidelity-") as work:
        docs = []
        for i in range(count):
            data, furniture = document(rng)
            name = "d%03d" % i
            src = os.path.join(work, name + ".vw3")
            with open(src, "wb") as f:
                f.write(data)
            docs.append((name, src, furniture))

        def render(doc):
            name, src, _ = doc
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

        for (name, _, furniture), text in zip(docs, texts):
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
                    pdf_columns(pdf, want_pages, report)
            pages = pdf_pages(os.path.join(work, name + "_html.pdf"))
            checked["html"][0] += 1
            checked["html"][1] += len(pages)
            err = align(allwords, words("\n".join(pages)), furn_seqs)
            if err:
                report("html", "words", err)
            if len(pages) != len(want_pages):
                report("html", "pages", "%d printed pages, the text layout has %d" % (len(pages), len(want_pages)))
            with open(os.path.join(work, name + "_md.md"), "rb") as f:
                rendered = subprocess.run(["cmark"], input=f.read(), capture_output=True, check=True).stdout.decode()
            checked["md"][0] += 1
            plain = html.unescape(re.sub(r"<[^>]*>", " ", rendered))
            err = align(allwords, words(plain.replace("* * *", "")), [["*", "*", "*"]])
            if err:
                report("md", "words", err)

    failed = False
    print("documents %d (seed %d)" % (count, seed))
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
