#!/usr/bin/env python3
"""--trailing over every format that takes it, with samples/trailing.vw3:
omit (and no option) gives the same bytes; append gives the label and then
the words after the end mark in order, after the document's own last words,
read back as text (PDF with pdftotext, ODT and DOCX from their XML). The
paged formats start the appended text on a page of its own. One pass for
several formats and a run with a report append it as a single run does.

Usage: trailing_test.py VW3CONV SAMPLES
Exit 77 (skipped) when pdftotext is missing, unless CI=true.
"""
import html
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

from skip_rule import skip_or_fail

LABEL = "Text after the end of the document"
# The document's own last words, then what its word processor left after
# the end mark, in order.
LAST_WORDS = "before noon on Wednesday."
TRAILING = ["noon on Wednesday, and collect it from the", "pool office.", "Office Services"]
EXTENSIONS = {"text": "txt", "markdown": "md"}


def collapse(text):
    return " ".join(text.split())


def xml_text(xml):
    # Paragraph ends as spaces, then the tags away.
    return html.unescape(re.sub(r"<[^>]*>", " ", re.sub(r"</(w|text):p>", " ", xml)))


def rtf_text(rtf):
    rtf = rtf.replace("\r", "").replace("\n", "")
    rtf = re.sub(r"\\'[0-9a-f]{2}", " ", rtf)
    rtf = re.sub(r"\\[a-z]+-?\d* ?", " ", rtf)
    return rtf.replace("{", " ").replace("}", " ")


def pdf_pages(path):
    out = subprocess.run(["pdftotext", "-layout", path, "-"], capture_output=True, check=True, text=True).stdout
    return out.split("\f")


def read_back(fmt, path):
    """The text of the file, and whether the label begins a page of its own
    (None for formats without pages)."""
    data = open(path, "rb").read()
    if fmt in ("text", "markdown"):
        return data.decode("utf-8"), None
    if fmt == "html":
        return html.unescape(re.sub(r"<[^>]*>", " ", data.decode("utf-8"))), None
    if fmt == "rtf":
        text = data.decode("latin-1")
        return rtf_text(text), re.search(r"\\page[^a-z][^{}]*" + LABEL, text.replace("\n", "")) is not None
    if fmt == "pdf":
        pages = pdf_pages(path)
        own = [p for p in pages if LABEL in p]
        return "\n".join(pages), len(own) == 1 and "The printers" not in own[0] and collapse(own[0]).startswith(LABEL)
    with zipfile.ZipFile(path) as z:
        if fmt == "docx":
            xml = z.read("word/document.xml").decode("utf-8")
            para = re.search(r"<w:p>(?:(?!<w:p>).)*?" + LABEL, xml)
            return xml_text(xml), bool(para) and ("<w:pageBreakBefore/>" in para.group(0)
                                                   or 'w:type="page"' in para.group(0))
        content = z.read("content.xml").decode("utf-8")
        styles = content + z.read("styles.xml").decode("utf-8")
        m = re.search(r'text:style-name="([^"]+)">' + LABEL, content)
        style = m and re.search(r'<style:style style:name="%s"[^>]*>(?:(?!</style:style>).)*' % re.escape(m.group(1)),
                                styles)
        return xml_text(content), bool(style) and 'fo:break-before="page"' in style.group(0)


def check_order(where, text, failures):
    text = collapse(text)
    at = text.find(collapse(LAST_WORDS))
    if at < 0:
        failures.append("%s: the document's last words %r are missing" % (where, LAST_WORDS))
        return
    for want in [LABEL] + TRAILING:
        found = text.find(want, at)
        if found < 0:
            failures.append("%s: no %r after position %d in %r" % (where, want, at, text[at:at + 300]))
            return
        at = found + len(want)
    if text.count(LABEL) != 1:
        failures.append("%s: the label %d times" % (where, text.count(LABEL)))


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    conv, samples = sys.argv[1:]
    if not shutil.which("pdftotext"):
        return skip_or_fail("pdftotext is not installed")
    sample = os.path.join(samples, "trailing.vw3")
    listed = subprocess.run([conv, "--list-formats"], capture_output=True, check=True, text=True).stdout.split()
    formats = [f for f in listed if f != "trace"]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        def convert(fmt, name, *options):
            out = os.path.join(tmp, "%s.%s" % (name, EXTENSIONS.get(fmt, fmt)))
            r = subprocess.run([conv, "-t", fmt, *options, "-o", out, sample], capture_output=True, text=True)
            if r.returncode != 0:
                failures.append("%s %s: exit %d: %s" % (fmt, " ".join(options), r.returncode, r.stderr))
                return None
            return out

        for fmt in formats:
            plain = convert(fmt, fmt + "-plain")
            omit = convert(fmt, fmt + "-omit", "--trailing=omit")
            append = convert(fmt, fmt + "-append", "--trailing=append")
            if not (plain and omit and append):
                continue
            if open(plain, "rb").read() != open(omit, "rb").read():
                failures.append("%s: --trailing=omit changes the output" % fmt)
            text, own_page = read_back(fmt, plain)
            if LABEL in text or TRAILING[0] in text:
                failures.append("%s: the trailing text without --trailing=append" % fmt)
            text, own_page = read_back(fmt, append)
            check_order(fmt, text, failures)
            if own_page is not None and not own_page:
                failures.append("%s: the appended text does not begin a page of its own" % fmt)
            if fmt == "text" and any(c in text for c in "\x00\x1a\r"):
                failures.append("text: control bytes of the trailing text written: %r" % text[-120:])

        # Several formats in one pass, and the pass that gathers the
        # report's facts, append as a single run does.
        single = {f: open(os.path.join(tmp, "%s-append.%s" % (f, EXTENSIONS.get(f, f))), "rb").read()
                  for f in ("text", "markdown", "html", "rtf") if f in formats}
        for name, extra in (("many", ["-t", ",".join(single)]),
                            ("reported", ["-t", "text", "--report", os.path.join(tmp, "r.jsonl")])):
            out = os.path.join(tmp, name) + "/"
            r = subprocess.run([conv, *extra, "--trailing=append", "-o", out, sample], capture_output=True, text=True)
            if r.returncode != 0:
                failures.append("%s: exit %d: %s" % (name, r.returncode, r.stderr))
                continue
            for f in single if name == "many" else ["text"]:
                got = open(os.path.join(out, "trailing.%s" % EXTENSIONS.get(f, f)), "rb").read()
                if got != single[f]:
                    failures.append("%s: %s differs from its single run" % (name, f))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
