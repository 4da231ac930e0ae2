#!/usr/bin/env python3
"""vw3serve against vw3conv on the same documents (median of N rounds, with
the range, as compare.py reports), checked against the goals.

    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVW3_BUILD_BENCH=ON
    cmake --build build/bench
    python3 bench/serve_bench.py --build build/bench [--rounds 5] [--memory-size 64M]

(a) large: POST /convert?to=text of a 64 MiB document, the answer read and
    dropped, against `vw3conv -t text FILE > /dev/null`; paired rounds, in
    alternating order; goal <= 1.2x.
(b) small: the samples and a few small generated documents, converted to
    text over and over for --seconds by 8 client processes (each on its own
    kept-alive connection) against 8 processes each running vw3conv on the
    same documents in turn: requests per second against runs per second.
(c) memory: 16 clients at once, each posting a different generated document
    of --memory-size (64 MiB by default; 64M-256M keeps the disk use modest:
    the documents and the server's spooled bodies), then 16 clients each
    reading a different one through --root's /file/PATH?to=text: the
    server's peak resident memory (VmHWM); goal <= 256 MiB.

The clients are Python (http.client), so their own cost counts against the
server. Generated documents are kept in BUILD/bench-docs, as compare.py
keeps them. Standard library only.
"""
import argparse
import concurrent.futures
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import MIB, Stats, fail, parse_size, ratios, size_name  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Server:
    def __init__(self, serve, *args):
        self.tmp = tempfile.mkdtemp(prefix="serve-bench-")
        self.proc = subprocess.Popen(
            [serve, "--listen", "127.0.0.1:0", "--max-body", "1G", "--max-conversions", "64",
             "--max-connections", "256", *args],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=dict(os.environ, TMPDIR=self.tmp))
        m = re.search(r":(\d+)/", self.proc.stdout.readline())
        if not m:
            fail("vw3serve did not print its address")
        self.port = int(m.group(1))

    def peak_rss(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            return int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1)) * 1024

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        shutil.rmtree(self.tmp)


def post_file(port, path, target="/convert?to=text"):
    """POST a file as the body; read the answer to the end. Output bytes."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600, blocksize=1 << 20)
    with open(path, "rb") as f:
        c.request("POST", target, body=f, headers={"Content-Length": str(os.path.getsize(path))})
        r = c.getresponse()
        n = drain(r)
    c.close()
    if r.status != 200:
        fail("%s: POST %s: %d" % (path, target, r.status))
    return n


def get(port, target):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    c.request("GET", target)
    r = c.getresponse()
    n = drain(r)
    c.close()
    if r.status != 200:
        fail("GET %s: %d" % (target, r.status))
    return n


def r_json(r):
    return json.loads(r.read())


def drain(r):
    n = 0
    while True:
        piece = r.read(1 << 20)
        if not piece:
            return n
        n += len(piece)


def small_client(port, bodies, seconds):
    """One client process: POST the bodies in turn on one connection."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    done, end = 0, time.monotonic() + seconds
    while time.monotonic() < end:
        c.request("POST", "/convert?to=text", body=bodies[done % len(bodies)])
        r = c.getresponse()
        r.read()
        if r.status != 200:
            raise RuntimeError("status %d" % r.status)
        done += 1
    c.close()
    return done


def small_conv(conv, paths, seconds):
    done, end = 0, time.monotonic() + seconds
    while time.monotonic() < end:
        subprocess.run([conv, "-t", "text", paths[done % len(paths)]], stdout=subprocess.DEVNULL, check=True)
        done += 1
    return done


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.gen = os.path.join(self.build, "bench", "vw3_gen_document")
        self.conv = os.path.join(self.build, "host", "vw3conv")
        self.serve = os.path.join(self.build, "server", "vw3serve")
        for tool in (self.gen, self.conv, self.serve):
            if not os.access(tool, os.X_OK):
                fail("%s not built (configure %s with -DVW3_BUILD_BENCH=ON)" % (tool, self.build))
        self.docs = os.path.abspath(args.docs or os.path.join(self.build, "bench-docs"))
        os.makedirs(self.docs, exist_ok=True)
        self.results = []

    def document(self, size, seed=1, folder=None):
        folder = folder or self.docs
        path = os.path.join(folder, "prose-%s-seed%d.vw3" % (size_name(size), seed))
        if not os.path.exists(path) or os.path.getsize(path) != size:
            with open(path + ".tmp", "wb") as out:
                subprocess.run([self.gen, str(size), str(seed)], stdout=out, check=True)
            os.replace(path + ".tmp", path)
        return path

    def record(self, goal, figure, ok):
        self.results.append((goal, figure, ok))
        print("  %s: %s%s" % (goal, figure, "" if ok is None else ("  ok" if ok else "  MISSED")))

    def large(self):
        path = self.document(64 * MIB)
        s = Server(self.serve)
        try:
            post_file(s.port, path)  # warm: page cache and the server's first conversion
            server_s, conv_s = [], []
            for i in range(self.args.rounds):
                for which in ((0, 1) if i % 2 == 0 else (1, 0)):
                    t0 = time.perf_counter()
                    if which == 0:
                        post_file(s.port, path)
                        server_s.append(time.perf_counter() - t0)
                    else:
                        with open(os.devnull, "wb") as null:
                            subprocess.run([self.conv, "-t", "text", path], stdout=null, check=True)
                        conv_s.append(time.perf_counter() - t0)
        finally:
            s.stop()
        r = ratios(server_s, conv_s)
        print("(a) 64 MiB to text: POST /convert %s, vw3conv %s" % (Stats(server_s).fmt(unit=" s"),
                                                                  Stats(conv_s).fmt(unit=" s")))
        self.record("POST /convert?to=text / vw3conv -t text, 64 MiB <= 1.2x", r.fmt(unit="x"), r.median <= 1.2)

    def small(self):
        paths = sorted(os.path.join(ROOT, "samples", n) for n in os.listdir(os.path.join(ROOT, "samples"))
                       if n.endswith(".vw3"))
        paths += [self.document(size, seed) for size, seed in ((2048, 2), (8192, 3), (32768, 4))]
        bodies = [open(p, "rb").read() for p in paths]
        clients, seconds = 8, self.args.seconds
        s = Server(self.serve)
        rps, cps = [], []
        try:
            with concurrent.futures.ProcessPoolExecutor(clients) as pool:
                list(pool.map(small_client, [s.port] * clients, [bodies] * clients, [0.2] * clients))  # warm
                for _ in range(self.args.rounds):
                    t0 = time.perf_counter()
                    n = sum(pool.map(small_client, [s.port] * clients, [bodies] * clients, [seconds] * clients))
                    rps.append(n / (time.perf_counter() - t0))
                    with concurrent.futures.ThreadPoolExecutor(clients) as threads:
                        t0 = time.perf_counter()
                        n = sum(threads.map(small_conv, [self.conv] * clients, [paths] * clients,
                                            [seconds] * clients))
                    cps.append(n / (time.perf_counter() - t0))
        finally:
            s.stop()
        print("(b) %d small documents (%d B-%d B), 8 at once for %.1f s a round:" %
              (len(paths), min(map(len, bodies)), max(map(len, bodies)), seconds))
        self.record("vw3serve requests/s, 8 clients", Stats(rps).fmt("%.0f"), None)
        self.record("vw3conv runs/s, 8 in parallel", Stats(cps).fmt("%.0f"), None)
        self.record("requests/s over runs/s", ratios(rps, cps).fmt("%.1f", "x"), None)

    def memory(self):
        size, clients = parse_size(self.args.memory_size), 16
        folder = os.path.join(self.docs, "serve-memory")
        os.makedirs(folder, exist_ok=True)
        paths = [self.document(size, 100 + i, folder) for i in range(clients)]
        for what, args, run in [
            ("POST /convert", [], lambda port, p: post_file(port, p)),
            ("GET /file (--root)", ["--root", folder],
             lambda port, p: get(port, "/file/%s?to=text" % os.path.basename(p))),
        ]:
            peaks = []
            for _ in range(self.args.memory_rounds):
                s = Server(self.serve, *args)
                try:
                    with concurrent.futures.ThreadPoolExecutor(clients) as threads:
                        list(threads.map(lambda p: run(s.port, p), paths))
                    peaks.append(s.peak_rss() / MIB)
                finally:
                    s.stop()
            self.record("(c) peak RSS, 16 clients x %s different documents, %s <= 256 MiB" % (size_name(size), what),
                        Stats(peaks).fmt("%.1f", " MiB"), max(peaks) <= 256)

    def first(self):
        """The first page of a 1 GiB document against that of a 1 KiB one,
        through GET /doc/pages as the page asks for it, each from a server
        that has not seen the document (nothing indexed, nothing cached)."""
        folder = os.path.join(self.docs, "serve-first")
        os.makedirs(folder, exist_ok=True)
        big = os.path.basename(self.document(parse_size(self.args.first_size), 1, folder))
        small = os.path.basename(self.document(1024, 1, folder))
        times = {big: [], small: []}
        for i in range(self.args.rounds * 2):
            for name in ((big, small) if i % 2 == 0 else (small, big)):
                s = Server(self.serve, "--root", folder)
                try:
                    get(s.port, "/formats")  # the server is up and has answered once
                    t0 = time.perf_counter()
                    n = get(s.port, "/doc/pages?path=%s&from=1" % name)
                    times[name].append(time.perf_counter() - t0)
                    if n < 100:
                        fail("%s: page 1 is %d bytes" % (name, n))
                finally:
                    s.stop()
        r = ratios(times[big], times[small])
        print("(d) first page: %s %s, 1 KiB %s" % (size_name(parse_size(self.args.first_size)),
                                                  Stats([t * 1000 for t in times[big]]).fmt("%.2f", " ms"),
                                                  Stats([t * 1000 for t in times[small]]).fmt("%.2f", " ms")))
        self.record("first page %s / 1 KiB <= 1.5x" % size_name(parse_size(self.args.first_size)), r.fmt(unit="x"),
                    r.median <= 1.5)

    def pages_memory(self):
        """16 clients, each reading a different large document page by page
        (the first pages in order, then jumps that wait for the index) for
        --pages-seconds while the server indexes them: its peak RSS."""
        size, clients = parse_size(self.args.pages_size), 16
        folder = os.path.join(self.docs, "serve-pages")
        os.makedirs(folder, exist_ok=True)
        names = [os.path.basename(self.document(size, 200 + i, folder)) for i in range(clients)]
        seconds = self.args.pages_seconds

        def reader(port, name, index):
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
            pages, end, n, jump = 0, time.monotonic() + seconds, 1, 0
            while time.monotonic() < end:
                c.request("GET", "/doc/pages?path=%s&from=%d" % (name, n))
                r = c.getresponse()
                r.read()
                if r.status == 202:
                    c.request("GET", "/doc/status?path=%s&wait=500" % name)
                    c.getresponse().read()
                    continue
                if r.status == 404 and n > 1:  # past the end: from the start again
                    n = 1
                    continue
                if r.status != 200:
                    raise RuntimeError("%s page %d: %d" % (name, n, r.status))
                pages += 1
                # Forty pages in order, then a jump ahead, and so on.
                if pages % 40 == 0:
                    jump += 1
                    n += 1000 * (jump + index % 3)
                else:
                    n += 1
            c.request("GET", "/doc/status?path=%s" % name)
            status = r_json(c.getresponse())
            c.close()
            return pages, status["position"]

        peaks, done = [], []
        for _ in range(self.args.memory_rounds):
            s = Server(self.serve, "--root", folder, "--cache-documents", "64", "--indexers", str(self.args.indexers))
            try:
                with concurrent.futures.ThreadPoolExecutor(clients) as threads:
                    results = list(threads.map(lambda a: reader(s.port, *a), zip(names, range(clients))))
                peaks.append(s.peak_rss() / MIB)
                done.append((sum(p for p, _ in results), sum(pos for _, pos in results)))
            finally:
                s.stop()
        for pages, indexed in done:
            print("    %d pages read in %.0f s; %s of %d documents indexed meanwhile (--indexers %d)" %
                  (pages, seconds, size_name(indexed - indexed % MIB) if indexed >= MIB else indexed, clients,
                   self.args.indexers))
        self.record("(e) peak RSS, 16 clients x %s different documents as pages <= 256 MiB" % size_name(size),
                    Stats(peaks).fmt("%.1f", " MiB"), max(peaks) <= 256)

    def run(self):
        parts = self.args.only.split(",") if self.args.only else ["large", "small", "memory", "first", "pages_memory"]
        for part in parts:
            getattr(self, part)()
        missed = [g for g, _, ok in self.results if ok is False]
        print("\n%d goal(s) missed" % len(missed) if missed else "\nall goals met")
        return 1 if missed else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "bench"))
    ap.add_argument("--docs", help="where generated documents go (default BUILD/bench-docs)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=2.0, help="length of a round of (b)")
    ap.add_argument("--memory-size", default="64M", help="size of each of (c)'s 16 documents")
    ap.add_argument("--memory-rounds", type=int, default=3)
    ap.add_argument("--first-size", default="1G", help="the large document of (d)")
    ap.add_argument("--pages-size", default="1G", help="size of each of (e)'s 16 documents")
    ap.add_argument("--pages-seconds", type=float, default=20.0, help="how long (e)'s clients read")
    ap.add_argument("--indexers", type=int, default=2, help="vw3serve --indexers in (e)")
    ap.add_argument("--only", help="comma-separated: large, small, memory, first, pages_memory")
    sys.exit(Bench(ap.parse_args()).run())


if __name__ == "__main__":
    main()
