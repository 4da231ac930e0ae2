"""identify() and the refusal of what is no document."""
import io
import os
import pathlib

import pytest

import vw3filter
from conftest import SAMPLES

LETTER = next(s for s in SAMPLES if s.endswith("letter.vw3"))


def pdf_bytes():
    return vw3filter.convert(LETTER, "pdf")


@pytest.mark.parametrize("make", [str, pathlib.Path, lambda p: pathlib.Path(p).read_bytes(),
                                  lambda p: io.BytesIO(pathlib.Path(p).read_bytes())],
                         ids=["str", "Path", "bytes", "file object"])
@pytest.mark.parametrize("sample", SAMPLES, ids=os.path.basename)
def test_samples_are_documents(sample, make):
    assert vw3filter.identify(make(sample)) == vw3filter.Identification("volkswriter3", "certain", None)


def test_likely_documents_say_why(tmp_path):
    path = tmp_path / "plain.vw"
    path.write_bytes(b"Dear Sir,\r\nThank you for your letter.\r\n")
    assert vw3filter.identify(str(path)) == vw3filter.Identification(
        "volkswriter3", "likely", "CR LF text without formatting")
    stripped = pathlib.Path(LETTER).read_bytes().replace(b"\r", b"")
    assert vw3filter.identify(stripped) == vw3filter.Identification(
        "volkswriter3", "likely", "document lines with LF line ends")


@pytest.mark.parametrize("make, detail", [
    (lambda tmp: pdf_bytes(), "PDF document"),
    (lambda tmp: str(tmp), "directory"),
])
def test_other_files_say_what_they_are(tmp_path, make, detail):
    what = vw3filter.identify(make(tmp_path))
    assert (what.type, what.confidence, what.document) == ("other", None, False)
    assert what.detail.startswith(detail)


@pytest.mark.parametrize("call", [
    lambda src: vw3filter.convert(src),
    lambda src: vw3filter.Document(src),
    lambda src: next(vw3filter.convert_many([src])),
], ids=["convert", "Document", "convert_many"])
def test_what_is_no_document_is_refused_unless_forced(tmp_path, call):
    path = tmp_path / "report.pdf"
    path.write_bytes(pdf_bytes())
    with pytest.raises(vw3filter.NotADocumentError) as info:
        call(str(path))
    assert info.value.filename == str(path)
    assert str(info.value) == "%s: not a Volkswriter 3 document (PDF document)" % path
    assert isinstance(vw3filter.convert(str(path), force=True), str)
    assert list(vw3filter.Document(str(path), force=True))


def test_identify_errors_carry_the_file_name():
    with pytest.raises(vw3filter.ReadError) as info:
        vw3filter.identify(LETTER + ".missing")
    assert info.value.filename == LETTER + ".missing" and "No such file" in str(info.value)
