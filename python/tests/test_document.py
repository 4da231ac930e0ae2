"""Document: events, chunks, resume points (pickled into another process)."""
import base64
import dataclasses
import os
import pickle
import pprint
import random
import subprocess
import sys

import pytest

import vw3filter
from conftest import SAMPLES, run_python
from vw3filter import ParagraphEnd, ParagraphStart, Text

LETTER = next(s for s in SAMPLES if s.endswith("letter.vw3"))
REPORT = next(s for s in SAMPLES if s.endswith("report.vw3"))


def test_events_open_and_close_paragraphs():
    for sample in SAMPLES:
        depth = 0
        for event in vw3filter.Document(sample):
            if isinstance(event, ParagraphStart):
                assert depth == 0
                depth = 1
            elif isinstance(event, ParagraphEnd):
                assert depth == 1
                depth = 0
            elif isinstance(event, Text):
                assert depth == 1 and event.text
        assert depth == 0


def test_text_runs_carry_styles_and_decoded_text():
    runs = [e for e in vw3filter.Document(LETTER) if isinstance(e, Text)]
    bold = {r.text for r in runs if "bold" in r.styles}
    underlined = {r.text for r in runs if "underline" in r.styles}
    assert "continuous listing paper" in bold and "électronique" in bold
    assert "1 April 1988" in underlined
    assert any("Müller" in r.text and not r.styles for r in runs)
    centred = [e for e in vw3filter.Document(LETTER) if isinstance(e, ParagraphStart) and e.align == "center"]
    assert len(centred) == 2


def test_headers_footers_and_page_breaks():
    events = list(vw3filter.Document(REPORT))
    furniture = {(e.footer, e.align, e.text) for e in events if isinstance(e, vw3filter.HeaderFooter)}
    assert furniture == {(False, "center", "Word Processing Pool: Third Quarter 1988"),
                         (True, "right", "Page #")}
    breaks = sum(isinstance(e, vw3filter.PageBreak) for e in events) + \
        sum(isinstance(e, ParagraphStart) and e.page_break_before for e in events)
    assert breaks >= 2


def test_encoding_decodes_text():
    latin = "".join(e.text for e in vw3filter.Document(LETTER, encoding="ISO-8859-1") if isinstance(e, Text))
    cp437 = "".join(e.text for e in vw3filter.Document(LETTER) if isinstance(e, Text))
    assert "Müller" in cp437 and "Müller" not in latin
    assert len(latin) == len(cp437)


@pytest.mark.parametrize("sample", SAMPLES, ids=os.path.basename)
def test_chunks_are_paragraphs_and_iteration_restarts(sample):
    doc = vw3filter.Document(sample)
    chunks = list(doc.chunks())
    assert all(sum(isinstance(e, ParagraphEnd) for e in c.events) <= 1 for c in chunks)
    assert [e for c in chunks for e in c.events] == list(doc) == list(doc)
    assert doc.read_chunk() is None


@pytest.mark.parametrize("sample", SAMPLES, ids=os.path.basename)
def test_resume_in_any_order(sample):
    doc = vw3filter.Document(sample)
    chunks = list(doc.chunks())
    order = list(range(len(chunks)))
    random.Random(7).shuffle(order)
    for k in order:
        doc.resume(chunks[k].point)
        assert doc.read_chunk() == chunks[k]


RESTORE = r"""
import pickle, sys
import vw3filter
index = pickle.load(sys.stdin.buffer)
doc = vw3filter.Document(index["path"])
out = []
for point in reversed(index["points"]):
    doc.resume(point)
    out.append(doc.read_chunk().events)
pickle.dump(out[::-1], sys.stdout.buffer)
"""


@pytest.mark.parametrize("sample", SAMPLES, ids=os.path.basename)
def test_pickled_points_restore_in_a_new_process(sample):
    chunks = list(vw3filter.Document(sample).chunks())
    index = pickle.dumps({"path": sample, "points": [c.point for c in chunks]})
    out = subprocess.run([sys.executable, "-c", RESTORE], input=index, stdout=subprocess.PIPE,
                         check=True, env=os.environ).stdout
    assert pickle.loads(out) == [c.events for c in chunks]


def middle_point(source):
    chunks = list(vw3filter.Document(source).chunks())
    return chunks[len(chunks) // 2]


def flipped(data, i):
    return data[:i] + bytes([data[i] ^ 0x10]) + data[i + 1:]


def test_a_point_resumes_in_any_opening_of_the_same_bytes():
    chunk = middle_point(LETTER)
    with open(LETTER, "rb") as f:
        for source in (LETTER, open(LETTER, "rb").read(), f):
            doc = vw3filter.Document(source)
            doc.resume(chunk.point)
            assert doc.read_chunk() == chunk


LETTER_BYTES = open(LETTER, "rb").read()
POINT = middle_point(LETTER).point.data
FOREIGN = [
    ("another document", lambda: middle_point(REPORT).point.data, "another document"),
    ("the letter changed", lambda: middle_point(flipped(LETTER_BYTES, len(LETTER_BYTES) - 3)).point.data,
     "another document"),
    ("short", lambda: b"short", "not a resume point"),
    ("one byte more", lambda: POINT + b"\0", "not a resume point"),
    ("an older version", lambda: bytes([0]) + POINT[1:], "not a resume point"),
] + [("byte %d" % i, lambda i=i: flipped(POINT, i), "") for i in range(1, len(POINT))]


@pytest.mark.parametrize("make, words", [f[1:] for f in FOREIGN], ids=[f[0] for f in FOREIGN])
def test_foreign_and_damaged_points_are_value_errors(make, words):
    doc = vw3filter.Document(LETTER)
    first = doc.read_chunk()
    with pytest.raises(ValueError, match=words) as info:
        doc.resume(vw3filter.ResumePoint(make()))
    assert not isinstance(info.value, vw3filter.Error)
    doc.resume(first.point)  # the document reads on
    assert doc.read_chunk() == first


def test_a_point_is_a_resume_point():
    with pytest.raises(TypeError):
        vw3filter.Document(LETTER).resume(b"raw bytes")


def test_closed_document_refuses_calls():
    with vw3filter.Document(LETTER) as doc:
        first = doc.read_chunk()
    assert first.events
    with pytest.raises(ValueError, match="closed"):
        doc.read_chunk()


@pytest.mark.parametrize("show_markup, inside", [(False, False), (True, True)])
def test_show_markup_puts_dot_commands_in_paragraphs(show_markup, inside):
    depth, commands = 0, []
    for e in vw3filter.Document(REPORT, show_markup=show_markup):
        depth += isinstance(e, ParagraphStart) - isinstance(e, ParagraphEnd)
        if isinstance(e, vw3filter.DotCommand):
            commands.append((e.kind, e.text, depth == 1))
    assert {(k, t) for k, t, _ in commands} >= {("header", "..HEAD1OC"), ("footer", "..FOOT1OR"), ("page", "..PAGE")}
    assert {d for _, _, d in commands} == {inside}


def test_a_document_refuses_a_second_thread():
    import io
    import threading
    gate, entered = threading.Event(), threading.Event()

    class Slow(io.BytesIO):
        armed = False

        def readinto(self, buffer):
            if self.armed:
                entered.set()
                gate.wait(10)
            return super().readinto(buffer)

    letter = open(LETTER, "rb").read()
    source = Slow(letter * (3 * 256 * 1024 // len(letter) + 1))
    doc = vw3filter.Document(source)
    source.armed = True
    first = []
    reader = threading.Thread(target=lambda: first.append(doc.read_chunk()))
    reader.start()
    assert entered.wait(10)
    with pytest.raises(RuntimeError, match="another thread"):
        doc.read_chunk()
    gate.set()
    reader.join()
    source.armed = False
    assert first[0].events == next(vw3filter.Document(letter).chunks()).events


# ---------------------------------------------------------------------------
# The records: frozen, compared, shown and pickled as the dataclasses they were
# ---------------------------------------------------------------------------

RECORDS = (vw3filter.ResumePoint(b"\x01\x02"), Text("M\u00fcller", frozenset({"bold"}), 2),
           vw3filter.HeaderFooter(True, 1, "odd", "right", (Text("Page #", frozenset()),)), vw3filter.PageBreak(),
           ParagraphStart(0, 2880, 720, "center", False),
           vw3filter.Identification("volkswriter3", "likely", "CR LF text"))
# pickle.dumps(RECORDS, protocol=4) by the package when its records were
# frozen dataclasses: indexes kept from then load, and new pickles are alike.
OLD_PICKLE = base64.b64decode(
    "gASVIgEAAAAAAAAojAl2dzNmaWx0ZXKUjAtSZXN1bWVQb2ludJSTlCmBlF2UQwIBApRhYmgAjARUZXh0lJOUKYGUXZQojAdNw7xsbGVy"
    "lCiMBGJvbGSUkZRLAmViaACMDEhlYWRlckZvb3RlcpSTlCmBlF2UKIhLAYwDb2RklIwFcmlnaHSUaAcpgZRdlCiMBlBhZ2UgI5QokZRL"
    "AWVihZRlYmgAjAlQYWdlQnJlYWuUk5QpgZRdlGJoAIwOUGFyYWdyYXBoU3RhcnSUk5QpgZRdlChLAE1AC03QAowGY2VudGVylIllYmgA"
    "jA5JZGVudGlmaWNhdGlvbpSTlCmBlF2UKIwMdm9sa3N3cml0ZXIzlIwGbGlrZWx5lIwKQ1IgTEYgdGV4dJRlYnSULg==")


def test_records_pickle_as_before():
    assert pickle.loads(OLD_PICKLE) == RECORDS
    assert pickle.dumps(RECORDS, protocol=4) == OLD_PICKLE
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(RECORDS, protocol)) == RECORDS


def test_records_show_compare_and_freeze_as_dataclasses():
    assert repr(RECORDS) == (
        "(ResumePoint(data=b'\\x01\\x02'), Text(text='Müller', styles=frozenset({'bold'}), variant=2), "
        "HeaderFooter(footer=True, number=1, pages='odd', align='right', "
        "runs=(Text(text='Page #', styles=frozenset(), variant=1),)), PageBreak(), "
        "ParagraphStart(left=0, right=2880, first_line=720, align='center', page_break_before=False), "
        "Identification(type='volkswriter3', confidence='likely', detail='CR LF text'))")
    text = Text("a", frozenset({"bold"}))
    same = Text("a", frozenset({"bold"}), 1)
    assert text == same and hash(text) == hash(same) and len({text, same}) == 1
    assert text != Text("a", frozenset({"bold"}), 2) and text != ("a", frozenset({"bold"}), 1)
    assert vw3filter.ParagraphAlign("left") != vw3filter.ParagraphEnd("left")
    assert vw3filter.PageBreak() == vw3filter.PageBreak()
    for change in (lambda: setattr(text, "text", "b"), lambda: delattr(text, "text"),
                   lambda: setattr(text, "other", 1)):
        with pytest.raises(dataclasses.FrozenInstanceError):
            change()
    match text:
        case Text(words, styles):
            assert (words, styles) == ("a", frozenset({"bold"}))
    assert dataclasses.is_dataclass(text)
    assert [f.name for f in dataclasses.fields(vw3filter.HeaderFooter)] == \
        ["footer", "number", "pages", "align", "runs"]
    assert dataclasses.asdict(RECORDS[2])["runs"] == ({"text": "Page #", "styles": frozenset(), "variant": 1},)
    assert dataclasses.replace(text, variant=3) == Text("a", frozenset({"bold"}), 3)
    assert pprint.pformat(text) == repr(text)


def test_import_loads_only_the_package():
    # Nothing else at import: dataclasses, typing and the modules they
    # pull in cost several times the package itself.
    code = ("import sys; before = set(sys.modules); import vw3filter; "
            "print(' '.join(sorted(set(sys.modules) - before)))")
    rc, out, err = run_python(code)
    assert rc == 0, err
    assert set(out.split()) <= {"vw3filter", "vw3filter._core", "__future__"}
    rc, out, err = run_python("import typing, vw3filter; print(typing.get_args(vw3filter.Event)[3].__name__, "
                              "bytes in typing.get_args(vw3filter.Source))")
    assert rc == 0 and out.split() == ["Text", "True"], err
