"""convert(): every format against vw3conv, every kind of source, threads,
errors and file objects that fail."""
import io
import os
import pathlib
import shutil
from concurrent.futures import ThreadPoolExecutor

import pytest

import vw3filter
from conftest import SAMPLES, comparable, reference, run_vw3conv

FORMATS = vw3filter.formats()
# A fixed title: by default the HTML title is the file's name, which bytes lack.
TEXT_AND_HTML = [("text", {}), ("html", {"title": "sample"})]


def as_bytes(result):
    return result.encode("utf-8") if isinstance(result, str) else result


CASES = [pytest.param(s, f, id="%s-%s" % (os.path.basename(s), f.name)) for s in SAMPLES for f in FORMATS]


@pytest.mark.parametrize("sample, fmt", CASES)
def test_equals_vw3conv_byte_for_byte(sample, fmt):
    result = vw3filter.convert(sample, fmt.name)
    assert isinstance(result, bytes if fmt.binary else str)
    assert as_bytes(result) == reference(sample, fmt.name)


# 1988-03-14 09:12:40 UTC, as each format writes it.
DATE = 574333960
DATES = {"html": b'<meta name="dcterms.modified" content="1988-03-14T09:12:40Z">',
         "pdf": b"/CreationDate (19880314091240Z)"}


def test_a_path_carries_its_files_date(tmp_path):
    path = tmp_path / "letter.vw3"
    shutil.copyfile(SAMPLES[0], path)
    os.utime(path, (DATE, DATE))
    for fmt, date in DATES.items():
        assert date in as_bytes(vw3filter.convert(path, fmt))
        assert date in as_bytes(next(vw3filter.convert_many([path], fmt)))
        # Bytes and file objects have no date, as vw3conv's standard input.
        with open(path, "rb") as f:
            assert date not in as_bytes(vw3filter.convert(f, fmt))
        assert date not in as_bytes(vw3filter.convert(path.read_bytes(), fmt))
    for fmt in FORMATS:
        assert as_bytes(vw3filter.convert(path, fmt.name)) == reference(str(path), fmt.name), fmt.name


def test_formats_are_named_once():
    names = [f.name for f in FORMATS] + [a for f in FORMATS for a in f.aliases]
    assert len(names) == len(set(names))
    assert {"text", "html", "rtf", "trace"} <= set(names)
    for f in FORMATS:
        assert f.extension.startswith(".") and f.description


class Unseekable(io.RawIOBase):
    """A pipe: read() only, no seek."""

    def __init__(self, data):
        self._data = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, buffer):
        return self._data.readinto(buffer)


class ReadOnly:
    """A seekable object with read() but no readinto()."""

    def __init__(self, data):
        self._data = io.BytesIO(data)

    def read(self, n=-1):
        return self._data.read(n)

    def seek(self, pos, whence=0):
        return self._data.seek(pos, whence)

    def seekable(self):
        return True


class BytesPath:
    """An os.PathLike whose path is bytes."""

    def __init__(self, path):
        self._path = os.fsencode(path)

    def __fspath__(self):
        return self._path


SOURCES = {
    "str path": lambda p: p,
    "pathlib": lambda p: pathlib.Path(p),
    "bytes PathLike": lambda p: BytesPath(p),
    "bytes": lambda p: pathlib.Path(p).read_bytes(),
    "bytearray": lambda p: bytearray(pathlib.Path(p).read_bytes()),
    "memoryview": lambda p: memoryview(pathlib.Path(p).read_bytes()),
    "BytesIO": lambda p: io.BytesIO(pathlib.Path(p).read_bytes()),
    "open file": lambda p: open(p, "rb"),
    "unbuffered file": lambda p: open(p, "rb", buffering=0),
    "pipe": lambda p: Unseekable(pathlib.Path(p).read_bytes()),
    "read() only": lambda p: ReadOnly(pathlib.Path(p).read_bytes()),
}


# A str of each width (ASCII, Latin-1, the BMP, beyond), from a small
# document and from one large enough to be copied out in several slices.
WIDTHS = [("report.vw3", "text", {}), ("letter.vw3", "text", {}),
          ("letter.vw3", "text", {"encoding": "cp866"}), ("letter.vw3", "html", {"title": "Clef \U0001D11E"})]


@pytest.mark.parametrize("copies", [1, 9000])
@pytest.mark.parametrize("name, fmt, options", WIDTHS, ids=lambda v: str(v))
def test_every_width_of_str_holds_what_vw3conv_writes(tmp_path, name, fmt, options, copies):
    path = tmp_path / name
    path.write_bytes(pathlib.Path(next(s for s in SAMPLES if s.endswith(name))).read_bytes() * copies)
    flags = ["--%s=%s" % item for item in options.items()]
    expected = run_vw3conv("-t", fmt, *flags, str(path)).decode("utf-8")
    result = vw3filter.convert(path.read_bytes(), fmt, **options)
    assert result == expected  # unequal too if the str were of another width


# Results as a generator may write them: a text is held as the str's own
# units while no character is beyond U+00FF and as UTF-8 from the first one
# that is (or the first invalid byte), and a piece may end in the middle of
# a character. Each is split at every byte, and the long ones (several
# mappings, and a wide character only near the end) whole and in odd-sized
# pieces.
LONG = 33 << 20  # beyond the size whose pages are moved into the str
PIECE_TEXTS = {
    "ascii": "plain words\n",
    "latin-1": "caf\u00e9 \u00e0 la cr\u00e8me \u00ff\u0080\n",
    "latin-1, then the BMP": "\u00e9t\u00e9 \u2500\u253c\u2500 \u0416",
    "latin-1, then beyond the BMP": "\u00c0 la clef \U0001D11E \u00e9",
    "the BMP first": "\u2500\u00e9\u00e9",
    "long ascii": "ascii only " * (LONG // 11),
    "long latin-1": "d\u00e9j\u00e0 vu " * (LONG // 10),
    "long latin-1, one wide at the end": "d\u00e9j\u00e0 vu " * (LONG // 10) + "\u2500.",
    "long latin-1, one astral at the end": "\u00e9" * (LONG // 2) + "\U0001F600",
    "long ascii, one latin-1 at the end": "ascii only " * (LONG // 11) + "\u00e9",
}


def pieces_of(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


def splits(data):
    if len(data) > 4096:
        yield [data]
        yield pieces_of(data, 65537)
        return
    yield pieces_of(data, 1)
    for cut in range(len(data) + 1):
        yield [data[:cut], data[cut:]]


@pytest.mark.parametrize("text", PIECE_TEXTS.values(), ids=PIECE_TEXTS)
def test_results_in_any_pieces_are_the_text_written(text):
    data = text.encode("utf-8")
    for pieces in splits(data):
        result = vw3filter._core._str_of_pieces(pieces)
        assert len(result) == len(text) and result == text  # unequal too if the str were of another width
        assert max(map(ord, result)) == max(map(ord, text))


# Bytes that are no UTF-8, after held units or not: the error is the one
# the UTF-8 decoder gives for the bytes as they were written.
INVALID = {
    "a lone continuation after latin-1": "caf\u00e9".encode() + b"\x80 x",
    "a lead byte then ascii": b"ab\xc3x",
    "ends inside a two-byte character": "\u00e9".encode() + b"\xc3",
    "ends inside a three-byte character": b"ab\xe2\x94",
    "overlong": b"ab\xc0\x80",
    "a surrogate": b"ab\xed\xa0\x80",
    "beyond U+10FFFF": b"ab\xf4\x90\x80\x80",
    "a byte no UTF-8 has, after the BMP": "\u2500".encode() + b"\xff",
    "invalid after a long latin-1 text": ("d\u00e9j\u00e0 " * (LONG // 7)).encode() + b"\xc3\xc3",
}


@pytest.mark.parametrize("data", INVALID.values(), ids=INVALID)
def test_results_that_are_no_utf8_raise_as_the_decoder_does(data):
    with pytest.raises(UnicodeDecodeError) as expected:
        data.decode("utf-8")
    for pieces in splits(data):
        with pytest.raises(UnicodeDecodeError) as raised:
            vw3filter._core._str_of_pieces(pieces)
        assert (raised.value.start, raised.value.end, raised.value.reason) == \
            (expected.value.start, expected.value.end, expected.value.reason)


# Text is taken 32 bytes at a step: each of these lands at every place of
# two steps, a character cut by a step's end included, among ASCII and
# Latin-1 on both sides, whole and split at every byte.
AT_EVERY_PLACE = {
    "a Latin-1 character": "\u00ff".encode(),
    "U+0080": "\u0080".encode(),
    "a character of the BMP": "\u2500".encode(),
    "a character beyond the BMP": "\U0001F600".encode(),
    "a lone continuation": b"\x80",
    "a lead byte then ascii": b"\xc3x",
    "two lead bytes": b"\xc3\xc3\xa9",
    "overlong": b"\xc0\x80",
    "a lead byte no UTF-8 has": b"\xff",
}


@pytest.mark.parametrize("odd", AT_EVERY_PLACE.values(), ids=AT_EVERY_PLACE)
def test_results_are_the_bytes_decoded_wherever_a_character_falls(odd):
    before = "ab\u00e9cdefgh\u00e0ijklmnopqrstuvwxyz 0123456789 \u00ff\u00e8ABCDEFGHIJKLM\u00c0NOPQRS".encode()
    after = "vw\u00e7xyz0123456789\u00e8ABCDEFGHIJ abcdefghijklmnop\u00e9qrstuvwxyz".encode()
    for at in range(len(before) + 1):
        data = before[:at] + odd + after
        if len(before[:at]) != len(before[:at].decode("utf-8", "ignore").encode()):
            continue  # a character of `before` cut
        try:
            text, expected = data.decode("utf-8"), None
        except UnicodeDecodeError as e:
            text, expected = None, (e.start, e.end, e.reason)
        for pieces in [[data]] + [[data[:cut], data[cut:]] for cut in range(1, len(data))]:
            if expected is None:
                result = vw3filter._core._str_of_pieces(pieces)
                assert result == text and max(map(ord, result)) == max(map(ord, text))
            else:
                with pytest.raises(UnicodeDecodeError) as raised:
                    vw3filter._core._str_of_pieces(pieces)
                assert (raised.value.start, raised.value.end, raised.value.reason) == expected


PATHS = {"str path", "pathlib", "bytes PathLike"}


@pytest.mark.parametrize("kind", SOURCES)
@pytest.mark.parametrize("sample", SAMPLES, ids=os.path.basename)
def test_every_source_gives_the_same(sample, kind):
    # Text is the same from any source. A path's HTML carries the file's
    # date too, which bytes and file objects have not.
    dated = sample if kind in PATHS else pathlib.Path(sample).read_bytes()
    for (fmt, options), same in zip(TEXT_AND_HTML, (sample, dated)):
        source = SOURCES[kind](sample)
        try:
            assert vw3filter.convert(source, fmt, **options) == vw3filter.convert(same, fmt, **options)
        finally:
            if hasattr(source, "close"):
                source.close()


def test_threads_give_the_same_results():
    jobs = [(s, f.name) for s in SAMPLES for f in FORMATS] * 20

    def from_file(job):  # no date, unlike the path
        with open(job[0], "rb") as f:
            return vw3filter.convert(f, job[1])

    expected = {job: vw3filter.convert(*job) for job in set(jobs)}
    expected_from_files = {job: from_file(job) for job in set(jobs)}
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda job: vw3filter.convert(*job), jobs))
        from_files = list(pool.map(from_file, jobs))
    assert [comparable(r) for r in results] == [comparable(expected[job]) for job in jobs]
    assert [comparable(r) for r in from_files] == [comparable(expected_from_files[job]) for job in jobs]


@pytest.mark.parametrize("call, error, words", [
    (lambda p: vw3filter.convert(p + ".missing"), vw3filter.ReadError, "No such file"),
    (lambda p: vw3filter.convert(os.path.dirname(p)), vw3filter.ReadError, "directory"),
    (lambda p: vw3filter.convert(p, "nosuchformat"), vw3filter.OptionError, "text"),
    (lambda p: vw3filter.convert(p, "text", nosuchoption=1), vw3filter.OptionError,
     "no option 'nosuchoption' (known: encoding, show_markup, wrap"),
    (lambda p: vw3filter.convert(p, "text", wrap="sideways"), vw3filter.OptionError, "sideways"),
    (lambda p: vw3filter.convert(p, encoding="no-such-code-page"), vw3filter.OptionError, "no-such-code-page"),
    (lambda p: vw3filter.convert(p, encoding="UTF-8"), vw3filter.OptionError, "'UTF-8' is no code page"),
    (lambda p: vw3filter.convert(p, "html", encoding="UTF-16"), vw3filter.OptionError, "'UTF-16' is no code page"),
    (lambda p: vw3filter.Document(p, encoding="utf-8"), vw3filter.OptionError, "'utf-8' is no code page"),
    (lambda p: vw3filter.Document(p + ".missing"), vw3filter.ReadError, "No such file"),
    (lambda p: vw3filter.Document(p, encoding="no-such-code-page"), vw3filter.OptionError, "no-such-code-page"),
])
def test_errors_carry_the_file_name(call, error, words):
    sample = SAMPLES[0]
    with pytest.raises(error) as info:
        call(sample)
    assert isinstance(info.value, vw3filter.Error)
    assert info.value.filename is not None and info.value.filename.startswith(os.path.dirname(sample))
    assert str(info.value).startswith(info.value.filename + ": ")
    assert words in str(info.value)


def test_errors_name_the_file_object():
    with open(SAMPLES[0], "rb") as f, pytest.raises(vw3filter.OptionError) as info:
        vw3filter.convert(f, "nosuchformat")
    assert info.value.filename == SAMPLES[0]


@pytest.mark.parametrize("source, error", [
    (12, TypeError),
    (io.StringIO("text"), TypeError),
])
def test_wrong_sources_are_type_errors(source, error):
    with pytest.raises(error):
        vw3filter.convert(source)


def test_option_of_wrong_type_is_a_type_error():
    with pytest.raises(TypeError, match="columns"):
        vw3filter.convert(SAMPLES[0], columns=1.5)


class Failing(io.BytesIO):
    """A file object whose readinto() raises from its Nth call on."""

    def __init__(self, data, fail_at):
        super().__init__(data)
        self.calls = 0
        self.fail_at = fail_at
        self.name = "failing.vw3"

    def readinto(self, buffer):
        self.calls += 1
        if self.calls >= self.fail_at:
            raise OSError(5, "Input/output error")
        return super().readinto(buffer)


def big_document():
    """Several windows of 256 KiB: the letter again and again."""
    letter = pathlib.Path(SAMPLES[0]).read_bytes()
    return letter * (3 * 256 * 1024 // len(letter) + 1)


@pytest.mark.parametrize("fail_at", [1, 2, 3])
@pytest.mark.parametrize("use", ["convert", "document"])
def test_a_failing_read_raises_and_gives_no_result(fail_at, use):
    source = Failing(big_document(), fail_at)
    with pytest.raises(vw3filter.ReadError) as info:
        if use == "convert":
            vw3filter.convert(source, "text")
        else:
            list(vw3filter.Document(source))
    assert info.value.filename == "failing.vw3"
    assert isinstance(info.value.__cause__, OSError) and info.value.__cause__.errno == 5
    assert source.calls == fail_at  # no read after the failure


def test_buffer_is_read_in_place():
    data = bytearray(pathlib.Path(SAMPLES[0]).read_bytes())
    before = vw3filter.convert(bytes(data))
    assert vw3filter.convert(data) == before
    data[:] = b"replaced"  # no view is left held after the conversion
    assert vw3filter.convert(data, force=True) != before


def test_version_and_module_are_the_converters():
    assert vw3filter.__version__ in run_vw3conv("--version").decode().split()
    info = run_vw3conv("--info").decode()
    assert os.path.realpath(vw3filter.module_path()) in [os.path.realpath(w) for w in info.split()]


def test_convert_many_gives_convert_results_in_order():
    for fmt in FORMATS:
        sources = [s for s in SAMPLES for _ in range(10)]
        sources += [open(s, "rb") for s in SAMPLES] + [pathlib.Path(s).read_bytes() for s in SAMPLES]
        expected = [vw3filter.convert(s, fmt.name) for s in sources[:len(SAMPLES) * 10]]
        for s in SAMPLES:  # a file object has a name, and no date
            with open(s, "rb") as f:
                expected.append(vw3filter.convert(f, fmt.name))
        expected += [vw3filter.convert(pathlib.Path(s).read_bytes(), fmt.name) for s in SAMPLES]
        results = vw3filter.convert_many(sources, fmt.name, threads=4)
        assert [comparable(r) for r in results] == [comparable(e) for e in expected]
        for f in sources[len(SAMPLES) * 10:len(SAMPLES) * 11]:
            f.close()


def test_convert_many_errors_in_place():
    sources = [SAMPLES[0], SAMPLES[0] + ".missing", Failing(big_document(), 2), SAMPLES[1]]
    results = list(vw3filter.convert_many(sources, return_exceptions=True, threads=3))
    assert results[0] == vw3filter.convert(SAMPLES[0]) and results[3] == vw3filter.convert(SAMPLES[1])
    assert isinstance(results[1], vw3filter.ReadError) and results[1].filename == SAMPLES[0] + ".missing"
    assert isinstance(results[2], vw3filter.ReadError) and isinstance(results[2].__cause__, OSError)
    it = vw3filter.convert_many(sources, threads=3)
    assert next(it) == results[0]
    with pytest.raises(vw3filter.ReadError):
        next(it)


def test_convert_many_stops_when_closed_early():
    it = vw3filter.convert_many([SAMPLES[0]] * 2000, threads=4)
    first = next(it)
    it.close()  # joins the workers; must not hang or leak
    assert first == vw3filter.convert(SAMPLES[0])
    with pytest.raises(vw3filter.OptionError):
        vw3filter.convert_many(SAMPLES, "nosuchformat").__next__()
