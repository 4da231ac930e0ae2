#!/usr/bin/env python3
"""vw3serve over real sockets: every endpoint against vw3conv's answers,
every refusal with its status and JSON message, the limits, traversal in
every spelling, clients that stop half way, and shutdown.

    server_test.py VW3SERVE VW3CONV SAMPLES_DIR

Each server runs on port 0 with a private TMPDIR and working folder; the
test checks that both are empty and the served folder unchanged when the
server has gone. Waits are for what is checked, with deadlines.
"""
import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SERVE, CONV, SAMPLES = (os.path.abspath(a) for a in sys.argv[1:4])
DEADLINE = 60.0
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def big_document(paragraphs):
    """A document with `paragraphs` paragraphs, certain by its bold bytes."""
    para = b"Paragraph %d of the archive, with \x12bold\x12 words and enough text to wrap over the line.\r\n\r\n"
    return b"".join(para % i for i in range(paragraphs)) + b"\x1a\x1aL"


class Server:
    def __init__(self, *args, root=None):
        self.tmp = tempfile.mkdtemp(prefix="vw3serve-tmp-")
        self.cwd = tempfile.mkdtemp(prefix="vw3serve-cwd-")
        cmd = [SERVE, "--listen", "127.0.0.1:0", *args]
        if root:
            cmd += ["--root", root]
        env = dict(os.environ, TMPDIR=self.tmp)
        self.log = tempfile.TemporaryFile("w+")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self.log, cwd=self.cwd, env=env, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not m:
            raise SystemExit("vw3serve did not print its address: %r" % line)
        self.port = int(m.group(1))

    def conn(self, timeout=DEADLINE):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None):
        c = self.conn()
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r, data

    def admitted(self, method, path, body=None):
        """request() again while the answer is 503: with one conversion at
        once, a client that went away holds it until the server has seen
        it go, which it may not have when the next request comes."""
        end = time.monotonic() + DEADLINE
        while True:
            r, data = self.request(method, path, body)
            if r.status != 503 or time.monotonic() > end:
                return r, data

    def raw(self, data, timeout=DEADLINE):
        """Send bytes as they are; the answer until the server closes."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        s.sendall(data)
        out = b""
        while True:
            try:
                piece = s.recv(65536)
            except ConnectionResetError:
                break
            if not piece:
                break
            out += piece
        s.close()
        return out

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        code = self.proc.wait(timeout=DEADLINE)
        self.log.seek(0)
        self.stderr = self.log.read()
        self.log.close()
        left = os.listdir(self.tmp) + os.listdir(self.cwd)
        shutil.rmtree(self.tmp)
        shutil.rmtree(self.cwd)
        return code, left


def conv(*args, data=None):
    return subprocess.run([CONV, *args], input=data, capture_output=True, check=True).stdout


def error_of(response, data, status, what):
    check(response.status == status, "%s: status %d, wanted %d (%r)" % (what, response.status, status, data[:200]))
    check(response.getheader("Content-Type", "").startswith("application/json"), what + ": error is not JSON")
    try:
        body = json.loads(data)
        check(isinstance(body.get("error"), str) and body["error"], what + ": no message")
        return body.get("error", "")
    except ValueError:
        check(False, what + ": error body is not JSON: %r" % data[:200])
        return ""


def make_root(base):
    """A served folder with documents, a subfolder, awkward names and links
    out; and a secret beside it that must never be served."""
    root = os.path.join(base, "root")
    os.makedirs(os.path.join(root, "letters"))
    shutil.copy(os.path.join(SAMPLES, "letter.vw3"), os.path.join(root, "letters", "letter.vw3"))
    shutil.copy(os.path.join(SAMPLES, "report.vw3"), os.path.join(root, "report.vw3"))
    shutil.copy(os.path.join(SAMPLES, "letter.vw3"), os.path.join(root, "<img src=x onerror=alert(1)>.vw3"))
    with open(os.path.join(root, "notes.txt"), "w") as f:
        f.write("plain notes\n")
    with open(os.path.join(base, "secret.vw3"), "wb") as f:
        f.write(b"SECRET-OUTSIDE \x12bold\x12\r\n\x1a\x1aL")
    os.symlink(os.path.join(base, "secret.vw3"), os.path.join(root, "out.vw3"))
    os.symlink(base, os.path.join(root, "outdir"))
    os.symlink("letters/letter.vw3", os.path.join(root, "inside.vw3"))
    open(os.path.join(root.encode(), b"bad-\xff-name.vw3"), "wb").close()
    with open(os.path.join(root, "long.vw3"), "wb") as f:
        f.write(long_document(600))
    return root


def snapshot(tree):
    out = []
    for dirpath, dirs, files in os.walk(tree):
        for n in dirs + files:
            p = os.path.join(dirpath, n)
            st = os.lstat(p)
            out.append((p, st.st_size, st.st_mtime_ns))
    return sorted(out)


def test_api(s):
    letter = open(os.path.join(SAMPLES, "letter.vw3"), "rb").read()
    report_path = os.path.join(SAMPLES, "report.vw3")
    report = open(report_path, "rb").read()

    r, data = s.request("GET", "/formats")
    check(r.status == 200 and r.getheader("Content-Type") == "application/json", "GET /formats")
    formats = json.loads(data)
    names = [f["name"] for f in formats]
    check(names == conv("--list-formats").decode().split(), "formats are the registry's: %r" % names)

    # Every format, as vw3conv writes it for the same file name.
    for f in formats:
        r, data = s.request("POST", "/convert?to=%s&name=report.vw3" % f["name"], report)
        check(r.status == 200, "convert to %s: %d %r" % (f["name"], r.status, data[:200]))
        check(r.getheader("Content-Type") == f["media_type"], "convert to %s: Content-Type" % f["name"])
        if f["binary"]:
            check(data.startswith(b"%PDF" if f["name"] == "pdf" else b"PK"), "convert to %s: a %s file" % (f["name"], f["name"]))
        else:
            check(data == conv("-t", f["name"], report_path), "convert to %s: as vw3conv writes it" % f["name"])
    r, data = s.request("POST", "/convert?to=text&wrap=none&page-break=blank", report)
    check(data == conv("-t", "text", "--wrap=none", "--page-break=blank", report_path), "options by the registry's names")
    r, data = s.request("POST", "/convert?to=html", report)
    check("sandbox" in (r.getheader("Content-Security-Policy") or ""), "converted HTML is sandboxed")

    # Bad requests of the API, each with its status and message.
    for path, status, what in [
        ("/convert", 400, "no format"),
        ("/convert?to=nonesuch", 400, "unknown format"),
        ("/convert?to=text&wrap=sideways", 400, "bad option value"),
        ("/convert?to=text&colour=red", 400, "unknown option"),
        ("/convert?to=pdf&wrap=none", 400, "option of another format"),
        ("/convert?to=text&columns=-3", 400, "columns not a number"),
        ("/convert?to=text&columns=", 400, "empty value"),
        ("/convert?to=text&to=html", 400, "option given twice"),
        ("/convert?to=text&encoding=NO-SUCH-CODE", 400, "unknown encoding"),
        ("/convert?to=te%zzxt", 400, "malformed escape in the query"),
        ("/convert?to=text&title=%ff", 400, "invalid UTF-8 in a value"),
        ("/convert?to=text&force=perhaps", 400, "bad flag"),
        ("/identify?bogus=1", 400, "identify takes no options"),
    ]:
        r, data = s.request("POST", path, letter)
        error_of(r, data, status, what + " " + path)
    for method, path in [("GET", "/convert?to=text"), ("GET", "/identify"), ("PUT", "/convert?to=text"),
                         ("DELETE", "/formats"), ("POST", "/formats"), ("POST", "/browse/")]:
        r, data = s.request(method, path, b"x" if method != "GET" else None)
        error_of(r, data, 405, "%s %s" % (method, path))
        check(r.getheader("Allow") is not None, "%s %s: Allow header" % (method, path))
    r, data = s.request("GET", "/no-such-page")
    error_of(r, data, 404, "unknown page")
    # Host: HTTP/1.1 needs one (the JSON refusal says so); HTTP/1.0 may go without.
    out = s.raw(b"GET /formats HTTP/1.1\r\nConnection: close\r\n\r\n")
    head, _, body = out.partition(b"\r\n\r\n")
    check(head.startswith(b"HTTP/1.1 400 ") and b"application/json" in head and b"Host header" in body,
          "HTTP/1.1 without Host: %r" % out[:300])
    out = s.raw(b"GET /formats HTTP/1.0\r\n\r\n")
    head, _, body = out.partition(b"\r\n\r\n")
    check(out.startswith(b"HTTP/1.") and b" 200 " in head[:13] and json.loads(body) == formats,
          "HTTP/1.0 without Host is served: %r" % out[:100])

    # Identification and facts, as vw3conv prints them.
    for name, body in [("letter.vw3", letter), ("notes.txt", b"plain notes\n"), ("ls", open("/bin/ls", "rb").read())]:
        path = os.path.join(s.cwd, name)
        with open(path, "wb") as f:
            f.write(body)
        # A body is identified as vw3conv identifies standard input.
        with open(path, "rb") as f:
            want = json.loads(subprocess.run([CONV, "--identify", "--json", "-"], stdin=f, capture_output=True,
                                             check=True).stdout)
        os.unlink(path)
        r, data = s.request("POST", "/identify?name=" + name, body)
        got = json.loads(data)
        want["path"] = name
        check(r.status == 200 and got == want, "identify %s: %r, wanted %r" % (name, got, want))
    r, data = s.request("POST", "/info?name=report.vw3", report)
    facts = json.loads(data)
    text = conv("--info", report_path).decode()
    for label, key in [("size", "size"), ("layout lines", "layout_lines"), ("margin entries", "margin_entries"),
                       ("paragraphs", "paragraphs"), ("page breaks", "page_breaks"),
                       ("header lines", "header_lines"), ("footer lines", "footer_lines")]:
        m = re.search(r"^%s: (\d+)" % label, text, re.M)
        check(m and facts[key] == int(m.group(1)), "info %s: %r" % (key, facts.get(key)))
    m = re.search(r"^attributes: (.*)$", text, re.M)
    check(", ".join(facts["attributes"]) == m.group(1), "info attributes %r" % facts["attributes"])

    # Not a document: refused unless forced.
    for path in ["/convert?to=text", "/info"]:
        r, data = s.request("POST", path, b"\x7fELF\x02\x01\x01" + bytes(200))
        error_of(r, data, 415, "not a document " + path)
        r, data = s.request("POST", path + ("&" if "?" in path else "?") + "force=1", b"plain words\r\n")
        check(r.status == 200, "force=1 converts anyway: %d" % r.status)
    r, data = s.request("POST", "/convert?to=text", b"")
    check(r.status in (200, 415), "an empty body: %d" % r.status)


def test_streaming(s):
    doc = big_document(120000)  # about 11 MiB: spooled, and streamed
    path = os.path.join(s.cwd, "big.vw3")
    with open(path, "wb") as f:
        f.write(doc)
    want = conv("-t", "text", path)
    os.unlink(path)
    r, data = s.request("POST", "/convert?to=text", doc)
    check(r.status == 200 and data == want, "a large document converts as vw3conv converts it")
    check(r.getheader("Transfer-Encoding") == "chunked" and r.getheader("Content-Length") is None,
          "a large answer is streamed, not sized in advance")
    r, small = s.request("POST", "/convert?to=text", open(os.path.join(SAMPLES, "letter.vw3"), "rb").read())
    check(r.getheader("Content-Length") == str(len(small)), "a small answer has its length")

    # A client that goes away mid-download: the server keeps serving. With
    # one conversion at once, the next may come before the server has seen
    # the last client go, and get 503 until it has.
    for _ in range(3):
        end = time.monotonic() + DEADLINE
        while True:
            c = s.conn()
            c.request("POST", "/convert?to=text", doc)
            r = c.getresponse()
            if r.status != 503 or time.monotonic() > end:
                break
            r.read()
            c.close()
        check(r.status == 200 and len(r.read(1000)) == 1000, "the start of a download arrives: %d" % r.status)
        c.sock.shutdown(socket.SHUT_RDWR)
        c.close()
    r, data = s.request("GET", "/formats")
    check(r.status == 200, "serving after clients left mid-download")
    return doc


def test_limits():
    s = Server("--max-body", "64K", "--max-url", "1K", "--max-header", "8K", "--timeout", "2",
               "--max-conversions", "1")
    letter = open(os.path.join(SAMPLES, "letter.vw3"), "rb").read()
    r, data = s.request("POST", "/convert?to=text", big_document(2000))
    error_of(r, data, 413, "a body over --max-body")
    # Announced too large: refused before the body is sent.
    out = s.raw(b"POST /convert?to=text HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n")
    check(out.startswith(b"HTTP/1.1 413"), "a Content-Length over the limit: %r" % out[:40])
    # Chunked, with no length to look at.
    chunk = b"%x\r\n" % 40000 + b"a" * 40000 + b"\r\n"
    out = s.raw(b"POST /convert?to=text HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk * 3 + b"0\r\n\r\n")
    check(out.startswith(b"HTTP/1.1 413"), "a chunked body over the limit: %r" % out[:40])
    r, data = s.request("GET", "/formats?" + "a" * 2000)
    check(r.status == 414, "a URL over --max-url: %d" % r.status)
    out = s.raw(b"GET /formats HTTP/1.1\r\nHost: x\r\nX-Big: " + b"b" * 20000 + b"\r\n\r\n")
    check(re.match(rb"HTTP/1\.[01] 4(31|13|00)", out) is not None, "a header over --max-header: %r" % out[:40])
    # Slow clients: half a request line, or a body that never comes.
    t0 = time.monotonic()
    out = s.raw(b"GET /form")
    check(out == b"" or b" 408 " in out[:20], "a slow request line is dropped: %r" % out[:40])
    out = s.raw(b"POST /convert?to=text HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + letter[:10])
    check(not out.startswith(b"HTTP/1.1 200"), "a body that stops short gets no answer: %r" % out[:40])
    check(time.monotonic() - t0 < DEADLINE, "slow clients time out")
    # Truncated: the client ends its side after a part of the body.
    sock = socket.create_connection(("127.0.0.1", s.port), timeout=DEADLINE)
    sock.sendall(b"POST /convert?to=text HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + letter[:100])
    sock.shutdown(socket.SHUT_WR)
    out = sock.recv(100)
    sock.close()
    check(not out.startswith(b"HTTP/1.1 200"), "a truncated body is not converted: %r" % out[:40])
    # Malformed requests.
    for raw, what in [(b"GARBAGE\r\n\r\n", "no request line"), (b"GET / HTTP/1.1\r\n\r\n", "no Host"),
                      (b"GET /formats HTTP/1.1\r\nHost: x\r\nContent-Length: zz\r\n\r\n", "bad length"),
                      (b"GET /formats HTTP/9.9\r\nHost: x\r\n\r\n", "bad version")]:
        out = s.raw(raw)
        # Refused with a status, or (where the request line is no HTTP at
        # all) the connection closed without an answer.
        check(re.match(rb"HTTP/1\.[01] (400|505)", out) is not None or (out == b"" and what == "no request line"),
              "malformed (%s): %r" % (what, out[:40]))
    r, data = s.request("GET", "/formats")
    check(r.status == 200, "the server serves on after every refusal")
    code, left = s.stop()
    check(code == 0 and not left, "limits server: exit %d, left %r" % (code, left))


def trickle(port, head, pad, budget=DEADLINE):
    """Send `head`, then `pad` a byte at a time, never idle for long, until
    the server answers or `budget` seconds pass: what came back, and when."""
    # From before the connection: the server's clock starts after it.
    t0 = time.monotonic()
    sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    sock.sendall(head)
    out = b""
    for i in range(len(pad)):
        if time.monotonic() - t0 > budget:
            break
        try:
            sock.sendall(pad[i:i + 1])
        except (BrokenPipeError, ConnectionResetError):
            pass
        # Between bytes, wait for the server to say something.
        if select.select([sock], [], [], 0.1)[0]:
            break
    while True:
        try:
            piece = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not piece:
            break
        out += piece
    sock.close()
    return out, time.monotonic() - t0


def test_slow_clients(doc):
    """--request-timeout: a request that trickles in is cut off though it is
    never idle; an answer read slowly is not."""
    # The held document is served from a folder: a request of a few bytes,
    # in at once however loaded the machine, where an upload of 11 MiB
    # might itself be cut off by the 2 s.
    root = tempfile.mkdtemp(prefix="vw3serve-slow-")
    path = os.path.join(root, "big.vw3")
    with open(path, "wb") as f:
        f.write(doc)
    want = conv("-t", "text", path)
    s = Server("--request-timeout", "2", "--timeout", "30", root=root)
    # A download begun now and finished after the others are cut off.
    held = s.conn()
    held.request("GET", "/file/big.vw3?to=text")
    held_r = held.getresponse()
    start = held_r.read(1000)
    for what, head, pad in [
        ("headers", b"GET /formats HTTP/1.1\r\nHost: x\r\nX-Pad: ", b"p" * 4000),
        ("request line", b"GET /formats?", b"a" * 4000),
        ("body", b"POST /convert?to=text HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", doc[:4000]),
        ("chunked body", b"POST /identify HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", b"1\r\nx\r\n" * 800),
    ]:
        out, took = trickle(s.port, head, pad)
        check(out.startswith(b"HTTP/1.1 408 "), "a %s sent a byte at a time is cut off: %r after %.1f s" % (what, out[:60], took))
        check(b"--request-timeout" in out, "the 408 says which limit: %r" % out[-200:])
        check(took >= 1.5, "a %s is given its time: cut after %.1f s" % (what, took))
    rest = held_r.read()
    held.close()
    check(start + rest == want, "an answer read while others are cut off is whole")
    r, data = s.request("GET", "/formats")
    check(r.status == 200, "the server serves on after the slow clients")
    code, left = s.stop()
    shutil.rmtree(root)
    check(code == 0 and not left, "slow-client server: exit %d, left %r" % (code, left))
    check(s.stderr.count("(--request-timeout): closed") == 4, "each cut is logged: %s" % s.stderr[-2000:])
    check(re.search(r"POST /convert\?to=text 408 ", s.stderr) is not None, "the cut request's log line has 408")


def test_busy(s, doc):
    """--max-conversions 1: a download nobody reads keeps a second out."""
    big = doc * 4  # output larger than the socket buffers hold
    # The clients that left test_streaming's downloads may hold the one
    # conversion a while yet: 503 until the server has seen them go.
    end = time.monotonic() + DEADLINE
    while True:
        c = socket.create_connection(("127.0.0.1", s.port), timeout=DEADLINE)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.sendall(b"POST /convert?to=text HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(big) + big)
        status = b""
        while len(status) < 12:
            piece = c.recv(12 - len(status))
            if not piece:
                break
            status += piece
        if status != b"HTTP/1.1 503" or time.monotonic() > end:
            break
        c.close()
    check(status == b"HTTP/1.1 200", "the held download starts: %r" % status)
    r, data = s.request("POST", "/convert?to=text", open(os.path.join(SAMPLES, "letter.vw3"), "rb").read())
    error_of(r, data, 503, "a conversion over --max-conversions")
    c.close()
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        r, data = s.request("POST", "/convert?to=text", open(os.path.join(SAMPLES, "letter.vw3"), "rb").read())
        if r.status == 200:
            break
    check(r.status == 200, "the held conversion ends when its client goes: %d" % r.status)


TRAVERSALS = [
    "..", "../", "%2e%2e", "%2E%2E/", ".%2e", "%2e.", "letters/..", "letters/../..", "letters/%2e%2e/%2e%2e",
    "..%2f", "%2e%2e%2fsecret.vw3", "..%2fsecret.vw3", "../secret.vw3", "/etc/passwd", "%2fetc%2fpasswd",
    "%2Fetc/passwd", "//etc/passwd", "letters//letter.vw3", "./report.vw3", "%2e/report.vw3", "%00", "report.vw3%00",
    "report.vw3%00.txt", "%ff", "%c0%ae%c0%ae", "%c0%ae%c0%ae/secret.vw3", "..%5csecret.vw3", "%", "%2", "%zz",
    "out.vw3", "outdir", "outdir/", "outdir/secret.vw3",
]


def test_root(s, root, base):
    r, data = s.request("GET", "/list/")
    listing = json.loads(data)
    by_name = {e["name"]: e for e in listing["entries"]}
    check(by_name.get("letters", {}).get("kind") == "folder", "the listing shows the folder")
    check(by_name.get("report.vw3", {}).get("identification") == "volkswriter3", "the listing identifies")
    check(by_name.get("notes.txt", {}).get("identification") == "other", "a text file is other")
    check(by_name.get("out.vw3", {}).get("kind") == "outside", "a link out is listed as outside")
    check(by_name.get("outdir", {}).get("kind") == "outside", "a folder link out is listed as outside")
    check(by_name.get("inside.vw3", {}).get("identification") == "volkswriter3", "a link inside is followed")
    check(any(e["kind"] == "unnamed" and "\\xff" in e["name"] for e in listing["entries"]),
          "a name that is not UTF-8 is listed, not served")
    r, data = s.request("GET", "/list/letters")
    check([e["name"] for e in json.loads(data)["entries"]] == ["letter.vw3"], "a subfolder's listing")
    r, data = s.request("GET", "/file/letters/letter.vw3?to=text")
    check(data == conv("-t", "text", os.path.join(SAMPLES, "letter.vw3")), "a served document converts")
    r, data = s.request("GET", "/file/report.vw3?to=pdf&download=1")
    check(data.startswith(b"%PDF") and 'filename="report.pdf"' in (r.getheader("Content-Disposition") or ""),
          "a served document downloads under its name")
    r, data = s.request("GET", "/file/outdir/root/report.vw3?to=text")
    check(r.status == 200 and data == conv("-t", "text", os.path.join(SAMPLES, "report.vw3")),
          "a link out that leads back in resolves inside: %d" % r.status)
    r, data = s.request("GET", "/facts/report.vw3")
    check(json.loads(data).get("page_breaks") == 2, "a served document's facts")
    r, data = s.request("GET", "/file/notes.txt?to=text")
    error_of(r, data, 415, "a served non-document")
    r, data = s.request("GET", "/file/letters?to=text")
    error_of(r, data, 400, "a folder as a document")
    r, data = s.request("GET", "/file/nonesuch.vw3?to=text")
    error_of(r, data, 404, "a missing file")

    # Pages escape names: the file named like markup shows as text.
    r, data = s.request("GET", "/browse/")
    page = data.decode()
    check(r.status == 200 and "&lt;img src=x onerror=alert(1)&gt;.vw3" in page and "<img src=x" not in page,
          "the folder page escapes file names")
    r, data = s.request("GET", "/browse/%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E.vw3")
    page = data.decode()
    check(r.status == 200 and "<img src=x" not in page and "<iframe" in page, "the document page escapes its name")
    r, data = s.request("GET", "/browse/letters/")
    check(r.status == 200 and "letter.vw3" in data.decode(), "a subfolder's page")

    # Nothing outside the root, in any spelling, through any route.
    for prefix in ["/list/", "/browse/", "/file/", "/facts/"]:
        for t in TRAVERSALS:
            path = prefix + t + ("?to=text" if prefix == "/file/" else "")
            r, data = s.request("GET", path)
            check(r.status in (400, 403, 404), "%s: status %d" % (path, r.status))
            check(b"SECRET" not in data and b"root:" not in data, "%s: served something outside" % path)
            check(r.getheader("Content-Type", "").startswith("application/json"), "%s: JSON refusal" % path)
        # As sent, unnormalised by any client library.
        out = s.raw(b"GET " + prefix.encode() + b"../../../../etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        check(b"root:" not in out and re.match(rb"HTTP/1\.1 40[034]", out) is not None, prefix + " raw ../: %r" % out[:40])


def long_document(paragraphs, extra=b""):
    """A document of printed pages with a header and a numbered footer: 27
    one-line paragraphs (a line and an empty line each) fill a page."""
    head = b"..HEAD1OC Long header\r\n..FOOT1OR Long page #\r\n" + extra
    return head + b"".join(b"Paragraph %d of the long document.\r\n\r\n" % i for i in range(paragraphs)) + b"\x1a\x1aL"


def sections(html):
    """The text of each <section class="page"> of an HTML answer, by page:
    its rows, header and footer with the markup taken away."""
    out = {}
    for m in re.finditer(r'<section class="page" id="page-(\d+)"[^>]*>(.*?)</section>', html, re.S):
        text = re.sub(r"<[^>]+>", "", m.group(2))
        for entity, char in (("&lt;", "<"), ("&gt;", ">"), ("&quot;", '"'), ("&nbsp;", "\u00a0"), ("&#8209;", "\u2011"),
                             ("&amp;", "&")):
            text = text.replace(entity, char)
        out[int(m.group(1))] = text
    return out


def read_pages(s, query, last):
    """Pages 1..last one at a time; and in batches: both must agree."""
    one = {}
    for n in range(1, last + 1):
        r, data = s.request("GET", "/doc/pages?%s&from=%d" % (query, n))
        check(r.status == 200, "%s page %d: %d %r" % (query, n, r.status, data[:200]))
        got = sections(data.decode())
        check(list(got) == [n], "%s page %d: the answer holds that page alone: %r" % (query, n, list(got)))
        one.update(got)
        # The count once known; on the last page always.
        check(r.getheader("X-Last-Page") in ((str(last),) if n == last else (None, str(last))),
              "%s page %d: X-Last-Page %r" % (query, n, r.getheader("X-Last-Page")))
    batched = {}
    for n in range(1, last + 1, 16):
        r, data = s.request("GET", "/doc/pages?%s&from=%d&count=16" % (query, n))
        batched.update(sections(data.decode()))
    check(batched == one, "%s: pages in batches of 16 are the pages one by one" % query)
    return one


def wait_indexed(s, query):
    """Until the pass is done; it fails when the pass stands still for
    DEADLINE seconds, however long it takes as a whole (the sanitizer build
    on a loaded machine takes minutes over 9,000 pages)."""
    seen, end = None, time.monotonic() + DEADLINE
    while time.monotonic() < end:
        r, data = s.request("GET", "/doc/status?%s&wait=1000" % query)
        status = json.loads(data)
        if status["done"]:
            return status
        if (status.get("pages"), status.get("position")) != seen:
            seen, end = (status.get("pages"), status.get("position")), time.monotonic() + DEADLINE
    check(False, "%s: the index stood still at %r" % (query, seen))
    return {}


def test_pages(s, root):
    """Documents as pages: each page as the HTML output sets it, from any
    page on, by path and by id; every bad request refused."""
    report_path = os.path.join(SAMPLES, "report.vw3")
    report = open(report_path, "rb").read()
    want = sections(conv("-t", "html", report_path).decode())
    check(len(want) == 3, "the report prints as 3 pages")
    check(read_pages(s, "path=report.vw3", 3) == want, "the served report's pages are the HTML output's")

    r, data = s.request("POST", "/doc?name=report.vw3", report)
    check(r.status == 200, "POST /doc: %d %r" % (r.status, data[:200]))
    posted = json.loads(data)
    ident = posted["id"]
    check(re.fullmatch(r"[0-9a-f]{64}", ident) is not None and posted["size"] == len(report) and
          posted["identity"]["identification"] == "volkswriter3", "POST /doc names the upload: %r" % posted)
    r, data = s.request("POST", "/doc?name=again.vw3", report)
    check(json.loads(data)["id"] == ident, "the same bytes get the same id")
    check(read_pages(s, "id=" + ident, 3) == want, "the uploaded report's pages are the HTML output's")

    # A long document: every page as the HTML output has it, and the last.
    want = sections(conv("-t", "html", os.path.join(root, "long.vw3")).decode())
    status = wait_indexed(s, "path=long.vw3")
    check(status.get("pages") == len(want) == 23, "the index counts the pages: %r, %d" % (status, len(want)))
    check(read_pages(s, "path=long.vw3", len(want)) == want, "the long document's pages are the HTML output's")
    r, data = s.request("GET", "/doc/pages?path=long.vw3&from=24")
    error_of(r, data, 404, "a page past the end")
    check(json.loads(data).get("pages") == 23, "a page past the end: the answer gives the count")
    r, data = s.request("GET", "/doc/pages?path=long.vw3&from=20&count=16")
    check(sorted(sections(data.decode())) == [20, 21, 22, 23] and r.getheader("X-Last-Page") == "23",
          "a range over the end stops at the last page")

    # More pages than the index keeps points for: the points are thinned,
    # and every page still comes out as the HTML output has it.
    many = long_document(27 * 9000)
    r, data = s.request("POST", "/doc?name=many.vw3", many)
    many_id = json.loads(data)["id"]
    status = wait_indexed(s, "id=" + many_id)
    want = sections(conv("-t", "html", "-", data=many).decode())
    check(status.get("pages") == len(want) == 9000 and status.get("index_error") is None,
          "9,000 pages indexed: %r, %d" % (status, len(want)))
    for n in (1, 2, 4096, 8191, 8192, 8193, 8999, 9000):
        r, data = s.request("GET", "/doc/pages?id=%s&from=%d" % (many_id, n))
        check(sections(data.decode()) == {n: want.get(n)}, "page %d of 9,000 is the HTML output's" % n)

    # A style that runs on over paragraphs holds on a page resumed from a
    # point of the index, where nothing announces it again.
    bold = long_document(27 * 3, extra=b"\x12")
    r, data = s.request("POST", "/doc?name=bold.vw3", bold)
    bold_id = json.loads(data)["id"]
    wait_indexed(s, "id=" + bold_id)
    r, data = s.request("GET", "/doc/pages?id=%s&from=3" % bold_id)
    rows = re.findall(r"<div>(.*?)</div>", data.decode())
    check(len(rows) == 54 and all(row.strip().startswith("<b>") for row in rows if row.strip()),
          "page 3 of a document bold throughout is bold: %r" % rows[:3])

    # What comes from the document is escaped.
    evil = (b"..HEAD1OC <script>alert('head')</script> & \"q\"\r\n"
            b"Text <img src=x onerror=alert(1)> & </section><script>alert(2)</script>\r\n\r\n\x1a\x1aL")
    r, data = s.request("POST", "/doc", evil)
    evil_id = json.loads(data)["id"]
    r, data = s.request("GET", "/doc/pages?id=%s&from=1" % evil_id)
    html = data.decode()
    check(r.status == 200 and "<script" not in html and "<img" not in html and html.count("</section>") == 1 and
          "&lt;script&gt;alert(2)&lt;/script&gt;" in html and "&lt;img src=x onerror=alert(1)&gt; &amp;" in html,
          "a page escapes the document's text and header: %r" % html[:400])
    check("sandbox" in (r.getheader("Content-Security-Policy") or ""), "a page's answer runs nothing")
    r, data = s.request("GET", "/doc/pages?path=%s&from=1" % "%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E.vw3")
    check(r.status == 200 and "<img" not in data.decode(), "a document named like markup shows as pages")

    # Bad requests, each with its status and message. Those about the
    # document itself go to /doc/status too.
    good = "id=" + ident
    pages = [
        (good, 400, "no page number"),
        (good + "&from=0", 400, "page 0"),
        (good + "&from=-1", 400, "a negative page"),
        (good + "&from=abc", 400, "a page that is no number"),
        (good + "&from=1e3", 400, "a page in exponent form"),
        (good + "&from=+3", 400, "a page with a sign"),
        (good + "&from=", 400, "an empty page"),
        (good + "&from=99999999999999999999", 400, "a page past any document"),
        (good + "&from=4", 404, "a page past the end"),
        (good + "&from=1&count=0", 400, "no pages"),
        (good + "&from=1&count=17", 400, "more pages than an answer holds"),
        (good + "&from=1&count=x", 400, "a count that is no number"),
        (good + "&from=1&from=2", 400, "a page given twice"),
    ]
    documents = [
        ("", 400, "no document"),
        (good + "&path=report.vw3", 400, "both id and path"),
        (good + "&colour=red", 400, "an unknown parameter"),
        ("id=" + ident.upper(), 400, "an id in capitals"),
        ("id=" + ident[:63], 400, "a short id"),
        ("id=%sa" % ident, 400, "a long id"),
        ("id=%sz" % ident[:63], 400, "an id that is not hexadecimal"),
        ("id=", 400, "an empty id"),
        ("id=" + "0" * 64, 404, "an unknown id"),
        ("path=letters", 400, "a folder"),
        ("path=notes.txt", 415, "a served file that is no document"),
        ("path=nonesuch.vw3", 404, "a missing file"),
    ]
    cases = [("/doc/pages?" + q, st, w) for q, st, w in pages]
    for q, st, w in documents:
        cases += [("/doc/pages?%s&from=1" % q, st, w), ("/doc/status?" + q, st, w)]
    for target, status, what in cases:
        r, data = s.request("GET", target)
        message = error_of(r, data, status, "%s (%s)" % (target, what))
        if what == "an unknown id":
            check(json.loads(data).get("unknown_id") is True and "POST /doc" in message,
                  "an unknown id says to post the document again: %r" % data)
    r, data = s.request("GET", "/doc/status?%s&wait=99999" % good)
    error_of(r, data, 400, "a wait beyond the limit")
    r, data = s.request("GET", "/doc")
    error_of(r, data, 405, "GET /doc")
    r, data = s.request("POST", "/doc/pages?%s&from=1" % good, b"x")
    error_of(r, data, 405, "POST /doc/pages")
    r, data = s.request("POST", "/doc", b"plain text, no document\n")
    error_of(r, data, 415, "POST /doc of a non-document")
    r, data = s.request("POST", "/doc?force=1", b"plain text, no document\n")
    check(r.status == 200, "POST /doc?force=1 of a non-document: %d" % r.status)
    r, data = s.request("POST", "/doc?name=x&bogus=1", report)
    error_of(r, data, 400, "POST /doc with an unknown parameter")

    # Nothing outside the root, in any spelling, as the path of a document.
    for route in ("/doc/pages", "/doc/status"):
        for t in TRAVERSALS:
            target = "%s?path=%s%s" % (route, t, "&from=1" if route == "/doc/pages" else "")
            r, data = s.request("GET", target)
            check(r.status in (400, 403, 404), "%s: status %d" % (target, r.status))
            check(b"SECRET" not in data and b"root:" not in data, "%s: served something outside" % target)
            check(r.getheader("Content-Type", "").startswith("application/json"), "%s: JSON refusal" % target)

    # Clients that go away before or while the answer comes: the server
    # keeps serving, and the same page comes out whole afterwards.
    r, data = s.request("GET", "/doc/pages?%s&from=1&count=3" % good)
    whole = data
    for keep in (0, 20):
        c = socket.create_connection(("127.0.0.1", s.port), timeout=DEADLINE)
        c.sendall(b"GET /doc/pages?" + good.encode() + b"&from=1&count=3 HTTP/1.1\r\nHost: x\r\n\r\n")
        if keep:
            c.recv(keep)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        c.close()
    r, data = s.admitted("GET", "/doc/pages?%s&from=1&count=3" % good)
    check(r.status == 200 and data == whole, "after clients went away mid-page the pages come out whole: %d" % r.status)


def test_quick_pages(s):
    """Pages answered before the whole document is opened, from a reader
    that saw its first 256 KiB when it opened: the margins of a layout line
    those bytes do not hold whole, or of one beyond them, hold all the same
    wherever the text uses that entry."""
    quick = 256 * 1024
    head = b"..HEAD1OC Quick header\r\n..FOOT1OR Quick page #\r\n"

    def pages(upto, first=0):
        # Long pages: each paragraph carries 40,000 spaces, dropped at its
        # line break, so that pages 2 to 5 end past the first 256 KiB.
        out, i = b"", first
        while upto is None or len(out) < upto:
            out += b"Paragraph %d, long enough to wrap over the lines the margins allow%s here.\r\n\r\n" % (
                i, b" " * 40000 if i % 4 == 0 else b"")
            i += 1
            if upto is None and i - first >= 120:
                break
        return out

    def across(right):
        # A layout line whose marker and left margin lie in the first
        # 256 KiB and whose right margin lies beyond them.
        lead = (head + pages(quick))[:quick - 8] + b"\r\n\r\n"
        return lead + b"\xfa--\\" + b"-" * (right - 3) + b"/\r\n\r\n" + pages(None, 1000) + b"\x1a\x1aL"

    ruler = lambda left, right: b"\xfa" + b"-" * left + b"\\" + b"-" * (right - left - 1) + b"/\r\n"
    cases = [
        ("a layout line across the 256 KiB boundary", across(30)),
        ("the first layout line beyond the first 256 KiB",
         head + pages(quick + 20000) + ruler(4, 40) + b"\r\n" + pages(None, 1000) + b"\x1a\x1aL"),
        ("a keyword line naming an entry defined beyond the first 256 KiB",
         head + ruler(0, 65) + b"\r\n" + pages(150000) + b"..LAYOUT002\r\n" + pages(quick + 20000, 500) +
         ruler(10, 35) + b"\r\n" + pages(None, 1000) + b"\x1a\x1aL"),
    ]
    for what, doc in cases:
        # Runs of spaces this long make it text to identification: forced.
        want = sections(conv("--force", "-t", "html", "-", data=doc).decode())
        check(len(want) > 8, "%s: the document has pages past 8: %d" % (what, len(want)))
        r, data = s.request("POST", "/doc?name=quick.vw3&force=1", doc)
        ident = json.loads(data)["id"]
        for n in range(1, 9):
            r, data = s.request("GET", "/doc/pages?id=%s&from=%d" % (ident, n))
            check(r.status == 200 and sections(data.decode()) == {n: want[n]},
                  "%s: page %d is the HTML output's" % (what, n))


def test_index_waits(report):
    """A page beyond what the index knows waits for it, with progress; the
    first page does not. With one indexer at once, a long document's pass
    holds a second document's back."""
    s = Server("--indexers", "1", "--cache-documents", "2")
    try:
        slow = big_document(400000)
        r, data = s.request("POST", "/doc?name=slow.vw3", slow)
        slow_id = json.loads(data)["id"]
        r, data = s.request("GET", "/doc/status?id=" + slow_id)
        check(r.status == 200 and json.loads(data)["size"] == len(slow), "the slow document's pass starts")
        longdoc = long_document(27 * 100)
        r, data = s.request("POST", "/doc?name=long.vw3", longdoc)
        long_id = json.loads(data)["id"]
        r, data = s.request("GET", "/doc/pages?id=%s&from=90" % long_id)
        check(r.status == 202 and r.getheader("Retry-After") == "1", "a page not indexed yet: %d %r" % (r.status, data))
        progress = json.loads(data)
        check(progress.get("done") is False and progress.get("size") == len(longdoc) and "pages" in progress,
              "the wait reports progress: %r" % progress)
        r, data = s.request("GET", "/doc/pages?id=%s&from=1" % long_id)
        check(r.status == 200 and "Long page 1<" in data.decode(), "the first page does not wait for the index")
        # The long document's pass waits for the slow one's: each is
        # waited for while it moves.
        wait_indexed(s, "id=" + slow_id)
        wait_indexed(s, "id=" + long_id)
        r, data = s.request("GET", "/doc/pages?id=%s&from=90" % long_id)
        page = sections(data.decode()).get(90, "")
        check(r.status == 200 and "Long page 90" in page and "Paragraph %d of" % (89 * 27) in page,
              "once indexed, the page is there: %r" % page[:200])

        # A server that no longer holds an upload (evicted here; another
        # replica alike) says so; posted again, the same id serves.
        r, data = s.request("POST", "/doc", report)
        r, data = s.request("GET", "/doc/pages?id=%s&from=1" % slow_id)
        error_of(r, data, 404, "an evicted upload")
        check(json.loads(data).get("unknown_id") is True, "an evicted upload is an unknown id")
        r, data = s.request("POST", "/doc", slow)
        check(json.loads(data)["id"] == slow_id, "posted again, the same id")
        r, data = s.request("GET", "/doc/pages?id=%s&from=1" % slow_id)
        check(r.status == 200 and "Paragraph 0 of the archive" in data.decode(), "posted again, it serves")
    finally:
        code, left = s.stop()
        check(code == 0 and not left, "index server: exit %d, left %r" % (code, left))


def test_shutdown(doc):
    """SIGTERM and SIGINT with a download in flight: an orderly end, and
    nothing left in TMPDIR."""
    for sig in (signal.SIGTERM, signal.SIGINT):
        s = Server("--grace", "1")
        c = s.conn()
        c.request("POST", "/convert?to=text", doc * 2)
        r = c.getresponse()
        check(r.status == 200 and len(r.read(100)) == 100, "a download in flight")
        code, left = s.stop(sig)
        c.close()
        check(code == 0, "exit status after %s: %d" % (sig.name, code))
        check(not left, "temporary files left after %s: %r" % (sig.name, left))
        check("stopped" in s.stderr, "the server says it stopped")


def test_command_line():
    r = subprocess.run([SERVE, "--help"], capture_output=True, text=True)
    check(r.returncode == 0 and "--listen" in r.stdout and "--max-body" in r.stdout, "--help")
    r = subprocess.run([SERVE, "--version"], capture_output=True, text=True)
    check(r.returncode == 0 and r.stdout.startswith("vw3serve "), "--version")
    for args, code, words in [(["--bogus"], 2, "unknown option"), (["--listen", "nowhere"], 2, "ADDR:PORT"),
                              (["--listen", "127.0.0.1:99999"], 2, "65535"), (["--max-body", "lots"], 2, "invalid"),
                              (["--root", "/nonexistent/dir", "--listen", "127.0.0.1:0"], 1, "/nonexistent/dir"),
                              (["--filter", "/nonexistent.so", "--listen", "127.0.0.1:0"], 1, "/nonexistent.so"),
                              (["stray"], 2, "unexpected argument")]:
        r = subprocess.run([SERVE, *args], capture_output=True, text=True, timeout=DEADLINE)
        check(r.returncode == code and words in r.stderr and not r.stdout,
              "%r: exit %d, %r" % (args, r.returncode, r.stderr))
    # A port taken: the error names it.
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    spec = "127.0.0.1:%d" % taken.getsockname()[1]
    r = subprocess.run([SERVE, "--listen", spec], capture_output=True, text=True, timeout=DEADLINE)
    check(r.returncode == 1 and spec in r.stderr and "in use" in r.stderr, "a port in use: %r" % r.stderr)
    taken.close()


def main():
    base = tempfile.mkdtemp(prefix="vw3serve-test-")
    try:
        root = make_root(base)
        before = snapshot(base)
        test_command_line()
        s = Server("--max-conversions", "1", root=root)
        test_api(s)
        doc = test_streaming(s)
        test_busy(s, doc)
        test_root(s, root, base)
        test_pages(s, root)
        test_quick_pages(s)
        r, _ = s.request("GET", "/")
        check(r.status == 200 and "script-src 'self'" in (r.getheader("Content-Security-Policy") or ""), "the page")
        code, left = s.stop()
        check(code == 0 and not left, "main server: exit %d, left %r, said %s" % (code, left, s.stderr[-3000:]))
        lines = [l for l in s.stderr.splitlines() if re.match(r"vw3serve: 127\.0\.0\.1 [A-Z]+ /\S* \d{3} \d+ bytes [\d.]+ ms$", l)]
        check(any(" POST /convert?to=text 200 " in l for l in lines), "a log line per request")
        check(any(" GET /list/.. 400 " in l for l in lines), "refusals are logged with their status")
        test_index_waits(open(os.path.join(SAMPLES, "report.vw3"), "rb").read())
        test_limits()
        test_slow_clients(doc)
        test_shutdown(doc)
        check(snapshot(base) == before, "nothing in the served folder or beside it changed")
    finally:
        shutil.rmtree(base)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all server checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
