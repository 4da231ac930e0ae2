#!/usr/bin/env python3
"""Measure vw3view on a large document against a small one, and its `G`
against the converter's whole pass, with the goals checked.

    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVW3_BUILD_BENCH=ON
    cmake --build build/bench
    python3 bench/viewer_bench.py --build build/bench

Figures (ratios from one run, medians of --rounds):
  first screen   time from start to the first screen, 1 GiB / 1 KiB   goal <= 1.5
  G              start to the last screen on 1 GiB / vw3conv -t text
                 of it to /dev/null                                    goal <= 1.3
  index memory   the viewer's own count ('=' key) after G on 1 GiB      goal <= 16 MiB
  peak RSS       VmHWM after G on 1 GiB / the same on 1 KiB            goal <= 3
  folder list    first screen of a folder of --files files (100,000) /
                 ls -l of it to /dev/null                              goal <= 1.5
  folder memory  VmHWM once every entry is identified, MiB             goal <= 64
  :n             from :n to the next file's screen / from start to the
                 screen of that file opened alone (1 GiB, in tmux)     goal <= 1.5

The first screen is timed in a pseudo-terminal: the viewer reads keys only
once it has drawn the first screen, so 'q' sent at the start ends it right
after. G is timed in tmux by polling the screen for the last page's status
(a poll every 20 ms; G takes seconds). The documents are generated in a
temporary directory under /tmp and deleted afterwards. Standard library only.
"""
import argparse
import fcntl
import os
import pty
import re
import select
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time

GIB = 1 << 30


def fail(msg):
    print("viewer_bench.py: " + msg, file=sys.stderr)
    sys.exit(1)


def env():
    e = dict(os.environ, TERM="screen", LANG="C.UTF-8", LC_ALL="C.UTF-8")
    return e


def first_screen_seconds(view, path):
    """Start vw3view in an 80x24 pseudo-terminal with 'q' waiting; the time
    until it exits."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    os.write(master, b"q")
    start = time.perf_counter()
    proc = subprocess.Popen([view, path], stdin=slave, stdout=slave, stderr=slave, env=env(),
                            start_new_session=True)
    os.close(slave)
    while proc.poll() is None:
        r, _, _ = select.select([master], [], [], 0.05)
        if r:
            try:
                os.read(master, 65536)
            except OSError:
                break
    proc.wait()
    elapsed = time.perf_counter() - start
    os.close(master)
    if proc.returncode != 0:
        fail("vw3view %s exited %d" % (path, proc.returncode))
    return elapsed


class Tmux:
    def __init__(self, tmp, name="bench"):
        # A server of its own per use: one just killed may still be going away.
        Tmux.runs = getattr(Tmux, "runs", 0) + 1
        self.sock = os.path.join(tmp, "%s.%d.sock" % (name, Tmux.runs))

    def __call__(self, *args):
        return subprocess.run(["tmux", "-S", self.sock, "-f", "/dev/null", *args], check=True,
                              capture_output=True, text=True, timeout=60).stdout

    def screen(self):
        return self("capture-pane", "-p").split("\n")

    def wait(self, pattern, deadline):
        rx = re.compile(pattern)
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            for row in self.screen():
                m = rx.search(row)
                if m:
                    return m
            time.sleep(0.02)
        fail("waited %ds for /%s/; the screen:\n%s" % (deadline, pattern, "\n".join(self.screen())))


def g_run(view, path, tmp, deadline):
    """Seconds from start to the last screen after G, the index's memory
    in bytes as the viewer reports it, and the peak RSS in KiB."""
    t = Tmux(tmp)
    name = os.path.basename(path)
    start = time.perf_counter()
    t("new-session", "-d", "-x", "200", "-y", "24", "env", "TERM=screen", "LANG=C.UTF-8", view, path)
    try:
        pid = int(t("display-message", "-p", "#{pane_pid}").strip())
        t.wait(re.escape(name), deadline)
        t("send-keys", "G")
        t.wait(r"page [-\d]+ of \d+", deadline)
        elapsed = time.perf_counter() - start
        t("send-keys", "=")
        m = t.wait(r"index (\d+) points, every (\d+) paragraphs, (\d+) KiB", 60)
        with open("/proc/%d/status" % pid) as f:
            hwm = int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))
        t("send-keys", "q")
        return elapsed, int(m.group(3)) * 1024, hwm, int(m.group(1)), int(m.group(2))
    finally:
        subprocess.run(["tmux", "-S", t.sock, "kill-server"], capture_output=True)


def make_folder(path, files, gen):
    """files entries: documents, text and binary files of a few hundred
    bytes, and one folder in a thousand."""
    os.makedirs(path)
    doc = subprocess.run([gen, "600"], capture_output=True, check=True).stdout
    blobs = [doc, b"plain words\r\nof a letter\r\n", bytes(range(256)) * 2]
    for i in range(files):
        name = os.path.join(path, "ENTRY%06d.%s" % (i, ("VW3", "TXT", "BIN")[i % 3]))
        if i % 1000 == 999:
            os.mkdir(name)
            continue
        with open(name, "wb") as f:
            f.write(blobs[i % 3])


def ls_seconds(path):
    start = time.perf_counter()
    subprocess.run(["ls", "-l", path], stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def folder_memory(view, path, tmp, files):
    """VmHWM in KiB once the list has identified every entry, and the
    seconds that took."""
    t = Tmux(tmp)
    start = time.perf_counter()
    t("new-session", "-d", "-x", "120", "-y", "30", "env", "TERM=screen", "LANG=C.UTF-8", view, path)
    try:
        pid = int(t("display-message", "-p", "#{pane_pid}").strip())
        t.wait(r"entry 1 of %d" % (files + 1), 120)
        end = time.monotonic() + 1800
        while any("identifying" in r for r in t.screen()):
            if time.monotonic() > end:
                fail("the folder list did not identify every entry in 30 minutes")
            time.sleep(0.2)
        elapsed = time.perf_counter() - start
        with open("/proc/%d/status" % pid) as f:
            hwm = int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))
        t("send-keys", "q")
        return hwm, elapsed
    finally:
        subprocess.run(["tmux", "-S", t.sock, "kill-server"], capture_output=True)


def next_file_seconds(view, first, second, tmp):
    """Seconds from :n to the second file's first screen, and from start
    to the first screen of the second file opened alone, both in tmux."""
    name = re.escape(os.path.basename(second))
    t = Tmux(tmp)
    try:
        t("new-session", "-d", "-x", "200", "-y", "24", "env", "TERM=screen", "LANG=C.UTF-8", view, first, second)
        t.wait(r"file 1 of 2", 120)
        start = time.perf_counter()
        t("send-keys", ":", "n")
        t.wait(name + r"\s+file 2 of 2\s+page", 120)
        switched = time.perf_counter() - start
    finally:
        subprocess.run(["tmux", "-S", t.sock, "kill-server"], capture_output=True)
    t = Tmux(tmp)
    try:
        start = time.perf_counter()
        t("new-session", "-d", "-x", "200", "-y", "24", "env", "TERM=screen", "LANG=C.UTF-8", view, second)
        t.wait(name + r"\s+page", 120)
        alone = time.perf_counter() - start
    finally:
        subprocess.run(["tmux", "-S", t.sock, "kill-server"], capture_output=True)
    return switched, alone


def conv_seconds(conv, path):
    start = time.perf_counter()
    subprocess.run([conv, "-t", "text", path], stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build/bench", help="build directory (default build/bench)")
    ap.add_argument("--size", default="1G", help="the large document: 1G (default), 64M, ...")
    ap.add_argument("--rounds", type=int, default=5, help="rounds of the first-screen timing (default 5)")
    ap.add_argument("--g-rounds", type=int, default=3, help="rounds of G and the converter (default 3)")
    ap.add_argument("--files", type=int, default=100000, help="entries of the folder listed (default 100000)")
    args = ap.parse_args()
    m = re.fullmatch(r"(\d+)([KMG]?)", args.size.upper())
    if not m:
        fail("not a size: " + args.size)
    size = int(m.group(1)) << {"": 0, "K": 10, "M": 20, "G": 30}[m.group(2)]
    build = os.path.abspath(args.build)
    gen = os.path.join(build, "bench", "vw3_gen_document")
    view = os.path.join(build, "viewer", "vw3view")
    conv = os.path.join(build, "host", "vw3conv")
    for tool in (gen, view, conv):
        if not os.access(tool, os.X_OK):
            fail("%s not built (configure with -DVW3_BUILD_BENCH=ON)" % tool)
    if shutil.which("tmux") is None:
        fail("tmux is needed (scripts/setup.sh installs it)")

    results = []
    with tempfile.TemporaryDirectory(prefix="vw3view-bench.", dir="/tmp") as tmp:
        small = os.path.join(tmp, "small.vw3")
        large = os.path.join(tmp, "large.vw3")
        for path, n in ((small, 1024), (large, size)):
            with open(path, "wb") as out:
                subprocess.run([gen, str(n)], stdout=out, check=True)
        print("documents: %s (%d bytes), %s (%d bytes)" % (small, os.path.getsize(small), large, size))
        for path in (small, large):  # into the page cache, as for any later run
            subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)

        fs_small = [first_screen_seconds(view, small) for _ in range(args.rounds)]
        fs_large = [first_screen_seconds(view, large) for _ in range(args.rounds)]
        a, b = statistics.median(fs_large), statistics.median(fs_small)
        print("first screen: %.4f s on %s, %.4f s on 1 KiB (medians of %d)" % (a, args.size, b, args.rounds))
        results.append(("first screen %s / 1 KiB" % args.size, a / b, 1.5))

        deadline = max(120, size // (8 << 20))
        g_large = [g_run(view, large, tmp, deadline) for _ in range(args.g_rounds)]
        conv_large = [conv_seconds(conv, large) for _ in range(args.g_rounds)]
        g_small = g_run(view, small, tmp, 60)
        gs = statistics.median([g[0] for g in g_large])
        cs = statistics.median(conv_large)
        print("G: %.2f s on %s; vw3conv -t text to /dev/null %.2f s (medians of %d)" % (gs, args.size, cs,
                                                                                    args.g_rounds))
        results.append(("G / vw3conv on %s" % args.size, gs / cs, 1.3))
        index_bytes, points, stride = g_large[-1][1], g_large[-1][3], g_large[-1][4]
        print("index: %d points, every %d paragraphs, %.1f MiB" % (points, stride, index_bytes / (1 << 20)))
        results.append(("index memory on %s, MiB" % args.size, index_bytes / (1 << 20), 16))
        hwm_large = max(g[2] for g in g_large)
        print("peak RSS after G: %d KiB on %s, %d KiB on 1 KiB" % (hwm_large, args.size, g_small[2]))
        results.append(("peak RSS %s / 1 KiB" % args.size, hwm_large / g_small[2], 3))

        nf = [next_file_seconds(view, small, large, tmp) for _ in range(args.rounds)]
        sw, al = statistics.median([n[0] for n in nf]), statistics.median([n[1] for n in nf])
        print(":n: %.4f s to the screen of %s; %.4f s opening it alone (medians of %d)" % (sw, args.size, al,
                                                                                       args.rounds))
        results.append((":n / opening alone", sw / al, 1.5))

        folder = os.path.join(tmp, "folder")
        make_folder(folder, args.files, gen)
        ls_seconds(folder)  # the entries into the cache, as for any later run
        fl = [first_screen_seconds(view, folder) for _ in range(args.rounds)]
        ls = [ls_seconds(folder) for _ in range(args.rounds)]
        a, b = statistics.median(fl), statistics.median(ls)
        print("folder list: %.4f s to the first screen of %d entries; ls -l %.4f s (medians of %d)" % (
            a, args.files, b, args.rounds))
        results.append(("folder list / ls -l, %d files" % args.files, a / b, 1.5))
        hwm, took = folder_memory(view, folder, tmp, args.files)
        print("folder list: %d KiB peak RSS, every entry identified in %.1f s" % (hwm, took))
        results.append(("folder list memory, MiB", hwm / 1024, 64))
    # The temporary directory and the documents in it are gone here.

    print()
    bad = 0
    for goal, value, limit in results:
        ok = value <= limit
        bad += not ok
        print("%-32s %8.3f  (goal <= %g)  %s" % (goal, value, limit, "ok" if ok else "MISSED"))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
