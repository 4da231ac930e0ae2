#!/usr/bin/env python3
"""Render sample documents to HTML and check, in headless Chromium, the
computed styles of a centred paragraph, indented paragraphs, a bold word,
and of a paged document's pages, header and footer.

Usage: browser_test.py RENDER_TOOL SAMPLES_DIR
Exit 77 (skipped) when chromium is not installed, unless CI=true.
"""
import html
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

from skip_rule import skip_or_fail

# Runs in the page after load: the styles of the elements whose text
# starts as given, written into the DOM for --dump-dom.
PROBE = r"""
<script>
window.addEventListener('load', () => {
  const find = (selector, start) =>
    [...document.querySelectorAll(selector)].find(e => e.textContent.startsWith(start));
  const out = {};
  for (const [key, selector, start] of PROBES) {
    const e = find(selector, start);
    if (!e) { out[key] = null; continue; }
    const s = getComputedStyle(e);
    out[key] = {textAlign: s.textAlign, marginLeft: s.marginLeft, marginRight: s.marginRight,
                textIndent: s.textIndent, fontWeight: s.fontWeight, breakBefore: s.breakBefore,
                textDecorationLine: s.textDecorationLine, whiteSpace: s.whiteSpace,
                breakAfter: s.breakAfter, position: s.position};
  }
  const pre = document.createElement('pre');
  pre.id = 'probe-result';
  pre.textContent = JSON.stringify(out);
  document.body.appendChild(pre);
});
</script>
"""

# (key, selector, text the element starts with) and the computed values
# expected. 1 pt is 4/3 px. letter.vw3: ruler left column 0, number sign
# column 5, slash column 65. report.vw3: entry 2 has its left margin at
# column 8 and the slash at 57.
CHECKS = {
    "letter.vw3": [
        (("centred", "p", "MAISON DUB"), {"textAlign": "center"}),
        # text-indent 5 columns = 720 twips = 36 pt; right 12240 - 9360 = 2880 = 144 pt
        (("indented", "p", "Thank you for your order"),
         {"textAlign": "start", "marginLeft": "0px", "textIndent": "48px", "marginRight": "192px"}),
        (("bold", "b", "continuous listing paper"), {"fontWeight": "700"}),
        (("underlined", "u", "1 April 1988"), {"textDecorationLine": "underline"}),
        (("plain", "p", "Dear Mr. M"), {"fontWeight": "400", "whiteSpace": "pre-wrap"}),
    ],
    # Pages and furniture: its printed pages, each a sheet of its own with
    # its header at the top and its footer at the bottom.
    "report.vw3": [
        (("title bold", "b", "THIRD QUARTER REPORT"), {"fontWeight": "700"}),
        (("page", "section", "\nWord Processing Pool"), {"breakAfter": "page", "position": "relative"}),
        (("header", "header", "Word Processing Pool"), {"textAlign": "center", "position": "absolute"}),
        (("footer", "footer", "Page 1"), {"textAlign": "right", "position": "absolute"}),
        (("line", "div", "    The Sales Office wrote"), {"whiteSpace": "pre"}),
    ],
}


def find_chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def run_browser(chromium, page, workdir):
    args = [chromium, "--headless", "--disable-gpu", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--no-first-run",
            "--disable-default-apps", "--user-data-dir=" + os.path.join(workdir, "profile"),
            "--dump-dom", "file://" + page]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    done = subprocess.run(args, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise RuntimeError("chromium exited with %d: %s" % (done.returncode, done.stderr[-2000:]))
    m = re.search(r'<pre id="probe-result">(.*?)</pre>', done.stdout, re.S)
    if not m:
        raise RuntimeError("no probe result in the dumped DOM:\n" + done.stdout[-2000:])
    return json.loads(html.unescape(m.group(1)))


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    tool, samples = sys.argv[1], sys.argv[2]
    chromium = find_chromium()
    if chromium is None:
        return skip_or_fail("chromium not installed (Debian package chromium)")
    failures = 0
    with tempfile.TemporaryDirectory() as workdir:
        for sample, checks in CHECKS.items():
            page = os.path.join(workdir, sample + ".html")
            subprocess.run([tool, "html", os.path.join(samples, sample), page], check=True)
            with open(page, encoding="utf-8") as f:
                text = f.read()
            probes = json.dumps([list(key) for key, _ in checks])
            probe = PROBE.replace("PROBES", probes)
            assert text.count("</body>") == 1
            with open(page, "w", encoding="utf-8") as f:
                f.write(text.replace("</body>", probe + "</body>"))
            result = run_browser(chromium, page, workdir)
            for (key, selector, start), expected in checks:
                got = result.get(key)
                if got is None:
                    print("FAIL %s: no <%s> starting %r" % (sample, selector, start))
                    failures += 1
                    continue
                for prop, value in expected.items():
                    status = "ok  " if got[prop] == value else "FAIL"
                    if got[prop] != value:
                        failures += 1
                    print("%s %s %s: %s = %s (expected %s)" % (status, sample, key, prop, got[prop], value))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
