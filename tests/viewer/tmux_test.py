#!/usr/bin/env python3
"""Drive vw3view in tmux: open, page, search, jump, resize, markup, help,
quit; the screen's text is checked against the text renderer's output for
the same lines.

    tmux_test.py VW3VIEW VW3CONV SAMPLES_DIR

Each case runs the viewer in a private tmux server (its own socket, a fixed
TERM and window size) and polls capture-pane for what it expects, failing
at a deadline. Exit 0 all passed, 1 a failure, 77 tmux missing (skip).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "render"))
from skip_rule import skip_or_fail  # noqa: E402

VIEW, CONV, SAMPLES = sys.argv[1:4]
DEADLINE = 30.0
RULE = "\u2500\u2500 page "
ESC = re.compile(r"\x1b\[[0-9;]*m")


class Failure(Exception):
    pass


class Tmux:
    def __init__(self, tmp, name):
        self.sock = os.path.join(tmp, name + ".sock")
        self.started = False

    def tmux(self, *args):
        r = subprocess.run(["tmux", "-S", self.sock, "-f", "/dev/null", *args],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
        if r.returncode != 0:
            raise Failure("tmux %s: %s" % (" ".join(args), r.stderr.strip()))
        return r.stdout

    def start(self, command, width=80, height=24):
        # The pane stays after the viewer ends, showing its exit status.
        shell = "env TERM=screen LANG=C.UTF-8 LC_ALL=C.UTF-8 %s; echo vw3view-exit=$?; sleep 600" % command
        self.tmux("new-session", "-d", "-x", str(width), "-y", str(height), shell)
        self.started = True

    def keys(self, *keys):
        self.tmux("send-keys", *keys)

    def literal(self, text):
        self.tmux("send-keys", "-l", text)

    def screen(self, escapes=False):
        args = ["capture-pane", "-p"] + (["-e"] if escapes else [])
        return self.tmux(*args).split("\n")[:-1]

    def wait(self, what, test):
        """Poll until test(rows) holds; fail at the deadline."""
        end = time.monotonic() + DEADLINE
        while True:
            rows = self.screen()
            if test(rows):
                return rows
            if time.monotonic() > end:
                raise Failure("waited for %s; the screen was:\n%s" % (what, "\n".join(rows)))
            time.sleep(0.05)

    def wait_text(self, text):
        return self.wait(repr(text), lambda rows: any(text in r for r in rows))

    def wait_status(self, pattern):
        rx = re.compile(pattern)
        return self.wait("status /%s/" % pattern, lambda rows: bool(rows) and
                         any(rx.search(r) for r in rows[-2:]))

    def quit(self):
        self.keys("q")
        self.wait_text("vw3view-exit=")
        rows = self.screen()
        status = [r for r in rows if "vw3view-exit=" in r][0]
        if status.strip() != "vw3view-exit=0":
            raise Failure("viewer ended with %s" % status.strip())

    def close(self):
        if self.started:
            subprocess.run(["tmux", "-S", self.sock, "kill-server"], capture_output=True, timeout=20)


def expected_lines(path, *options):
    r = subprocess.run([CONV, "-t", "text", "--page-break=none", *options, path], capture_output=True, timeout=120)
    if r.returncode != 0:
        raise Failure("vw3conv failed on %s: %s" % (path, r.stderr.decode(errors="replace")))
    return r.stdout.decode().split("\n")[:-1]


def printed_pages(path):
    """Pages as printed: the text output's pages (form feeds), each of 54
    lines a page, as the PDF sets them."""
    r = subprocess.run([CONV, "-t", "text", path], capture_output=True, timeout=120, check=True)
    pages = r.stdout.decode().split("\f")
    return sum(max(1, -(-len(p.split("\n")[:-1]) // 54)) for p in pages)


def body_rows(t):
    """The text rows of the screen: the page rules and the dim rows
    (headers, footers, markup) left out, and the status line."""
    plain = t.screen()
    styled = t.screen(escapes=True)
    rows = []
    dim = False  # the capture states an attribute only where it changes
    for p, s in zip(plain[:-1], styled[:-1]):
        lead = len(re.match(r"^((?:\x1b\[[0-9;]*m| )*)", s).group(1))
        starts_dim = dim
        for m in re.finditer(r"\x1b\[([0-9;]*)m", s):
            for code in (m.group(1) or "0").split(";"):
                dim = code == "2" or (dim and code not in ("0", "22"))
            if m.end() <= lead:
                starts_dim = dim
        if p.startswith(RULE) or p == "~" or starts_dim:
            continue
        rows.append(p.rstrip())
    return rows


def check_slice(rows, expected, what, start=None):
    """rows must be expected[i:i+len(rows)] for some i (or for `start`)."""
    expected = [e.rstrip() for e in expected]
    n = len(rows)
    starts = [start] if start is not None else range(len(expected) - n + 1)
    for i in starts:
        if expected[i:i + n] == rows:
            return i
    raise Failure("%s: the screen's text is not the text renderer's:\n%s\n--- expected (from %s)\n%s" % (
        what, "\n".join(rows), start, "\n".join(expected[(start or 0):(start or 0) + n])))


def generated_document(path, paragraphs, page_every):
    """Pages of prose with a header that numbers them."""
    words = ("report pool margin ribbon diskette supplier invoice account committee training "
             "delivery order quarter software Geneva Lausanne Zurich carbon maintenance").split()
    out = [b"..HEAD1OC Generated report, page #\r\n"]
    for i in range(paragraphs):
        if i and i % page_every == 0:
            out.append(b"..PAGE\r\n")
        line = " ".join(words[(i * 7 + k * 3) % len(words)] for k in range(11))
        out.append(("Paragraph %d: %s %s\r\n%s.\r\n\r\n" % (i, line, line, line)).encode())
    out.append(b"The last paragraph of the generated report.\r\n")
    with open(path, "wb") as f:
        f.write(b"".join(out))
    return (paragraphs - 1) // page_every + 1


def case_open_page_quit(t, tmp):
    report = os.path.join(SAMPLES, "report.vw3")
    expected = expected_lines(report)
    t.start("%s %s" % (VIEW, report))
    t.wait_status(r"report\.vw3\s+page 1-2 of 3")
    rows = t.screen()
    if "Word Processing Pool: Third Quarter 1988" not in rows[0]:
        raise Failure("no header on the first row:\n" + "\n".join(rows))
    if not any(r.startswith(RULE + "2 ") for r in rows):
        raise Failure("no rule for page 2:\n" + "\n".join(rows))
    first = body_rows(t)
    check_slice(first, expected, "first screen", start=0)
    styled = "\n".join(t.screen(escapes=True))
    if not re.search(r"\x1b\[1m(?:\x1b\[[0-9;]*m)*THIRD QUARTER REPORT", styled):
        raise Failure("the bold title is not bold:\n" + styled)
    t.keys("Space")
    t.wait("the next screen", lambda rows: body_rows(t) != first)
    at = check_slice(body_rows(t), expected, "after space")
    if at == 0:
        raise Failure("space did not move on")
    t.keys("b")
    t.wait("the first screen again", lambda rows: body_rows(t) == first)
    t.keys("j")
    t.wait("one line down", lambda rows: body_rows(t) != first)
    check_slice(body_rows(t), expected, "after j")
    t.keys("k")
    t.wait("one line up", lambda rows: body_rows(t) == first)
    t.keys("G")
    t.wait_status(r"page 2-3 of 3")
    t.wait("the last line at the bottom", lambda rows: body_rows(t)[-1:] == [expected[-1].rstrip()])
    check_slice(body_rows(t), expected, "last screen")
    if not any(r.strip() == "Page 3" for r in t.screen()):
        raise Failure("no footer closing the last (odd) page:\n" + "\n".join(t.screen()))
    t.keys("g")
    t.wait("the first screen after g", lambda rows: body_rows(t) == first)
    t.quit()


def case_markup_help(t, tmp):
    report = os.path.join(SAMPLES, "report.vw3")
    t.start("%s %s" % (VIEW, report))
    t.wait_status(r"page 1-2 of 3")
    if any(r.startswith("..HEAD") for r in t.screen()):
        raise Failure("dot commands shown before m")
    t.keys("m")
    t.wait_text("..HEAD1OC")
    rows = t.wait_text("\\---#")
    t.keys("m")
    t.wait("markup hidden again", lambda rows: not any(r.startswith("..HEAD") for r in rows))
    t.keys("h")
    t.wait_text("vw3view: keys")
    rows = [r.rstrip() for r in t.wait_text("Press any key to return.")]
    # The help screen and --help list the keys from one table.
    out = subprocess.run([VIEW, "--help"], capture_output=True, text=True, timeout=60).stdout
    listed = out.split("\nKeys:\n", 1)[-1].split("\n\nExit status:", 1)[0].split("\n")
    missing = [line for line in listed if line.rstrip() not in rows]
    if len(listed) < 10 or missing:
        raise Failure("--help's keys %r are not on the help screen:\n%s" % (missing or listed, "\n".join(rows)))
    t.keys("x")
    t.wait_status(r"report\.vw3")
    t.quit()


def case_search(t, tmp):
    report = os.path.join(SAMPLES, "report.vw3")
    expected = expected_lines(report)
    t.start("%s %s" % (VIEW, report))
    t.wait_status(r"page 1-2 of 3")
    t.keys("/")
    t.literal("accounts")
    t.keys("Enter")
    rows = t.wait("a hit on the top line", lambda rows: "accounts" in rows[0].lower())
    styled = t.screen(escapes=True)[0]
    if not re.search(r"\x1b\[[0-9;]*m(Accounts|accounts)", styled):
        raise Failure("the hit is not marked: %r" % styled)
    t.keys("g", "/")
    t.literal("quarter")
    t.keys("Enter")
    hit = t.wait("a hit for quarter", lambda rows: "quarter" in rows[0].lower())[0]
    t.keys("n")
    t.wait("the next hit", lambda rows: "quarter" in rows[0].lower() and rows[0] != hit)
    t.keys("N")
    t.wait("the hit before", lambda rows: rows[0] == hit)
    t.keys("/")
    t.literal("no such words here")
    t.keys("Enter")
    t.wait_status(r"pattern not found: no such words here")
    check_slice(body_rows(t), expected, "after searching")
    t.quit()


def case_large(t, tmp):
    path = os.path.join(tmp, "large.vw3")
    generated_document(path, 24000, 40)
    pages = printed_pages(path)
    if os.path.getsize(path) < 5 << 20:
        raise Failure("the generated document is too small to test the background pass")
    expected = expected_lines(path)
    t.start("%s %s" % (VIEW, path))
    t.wait_text("Generated report, page 1")
    check_slice(body_rows(t), expected, "first screen of the large document", start=0)
    t.keys("G")
    t.wait_status(r"page (\d+-)?%d of %d" % (pages, pages))
    t.wait("the last line", lambda rows: body_rows(t)[-1:] == [expected[-1].rstrip()])
    check_slice(body_rows(t), expected, "last screen of the large document")
    t.keys(":")
    t.literal("301")
    t.keys("Enter")
    t.wait("page 301 at the top", lambda rows: rows[0].startswith(RULE + "301 "))
    if "Generated report, page 301" not in t.screen()[1]:
        raise Failure("no odd-page header under the rule of page 301:\n" + "\n".join(t.screen()))
    check_slice(body_rows(t), expected, "page 301")
    t.literal("12p")
    t.wait("page 12 at the top", lambda rows: rows[0].startswith(RULE + "12 "))
    t.keys("/")
    t.literal("Paragraph 23999:")
    t.keys("Enter")
    t.wait("a hit far ahead", lambda rows: rows[0].startswith("Paragraph 23999:"))
    t.keys("?")
    t.literal("Paragraph 5:")
    t.keys("Enter")
    t.wait("a hit far back", lambda rows: rows[0].startswith("Paragraph 5:"))
    t.quit()


def case_resize(t, tmp):
    report = os.path.join(SAMPLES, "report.vw3")
    expected_words = " ".join(expected_lines(report)).split()
    t.start("%s %s" % (VIEW, report))
    t.wait_status(r"page 1-2 of 3")
    t.keys("w")
    t.wait_status(r"wrapping at the window's width")
    t.tmux("resize-window", "-x", "40", "-y", "20")
    t.keys("j")
    rows = t.wait("lines within 40 columns", lambda rows: len(rows) == 20 and
                  max(len(r.rstrip()) for r in rows[:-1]) <= 40 and any(len(r.strip()) > 30 for r in rows[:-1]))
    words = " ".join(body_rows(t)).split()
    joined = " ".join(expected_words)
    if " ".join(words) not in joined:
        raise Failure("the words at 40 columns are not the document's:\n" + "\n".join(rows))
    for width in ("12", "3"):
        t.tmux("resize-window", "-x", width, "-y", "6")
        t.keys("Space")
        t.wait("a narrow screen", lambda rows: len(rows) == 6 and all(len(r) <= int(width) for r in rows))
    t.tmux("resize-window", "-x", "80", "-y", "24")
    t.keys("w")
    t.wait_status(r"document's margins")
    t.quit()


def case_standard_input(t, tmp):
    report = os.path.join(SAMPLES, "report.vw3")
    expected = expected_lines(report)
    t.start("cat %s | %s -" % (report, VIEW))
    t.wait_status(r"standard input")
    t.wait("the first screen", lambda rows: len(body_rows(t)) > 10)
    check_slice(body_rows(t), expected, "standard input", start=0)
    t.quit()


def case_bad_input(t, tmp):
    junk = os.path.join(tmp, "junk.vw3")
    state = 12345
    data = bytearray()
    for _ in range(300000):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        data.append(state >> 16 & 0xFF)
    with open(junk, "wb") as f:
        f.write(data)
    t.start("%s %s" % (VIEW, junk))
    t.wait_status(r"junk\.vw3")
    t.keys("G")
    t.wait_status(r"junk\.vw3\s+page [-\d]+ of \d+")
    t.keys("g", "/")
    t.literal("zz")
    t.keys("Enter")
    t.wait_status(r"junk\.vw3|pattern not found")
    # The file cut short while it is viewed.
    os.truncate(junk, 1000)
    t.keys("G")
    t.wait_status(r"junk\.vw3")
    t.keys("g")
    t.wait_status(r"junk\.vw3")
    t.quit()


def check_command_line(tmp):
    report = os.path.join(SAMPLES, "report.vw3")
    text = subprocess.run([CONV, "-t", "text", report], capture_output=True, timeout=60).stdout
    r = subprocess.run([VIEW, report], capture_output=True, timeout=60)
    if r.returncode != 0 or r.stdout != text:
        raise Failure("not a terminal: the output is not vw3conv -t text's")
    marked = subprocess.run([CONV, "-t", "text", "--show-markup", report], capture_output=True, timeout=60).stdout
    r = subprocess.run([VIEW, "-m", report], capture_output=True, timeout=60)
    if r.returncode != 0 or r.stdout != marked:
        raise Failure("not a terminal, -m: the output is not vw3conv -t text --show-markup's")
    with open(report, "rb") as f:
        r = subprocess.run([VIEW, "-"], stdin=f, capture_output=True, timeout=60)
    if r.returncode != 0 or r.stdout != text:
        raise Failure("standard input, not a terminal: the output is not vw3conv -t text's")
    missing = os.path.join(tmp, "missing.vw3")
    table = [
        ([VIEW, missing], 1, missing + ": No such file or directory"),
        ([VIEW, tmp], 1, tmp + ": is a directory"),
        ([VIEW], 2, "no document named"),
        ([VIEW, "--frobnicate", report], 2, "unknown option --frobnicate"),
        ([VIEW, report, report], 2, "one document at a time"),
        ([VIEW, "--help"], 0, None),
    ]
    for argv, code, message in table:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
        if r.returncode != code:
            raise Failure("%s: exit %d, not %d (%s)" % (argv[1:], r.returncode, code, r.stderr.strip()))
        if message is not None and message not in r.stderr:
            raise Failure("%s: the message %r lacks %r" % (argv[1:], r.stderr.strip(), message))
    r = subprocess.run([VIEW, "--help"], capture_output=True, text=True, timeout=60)
    if "Usage: vw3view" not in r.stdout:
        raise Failure("--help shows no usage")


CASES = [case_open_page_quit, case_markup_help, case_search, case_large, case_resize,
         case_standard_input, case_bad_input]


def main():
    if shutil.which("tmux") is None:
        return skip_or_fail("tmux is not installed (scripts/setup.sh installs it)")
    failed = 0
    with tempfile.TemporaryDirectory(prefix="vw3view-test.") as tmp:
        try:
            check_command_line(tmp)
            print("ok: command line")
        except Failure as e:
            failed += 1
            print("FAIL: command line: %s" % e)
        for case in CASES:
            t = Tmux(tmp, case.__name__)
            try:
                case(t, tmp)
                print("ok: %s" % case.__name__)
            except (Failure, subprocess.TimeoutExpired) as e:
                failed += 1
                print("FAIL: %s: %s" % (case.__name__, e))
            finally:
                t.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
