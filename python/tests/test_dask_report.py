"""python/examples/dask_report.py on a local cluster of two worker processes:
its report lines against vw3conv -r --report's, field by field."""
import json
import os
import shutil
import subprocess
import sys

import pytest

from conftest import SAMPLES

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

try:
    import distributed
except ImportError:
    if os.environ.get("CI") == "true":
        raise
    pytest.skip("python3-dask and python3-distributed are not installed (scripts/setup.sh installs them)",
                allow_module_level=True)

import dask_report  # noqa: E402

# Times of the run, and what the package cannot tell (left null).
UNKNOWN_FACTS = ("ignored_bytes", "margin_entries")


def lines_of(report):
    with open(report) as f:
        lines = [json.loads(line) for line in f]
    assert "run" in lines[0] and "totals" in lines[-1]
    return {line["path"]: line for line in lines[1:-1]}, lines[-1]["totals"]


def test_report_lines_match_vw3conv(tmp_path, monkeypatch):
    conv = os.environ.get("VW3CONV")
    if not conv or not os.access(conv, os.X_OK):
        pytest.skip("VW3CONV does not name a built vw3conv")
    monkeypatch.chdir(tmp_path)
    os.makedirs("tree/sub/deeper")
    for s in SAMPLES:
        shutil.copy(s, "tree")
    shutil.copy(SAMPLES[0], "tree/sub/deeper/again.vw3")
    with open("tree/sub/notes.txt", "w") as f:
        f.write("plain notes\n")
    with open("tree/sub/plain.vw3", "wb") as f:  # a likely document: CR LF text
        f.write(b"just words\r\nand more\r\n")
    with open("tree/sub/bytes.vw3", "wb") as f:  # no document, whatever its name says
        f.write(bytes(range(256)))
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run([conv, "-r", "tree", "-o", "want/", "--report", "want.jsonl"], check=True, env=env,
                   stderr=subprocess.DEVNULL)

    # The workers' scratch space in the test's own folder, not in TMPDIR.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  local_directory=str(tmp_path / "dask")) as cluster, distributed.Client(cluster) as client:
        totals = dask_report.run(client, "tree", "got", "got.jsonl")
        workers = client.run(os.getpid)
    assert len(set(workers.values())) == 2

    want, want_totals = lines_of("want.jsonl")
    got, got_totals = lines_of("got.jsonl")
    assert got_totals == want_totals == totals
    assert sorted(got) == sorted(want)
    for path, w in want.items():
        g = got[path]
        assert list(g) == list(w), path
        for field in w:
            if field in ("output", "outputs"):
                # The same file under the other output folder, the same bytes.
                continue
            if field == "facts" and w["facts"] is not None:
                for name in w["facts"]:
                    if name in UNKNOWN_FACTS:
                        assert g["facts"][name] is None, (path, name)
                    elif name == "variants":
                        assert g["facts"][name] == [v for v in w["facts"][name] if v != 1], path
                    else:
                        assert g["facts"][name] == w["facts"][name], (path, name)
                continue
            assert g[field] == w[field], (path, field)
        assert (g["output"] is None) == (w["output"] is None), path
        if w["output"] is not None:
            assert g["output"] == "got" + w["output"][len("want"):], path
            assert [(o["size"], o["sha256"]) for o in g["outputs"]] == [(o["size"], o["sha256"]) for o in w["outputs"]]
            with open(g["output"], "rb") as a, open(w["output"], "rb") as b:
                assert a.read() == b.read(), path
    assert want_totals["skipped"] == 2 and want_totals["converted"] == len(want) - 2
