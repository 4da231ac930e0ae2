#!/usr/bin/env python3
"""Measure the module and the converter side by side with their floors and
print ratios (median of N rounds, with the range), checked against goals.

    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVW3_BUILD_BENCH=ON
    cmake --build build/bench
    python3 bench/compare.py --build build/bench

Generated documents are kept in BUILD/bench-docs (deterministic, so they
are made once). Standard library only.
"""
import argparse
import json
import os
import re
import resource
import shlex
import shutil
import statistics
import subprocess
import sys
import time

MIB = 1 << 20


def fail(msg):
    print("compare.py: " + msg, file=sys.stderr)
    sys.exit(1)


def size_name(size):
    for unit, scale in (("G", 1 << 30), ("M", MIB), ("K", 1 << 10)):
        if size % scale == 0:
            return "%d%s" % (size // scale, unit)
    return str(size)


def parse_size(text):
    m = re.fullmatch(r"(\d+)([KMG]?)", text.strip().upper())
    if not m:
        raise argparse.ArgumentTypeError("not a size: " + text)
    return int(m.group(1)) << {"": 0, "K": 10, "M": 20, "G": 30}[m.group(2)]


# Run by the package's interpreter: convert every path with 1 and with N
# threads, ROUNDS times each, through a Python thread pool over convert()
# and through convert_many(); print the seconds as JSON.
THREADS = r"""
import json, sys, time
from concurrent.futures import ThreadPoolExecutor
import vw3filter
threads, rounds, paths = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]

def pool(n):
    with ThreadPoolExecutor(n) as p:
        for _ in p.map(lambda path: vw3filter.convert(path, "text"), paths):
            pass

def many(n):
    for _ in vw3filter.convert_many(paths, "text", threads=n):
        pass

times = {}
for _ in range(rounds):
    for way in (pool, many):
        for n in (1, threads):
            start = time.perf_counter()
            way(n)
            times.setdefault("%s %d" % (way.__name__, n), []).append(time.perf_counter() - start)
print(json.dumps(times))
"""


def cache_value(build, name):
    """A variable of BUILD/CMakeCache.txt, or None."""
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


class Stats:
    """Median and range of a list of values."""

    def __init__(self, values):
        self.values = sorted(values)
        self.median = statistics.median(self.values)
        self.low = self.values[0]
        self.high = self.values[-1]

    def fmt(self, spec="%.3f", unit=""):
        return "%s%s (range %s-%s, n=%d)" % (spec % self.median, unit, spec % self.low,
                                              spec % self.high, len(self.values))


def ratios(a, b):
    return Stats([x / y for x, y in zip(a, b)])


class Bench:
    def __init__(self, args):
        self.args = args
        self.floor_s = self.append_s = self.module_s = None  # 64M medians from (a), seconds
        self.build = os.path.abspath(args.build)
        self.bin = os.path.join(self.build, "bench")
        self.docs = os.path.abspath(args.docs or os.path.join(self.build, "bench-docs"))
        os.makedirs(self.docs, exist_ok=True)
        self.conv = args.vw3conv or os.path.join(self.build, "host", "vw3conv")
        self.results = []  # (goal, figure, ok or None)
        for tool in ("vw3_gen_document", "vw3_bench_core", "vw3_bench_alloc", "vw3_bench_whole"):
            if not os.access(os.path.join(self.bin, tool), os.X_OK):
                fail("%s not built in %s (configure with -DVW3_BUILD_BENCH=ON)" % (tool, self.bin))

    def document(self, size):
        path = os.path.join(self.docs, "prose-%s-seed%d.vw3" % (size_name(size), self.args.seed))
        if not os.path.exists(path) or os.path.getsize(path) != size:
            with open(path + ".tmp", "wb") as out:
                subprocess.run([os.path.join(self.bin, "vw3_gen_document"), str(size),
                                str(self.args.seed)], stdout=out, check=True)
            os.replace(path + ".tmp", path)
        return path

    def record(self, goal, figure, ok):
        self.results.append((goal, figure, ok))

    def have_conv(self):
        return os.access(self.conv, os.X_OK)

    # (a), (d) in process, prescan
    def module(self):
        small, big = self.document(MIB), self.document(self.args.size)
        out = subprocess.run([os.path.join(self.bin, "vw3_bench_core"), str(self.args.rounds),
                              small, big], stdout=subprocess.PIPE, check=True, text=True).stdout
        rows = [json.loads(line) for line in out.splitlines() if line.strip()]
        s, b = rows
        print("(a) module open + convert, counting host, %s in memory" % size_name(b["bytes"]))
        floor = Stats(b["floor_ns"])
        append = Stats(b["append_floor_ns"])
        mod = Stats(b["module_ns"])
        so_floor = Stats(b["module_floor_ns"])
        self.floor_s = floor.median / 1e9
        self.append_s = so_floor.median / 1e9
        self.module_s = mod.median / 1e9
        mod_append = Stats(b["module_append_ns"])
        # The floor's loop sits in a shared object of its own, so that its
        # calls cross into the program as the module's do; from inside the
        # program the same calls cost less (the previous round's floor,
        # printed beside it for one round).
        print("    floor (1 indirect call/byte from a shared object to a callee that appends to a buffer): "
              "%.0f MB/s   module with that callee: %.0f MB/s" % (b["bytes"] / so_floor.median * 1e3,
                                                                  b["bytes"] / mod_append.median * 1e3))
        r = ratios(b["module_append_ns"], b["module_floor_ns"])
        print("    module / floor             = %s   goal <= 1.2" % r.fmt("%.3f", "x"))
        self.record("(a) module / floor <= 1.2", "%.3fx" % r.median, r.median <= 1.2)
        inside = ratios(b["module_append_ns"], b["append_floor_ns"])
        print("    previous floor, its loop inside the program: %.0f MB/s; module / previous floor = %s" %
              (b["bytes"] / append.median * 1e3, inside.fmt("%.3f", "x")))
        self.record("(a) module / previous in-program floor", "%.3fx" % inside.median, None)
        cross = ratios(b["module_floor_ns"], b["append_floor_ns"])
        print("    the same floor from a shared object / from inside the program = %s" % cross.fmt("%.3f", "x"))
        # The floor of earlier rounds, whose callee bumps two counters: each
        # call waits on the merged store of the one before (kept one round).
        old = ratios(b["module_ns"], b["floor_ns"])
        print("    old floor (counting callee) %.0f MB/s, module with it %.0f MB/s; module / old floor = %s" %
              (b["bytes"] / floor.median * 1e3, b["bytes"] / mod.median * 1e3, old.fmt("%.3f", "x")))
        self.record("(a) module / old counting floor (was <= 1.25)", "%.3fx" % old.median, None)
        rs = ratios(s["module_append_ns"], s["module_floor_ns"])
        print("    module / floor at 1 MiB    = %s" % rs.fmt("%.3f", "x"))
        pre = Stats([b["bytes"] / ns for ns in b["prescan_ns"]])
        print("    prescan (open) from memory = %s   goal >= 5" % pre.fmt("%.2f", " GB/s"))
        self.record("prescan >= 5 GB/s", "%.2f GB/s" % pre.median, pre.median >= 5)
        share = ratios(b["prescan_ns"], b["module_ns"])
        print("    prescan share of module    = %s" % share.fmt("%.3f"))
        lin = ratios(b["module_ns"], s["module_ns"])
        expect = b["bytes"] / s["bytes"]
        print("(d) linearity, module in process: time %s / time 1M = %s   goal %.0f +-15%%" %
              (size_name(b["bytes"]), lin.fmt("%.1f"), expect))
        self.record("(d) in process %s/1M = %.0f +-15%%" % (size_name(b["bytes"]), expect),
                    "%.1f" % lin.median, abs(lin.median / expect - 1) <= 0.15)

    def run_time(self, cmd, stdout=subprocess.DEVNULL, stdin=None, env=None):
        start = time.perf_counter()
        subprocess.run(cmd, stdout=stdout, stdin=stdin, check=True, env=env)
        return time.perf_counter() - start

    def run_cpu(self, cmd):
        """Wall and CPU (user + system) seconds of one process, with what it printed."""
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        out = subprocess.run(cmd, stdout=subprocess.PIPE, check=True, text=True).stdout
        wall = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        return wall, cpu, out

    # (w) whole process: the smallest C host against its floor
    def whole(self):
        tool = os.path.join(self.bin, "vw3_bench_whole")
        if not os.access(tool, os.X_OK):
            fail("vw3_bench_whole not built in %s" % self.bin)
        doc = self.document(self.args.size)
        walls = {"module": [], "floor": []}
        cpus = {"module": [], "floor": []}
        for i in range(self.args.rounds + 1):
            order = ("module", "floor") if i % 2 else ("floor", "module")
            for mode in order:
                wall, cpu, out = self.run_cpu([tool, mode, doc])
                counts = json.loads(out)
                if mode == "floor" and counts["chars"] != os.path.getsize(doc):
                    fail("the floor did not see every byte")
                if i:  # the first round warms the page cache
                    walls[mode].append(wall)
                    cpus[mode].append(cpu)
        size = os.path.getsize(doc)
        print("(w) whole process, %s mapped, served by memcpy, counting host: "
              "module %.0f MB/s, floor (1 indirect call/byte) %.0f MB/s" %
              (size_name(size), size / statistics.median(walls["module"]) / 1e6,
               size / statistics.median(walls["floor"]) / 1e6))
        r = ratios(walls["module"], walls["floor"])
        print("    module / floor, wall time  = %s   goal <= 1.3" % r.fmt("%.3f", "x"))
        rc = ratios(cpus["module"], cpus["floor"])
        print("    module / floor, CPU time   = %s" % rc.fmt("%.3f", "x"))
        self.record("(w) whole process module / floor <= 1.3", "%.3fx" % r.median, r.median <= 1.3)
        self.instructions(tool)

    def instructions(self, tool):
        """Instruction counts of the same two processes under callgrind (deterministic)."""
        if shutil.which("valgrind") is None:
            print("    instructions: skipped: valgrind not installed")
            return
        doc = self.document(self.args.callgrind_size)
        refs = {}
        for mode in ("module", "floor"):
            err = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                                  tool, mode, doc], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, check=True, text=True).stderr
            m = re.search(r"refs:\s+([\d,]+)", err)
            if not m:
                fail("no instruction count in the output of callgrind")
            refs[mode] = int(m.group(1).replace(",", ""))
        print("    instructions, %s (callgrind): module %d, floor %d, module / floor = %.3fx" %
              (size_name(self.args.callgrind_size), refs["module"], refs["floor"],
               refs["module"] / refs["floor"]))

    # (s) start-up: what a process pays before the first byte
    def startup(self):
        if not self.have_conv():
            print("(s) skipped: %s not built" % self.conv)
            self.record("(s) vw3conv -t text 1K / iconv <= 1.5", "skipped: vw3conv not built", None)
        else:
            doc = self.document(1 << 10)
            cmds = {"conv": [self.conv, "-t", "text", doc],
                    "iconv": ["iconv", "-f", "CP437", "-t", "UTF-8", doc]}
            cmds.update(self.startup_floors())
            times = {name: [] for name in cmds}
            rounds = self.args.startup_rounds
            names = list(cmds)
            for i in range(rounds + 1):
                for name in (names if i % 2 else names[::-1]):
                    t = self.run_time(cmds[name])
                    if i:
                        times[name].append(t)
            r = ratios(times["conv"], times["iconv"])
            print("(s) 1K, whole process: vw3conv -t text %.2f ms, iconv %.2f ms" %
                  (statistics.median(times["conv"]) * 1e3, statistics.median(times["iconv"]) * 1e3))
            print("    vw3conv -t text / iconv    = %s   goal <= 1.5" % r.fmt("%.2f", "x"))
            # What any program pays before its own first instruction: the
            # bound on the figure above.
            for name, what in (("c++ main", "empty C++ main (libstdc++)"), ("c main", "empty C main")):
                if name in times:
                    print("    %-27s= %s" % (what + " / iconv", ratios(times[name], times["iconv"]).fmt("%.2f", "x")))
            if "c++ main" in times:
                print("    vw3conv / empty C++ main   = %s" % ratios(times["conv"], times["c++ main"]).fmt("%.2f", "x"))
            self.record("(s) vw3conv -t text 1K / iconv <= 1.5", "%.2fx" % r.median, r.median <= 1.5)
            self.startup_instructions(cmds)
        package = os.path.join(self.build, "python")
        if not os.path.exists(os.path.join(package, "vw3filter", "__init__.py")):
            print("    import vw3filter: skipped: the Python package is not built")
            self.record("(s) import vw3filter <= 10 ms", "skipped: package not built", None)
            return
        python = cache_value(self.build, "Python_EXECUTABLE") or "/usr/bin/python3"
        env = dict(os.environ, PYTHONPATH=package, PYTHONDONTWRITEBYTECODE="1")
        # Timed inside the interpreter: the import alone, its start-up left out.
        code = "import time; t = time.perf_counter(); import vw3filter; print(time.perf_counter() - t)"
        values = [float(subprocess.run([python, "-c", code], stdout=subprocess.PIPE, check=True, text=True,
                                       env=env).stdout) for _ in range(self.args.startup_rounds)]
        st = Stats([v * 1e3 for v in values])
        print("    import vw3filter           = %s   goal <= 10 ms" % st.fmt("%.1f", " ms"))
        self.record("(s) import vw3filter <= 10 ms", "%.1f ms" % st.median, st.median <= 10)

    def startup_floors(self):
        """Programs that do nothing, built as vw3conv is (the C++ one
        links libstdc++): what start-up costs before any code of ours."""
        floors = {}
        sources = {"c main": ("c", "CMAKE_C_COMPILER", "int main(void) { return 0; }\n"),
                   "c++ main": ("cpp", "CMAKE_CXX_COMPILER",
                                "#include <string>\nint main(int argc, char **argv) "
                                "{ return std::string(argv[0]).size() == 1 && argc > 9; }\n")}
        for name, (ext, var, text) in sources.items():
            compiler = cache_value(self.build, var)
            if not compiler:
                continue
            src = os.path.join(self.docs, "empty-main.%s" % ext)
            exe = os.path.join(self.docs, "empty-main-%s" % ext)
            with open(src, "w", encoding="utf-8") as f:
                f.write(text)
            if subprocess.run([compiler, "-O2", src, "-o", exe], stderr=subprocess.DEVNULL).returncode == 0:
                floors[name] = [exe]
        return floors

    def startup_instructions(self, cmds):
        """The same two processes under callgrind: deterministic where the
        timing of a few milliseconds is not; the loader's share apart."""
        if shutil.which("valgrind") is None or shutil.which("callgrind_annotate") is None:
            print("    instructions: skipped: valgrind not installed")
            return
        out = os.path.join(self.docs, "startup.callgrind")
        counts = {}
        for name, cmd in cmds.items():
            subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + cmd,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            report = subprocess.run(["callgrind_annotate", "--inclusive=yes", out], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, check=True, text=True).stdout
            total = re.search(r"([\d,]+) \(100\.0%\)\s+PROGRAM TOTALS", report)
            loader = re.search(r"([\d,]+) \([\d.]+%\)\s+\S*rtld\.c:_dl_start ", report)
            if not total:
                fail("no instruction count in callgrind_annotate's output")
            counts[name] = [int(m.group(1).replace(",", "")) if m else 0 for m in (total, loader)]
        os.remove(out)
        (conv, conv_ld), (iconv, iconv_ld) = counts["conv"], counts["iconv"]
        print("    instructions (callgrind): vw3conv %d (loader %d%%), iconv %d (loader %d%%), ratio %.2fx" %
              (conv, 100 * conv_ld // conv, iconv, 100 * iconv_ld // iconv, conv / iconv))
        for name in ("c++ main", "c main"):
            if name in counts:
                n, ld = counts[name]
                print("    instructions, empty %s: %d (loader %d%%), / iconv %.2fx; vw3conv / it %.2fx" %
                      (name, n, 100 * ld // n, n / iconv, conv / n))
        self.record("(s) vw3conv / iconv instructions, 1K (measured)", "%.2fx" % (conv / iconv), None)

    # (b), (d) for the converter
    def converter(self):
        if not self.have_conv():
            print("(b) skipped: %s not built" % self.conv)
            self.record("(b) vw3conv / iconv <= 1.0", "skipped: vw3conv not built", None)
            return
        small, big = self.document(MIB), self.document(self.args.size)
        conv_small, conv, iconv = [], [], []
        for i in range(self.args.rounds + 1):
            tc = self.run_time([self.conv, "-t", "text", big])
            ti = self.run_time(["iconv", "-f", "CP437", "-t", "UTF-8", big])
            ts = self.run_time([self.conv, "-t", "text", small])
            if i:  # first round warms the page cache
                conv.append(tc)
                iconv.append(ti)
                conv_small.append(ts)
        size = os.path.getsize(big)
        print("(b) %s: vw3conv -t text %.0f MB/s, iconv -f CP437 -t UTF-8 %.0f MB/s" %
              (size_name(size), size / statistics.median(conv) / 1e6,
               size / statistics.median(iconv) / 1e6))
        r = ratios(conv, iconv)
        print("    vw3conv / iconv            = %s   goal <= 1.0" % r.fmt("%.3f", "x"))
        self.record("(b) vw3conv / iconv <= 1.0", "%.3fx" % r.median, r.median <= 1.0)
        if self.floor_s is not None and size == self.args.size:
            ti = statistics.median(iconv)
            print("    bound: floor / iconv = %.3fx (old counting floor %.3fx), module in process / iconv = %.3fx" %
                  (self.append_s / ti, self.floor_s / ti, self.module_s / ti))
        lin = ratios(conv, conv_small)
        expect = size / MIB
        print("(d) linearity, vw3conv process: time %s / time 1M = %s   goal %.0f +-15%%" %
              (size_name(size), lin.fmt("%.1f"), expect))
        self.record("(d) vw3conv %s/1M = %.0f +-15%%" % (size_name(size), expect),
                    "%.1f" % lin.median, abs(lin.median / expect - 1) <= 0.15)
        self.unrtf()

    def unrtf(self):
        if shutil.which("unrtf") is None:
            print("    unrtf: skipped: unrtf not installed")
            self.record("(b) unrtf / vw3conv >= 300", "skipped: unrtf not installed", None)
            return
        doc = self.document(self.args.unrtf_size)
        rtf = doc[:-4] + ".rtf"
        with open(rtf, "wb") as out:
            subprocess.run([self.conv, "-t", "rtf", doc], stdout=out, check=True)
        conv, unrtf = [], []
        for i in range(self.args.unrtf_rounds + 1):
            tc = self.run_time([self.conv, "-t", "text", doc])
            tu = self.run_time(["unrtf", "--text", rtf])
            if i:
                conv.append(tc)
                unrtf.append(tu)
        r = ratios(unrtf, conv)
        print("    %s: unrtf --text (RTF from vw3conv -t rtf) / vw3conv -t text = %s   goal >= 300" %
              (size_name(self.args.unrtf_size), r.fmt("%.0f", "x")))
        self.record("(b) unrtf / vw3conv >= 300", "%.0fx" % r.median, r.median >= 300)
        out = subprocess.run([os.path.join(self.bin, "vw3_bench_core"), "5", doc],
                             stdout=subprocess.PIPE, check=True, text=True).stdout
        row = json.loads(out)
        tu = statistics.median(unrtf)
        print("    bound: unrtf / floor = %.0fx, unrtf / module in process = %.0fx (same document)" %
              (tu / (statistics.median(row["floor_ns"]) / 1e9),
               tu / (statistics.median(row["module_ns"]) / 1e9)))

    # (t) the converter's renderers against iconv and each other, in one run
    def renderer_ratios(self):
        if not self.have_conv():
            print("(t) skipped: %s not built" % self.conv)
            self.record("(t) vw3conv -t text / iconv <= 2.0", "skipped: vw3conv not built", None)
            return
        doc = self.document(self.args.size)
        cmds = {"iconv": ["iconv", "-f", "CP437", "-t", "UTF-8", doc]}
        for fmt in ("text", "html", "rtf", "markdown"):
            cmds[fmt] = [self.conv, "-t", fmt, doc]
        times = {name: [] for name in cmds}
        names = list(cmds)
        for i in range(self.args.rounds + 1):
            # Alternate the order so that no command always runs after the same one.
            for name in (names if i % 2 else names[::-1]):
                t = self.run_time(cmds[name])
                if i:  # the first round warms the page cache
                    times[name].append(t)
        print("(t) %s: iconv %.3f s, vw3conv -t text %.3f s, html %.3f s, rtf %.3f s, markdown %.3f s (medians)" %
              (size_name(os.path.getsize(doc)), *(statistics.median(times[n]) for n in names)))
        for num, den, goal in (("text", "iconv", 1.8), ("html", "text", 1.5), ("rtf", "text", 1.5),
                               ("markdown", "text", 1.3)):
            r = ratios(times[num], times[den])
            label = "vw3conv -t %s / %s" % (num, den if den == "iconv" else "-t " + den)
            print("    %-28s = %s   goal <= %.1f" % (label, r.fmt("%.3f", "x"), goal))
            self.record("(t) %s <= %.1f" % (label, goal), "%.3fx" % r.median, r.median <= goal)
        # As a user runs it: into a pipe that another program reads.
        piped = {name: ["sh", "-c", "%s | cat >/dev/null" % " ".join(shlex.quote(a) for a in cmds[name])]
                 for name in ("iconv", "text")}
        ptimes = {name: [] for name in piped}
        for i in range(self.args.rounds + 1):
            for name in (("iconv", "text") if i % 2 else ("text", "iconv")):
                t = self.run_time(piped[name])
                if i:
                    ptimes[name].append(t)
        r = ratios(ptimes["text"], ptimes["iconv"])
        print("    through a pipe into cat: vw3conv -t text %.3f s, iconv %.3f s; ratio %s" %
              (statistics.median(ptimes["text"]), statistics.median(ptimes["iconv"]), r.fmt("%.3f", "x")))
        self.record("(t) vw3conv -t text / iconv, into a pipe (measured)", "%.3fx" % r.median, None)

    # each renderer through the C++ API, against the floor, in process
    def renderers(self):
        bench = os.path.join(self.bin, "vw3_bench")
        if not os.access(bench, os.X_OK):
            print("renderers: skipped: vw3_bench not built")
            return
        env = dict(os.environ, VW3_BENCH_SIZE=size_name(self.args.render_size))
        out = subprocess.run([bench, "--benchmark_format=json",
                              "--benchmark_repetitions=%d" % max(3, self.args.rounds // 2),
                              "--benchmark_report_aggregates_only=false"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True,
                             text=True, env=env).stdout
        runs = {}
        for bm in json.loads(out)["benchmarks"]:
            if bm.get("run_type") == "iteration" and "error_occurred" not in bm:
                runs.setdefault(bm["run_name"], []).append(bm["real_time"])
        floor = runs.get("BM_Floor")
        if not floor:
            return
        print("Google Benchmark, %s in memory, time / BM_Floor (median of %d):" %
              (size_name(self.args.render_size), len(floor)))
        for name, times in runs.items():
            r = ratios(times, floor)
            print("    %-18s %s" % (name, r.fmt("%.3f", "x")))

    # (c)
    def rss(self):
        if not self.have_conv():
            print("(c) skipped: %s not built" % self.conv)
            self.record("(c) peak RSS", "skipped: vw3conv not built", None)
            return
        if not os.access("/usr/bin/time", os.X_OK):
            print("(c) skipped: /usr/bin/time not installed (Debian package time)")
            self.record("(c) peak RSS", "skipped: /usr/bin/time not installed", None)
            return
        peaks = {}
        for size in (MIB, self.args.rss_size):
            doc = self.document(size)
            values = []
            for _ in range(self.args.rss_rounds):
                err = subprocess.run(["/usr/bin/time", "-v", self.conv, "-t", "text", doc],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True, check=True).stderr
                m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", err)
                if not m:
                    fail("no peak RSS in the output of /usr/bin/time -v")
                values.append(int(m.group(1)) / 1024)
            peaks[size] = Stats(values)
        small, big = peaks[MIB], peaks[self.args.rss_size]
        print("(c) vw3conv -t text peak RSS: 1M %s, %s %s   goal same, <= 4 MiB" %
              (small.fmt("%.1f", " MiB"), size_name(self.args.rss_size), big.fmt("%.1f", " MiB")))
        same = abs(big.median - small.median) <= max(0.5, 0.05 * small.median)
        self.record("(c) peak RSS same on 1M and %s, <= 4 MiB" % size_name(self.args.rss_size),
                    "%.1f / %.1f MiB" % (small.median, big.median),
                    same and big.median <= 4 and small.median <= 4)

    # (e)
    def heap(self):
        doc = self.document(MIB)
        out = subprocess.run([os.path.join(self.bin, "vw3_bench_alloc"), doc, "100"],
                             stdout=subprocess.PIPE, check=True, text=True).stdout
        h = json.loads(out)
        per = h["many_bytes"] / h["documents"]
        print("(e) heap per open document: %d bytes in %d allocations (%d documents open at once: "
              "%.0f bytes each)   goal <= 6144" %
              (h["open_bytes"], h["open_allocations"], h["documents"], per))
        print("    allocations inside VwStreamRead: %d over %d chunks (%d bytes)   goal 0" %
              (h["read_allocations"], h["read_chunks"], h["read_bytes"]))
        self.record("(e) heap per document <= 6 KiB", "%d bytes" % h["open_bytes"],
                    h["open_bytes"] <= 6144 and per <= 6144)
        self.record("(e) allocations in VwStreamRead == 0", str(h["read_allocations"]),
                    h["read_allocations"] == 0)

    # (f) the document formats against the text generator, in one run
    def formats(self):
        tool = self.args.render_tool or os.path.join(self.build, "tests", "render", "documents", "vw3_document_render")
        if not os.access(tool, os.X_OK):
            print("(f) skipped: %s not built" % tool)
            self.record("(f) document formats", "skipped: vw3_document_render not built", None)
            return
        out = os.path.join(self.docs, "formats")
        os.makedirs(out, exist_ok=True)

        def render(fmt, doc, rounds):
            path = os.path.join(out, os.path.basename(doc) + "." + fmt)
            times = []
            for i in range(rounds + 1):
                t = self.run_time([tool, fmt, doc, path])
                if i:  # the first round warms the page cache
                    times.append(t)
            return times, path

        big = self.document(self.args.size)
        rounds = self.args.format_rounds
        text, _ = render("text", big, rounds)
        print("(f) document formats, %s, %d rounds; text %.2f s" % (size_name(self.args.size), rounds,
                                                                     statistics.median(text)))
        for fmt, goal in (("markdown", 1.3), ("odt", 1.5), ("docx", 1.5)):
            times, path = render(fmt, big, rounds)
            r = ratios(times, text)
            size = ""
            if fmt in ("odt", "docx"):
                size = ", %d bytes (%.1f%% of the document)" % (os.path.getsize(path),
                                                                100 * os.path.getsize(path) / os.path.getsize(big))
            print("    %-8s / text = %s   goal <= %.1f%s" % (fmt, r.fmt("%.3f", "x"), goal, size))
            self.record("(f) %s / text <= %.1f" % (fmt, goal), "%.3fx" % r.median, r.median <= goal)
        pdf_doc = self.document(self.args.pdf_size)
        pdf, pdf_path = render("pdf", pdf_doc, rounds)
        rate = os.path.getsize(pdf_doc) / statistics.median(pdf) / 1e6
        print("    pdf, %s: %.2f s, %.1f MB/s   goal >= 30 MB/s" % (size_name(self.args.pdf_size),
                                                                  statistics.median(pdf), rate))
        self.record("(f) pdf >= 30 MB/s", "%.1f MB/s" % rate, rate >= 30)
        if shutil.which("pdftotext"):
            back = [self.run_time(["pdftotext", "-layout", pdf_path, os.devnull]) for _ in range(rounds)]
            r = ratios(pdf, back)
            print("    pdf / pdftotext -layout on the result = %s" % r.fmt("%.3f", "x"))
            self.record("(f) pdf / pdftotext (measured)", "%.3fx" % r.median, None)
        if shutil.which("soffice"):
            lo_doc = self.document(self.args.soffice_size)
            ours, rtf = render("pdf", lo_doc, rounds)[0], render("rtf", lo_doc, 0)[1]
            profile = "file://" + os.path.join(out, "lo-profile")
            lo = [self.run_time(["soffice", "-env:UserInstallation=" + profile, "--headless", "--convert-to",
                                 "pdf", "--outdir", os.path.join(out, "lo"), rtf]) for _ in range(2)]
            r = ratios(ours[:1], lo[1:])
            print("    pdf / LibreOffice RTF -> PDF, %s = %s (LibreOffice %.2f s)" % (
                size_name(self.args.soffice_size), r.fmt("%.4f", "x"), lo[1]))
            self.record("(f) pdf / LibreOffice RTF->PDF (measured)", "%.4fx" % r.median, None)
        if not os.access("/usr/bin/time", os.X_OK):
            return
        for fmt in ("markdown", "odt", "docx", "pdf"):
            peaks = []
            for size in (MIB, self.args.format_rss_size):
                err = subprocess.run(["/usr/bin/time", "-v", tool, fmt, self.document(size),
                                      os.path.join(out, "rss." + fmt)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True, check=True).stderr
                peaks.append(int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", err).group(1)) / 1024)
            same = peaks[1] <= peaks[0] * 1.2 + 1
            print("    %-8s peak RSS: 1M %.1f MiB, %s %.1f MiB   goal within 1.2x + 1 MiB" % (
                fmt, peaks[0], size_name(self.args.format_rss_size), peaks[1]))
            self.record("(f) %s peak RSS 1M vs %s within 1.2x+1MiB" % (fmt, size_name(self.args.format_rss_size)),
                        "%.1f / %.1f MiB" % tuple(peaks), same)

    # (p) the Python package: one big document, then threads on many small ones
    def python(self):
        package = os.path.join(self.build, "python")
        if not os.path.exists(os.path.join(package, "vw3filter", "__init__.py")):
            print("(p) skipped: the Python package is not built in %s" % package)
            self.record("(p) convert / vw3conv <= 1.10", "skipped: package not built", None)
            return
        python = cache_value(self.build, "Python_EXECUTABLE") or "/usr/bin/python3"
        env = dict(os.environ, PYTHONPATH=package)
        big = self.document(self.args.size)
        if self.have_conv():
            call = [python, "-c", "import sys, vw3filter; vw3filter.convert(sys.argv[1], 'text')", big]
            # What bounds the figure, timed in the same rounds: the
            # interpreter's start with the import; the same and a fresh str
            # of the result's size, every page touched (vw3conv writes to
            # /dev/null, while convert() must bring that memory into being);
            # vw3conv's own start, on 1 KiB.
            units = int(subprocess.run(call[:2] + ["import sys, vw3filter; print(len(vw3filter.convert("
                                                   "sys.argv[1], 'text')))", big], stdout=subprocess.PIPE,
                                       check=True, text=True, env=env).stdout)
            cmds = {"conv": [self.conv, "-t", "text", big], "py": call,
                    "start": [python, "-c", "import vw3filter"],
                    "fresh": [python, "-c", "import sys, vw3filter; s = ' ' * int(sys.argv[1])", str(units)],
                    "conv start": [self.conv, "-t", "text", self.document(1 << 10)]}
            times = {name: [] for name in cmds}
            for i in range(self.args.rounds + 1):
                for name, cmd in cmds.items():
                    t = self.run_time(cmd, env=env)
                    if i:
                        times[name].append(t)
            conv, py = times["conv"], times["py"]
            r = ratios(py, conv)
            print("(p) %s: python3 -c 'vw3filter.convert(path, \"text\")' %.3f s, vw3conv -t text %.3f s" %
                  (size_name(os.path.getsize(big)), statistics.median(py), statistics.median(conv)))
            print("    convert / vw3conv          = %s   goal <= 1.10" % r.fmt("%.3f", "x"))
            self.record("(p) convert / vw3conv <= 1.10", "%.3fx" % r.median, r.median <= 1.10)
            ms = {name: Stats([t * 1e3 for t in v]) for name, v in times.items()}
            print("    bounds, same rounds: python -c 'import vw3filter' %s; the same and a fresh str of the "
                  "result's %d characters (' ' * n) %s; vw3conv's start (1 KiB) %s" %
                  (ms["start"].fmt("%.1f", " ms"), units, ms["fresh"].fmt("%.1f", " ms"),
                   ms["conv start"].fmt("%.1f", " ms")))
            # vw3conv's work with Python's start in place of its own: the
            # least convert() can take. With the fresh str too: what it takes
            # when its memory is faulted in on the converting thread
            # (convert() faults its buffer in on a second one).
            for name, what in (("start", "interpreter and import"), ("fresh", "the same and a fresh str")):
                bound = Stats([(c - s + f) / c for c, s, f in zip(conv, times["conv start"], times[name])])
                print("      (vw3conv - its start + %s) / vw3conv = %s" % (what, bound.fmt("%.3f", "x")))
                self.record("(p) bound: vw3conv - its start + %s" % what, "%.3fx" % bound.median, None)
            if os.access("/usr/bin/time", os.X_OK):
                result = len(subprocess.run([self.conv, "-t", "text", big], stdout=subprocess.PIPE,
                                            check=True).stdout)
                err = subprocess.run(["/usr/bin/time", "-v"] + call, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True, check=True, env=env).stderr
                peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", err).group(1)) * 1024
                print("    convert peak RSS %.1f MiB, result %.1f MiB: %.2fx the result   goal <= 2" %
                      (peak / MIB, result / MIB, peak / result))
                self.record("(p) convert peak RSS <= 2x the result", "%.2fx" % (peak / result),
                            peak <= 2 * result)
        paths = self.small_documents(self.args.small_count, self.args.small_size)
        out = subprocess.run([python, "-c", THREADS, str(self.args.threads), str(max(3, self.args.rounds // 2))]
                             + paths, stdout=subprocess.PIPE, check=True, text=True, env=env).stdout
        t = json.loads(out)
        cores = os.cpu_count()
        n = self.args.threads
        for way, name in (("pool", "ThreadPoolExecutor over convert()"), ("many", "convert_many()")):
            one, many = Stats(t["%s 1" % way]), Stats(t["%s %d" % (way, n)])
            speedup = ratios(t["%s 1" % way], t["%s %d" % (way, n)])
            print("    %s, %d documents of %s: 1 thread %s, %d threads %s" %
                  (name, len(paths), size_name(self.args.small_size), one.fmt("%.3f", " s"), n,
                   many.fmt("%.3f", " s")))
            print("      %d threads / 1 thread speed-up = %s   goal >= 5 on >= 8 cores (%d here)" %
                  (n, speedup.fmt("%.2f", "x"), cores))
            self.record("(p) %s: %d threads >= 5x one" % (way, n), "%.2fx on %d cores" % (speedup.median, cores),
                        speedup.median >= 5 if cores >= 8 else None)

    # (x) a tree of small documents through -r, against cp -r
    def tree(self):
        if not self.have_conv():
            print("(x) skipped: %s not built" % self.conv)
            self.record("(x) -r tree / cp -r <= 1.2", "skipped: vw3conv not built", None)
            return
        paths = self.small_documents(self.args.tree_count, self.args.tree_size)
        root = os.path.dirname(paths[0])
        out = os.path.join(self.docs, "tree-out")
        jobs = str(self.args.tree_jobs)
        cmds = {"conv": [self.conv, "-t", "text", "-r", "-j", jobs, root, "-o", out + "/"],
                "cp": ["cp", "-r", root, out]}
        times = {name: [] for name in cmds}
        for i in range(self.args.tree_rounds + 1):
            for name in (("conv", "cp") if i % 2 else ("cp", "conv")):
                shutil.rmtree(out, ignore_errors=True)
                subprocess.run(["sync"], check=True)
                t = self.run_time(cmds[name])
                if i:
                    times[name].append(t)
        shutil.rmtree(out, ignore_errors=True)
        r = ratios(times["conv"], times["cp"])
        print("(x) tree of %d x %s, -j %s: vw3conv -r %.3f s, cp -r %.3f s" %
              (len(paths), size_name(self.args.tree_size), jobs, statistics.median(times["conv"]),
               statistics.median(times["cp"])))
        print("    vw3conv -r / cp -r         = %s   goal <= 1.2" % r.fmt("%.2f", "x"))
        self.record("(x) -r tree / cp -r <= 1.2", "%.2fx" % r.median, r.median <= 1.2)

    def small_documents(self, count, size):
        """`count` files of `size` bytes: 16 generated documents, copied."""
        folder = os.path.join(self.docs, "small-%s-%d" % (size_name(size), count))
        paths = [os.path.join(folder, "doc%05d.vw3" % i) for i in range(count)]
        if not all(os.path.exists(p) for p in paths):
            os.makedirs(folder, exist_ok=True)
            seeds = []
            for seed in range(16):
                seeds.append(subprocess.run([os.path.join(self.bin, "vw3_gen_document"), str(size),
                                             str(self.args.seed + seed)], stdout=subprocess.PIPE,
                                            check=True).stdout)
            for i, path in enumerate(paths):
                with open(path, "wb") as out:
                    out.write(seeds[i % len(seeds)])
        return paths

    def summary(self):
        print("\ngoals:")
        for goal, figure, ok in self.results:
            mark = "skip" if ok is None else ("ok" if ok else "MISS")
            print("  %-4s %-48s %s" % (mark, goal, figure))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build/bench", help="build directory (default build/bench)")
    ap.add_argument("--rounds", type=int, default=11, help="rounds per measurement (default 11)")
    ap.add_argument("--size", type=parse_size, default=64 * MIB,
                    help="document size for (a), (b), (d) (default 64M)")
    ap.add_argument("--rss-size", type=parse_size, default=1 << 30,
                    help="large document for (c) (default 1G)")
    ap.add_argument("--rss-rounds", type=int, default=3)
    ap.add_argument("--unrtf-size", type=parse_size, default=4 * MIB,
                    help="document size for the unrtf comparison (default 4M)")
    ap.add_argument("--unrtf-rounds", type=int, default=3)
    ap.add_argument("--callgrind-size", type=parse_size, default=4 * MIB,
                    help="document size for the instruction counts of (w) (default 4M)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--docs", help="where generated documents go (default BUILD/bench-docs)")
    ap.add_argument("--vw3conv", help="converter to measure (default BUILD/host/vw3conv)")
    ap.add_argument("--render-size", type=parse_size, default=16 * MIB,
                    help="document size for the Google Benchmark suite (default 16M)")
    ap.add_argument("--render-tool", help="document renderer for (f) "
                    "(default BUILD/tests/render/documents/vw3_document_render)")
    ap.add_argument("--format-rounds", type=int, default=3, help="rounds per format in (f) (default 3)")
    ap.add_argument("--pdf-size", type=parse_size, default=8 * MIB,
                    help="document size for the PDF timings of (f) (default 8M)")
    ap.add_argument("--soffice-size", type=parse_size, default=2 * MIB,
                    help="document size for LibreOffice's RTF to PDF in (f) (default 2M)")
    ap.add_argument("--format-rss-size", type=parse_size, default=256 * MIB,
                    help="large document for the peak RSS of (f) (default 256M)")
    ap.add_argument("--small-count", type=int, default=8000,
                    help="small documents for the Python thread scaling (default 8000)")
    ap.add_argument("--small-size", type=parse_size, default=4 << 10,
                    help="size of each small document (default 4K)")
    ap.add_argument("--threads", type=int, default=8, help="threads against one (default 8)")
    ap.add_argument("--startup-rounds", type=int, default=41,
                    help="rounds of the start-up figures of (s) (default 41)")
    ap.add_argument("--tree-count", type=int, default=8000, help="documents in the tree of (x) (default 8000)")
    ap.add_argument("--tree-size", type=parse_size, default=8 << 10,
                    help="size of each document of (x) (default 8K)")
    ap.add_argument("--tree-jobs", type=int, default=4, help="jobs of the tree run of (x) (default 4)")
    ap.add_argument("--tree-rounds", type=int, default=5, help="rounds of (x) (default 5)")
    ap.add_argument("--only", default="a,w,s,b,t,r,c,e,f,p,x",
                    help="parts to run: a b c d e, w for the whole process, s for start-up, "
                         "x for a tree of small documents, "
                         "t for text / iconv, html, rtf and markdown / text, "
                         "r for the benchmark suite, f for the document formats, "
                         "p for the Python package (default all)")
    args = ap.parse_args()
    if args.rounds < 1:
        fail("--rounds must be 1 or more")

    b = Bench(args)
    parts = set(args.only.split(","))
    if "a" in parts or "d" in parts:
        b.module()
    if "w" in parts:
        b.whole()
    if "s" in parts:
        b.startup()
    if "b" in parts or "d" in parts:
        b.converter()
    if "t" in parts:
        b.renderer_ratios()
    if "r" in parts:
        b.renderers()
    if "c" in parts:
        b.rss()
    if "e" in parts:
        b.heap()
    if "f" in parts:
        b.formats()
    if "p" in parts:
        b.python()
    if "x" in parts:
        b.tree()
    b.summary()


if __name__ == "__main__":
    main()
