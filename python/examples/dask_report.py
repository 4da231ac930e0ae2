#!/usr/bin/env python3
"""Convert a tree of documents on a Dask cluster, writing the report lines
`vw3conv -r TREE -o OUT/ --report FILE` writes, one per file.

    python3 dask_report.py TREE OUT REPORT [--scheduler tcp://HOST:8786] [--workers N]

The client walks TREE and hands each file to a worker, which identifies it,
converts it to text with the vw3filter package, writes OUT/RELATIVE.txt and
returns its report line; the client writes the lines as they come back
(in the order they finish, as vw3conv's threads do), then the totals. TREE
and OUT must be the same paths on every worker (a shared file system).
Without --scheduler a local cluster of N worker processes is started.

What the package does not tell, the line leaves null: the facts
`ignored_bytes` and `margin_entries`; and `variants` omits 1 (normal),
which the package does not tell from no variant selected. Everything else is vw3conv's; files
identified as other are skipped, as in a tree run, and a document that
cannot be converted is "failed" with the package's message.
"""
import argparse
import datetime
import hashlib
import json
import os
import sys

STYLES = ["bold", "underline", "double-underline", "subscript", "superscript", "strike-through"]


def iso(seconds):
    return datetime.datetime.fromtimestamp(int(seconds), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def facts_of(path):
    """The facts vw3conv --info counts, from the package's events."""
    import vw3filter
    paragraphs = breaks = headers = footers = rulers = 0
    styles, variants, text = set(), set(), False

    def note(run):
        styles.update(run.styles)
        # The package shows no variant selected as 1 (normal): only the
        # others are certain.
        if 2 <= run.variant <= 4:
            variants.add(run.variant)

    with vw3filter.Document(path) as doc:
        for e in doc:
            if isinstance(e, vw3filter.ParagraphStart):
                text = False
            elif isinstance(e, vw3filter.ParagraphEnd):
                paragraphs += text
                text = False
            elif isinstance(e, vw3filter.Text):
                note(e)
                # An empty line is a paragraph to the format, not to a reader.
                text = text or e.text.strip(" ") != ""
            elif isinstance(e, vw3filter.PageBreak):
                breaks += 1
            elif isinstance(e, vw3filter.Ruler):
                rulers += 1
            elif isinstance(e, vw3filter.HeaderFooter):
                footers += e.footer
                headers += not e.footer
                for run in e.runs:
                    note(run)
    return {"paragraphs": paragraphs, "pages": breaks + 1, "headers": headers, "footers": footers,
            "ignored_bytes": None, "layout_lines": rulers, "margin_entries": None,
            "attributes": [s for s in STYLES if s in styles], "variants": sorted(variants)}


def report_file(path, tree, out):
    """Run on a worker: one file's report line (a dict)."""
    import vw3filter
    line = {"path": path, "size": None, "mtime": None, "sha256": None, "identification": None,
            "confidence": None, "reason": None, "type": None, "output": None, "outputs": [],
            "whole_name_for": None, "status": "failed", "error": None, "facts": None}
    try:
        st = os.stat(path)
        line.update(size=st.st_size, mtime=iso(st.st_mtime), sha256=sha256_of(path))
        ident = vw3filter.identify(path)
        line["identification"] = ident.type
        if ident.document:
            line.update(confidence=ident.confidence, reason=ident.detail)
        else:
            line["type"] = ident.detail
            line.update(status="skipped", error="not a Volkswriter 3 document (%s)" % ident.detail)
            return line
        text = vw3filter.convert(path, "text")
        rel = os.path.relpath(path, tree)
        target = os.path.join(out, os.path.splitext(rel)[0] + ".txt")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        data = text.encode("utf-8")
        # Written whole under a temporary name, so a failed file leaves nothing.
        with open(target + ".part", "wb") as f:
            f.write(data)
        os.replace(target + ".part", target)
        line.update(output=target, outputs=[{"path": target, "size": len(data),
                                             "sha256": hashlib.sha256(data).hexdigest()}],
                    status="converted", facts=facts_of(path))
    except vw3filter.Error as e:
        line.update(status="failed", error=e.message)
    except OSError as e:
        line.update(status="failed", error=e.strerror or str(e))
    return line


def files_of(tree):
    for dirpath, dirs, files in os.walk(tree):
        dirs.sort()
        for name in sorted(files):
            yield os.path.join(dirpath, name)


def run(client, tree, out, report):
    """Map report_file over the tree on `client`'s cluster; write the lines.
    Returns the totals."""
    from distributed import as_completed
    totals = {"files": 0, "converted": 0, "skipped": 0, "refused": 0, "failed": 0, "whole_names": 0}
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    with open(report, "w") as f:
        f.write(json.dumps({"run": {"tool": "dask_report", "arguments": sys.argv[1:], "cwd": os.getcwd(),
                                    "start": now}}, separators=(",", ":")) + "\n")
        futures = client.map(report_file, list(files_of(tree)), tree=tree, out=out, pure=False)
        for future in as_completed(futures):
            line = future.result()
            totals["files"] += 1
            totals[line["status"]] += 1
            f.write(json.dumps(line, ensure_ascii=False, separators=(",", ":")) + "\n")
            f.flush()
        end = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        f.write(json.dumps({"totals": totals, "interrupted": False, "end": end}, separators=(",", ":")) + "\n")
    return totals


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("tree")
    ap.add_argument("out")
    ap.add_argument("report")
    ap.add_argument("--scheduler", help="address of a running scheduler (default: a local cluster)")
    ap.add_argument("--workers", type=int, default=os.cpu_count() or 1, help="local cluster's worker processes")
    a = ap.parse_args()
    from distributed import Client, LocalCluster
    if a.scheduler:
        client = Client(a.scheduler)
    else:
        client = Client(LocalCluster(n_workers=a.workers, threads_per_worker=1, processes=True))
    with client:
        totals = run(client, a.tree, a.out, a.report)
    print("dask_report: %(converted)d converted, %(skipped)d skipped, %(refused)d refused, %(failed)d failed" % totals,
          file=sys.stderr)
    return 1 if totals["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
