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
# Where the screens quoted in reports are kept (none: not kept).
SCREENS = sys.argv[4] if len(sys.argv) > 4 else None
# Long enough for the sanitizer build on a loaded machine of two cores.
DEADLINE = 60.0
RULE = "\u2500\u2500 page "
ESC = re.compile(r"\x1b\[[0-9;]*m")


class Failure(Exception):
    pass


class Tmux:
    def __init__(self, tmp, name):
        self.base = os.path.join(tmp, name)
        self.runs = 0
        self.sock = self.base + ".sock"
        self.started = False

    def tmux(self, *args):
        r = subprocess.run(["tmux", "-S", self.sock, "-f", "/dev/null", *args],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
        if r.returncode != 0:
            raise Failure("tmux %s: %s" % (" ".join(args), r.stderr.strip()))
        return r.stdout

    def start(self, command, width=80, height=24):
        # A server of its own each time: one closed may still be going away.
        self.close()
        self.runs += 1
        self.sock = "%s.%d.sock" % (self.base, self.runs)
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

    def keep(self, name):
        """Keep the screen as it is now under SCREENS."""
        if SCREENS:
            os.makedirs(SCREENS, exist_ok=True)
            with open(os.path.join(SCREENS, name + ".txt"), "w") as f:
                f.write("\n".join(self.screen()) + "\n")

    def close(self):
        if self.started:
            subprocess.run(["tmux", "-S", self.sock, "kill-server"], capture_output=True, timeout=20)
            self.started = False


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
    # A page of the help is whole once its last row, drawn last, says what
    # a key does there; each Space must bring a page other than the last.
    hints = ("Space: more; any other key returns.", "Press any key to return.")

    def help_page(before):
        return lambda now: now != before and now[-1].rstrip() in hints
    t.keys("h")
    page = t.wait("the first page of the help", help_page(None))
    if "vw3view: keys" not in page[0]:
        raise Failure("the help does not begin with its title:\n" + "\n".join(page))
    rows = [r.rstrip() for r in page]
    while page[-1].rstrip() != hints[1]:
        t.keys("Space")
        page = t.wait("the next page of the help", help_page(page))
        rows += [r.rstrip() for r in page]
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
    first_top = t.wait_status(r"page 1-2 of 3")[0]
    t.keys("/")
    t.literal("accounts")
    t.keys("Enter")
    rows = t.wait("a hit on the top line", lambda rows: "accounts" in rows[0].lower())
    styled = t.screen(escapes=True)[0]
    if not re.search(r"\x1b\[[0-9;]*m(Accounts|accounts)", styled):
        raise Failure("the hit is not marked: %r" % styled)
    t.keys("g")
    start = t.wait("the first line", lambda rows: rows[0] == first_top)
    t.keys("/")
    t.literal("quarter")
    t.keys("Enter")
    # The header on the first line holds the word too: the hit is below it,
    # the first line of the page's body, which shows under its header. The
    # body must have moved: while the prompt is still being typed only the
    # status line differs from the start, and the header there matches too.
    def at_hit(rows):
        return rows[:2] != start[:2] and "quarter" in (rows[0] + rows[1]).lower()
    hit = t.wait("a hit for quarter", at_hit)
    t.keys("n")
    t.wait("the next hit", lambda rows: rows[:2] != hit[:2] and "quarter" in (rows[0] + rows[1]).lower())
    t.keys("N")
    t.wait("the hit before", lambda rows: rows[:2] == hit[:2])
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
    t.literal("50%")
    # The status line of the document: "working 50%" shows on the way there.
    t.wait_status(r"large\.vw3\s+page \d+(-\d+)? of %d\s+(49|50|51)%%" % pages)
    check_slice(body_rows(t), expected, "at 50%")
    if not any(re.match(r"Paragraph 1[12]\d{3}:", r) for r in body_rows(t)):
        raise Failure("50%% is not half-way through the paragraphs:\n" + "\n".join(t.screen()))
    t.keys("/")
    t.literal("Paragraph 23999:")
    t.keys("Enter")
    t.wait("a hit far ahead", lambda rows: rows[0].startswith("Paragraph 23999:"))
    t.keys("?")
    t.literal("Paragraph 5:")
    t.keys("Enter")
    t.wait("a hit far back", lambda rows: rows[0].startswith("Paragraph 5:"))
    t.quit()


def case_huge_paragraph(t, tmp):
    """One paragraph of 32 MiB: N% goes to the byte inside it, the status
    follows the line at the top, and q quits while the viewer works its
    way through the paragraph."""
    path = os.path.join(tmp, "paragraph.vw3")
    # Numbered words, seven a line of 64 bytes; no blank line ends the
    # paragraph before the document's end.
    count = (32 << 20) // 64 * 7
    with open(path, "wb") as f:
        f.write(b"..HEAD1OC One paragraph\r\n" + "".join(
            " ".join("w%d" % (1000000 + i + k) for k in range(7)) + "\r\n" for i in range(0, count, 7)).encode())
    t.start("%s %s" % (VIEW, path))
    t.wait_text("w1000000 w1000001")
    t.literal("50%")
    # Pages as printed: the paragraph fills many.
    rows = t.wait_status(r"paragraph\.vw3\s+page \d+(-\d+)?( of \d+)?\s+(49|50|51)%")
    word = int(re.match(r"w(\d+) ", rows[0]).group(1)) - 1000000
    if abs(word - count // 2) > count // 100:
        raise Failure("50%% of one paragraph shows word %d of %d:\n%s" % (word, count, "\n".join(rows)))
    # The words in their order, none left out (the lines are not compared:
    # the viewer lays a paragraph out in parts of 64 Ki characters).
    numbers = [int(w[1:]) for r in body_rows(t) for w in r.split()]
    if numbers != list(range(numbers[0], numbers[0] + len(numbers))):
        raise Failure("at 50%% of one paragraph the words are not the document's:\n" + "\n".join(rows))
    t.keys("Space")
    t.wait("the next screen", lambda rows: rows[0].startswith("w") and
           int(rows[0].split()[0][1:]) - 1000000 > word)
    t.wait_status(r"paragraph\.vw3\s+page \d+(-\d+)?( of \d+)?\s+5[0-2]%")
    # The end lies past the rest of the paragraph: q, typed at once, is
    # taken while that is converted and quits.
    t.keys("G", "q")
    t.wait_text("vw3view-exit=")
    status = [r for r in t.screen() if "vw3view-exit=" in r][0]
    if status.strip() != "vw3view-exit=0":
        raise Failure("G then q in one paragraph: %s" % status.strip())


def case_resize(t, tmp):
    report = os.path.join(SAMPLES, "report.vw3")
    expected = expected_lines(report)
    joined = " ".join(" ".join(expected).split())
    squeezed = "".join(joined.split())
    t.start("%s %s" % (VIEW, report))
    t.wait_status(r"page 1-2 of 3")
    t.keys("w")
    t.wait_status(r"wrapping at the window's width")
    # tmux cuts the rows at the new width at once, before the viewer has
    # drawn anything: the rows cut mid-word are not yet its own. Its own
    # are the document's words laid out again, under its status line (j
    # clears the message).
    t.tmux("resize-window", "-x", "40", "-y", "20")
    t.keys("j")

    def laid_out(rows):
        return (len(rows) == 20 and re.search(r"report\.vw3\s+page ", rows[-1]) is not None and
                max(len(r.rstrip()) for r in rows[:-1]) <= 40 and any(len(r.strip()) > 30 for r in rows[:-1]) and
                " ".join(" ".join(body_rows(t)).split()) in joined)
    rows = t.wait("the document's words within 40 columns", laid_out)
    if len(" ".join(body_rows(t)).split()) < 20:
        raise Failure("too few words at 40 columns:\n" + "\n".join(rows))
    # Narrower still, the rows fold anywhere: their letters, spaces left
    # out, are a run of the document's (the rows cut by tmux are not). At
    # 12 columns the status line keeps its page, the name cut to "<".
    for width, status in ((12, r"^<\s+page \d"), (3, r"^<")):
        t.tmux("resize-window", "-x", str(width), "-y", "6")
        t.keys("Space")

        def folded(rows):
            return (len(rows) == 6 and all(len(r) <= width for r in rows) and re.match(status, rows[-1]) is not None
                    and "".join("".join(body_rows(t)).split()) in squeezed)
        t.wait("the document folded at %d columns" % width, folded)
    t.tmux("resize-window", "-x", "80", "-y", "24")
    t.keys("w")
    t.wait_status(r"document's margins")
    t.quit()


def case_standard_input(t, tmp):
    report = os.path.join(SAMPLES, "report.vw3")
    expected = expected_lines(report)
    # Piped in, with "-" and without it.
    for dash in (" -", ""):
        t.start("cat %s | %s%s" % (report, VIEW, dash))
        # Not the notice while it is read: the document's status line.
        t.wait_status(r"^\(standard input\)\s+page 1")
        if len(body_rows(t)) <= 10:
            raise Failure("standard input: the first screen is nearly empty:\n" + "\n".join(t.screen()))
        check_slice(body_rows(t), expected, "standard input", start=0)
        t.quit()
        t.close()


def case_bad_input(t, tmp):
    junk = os.path.join(tmp, "junk.vw3")
    state = 12345
    data = bytearray()
    for _ in range(300000):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        data.append(state >> 16 & 0xFF)
    with open(junk, "wb") as f:
        f.write(data)
    t.start("%s --force %s" % (VIEW, junk))
    t.wait_status(r"junk\.vw3")
    # Each key waited for by what it alone shows: a key sent while the
    # viewer still works on the one before stops that work instead.
    t.keys("G")
    t.wait_status(r"junk\.vw3\s+page [-\d]+ of \d+\s+\(END\)")
    t.keys("g")
    top = t.wait_status(r"junk\.vw3\s+page 1(-\d+)? of \d+\s+0%")[0]
    t.keys("/")
    t.literal("zz")
    t.keys("Enter")
    t.wait("the search's end", lambda rows: "pattern not found: zz" in rows[-1] or
           (rows[0] != top and re.match(r"\S*junk\.vw3\s+page", rows[-1]) is not None))
    # The file cut short while it is viewed.
    os.truncate(junk, 1000)
    t.keys("G")
    t.wait_status(r"junk\.vw3\s+page [-\d]+ of \d+\s+\(END\)")
    t.keys("g")
    t.wait_status(r"junk\.vw3\s+page 1(-\d+)? of \d+\s+0%")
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
        ([VIEW], 1, "standard input: not a Volkswriter 3 document"),
        ([VIEW, "--frobnicate", report], 2, "unknown option --frobnicate"),
        ([VIEW, "-e", "UTF-8", report], 2, "UTF-8"),
    ([VIEW, "--encoding=no-such-code-page", report], 2, "no-such-code-page"),
    ([VIEW, "/bin/true"], 1, "/bin/true: not a Volkswriter 3 document (ELF"),
    ([VIEW, "-", "-"], 2, "more than once"),
        ([VIEW, "--help"], 0, None),
    ]
    for argv, code, message in table:
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        if r.returncode != code:
            raise Failure("%s: exit %d, not %d (%s)" % (argv[1:], r.returncode, code, r.stderr.strip()))
        if message is not None and message not in r.stderr:
            raise Failure("%s: the message %r lacks %r" % (argv[1:], r.stderr.strip(), message))
    r = subprocess.run([VIEW, "--help"], capture_output=True, text=True, timeout=60)
    if "Usage: vw3view" not in r.stdout:
        raise Failure("--help shows no usage")
    for flag in ("-V", "--version"):
        r = subprocess.run([VIEW, flag], capture_output=True, text=True, timeout=60)
        if r.returncode != 0 or not r.stdout.startswith("vw3view "):
            raise Failure("%s: %r" % (flag, r.stdout))
    # The code page reaches the text as vw3conv's -e takes it.
    letter = os.path.join(SAMPLES, "letter.vw3")
    for enc in ("cp850", "ISO-8859-1"):
        want = subprocess.run([CONV, "-t", "text", "-e", enc, letter], capture_output=True, timeout=60).stdout
        got = subprocess.run([VIEW, "-e", enc, letter], capture_output=True, timeout=60).stdout
        if got != want or want == text:
            raise Failure("-e %s: the text is not vw3conv -e %s's" % (enc, enc))
    # Several files in turn; --force writes a file that is no document.
    both = subprocess.run([CONV, "-t", "text", letter], capture_output=True, timeout=60).stdout + text
    r = subprocess.run([VIEW, letter, report], capture_output=True, timeout=60)
    if r.returncode != 0 or r.stdout != both:
        raise Failure("two files, not a terminal: not the two texts in turn")
    r = subprocess.run([VIEW, "--force", "/bin/true"], capture_output=True, timeout=60)
    if r.returncode != 0 or not r.stdout:
        raise Failure("--force /bin/true wrote nothing (exit %d)" % r.returncode)
    with open(report, "rb") as f:
        r = subprocess.run([VIEW], stdin=f, capture_output=True, timeout=60)
    if r.returncode != 0 or r.stdout != text:
        raise Failure("standard input without -, not a terminal: not vw3conv -t text's")
    fifo = os.path.join(tmp, "fifo")
    os.mkfifo(fifo)
    r = subprocess.run([VIEW, fifo], capture_output=True, text=True, timeout=60)
    if r.returncode != 1 or "fifo" not in r.stderr:
        raise Failure("a fifo: exit %d, %r (it must be refused, never opened)" % (r.returncode, r.stderr))
    os.unlink(fifo)


# Writes the first half of a file, waits for a second file to appear, then
# writes the rest; a closed pipe ends it quietly.
SLOW_WRITER = r"""
import os, sys, time
data = open(sys.argv[1], "rb").read()
half = len(data) // 2
try:
    sys.stdout.buffer.write(data[:half]); sys.stdout.flush()
    while not os.path.exists(sys.argv[2]):
        time.sleep(0.05)
    sys.stdout.buffer.write(data[half:]); sys.stdout.flush()
except BrokenPipeError:
    os._exit(0)
"""


def case_never_hangs(t, tmp):
    """A fifo given by name is refused at once, with its cause; standard
    input from a slow writer is read behind the keys, which are answered
    meanwhile, and q quits before the writer is done."""
    fifo = os.path.join(tmp, "no-writer")
    os.mkfifo(fifo)
    t.start("%s %s" % (VIEW, fifo))
    t.wait_status(r"no-writer: fifo \(named pipe\), not opened")
    t.quit()
    t.close()
    os.unlink(fifo)
    report = os.path.join(SAMPLES, "report.vw3")
    half = os.path.getsize(report) // 2
    writer = os.path.join(tmp, "slow_writer.py")
    with open(writer, "w") as f:
        f.write(SLOW_WRITER)
    for go_on in (True, False):
        go = os.path.join(tmp, "go-%d" % go_on)
        t.start("%s %s %s %s | %s" % (sys.executable, writer, report, go, VIEW))
        t.wait_status(r"standard input: reading, %d bytes so far \(q quits\)" % half)
        t.keys("h")  # answered: the help comes and goes while the writer waits
        t.wait_text("vw3view: keys")
        t.keys("q")
        t.wait_status(r"standard input: reading, %d bytes" % half)
        if go_on:
            open(go, "w").close()
            t.wait_status(r"^\(standard input\)\s+page 1")
            if len(body_rows(t)) <= 10:
                raise Failure("a slow writer: the first screen is nearly empty:\n" + "\n".join(t.screen()))
            check_slice(body_rows(t), expected_lines(report), "standard input from a slow writer", start=0)
            t.quit()
        else:
            # The viewer is gone before the writer goes on; the writer then
            # meets a closed pipe and the pane shows the viewer's status.
            t.keys("q")
            open(go, "w").close()
            t.wait_text("vw3view-exit=")
            status = [r for r in t.screen() if "vw3view-exit=" in r][0]
            if status.strip() != "vw3view-exit=0" or any(RULE in r for r in t.screen()):
                raise Failure("q while standard input is read:\n" + "\n".join(t.screen()))
        t.close()


def case_files(t, tmp):
    report = os.path.join(SAMPLES, "report.vw3")
    letter = os.path.join(SAMPLES, "letter.vw3")
    want_report, want_letter = expected_lines(report), expected_lines(letter)
    t.start("%s %s %s" % (VIEW, report, letter), width=80, height=20)
    t.wait_status(r"report\.vw3\s+file 1 of 2\s+page 1")
    check_slice(body_rows(t), want_report, "file 1", start=0)
    t.keys(":", "n")
    t.wait_status(r"letter\.vw3\s+file 2 of 2\s+page 1")
    check_slice(body_rows(t), want_letter, "file 2 after :n", start=0)
    t.keep("two-files-after-n")
    t.keys(":", "n")
    t.wait_status(r"no file after this one")
    t.keys(":", "p")
    t.wait_status(r"report\.vw3\s+file 1 of 2")
    check_slice(body_rows(t), want_report, "file 1 after :p", start=0)
    # A word only the letter has: not found here, then n goes on into it.
    t.keys("/")
    t.literal("Lausanne")
    t.keys("Enter")
    t.wait_status(r"pattern not found: Lausanne; again: on into the next file")
    t.keys("n")
    t.wait("the hit in the next file", lambda rows: "Lausanne" in rows[0] and
           any("file 2 of 2" in r for r in rows[-1:]))
    t.keys("N")
    t.wait_status(r"pattern not found: Lausanne; again: on into the file before")
    t.keys(":", "x")
    t.wait_status(r"report\.vw3\s+file 1 of 2")
    t.keys(":", "e")
    t.wait_text("Examine:")
    t.literal(letter)
    t.keys("Enter")
    t.wait_status(r"letter\.vw3\s+file 2 of 3")
    t.quit()


def case_not_a_document(t, tmp):
    t.start("%s /bin/true" % VIEW, width=120)
    t.wait_status(r"/bin/true: not a Volkswriter 3 document \(ELF.*Enter shows it")
    if any(r.strip() not in ("", "~") for r in t.screen()[:-1]):
        raise Failure("the file is shown before Enter:\n" + "\n".join(t.screen()))
    t.keys("Enter")
    t.wait_status(r"/bin/true\s+page 1")
    t.quit()
    t.close()
    t.start("%s --force /bin/true" % VIEW)
    t.wait_status(r"/bin/true\s+page 1")
    t.quit()
    t.close()
    # Nothing named, standard input a terminal: a usage error.
    t.start(VIEW)
    t.wait_text("no document named")
    t.wait_text("vw3view-exit=2")


def case_narrow(t, tmp):
    report = os.path.join(SAMPLES, "report.vw3")
    expected = [e.rstrip() for e in expected_lines(report)]
    width = 30
    # Folded: each long line goes on in the rows after it.
    t.start("%s %s" % (VIEW, report), width=width, height=16)
    t.wait_status(r"page 1")
    joined = "".join(r.rstrip() for r in body_rows(t))
    if "".join(e for e in expected)[:len(joined) // 2].replace(" ", "") not in joined.replace(" ", ""):
        raise Failure("folded rows are not the document's text:\n" + "\n".join(t.screen()))
    t.quit()
    t.close()
    # Cut (-S), marked at the edge, then scrolled sideways.
    t.start("%s -S %s" % (VIEW, report), width=width, height=16)
    rows = t.wait_status(r"page \d")
    status = rows[-1]
    if not re.search(r"page \d", status):
        raise Failure("the narrow status line lost its page field: %r" % status)
    # Rows with text, against the document's lines with text cut there.
    texts = [e for e in expected if e[:width - 1].strip()]

    def cut_rows(rows, start):
        return [r[start:start + width - 2].rstrip() for r in rows if r.strip("<> ")]

    body = cut_rows(body_rows(t), 0)
    want = [e[:width - 2].rstrip() for e in texts]
    at = next((i for i in range(len(want) - len(body) + 1) if want[i:i + len(body)] == body), None)
    if at is None:
        raise Failure("the cut rows are not the document's:\n" + "\n".join(t.screen()))
    marked = [b for b in body_rows(t) if b.strip("<> ")]
    for e, b in zip(texts[at:], marked):
        if len(e) > width and not b.endswith(">"):
            raise Failure("a cut line has no mark: %r" % b)
    t.keep("narrow-cut")
    for key in (("Right",), ("Escape", ")")):
        t.keys("Left")
        t.wait("the first column", lambda rows: not any(r.startswith("<") for r in rows[:-1]))
        t.keys(*key)
        t.wait("a shift by half the width", lambda rows: any(r.startswith("<") for r in rows[:-1]))
        # Each row with text (headers and footers, dim, left out) is columns
        # 16 on of one of the document's lines, in order.
        shown = [p[1:width - 1].rstrip() for p, e in zip(t.screen()[:-1], t.screen(escapes=True)[:-1])
                 if "\x1b[2m" not in e and not p.startswith(RULE) and p.strip("<> ")]
        want = [e[width // 2 + 1:width // 2 + width - 1].rstrip() for e in expected]
        want = [w for w in want if w]
        # The header over the first line is no line of the text.
        if shown and shown[0] not in want:
            shown = shown[1:]
        if len(shown) < 5 or not any(want[i:i + len(shown)] == shown for i in range(len(want))):
            raise Failure("after %s the rows %r are not the columns from %d:\n%s" % (key, shown, width // 2,
                                                                                 "\n".join(t.screen())))
        if not any(r.startswith("<") for r in t.screen()[:-1]):
            raise Failure("no < where the lines are cut on the left:\n" + "\n".join(t.screen()))
    t.keep("narrow-scrolled-right")
    t.keys("Escape", "(")
    t.wait("back at the first column", lambda rows: not any(r.startswith("<") for r in rows[:-1]))
    t.keys("G")
    t.wait_status(r"\(END\)")
    t.quit()


def case_follow(t, tmp):
    path = os.path.join(tmp, "growing.vw3")
    with open(path, "wb") as f:
        f.write(b"The first paragraph of a growing file.\r\n\r\n")
    t.start("%s %s" % (VIEW, path))
    t.wait_status(r"growing\.vw3.*\(END\)")
    t.keys("F")
    t.wait_status(r"following the end")
    for n in range(3):
        with open(path, "ab") as f:
            f.write(b"Appended paragraph %d.\r\n\r\n" % n)
        t.wait_text("Appended paragraph %d." % n)
    t.keys("k")
    t.wait("following stopped", lambda rows: "following" not in rows[-1])
    t.quit()
    t.close()
    # A file large enough that, grown, it is opened afresh with its end
    # still to be indexed: a key then stops the search for the end, and
    # following too; it was taken for the search alone, following went on.
    path = os.path.join(tmp, "growing-large.vw3")
    generated_document(path, 60000, 40)
    t.start("%s %s" % (VIEW, path))
    t.wait_text("Generated report, page 1")
    t.keys("F")
    t.wait_status(r"following the end")
    with open(path, "ab") as f:
        f.write(b"Appended to the large file.\r\n\r\n")
    # The key goes while the end is looked for, if the viewer is still at
    # it when the test sees it begin; else it stops following as ever.
    t.wait("the grown file opened afresh", lambda rows: re.search(r"end: indexing", rows[-1]) is not None or
           any("Appended to the large file." in r for r in rows))
    t.keys("k")
    t.wait("following stopped", lambda rows: "following" not in rows[-1] and "end: indexing" not in rows[-1])
    t.quit()


def make_folder(tmp):
    """A folder of documents and of what a disk also holds; the names as
    ls shows them, with what each must be listed as."""
    root = os.path.join(tmp, "disk")
    os.makedirs(os.path.join(root, "SUB"))
    shutil.copy(os.path.join(SAMPLES, "report.vw3"), os.path.join(root, "REPORT.VW3"))
    shutil.copy(os.path.join(SAMPLES, "letter.vw3"), os.path.join(root, "LETTER.VW3"))
    shutil.copy(os.path.join(SAMPLES, "report.vw3"), os.path.join(root, "SUB", "INNER.VW3"))
    shutil.copy("/bin/true", os.path.join(root, "true"))
    os.mkfifo(os.path.join(root, "pipe"))
    os.symlink("loop", os.path.join(root, "loop"))
    os.symlink("nowhere", os.path.join(root, "dangling"))
    bad = [b"bell\x07name", b"\xff\xfebad.vw3"]
    for name in bad:
        with open(os.path.join(root.encode(), name), "wb") as f:
            f.write(b"plain\r\n")
    for i, name in enumerate(sorted(os.listdir(root))):
        os.utime(os.path.join(root, name), (1000000000 + i * 86400,) * 2, follow_symlinks=False)
    return root


def case_folder(t, tmp):
    root = make_folder(tmp)
    listed = subprocess.run(["ls", "-A", "-b", root], capture_output=True, text=True, timeout=60).stdout.split()
    t.start("%s %s" % (VIEW, root), width=100, height=20)
    t.wait_status(r"disk\s+entry 1 of %d" % (len(listed) + 1))
    rows = t.wait("every entry identified", lambda rows: not any(r.startswith("...") or r.startswith("file ")
                                                                 for r in rows[:-1]) and "identifying" not in rows[-1])
    t.keep("folder-list")
    kinds = {"REPORT.VW3": "certain", "LETTER.VW3": "certain", "SUB/": "folder", "true": "other",
             "pipe": "special", "loop ->": "error", "dangling ->": "error", "../": "folder"}
    shown = {}
    for r in rows[:-1]:
        m = re.match(r"^(\S+)\s+(\d*)\s+(\d{4}-\d\d-\d\d \d\d:\d\d)?\s+(.+?)(?:  \((.*)\))?$", r)
        if m and r != "~":
            shown[m.group(4)] = (m.group(1), m.group(2), m.group(5) or "")
    for name, kind in kinds.items():
        if name not in shown or shown[name][0] != kind:
            raise Failure("%s is not listed as %s:\n%s" % (name, kind, "\n".join(rows)))
    if "ELF" not in shown["true"][2] or "fifo" not in shown["pipe"][2] or "link" not in shown["loop ->"][2]:
        raise Failure("the types or causes are missing:\n" + "\n".join(rows))
    for name in ("REPORT.VW3", "true"):
        if int(shown[name][1]) != os.path.getsize(os.path.join(root, name)):
            raise Failure("%s: the size is not ls's" % name)
    # The names as ls -b escapes them, never raw control bytes.
    names = set(n.rstrip("/").replace(" ->", "") for n in shown) - {".."}
    if "\x07" in "".join(rows) or "bell\\anam" not in "".join(rows) or "\\xff\\xfebad.vw3" not in "".join(rows):
        raise Failure("names with control bytes or bad UTF-8 are not escaped:\n" + "\n".join(rows))
    if len(names) != len(listed):
        raise Failure("listed %s, ls lists %s" % (sorted(names), listed))
    # Open a document, come back to it; into a folder and back.
    # The selection on the hit: until the search is done the status line
    # shows the prompt, or the entry selected before it.
    before = rows[-1]
    t.keys("/")
    t.literal("REPORT")
    t.keys("Enter")
    rows = t.wait("the selection on the hit", lambda rows: rows[-1] != before and
                  re.search(r"entry \d+ of", rows[-1]) is not None)
    sel = rows[-1]
    at = int(re.search(r"entry (\d+) of", sel).group(1))
    if not rows[at - 1].rstrip().endswith(" REPORT.VW3"):
        raise Failure("/REPORT selected entry %d:\n%s" % (at, "\n".join(rows)))
    t.keys("Enter")
    t.wait_status(r"REPORT\.VW3\s+page 1")
    check_slice(body_rows(t), expected_lines(os.path.join(root, "REPORT.VW3")), "opened from the list", start=0)
    t.keys("q")
    t.wait("the list at the same entry", lambda rows: rows[-1] == sel)
    t.keys("/")
    t.literal("SUB")
    t.keys("Enter", "Enter")
    t.wait_text("INNER.VW3")
    t.keys("BSpace")
    t.wait("the list at SUB", lambda rows: re.search(r"disk\s+entry", rows[-1]) is not None)
    t.keys("/")
    t.literal("pipe")
    t.keys("Enter", "Enter")
    t.wait_status(r"pipe: fifo \(named pipe\), not opened")
    t.keys("/")
    t.literal("true")
    t.keys("Enter", "Enter")
    t.wait_status(r"true: not a Volkswriter 3 document")
    t.keys("q")
    t.wait_status(r"disk\s+entry")
    # Documents only, then by date (the newest first).
    t.keys("D")
    rows = t.wait_status(r"documents and folders only")
    names = [r.split()[-1] for r in rows[:-1] if r != "~"]
    want = [n for n, k in shown.items() if k[0] in ("certain", "likely", "folder")]
    if sorted(names) != sorted(want):
        raise Failure("documents only lists %s, not %s" % (names, want))
    t.keys("D", "s")
    rows = t.wait_status(r"sorted by date")
    dates = [r[22:38] for r in rows[1:-1] if r != "~" and not r.startswith("error")]
    if dates != sorted(dates, reverse=True):
        raise Failure("not the newest first:\n" + "\n".join(rows))
    t.quit()


CASES = [case_never_hangs, case_files, case_not_a_document, case_narrow, case_follow, case_folder, case_open_page_quit, case_markup_help, case_search, case_large, case_huge_paragraph, case_resize,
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
