"""Fixtures of the vw3filter tests: the samples and the built vw3conv.

Run by ctest (python.pytest), which puts the built package on PYTHONPATH and
names the converter in VW3CONV and the samples folder in VW3_SAMPLES.
"""
import os
import re
import subprocess
import tempfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLES_DIR = os.environ.get("VW3_SAMPLES", os.path.join(HERE, "..", "..", "samples"))
SAMPLES = sorted(os.path.join(SAMPLES_DIR, n) for n in os.listdir(SAMPLES_DIR) if n.endswith(".vw3"))


def pytest_report_header(config):
    import vw3filter
    return "vw3filter %s from %s, module %s" % (vw3filter.__version__, os.path.dirname(vw3filter.__file__),
                                                vw3filter.module_path())


def run_vw3conv(*args):
    """vw3conv's standard output as bytes (skips the test when VW3CONV names
    no built converter). A sanitizer runtime preloaded for this interpreter
    is kept from the converter, which carries its own."""
    conv = os.environ.get("VW3CONV")
    if not conv or not os.access(conv, os.X_OK):
        pytest.skip("VW3CONV does not name a built vw3conv")
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return subprocess.run([conv, *args], stdout=subprocess.PIPE, check=True, env=env).stdout


def comparable(data):
    """Output with what differs from run to run made constant: the creation
    time of a PDF made from bytes or a file object, which carry no date of
    their own."""
    if isinstance(data, bytes) and data.startswith(b"%PDF"):
        return re.sub(rb"/CreationDate \(D:[0-9Z+\-']*\)", b"/CreationDate (D:0)", data)
    return data


def reference(path, fmt):
    """The file vw3conv writes for `path` in `fmt`: a file written carries
    its source's modification time as the document's date, as convert()
    of a path does."""
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "out")
        run_vw3conv("-t", fmt, path, "-o", out)
        with open(out, "rb") as f:
            return f.read()


def run_python(code, *args):
    """Run `code` in a fresh interpreter with the tests' environment: a
    crash there fails the test that asked instead of ending pytest. Its
    (returncode, stdout, stderr)."""
    import sys
    done = subprocess.run([sys.executable, "-c", code, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=os.environ, timeout=600)
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


# Under the sanitizers the interpreter has the runtime preloaded: its shadow
# memory leaves no room for a limit on the address space.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
