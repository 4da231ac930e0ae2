#!/usr/bin/env python3
"""The HTML's printed pages: for each document of pages_test.py, every page
of the HTML (a <section class="page">) and every sheet Chromium prints of it
carries that page's header and footer with its number, and Chromium prints
as many sheets as the PDF has pages, each with the PDF page's text.

Usage: html_print_test.py VW3CONV
Exit 77 (skipped) when chromium or poppler-utils is missing, unless CI=true.
"""
import html
import os
import re
import shutil
import subprocess
import sys
import tempfile

from pages_test import CASES, check_pages, page_texts
from skip_rule import skip_or_fail


def html_pages(doc_html):
    """Each page's text as a sheet shows it, whitespace collapsed."""
    out = []
    for sec in re.finditer(r'<section class="page"[^>]*>(.*?)</section>', doc_html, re.S):
        text = html.unescape(re.sub(r"<[^>]+>", " ", sec.group(1)))
        out.append(" ".join(text.split()))
    return out


def print_to_pdf(chromium, page, pdf, work):
    args = [chromium, "--headless", "--disable-gpu", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-default-apps",
            "--user-data-dir=" + os.path.join(work, "profile"), "--no-pdf-header-footer",
            "--print-to-pdf=" + pdf, "file://" + page]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    done = subprocess.run(args, capture_output=True, text=True, timeout=120)
    if done.returncode != 0 or not os.path.exists(pdf):
        raise RuntimeError("chromium exited with %d: %s" % (done.returncode, done.stderr[-2000:]))


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    vw3conv = sys.argv[1]
    chromium = next((shutil.which(n) for n in ("chromium", "chromium-browser") if shutil.which(n)), None)
    if chromium is None:
        return skip_or_fail("chromium not installed (Debian package chromium)")
    for tool in ("pdftotext", "pdfinfo"):
        if shutil.which(tool) is None:
            return skip_or_fail("%s not installed (Debian package poppler-utils)" % tool)
    failures = []
    sheets = 0
    with tempfile.TemporaryDirectory() as work:
        for i, (name, doc, expected, _) in enumerate(CASES):
            src = os.path.join(work, "doc%d.vw3" % i)
            with open(src, "wb") as f:
                f.write(doc)
            page = os.path.join(work, "doc%d.html" % i)
            subprocess.run([vw3conv, "-t", "html", "-o", page, src], check=True)
            with open(page, encoding="utf-8") as f:
                check_pages("%s (html)" % name, html_pages(f.read()), expected, True, failures)
            printed = os.path.join(work, "doc%d-printed.pdf" % i)
            print_to_pdf(chromium, page, printed, work)
            texts = page_texts(printed)
            sheets += len(texts)
            # The same pagination as the PDF: one sheet for each of its pages.
            check_pages("%s (html printed)" % name, texts, expected, True, failures)
            ours = os.path.join(work, "doc%d.pdf" % i)
            subprocess.run([vw3conv, "-t", "pdf", "-o", ours, src], check=True)
            for number, (a, b) in enumerate(zip(texts, page_texts(ours)), 1):
                if a.split() != b.split():
                    failures.append("%s page %d: printed HTML %r, PDF %r" % (name, number, a, b))
    print("%d documents; %d sheets printed by Chromium checked" % (len(CASES), sheets))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
