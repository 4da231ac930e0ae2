#!/usr/bin/env python3
"""The parts of PDF/A-2b, checked structurally through qpdf's JSON dump
(no validator is packaged): XMP metadata naming part 2, conformance B, with
the title and dates the document information has; an sRGB output intent
holding the packaged profile; every font embedded; no transparency.
    pdfa_check.py RENDER_TOOL WORKDIR PROFILE DOC...
Exit 77 when qpdf is missing (1 under CI=true)."""
import base64, json, os, re, shutil, subprocess, sys

def fail(msg):
    print("FAIL " + msg)
    sys.exit(1)

def main():
    if not shutil.which("qpdf"):
        print("qpdf is not installed (scripts/setup.sh installs it)")
        # Under CI the check must run: a missing checker is a failure there.
        sys.exit(1 if os.environ.get("CI") == "true" else 77)
    tool, work, profile, docs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    os.makedirs(work, exist_ok=True)
    icc = open(profile, "rb").read()
    for doc in docs:
        out = os.path.join(work, os.path.basename(doc) + ".pdfa.pdf")
        env = dict(os.environ, SOURCE_DATE_EPOCH="1700000000")
        subprocess.run([tool, "pdf", doc, out, "pdf-a"], check=True, env=env)
        data = open(out, "rb").read()
        if not re.match(rb"%PDF-1\.[4-7]\n%[\x80-\xff]{4}", data):
            fail("%s: header" % doc)
        j = json.loads(subprocess.run(["qpdf", "--json", "--json-stream-data=inline", "--decode-level=all", out],
                                      check=True, stdout=subprocess.PIPE).stdout)
        objs = j["qpdf"][1]
        def get(ref):
            o = objs.get("obj:" + ref) if isinstance(ref, str) and ref.endswith(" R") else None
            return o if o is not None else {"value": ref}
        def value(ref):
            o = get(ref)
            return o["stream"]["dict"] if "stream" in o else o["value"]
        def stream_data(ref):
            return base64.b64decode(get(ref)["stream"]["data"])
        trailer = objs["trailer"]["value"]
        if "/ID" not in trailer:
            fail("%s: no /ID" % doc)
        root = value(trailer["/Root"])
        info = {k: v[2:] if isinstance(v, str) and v.startswith("u:") else v
                for k, v in value(trailer["/Info"]).items()}
        xmp = stream_data(root["/Metadata"]).decode()
        meta = value(root["/Metadata"])
        if meta.get("/Type") != "/Metadata" or meta.get("/Subtype") != "/XML":
            fail("%s: metadata stream type" % doc)
        for tag, want in (("pdfaid:part", "2"), ("pdfaid:conformance", "B"),
                          ("xmp:CreateDate", "2023-11-14T22:13:20Z"), ("xmp:ModifyDate", "2023-11-14T22:13:20Z")):
            m = re.search(r"<%s>([^<]*)</%s>" % (tag, tag), xmp)
            if not m or m.group(1) != want:
                fail("%s: XMP %s is %r, not %r" % (doc, tag, m and m.group(1), want))
        if info.get("/CreationDate") != "D:20231114221320Z" or info.get("/ModDate") != "D:20231114221320Z":
            fail("%s: document information dates %r" % (doc, info))
        title = re.search(r'<rdf:li xml:lang="x-default">([^<]*)</rdf:li>', xmp)
        info_title = info.get("/Title", "")
        xmp_title = title.group(1).replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&") if title else ""
        if xmp_title != info_title:
            fail("%s: XMP title %r, document information %r" % (doc, title and title.group(1), info_title))
        intents = root.get("/OutputIntents", [])
        if len(intents) != 1:
            fail("%s: %d output intents" % (doc, len(intents)))
        intent = value(intents[0])
        if intent.get("/S") != "/GTS_PDFA1" or value(intent["/DestOutputProfile"]).get("/N") != 3:
            fail("%s: output intent %r" % (doc, intent))
        if stream_data(intent["/DestOutputProfile"]) != icc:
            fail("%s: the output intent's profile is not %s" % (doc, profile))
        fonts = 0
        for key, o in objs.items():
            v = o.get("value") if isinstance(o, dict) else None
            if not isinstance(v, dict):
                continue
            if v.get("/Type") == "/FontDescriptor":
                fonts += 1
                if not any(k in v for k in ("/FontFile", "/FontFile2", "/FontFile3")):
                    fail("%s: font %s not embedded" % (doc, v.get("/FontName")))
            if v.get("/Type") == "/Page" and "/Group" in v:
                fail("%s: a page with a transparency group" % doc)
            if v.get("/Type") == "/ExtGState" and ("/SMask" in v and v["/SMask"] != "/None"
                                                  or v.get("/CA", 1) != 1 or v.get("/ca", 1) != 1):
                fail("%s: transparency in %r" % (doc, v))
        print("ok pdf-a %s (%d fonts)" % (os.path.basename(doc), fonts))

main()
