#!/usr/bin/env python3
"""Check the Markdown, ODT, DOCX and PDF generators with other programs,
over every sample and every fixture:

    check_documents.py CHECK RENDER_TOOL WORKDIR DOCUMENT...

CHECK is one of
  cmark        our Markdown through cmark: the same text in the same inline
               styles as our HTML
  pandoc       pandoc -f docx / -f odt -t plain: the text of our text output
  package      unzip -t passes; every XML part is well formed (xmllint)
  pdf          pdftotext -layout: the text output's lines; pdfinfo: a page per
               page break (and per full page); pdffonts: every font embedded
  libreoffice  soffice converts every ODT and DOCX to PDF in one run: the
               text kept, the page count, the header and footer on each page
  vw3conv      the converter (environment VW3CONV) in batch mode with -j 2
               writes each format for every document, valid, and nothing
               else; the extension of -o chooses the format; the binary
               formats refuse a terminal as standard output
Whitespace is normalised before text is compared. Exit 77 (skipped) when
the checker is not installed.
"""
import html.parser
import os
import re
import shutil
import subprocess
import sys
import zipfile

LINES_PER_PAGE = 54
SUPERS = str.maketrans("⁰¹²³⁴⁵⁶⁷⁸⁹₀₁₂₃₄₅₆₇₈₉", "01234567890123456789")


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def need(*tools):
    for t in tools:
        if shutil.which(t) is None:
            print("SKIP: %s is not installed (scripts/setup.sh installs it)" % t)
            sys.exit(77)


def run(*cmd, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    if r.returncode != 0:
        fail("%s exited %d: %s" % (" ".join(cmd), r.returncode, r.stderr.decode(errors="replace")[:2000]))
    return r.stdout


def render(tool, fmt, doc, out, *options):
    run(tool, fmt, doc, out, *options)
    return out


def words(text):
    text = text.translate(SUPERS).replace("\u00a0", " ").replace("\u2011", "-").replace("\f", " ")
    return text.split()


def squash(text):
    return "".join(words(text))


class StyledText(html.parser.HTMLParser):
    """(character, styles) of an HTML body; block elements end a word."""
    STYLE = {"b": "b", "strong": "b", "u": "u", "s": "s", "del": "s", "sup": "sup", "sub": "sub"}
    SKIP = {"head", "title", "style", "script"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.styles, self.skip, self.chars = [], 0, []

    def handle_starttag(self, tag, attrs):
        if tag in self.SKIP:
            self.skip += 1
        elif tag in self.STYLE:
            self.styles.append(self.STYLE[tag])
        else:
            self.chars.append((" ", frozenset()))

    def handle_endtag(self, tag):
        if tag in self.SKIP:
            self.skip -= 1
        elif tag in self.STYLE:
            if self.STYLE[tag] in self.styles:
                # the innermost open one of that kind
                i = len(self.styles) - 1 - self.styles[::-1].index(self.STYLE[tag])
                del self.styles[i]
        else:
            self.chars.append((" ", frozenset()))

    def handle_data(self, data):
        if self.skip:
            return
        for c in data.replace("\u00a0", " "):
            self.chars.append((c, frozenset(self.styles)))

    def normalised(self):
        out = []
        for c, s in self.chars:
            if c.isspace():
                if out and out[-1][0] != " ":
                    out.append((" ", frozenset()))
            else:
                out.append((c, s))
        while out and out[-1][0] == " ":
            out.pop()
        return out


def styled(html_text):
    p = StyledText()
    p.feed(html_text)
    p.close()
    return p.normalised()


def check_cmark(tool, work, docs):
    need("cmark")
    for doc in docs:
        base = os.path.join(work, os.path.basename(doc))
        # Our HTML shows the furniture on every printed page, as Markdown does with it
        md = render(tool, "markdown", doc, base + ".md", "furniture=pages")
        ours = render(tool, "html", doc, base + ".html")
        theirs = run("cmark", "--unsafe", md).decode()
        a, b = styled(open(ours, encoding="utf-8").read()), styled(theirs)
        if a != b:
            i = next((k for k, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
            show = lambda seq: "".join(c for c, _ in seq[max(0, i - 30):i + 30])
            fail("%s: Markdown through cmark differs from our HTML at %d:\n html: %s %s\n cmark: %s %s" % (
                doc, i, show(a), sorted(a[i][1]) if i < len(a) else "", show(b), sorted(b[i][1]) if i < len(b) else ""))
        print("ok cmark %s (%d characters)" % (os.path.basename(doc), len(a)))


def pandoc_plain(text):
    # pandoc writes sub- and superscripts it cannot map to Unicode as _(x), ^(x)
    return re.sub(r"[_^]\(([^)]*)\)", r"\1", text)


def check_pandoc(tool, work, docs):
    need("pandoc")
    for doc in docs:
        base = os.path.join(work, os.path.basename(doc))
        want = words(open(render(tool, "text", doc, base + ".txt"), encoding="utf-8").read())
        for fmt in ("docx", "odt"):
            got = words(pandoc_plain(run("pandoc", "-f", fmt, "-t", "plain", "--wrap=none",
                                         render(tool, fmt, doc, base + "." + fmt)).decode()))
            if got != want:
                i = next((k for k, (x, y) in enumerate(zip(got, want)) if x != y), min(len(got), len(want)))
                fail("%s: pandoc -f %s differs at word %d: %r / text %r" % (doc, fmt, i, got[i:i + 8], want[i:i + 8]))
        print("ok pandoc %s (%d words)" % (os.path.basename(doc), len(want)))


def check_package(tool, work, docs):
    need("unzip", "xmllint")
    for doc in docs:
        base = os.path.join(work, os.path.basename(doc))
        for fmt in ("odt", "docx"):
            pkg = render(tool, fmt, doc, base + "." + fmt)
            run("unzip", "-tq", pkg)
            parts = os.path.join(work, os.path.basename(pkg) + ".parts")
            shutil.rmtree(parts, ignore_errors=True)
            with zipfile.ZipFile(pkg) as z:
                names = z.namelist()
                if fmt == "odt" and (names[0] != "mimetype" or z.getinfo("mimetype").compress_type != 0):
                    fail("%s: mimetype is not the first, stored entry" % pkg)
                z.extractall(parts)
            xml = [os.path.join(parts, n) for n in names if n.endswith((".xml", ".rels"))]
            run("xmllint", "--noout", *xml)
        print("ok package %s" % os.path.basename(doc))


def expected_pages(text):
    """A page per page break, and one more per full page."""
    pages = 0
    for segment in text.split("\f"):
        lines = segment.split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        pages += max(1, -(-len(lines) // LINES_PER_PAGE))
    return pages


def pdf_pages(pdf):
    m = re.search(rb"^Pages:\s+(\d+)", run("pdfinfo", pdf), re.M)
    return int(m.group(1))


def furniture_lines(doc_html):
    """Each printed page of our HTML (a <section class="page">): the squashed
    text of its header and footer, numbered. A flowing page has none."""
    pages = []
    for sec in re.finditer(r'<section class="page"[^>]*>(.*?)</section>', doc_html, re.S):
        lines = []
        for m in re.finditer(r"<(header|footer)[^>]*>(.*?)</\1>", sec.group(1), re.S):
            text = squash(html.unescape(re.sub(r"<[^>]+>", "", m.group(2))))
            if text:
                lines.append((m.group(1), text))
        pages.append(lines)
    return pages


def body_of_pages(label, page_texts, furniture):
    """The lines of each page less its header and footer, which must be
    those the HTML gives that page."""
    body = []
    for n, p in enumerate(page_texts):
        lines = [squash(l) for l in p.splitlines()]
        own = furniture[n] if n < len(furniture) else []
        for kind, text in own:
            if text not in lines:
                fail("%s: page %d lacks the %s %s" % (label, n + 1, kind, text))
            lines.remove(text)
        body += [l for l in lines if l]
    return body


def check_pdf(tool, work, docs):
    need("pdftotext", "pdfinfo", "pdffonts")
    for doc in docs:
        base = os.path.join(work, os.path.basename(doc))
        text = open(render(tool, "text", doc, base + ".txt"), encoding="utf-8").read()
        furniture = furniture_lines(open(render(tool, "html", doc, base + ".html"), encoding="utf-8").read())
        pdf = render(tool, "pdf", doc, base + ".pdf")
        pages = pdf_pages(pdf)
        if pages != expected_pages(text):
            fail("%s: %d PDF pages, %d expected" % (doc, pages, expected_pages(text)))
        if furniture and len(furniture) != pages:
            fail("%s: %d HTML pages, %d PDF pages" % (doc, len(furniture), pages))
        fonts = run("pdffonts", pdf).decode().splitlines()[2:]
        if any(line.split()[-5] != "yes" for line in fonts):
            fail("%s: a font is not embedded:\n%s" % (doc, "\n".join(fonts)))
        if squash(text) and not fonts:
            fail("%s: text but no fonts" % doc)
        page_texts = run("pdftotext", "-layout", pdf, "-").decode().split("\f")[:pages]
        got = body_of_pages("%s (pdf)" % doc, page_texts, furniture)
        want = [squash(l) for l in text.splitlines() if squash(l)]
        if got != want:
            i = next((k for k, (x, y) in enumerate(zip(got, want)) if x != y), min(len(got), len(want)))
            fail("%s: pdftotext line %d: %r / text %r" % (doc, i, got[i:i + 3], want[i:i + 3]))
        print("ok pdf %s (%d pages, %d lines)" % (os.path.basename(doc), pages, len(want)))


def check_libreoffice(tool, work, docs):
    need("soffice", "pdftotext", "pdfinfo")
    src = os.path.join(work, "lo-in")
    out = os.path.join(work, "lo-out")
    shutil.rmtree(src, ignore_errors=True)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(src)
    jobs = []
    for doc in docs:
        name = os.path.splitext(os.path.basename(doc))[0]
        text = open(render(tool, "text", doc, os.path.join(src, name + ".txt")), encoding="utf-8").read()
        furniture = furniture_lines(open(render(tool, "html", doc, os.path.join(src, name + ".html")),
                                         encoding="utf-8").read())
        for fmt in ("odt", "docx"):
            render(tool, fmt, doc, os.path.join(src, "%s-%s.%s" % (name, fmt, fmt)))
            jobs.append((doc, fmt, os.path.join(out, "%s-%s.pdf" % (name, fmt)), text, furniture))
    profile = "file://" + os.path.abspath(os.path.join(work, "lo-profile"))
    inputs = sorted(os.path.join(src, f) for f in os.listdir(src) if f.endswith((".odt", ".docx")))
    run("soffice", "-env:UserInstallation=" + profile, "--headless", "--norestore", "--convert-to", "pdf",
        "--outdir", out, *inputs, timeout=1500)
    for doc, fmt, pdf, text, furniture in jobs:
        if not os.path.exists(pdf):
            fail("%s: LibreOffice did not convert the %s" % (doc, fmt))
        pages = pdf_pages(pdf)
        if pages != expected_pages(text):
            fail("%s (%s): %d pages in LibreOffice, %d expected" % (doc, fmt, pages, expected_pages(text)))
        page_texts = run("pdftotext", "-layout", pdf, "-").decode().split("\f")[:pages]
        got = "".join(body_of_pages("%s (%s)" % (doc, fmt), page_texts, furniture))
        if got != squash(text):
            fail("%s (%s): LibreOffice's text differs from the text output" % (doc, fmt))
        print("ok libreoffice %s %s (%d pages)" % (os.path.basename(doc), fmt, pages))


FORMATS = {"markdown": ".md", "odt": ".odt", "docx": ".docx", "pdf": ".pdf"}
MAGIC = {".md": None, ".odt": b"PK\x03\x04", ".docx": b"PK\x03\x04", ".pdf": b"%PDF-"}


def check_valid(tool, doc, path, work):
    ext = os.path.splitext(path)[1]
    data = open(path, "rb").read()
    if MAGIC[ext] and not data.startswith(MAGIC[ext]):
        fail("%s: %s does not start as a %s file" % (doc, path, ext))
    if ext in (".odt", ".docx"):
        run("unzip", "-tq", path)
    elif ext == ".pdf":
        text = open(render(tool, "text", doc, os.path.join(work, "expected.txt")), encoding="utf-8").read()
        if pdf_pages(path) != expected_pages(text):
            fail("%s: %d pages in %s, %d expected" % (doc, pdf_pages(path), path, expected_pages(text)))
    elif data != open(render(tool, "markdown", doc, os.path.join(work, "expected.md")), "rb").read():
        fail("%s: vw3conv's Markdown differs from the generator's" % doc)


def check_vw3conv(tool, work, docs):
    need("unzip", "pdfinfo")
    conv = os.environ.get("VW3CONV")
    if not conv:
        fail("VW3CONV is not set")
    import pty
    for fmt, ext in FORMATS.items():
        out = os.path.join(work, "batch-" + fmt)
        shutil.rmtree(out, ignore_errors=True)
        # --force: the empty fixture is not recognisable as a document.
        run(conv, "--force", "-j", "2", "-t", fmt, "-o", out + "/", *docs)
        want = sorted(os.path.splitext(os.path.basename(d))[0] + ext for d in docs)
        if sorted(os.listdir(out)) != want:
            fail("-t %s -o DIR/: %s, expected %s" % (fmt, sorted(os.listdir(out)), want))
        for doc in docs:
            check_valid(tool, doc, os.path.join(out, os.path.splitext(os.path.basename(doc))[0] + ext), work)
        print("ok vw3conv -j 2 -t %s -o DIR/ (%d documents)" % (fmt, len(docs)))
    doc = next((d for d in docs if os.path.basename(d) == "report.vw3"), docs[0])
    for fmt, ext in FORMATS.items():
        path = os.path.join(work, "by-extension" + ext)
        run(conv, "-o", path, doc)
        check_valid(tool, doc, path, work)
        if ext != ".pdf" and open(path, "rb").read() != open(os.path.join(
                work, "batch-" + fmt, os.path.splitext(os.path.basename(doc))[0] + ext), "rb").read():
            fail("-o NAME%s differs from -t %s in batch mode" % (ext, fmt))
        # Standard output a terminal: the binary formats refuse it.
        master, slave = pty.openpty()
        r = subprocess.run([conv, "-t", fmt, doc], stdout=slave, stderr=subprocess.PIPE)
        os.close(slave)
        shown = b""
        try:
            while True:
                chunk = os.read(master, 65536)
                if not chunk:
                    break
                shown += chunk
        except OSError:
            pass
        os.close(master)
        if fmt == "markdown":
            if r.returncode != 0 or not shown:
                fail("-t markdown to a terminal: exit %d, %d bytes shown" % (r.returncode, len(shown)))
        elif r.returncode == 0 or shown or b"terminal" not in r.stderr:
            fail("-t %s to a terminal: exit %d, %d bytes shown, %r" % (fmt, r.returncode, len(shown), r.stderr))
        print("ok vw3conv -o NAME%s, -t %s to a terminal" % (ext, fmt))


CHECKS = {"cmark": check_cmark, "pandoc": check_pandoc, "package": check_package, "pdf": check_pdf,
          "libreoffice": check_libreoffice, "vw3conv": check_vw3conv}

if __name__ == "__main__":
    if len(sys.argv) < 5 or sys.argv[1] not in CHECKS:
        print(__doc__)
        sys.exit(2)
    work = os.path.join(sys.argv[3], sys.argv[1])
    os.makedirs(work, exist_ok=True)
    CHECKS[sys.argv[1]](sys.argv[2], work, sys.argv[4:])
