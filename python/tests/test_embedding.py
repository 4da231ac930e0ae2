"""What Python code may do to the package without breaking it: keep the
buffers it was handed, ask for more threads than start, pass any path, raise
any exception, return the wrong thing."""
import io
import os
import pathlib
import shutil

import pytest

import vw3filter
from conftest import SAMPLES, SANITIZED, comparable, reference, run_python

LETTER = next(s for s in SAMPLES if s.endswith("letter.vw3"))
LETTER_BYTES = pathlib.Path(LETTER).read_bytes()
# Several windows of 256 KiB.
BIG = LETTER_BYTES * (3 * 256 * 1024 // len(LETTER_BYTES) + 1)

# ---------------------------------------------------------------------------
# Buffers handed to readinto() stay valid for as long as Python holds them
# ---------------------------------------------------------------------------

KEEPER = r"""
import io, sys, vw3filter
data = open(sys.argv[1], "rb").read() * int(sys.argv[2])
how = sys.argv[3]

class Keeper(io.BytesIO):
    # A caching wrapper: keeps what readinto() was handed, and where.
    kept = []
    def readinto(self, buffer):
        at = self.tell()
        n = super().readinto(buffer)
        view = memoryview(buffer)
        self.kept.append((at, n, view[:n] if how == "slice" else view))
        return n

f = Keeper(data)
out = vw3filter.convert(f)
assert out == vw3filter.convert(data)
del f
junk = [bytearray(b"\xff") * 300000 for _ in range(64)]  # reuse what was freed
for at, n, view in Keeper.kept:
    assert bytes(view[:n]) == data[at:at + n], "a kept buffer changed under its holder"
    view[:n] = b"\x00" * n  # and writing to it harms nothing
assert vw3filter.convert(data) == out
print(len(Keeper.kept))
"""


@pytest.mark.parametrize("how", ["slice", "view"])
@pytest.mark.parametrize("copies", [1, 40])
def test_kept_readinto_buffers_stay_valid(how, copies):
    rc, out, err = run_python(KEEPER, LETTER, str(copies), how)
    assert rc == 0, err
    assert int(out) >= (2 if copies > 1 else 1)


class Resizing(io.BytesIO):
    """Assigns to the whole bytearray it is handed, as some wrappers do:
    at the end of the data the buffer shrinks."""

    def readinto(self, buffer):
        data = self.read(len(buffer))
        buffer[:] = data
        return len(data)


class Overclaiming(io.BytesIO):
    """Empties the buffer, then claims to have filled it."""

    def readinto(self, buffer):
        n = len(buffer)
        del buffer[:]
        return n


def test_a_file_object_may_resize_its_buffer():
    assert vw3filter.convert(Resizing(BIG)) == vw3filter.convert(BIG)


def test_a_count_past_the_buffer_is_a_read_error():
    with pytest.raises(vw3filter.ReadError, match="more bytes than asked"):
        vw3filter.convert(Overclaiming(BIG))


# ---------------------------------------------------------------------------
# convert_many with threads that cannot start
# ---------------------------------------------------------------------------

STARVED = r"""
import resource, sys, vw3filter
data = open(sys.argv[1], "rb").read()
headroom, threads, count = (int(a) for a in sys.argv[2:])
expected = vw3filter.convert(data)
size = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize:"))
if headroom:
    resource.setrlimit(resource.RLIMIT_AS, (size + (headroom << 20),) * 2)
results = list(vw3filter.convert_many([data] * count, threads=threads))
assert results == [expected] * count, "wrong results"
print("ok")
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's shadow memory needs an unlimited address space")
@pytest.mark.parametrize("headroom, threads, count", [
    (4, 300, 300),       # no thread's stack fits: the consumer converts each itself
    (48, 300, 300),      # a few start, they do all
    # Far more asked than the system gives, with no limit of ours: the
    # batch starts no more workers than it has items. (Under a limit that
    # lets dozens start, glibc may abort a thread that it started but
    # whose thread-local data it then cannot allocate: no case of that.)
    (0, 100000, 16),
])
def test_convert_many_takes_the_threads_that_start(headroom, threads, count):
    rc, out, err = run_python(STARVED, LETTER, str(headroom), str(threads), str(count))
    assert (rc, out.strip()) == (0, "ok"), err


# ---------------------------------------------------------------------------
# Paths: any name os.listdir gives, as str, bytes path-like or pathlib
# ---------------------------------------------------------------------------

class BytesPath:
    def __init__(self, path):
        self._path = path

    def __fspath__(self):
        return self._path


@pytest.fixture(scope="module")
def odd_names(tmp_path_factory):
    """The letter under names that are no UTF-8, as os.listdir returns them."""
    folder = tmp_path_factory.mktemp("names")
    for raw in (b"PROC\xc8S.VW", b"caf\xe9 \xff.vw3", "Müller.vw3".encode()):
        shutil.copyfile(LETTER, os.path.join(os.fsencode(folder), raw))
    return sorted(os.path.join(str(folder), n) for n in os.listdir(folder))


PATH_FORMS = {
    "str": lambda p: p,
    "pathlib": pathlib.Path,
    "bytes path-like": lambda p: BytesPath(os.fsencode(p)),
}


@pytest.mark.parametrize("form", PATH_FORMS)
def test_every_file_name_converts_as_vw3conv_does(odd_names, form):
    for path in odd_names:
        source = PATH_FORMS[form](path)
        assert vw3filter.identify(source).document
        for fmt in ("text", "html", "pdf"):
            assert comparable(vw3filter.convert(source, fmt)) == comparable(
                reference(os.fsencode(path), fmt) if fmt == "pdf" else
                reference(os.fsencode(path), fmt).decode("utf-8")), (path, fmt)
        assert list(vw3filter.Document(source)) == list(vw3filter.Document(LETTER_BYTES))
    many = list(vw3filter.convert_many([PATH_FORMS[form](p) for p in odd_names], "html", return_exceptions=True))
    assert many == [vw3filter.convert(p, "html") for p in odd_names]


def test_a_missing_odd_name_is_a_read_error_naming_it(odd_names):
    missing = odd_names[0] + ".gone"
    with pytest.raises(vw3filter.ReadError) as info:
        vw3filter.convert(missing)
    assert info.value.filename == missing
    [error] = vw3filter.convert_many([missing], return_exceptions=True)
    assert isinstance(error, vw3filter.ReadError) and error.filename == missing


# ---------------------------------------------------------------------------
# Exceptions that are not errors of the package pass through unchanged
# ---------------------------------------------------------------------------

class Raising(io.BytesIO):
    """Raises `exc` from `where` ("readinto", "read" or "seek") on its
    `at`-th call."""

    def __init__(self, data, where, exc, at=1):
        super().__init__(data)
        self.where, self.exc, self.at, self.calls = where, exc, at, 0
        if where == "read":
            self.readinto = None  # read() only

    def _count(self, where):
        if where == self.where:
            self.calls += 1
            if self.calls >= self.at:
                raise self.exc

    def seek(self, *args):
        self._count("seek")
        return super().seek(*args)

    def read(self, *args):
        self._count("read")
        return super().read(*args)

    def __getattribute__(self, name):
        if name == "readinto" and object.__getattribute__(self, "where") == "read":
            raise AttributeError(name)
        return super().__getattribute__(name)

    def readinto(self, buffer):
        self._count("readinto")
        return super().readinto(buffer)


class Custom(BaseException):
    pass


CALLS = {
    "convert": lambda s: vw3filter.convert(s),
    "identify": lambda s: vw3filter.identify(s),
    "document": lambda s: list(vw3filter.Document(s)),
    "convert_many": lambda s: list(vw3filter.convert_many([LETTER, s])),
    # Not even yielded in place of a result.
    "convert_many returning exceptions": lambda s: list(vw3filter.convert_many([LETTER, s], return_exceptions=True)),
}


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("where, at", [("readinto", 1), ("readinto", 2), ("read", 1), ("seek", 1), ("seek", 3)])
@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit, Custom])
def test_base_exceptions_pass_through(call, where, at, exc):
    if call == "identify" and at > 1 and where == "readinto":
        pytest.skip("identify reads one window")
    with pytest.raises(exc) as info:
        CALLS[call](Raising(BIG, where, exc("raised by the file object"), at))
    assert info.type is exc and str(info.value) == "raised by the file object"


@pytest.mark.parametrize("call", [c for c in CALLS if "returning" not in c])
def test_an_exception_of_the_file_object_is_a_read_error(call):
    with pytest.raises(vw3filter.ReadError) as info:
        CALLS[call](Raising(BIG, "readinto", OSError(5, "Input/output error")))
    assert isinstance(info.value.__cause__, OSError)


# ---------------------------------------------------------------------------
# Wrong values: TypeError or ValueError in Python's words
# ---------------------------------------------------------------------------

class Returning(io.BytesIO):
    """readinto() or seek() returns `value`."""

    def __init__(self, data, where, value):
        super().__init__(data)
        self.where, self.value = where, value

    def readinto(self, buffer):
        n = super().readinto(buffer)
        return self.value if self.where == "readinto" else n

    def seek(self, *args):
        pos = super().seek(*args)
        return self.value if self.where == "seek" else pos


class ReadReturning(Returning):
    readinto = property(lambda self: (_ for _ in ()).throw(AttributeError("readinto")))

    def read(self, *args):
        data = super().read(*args)
        return self.value if self.where == "read" else data


WRONG = [
    ("readinto returns str", lambda: vw3filter.convert(Returning(BIG, "readinto", "12")), TypeError,
     "readinto() returned str, not int"),
    ("readinto returns float", lambda: vw3filter.convert(Returning(BIG, "readinto", 1.0)), TypeError,
     "readinto() returned float, not int"),
    ("readinto returns negative", lambda: vw3filter.convert(Returning(BIG, "readinto", -1)), ValueError,
     "readinto() returned a negative number, -1"),
    ("seek returns str", lambda: vw3filter.convert(Returning(BIG, "seek", "0")), TypeError,
     "seek() returned str, not int"),
    ("seek returns negative", lambda: vw3filter.convert(Returning(BIG, "seek", -5)), ValueError,
     "seek() returned a negative number, -5"),
    ("seek returns huge", lambda: vw3filter.convert(Returning(BIG, "seek", 1 << 70)), vw3filter.ReadError,
     "4 GiB"),
    ("read returns str", lambda: vw3filter.convert(ReadReturning(BIG, "read", "text")), TypeError,
     "read() returned str, not bytes"),
    ("to is no str", lambda: vw3filter.convert(LETTER, 5), TypeError, "to must be a str, not int"),
    ("encoding is None", lambda: vw3filter.convert(LETTER, encoding=None), TypeError,
     "encoding must be a str, not NoneType"),
    ("document encoding", lambda: vw3filter.Document(LETTER, b"cp437"), TypeError,
     "encoding must be a str, not bytes"),
    ("threads negative", lambda: vw3filter.convert_many([LETTER], threads=-1), ValueError,
     "threads must be at least 1, not -1"),
    ("threads zero", lambda: vw3filter.convert_many([LETTER], threads=0), ValueError, "at least 1"),
    ("threads str", lambda: vw3filter.convert_many([LETTER], threads="4"), TypeError,
     "threads must be an int or None, not str"),
    ("threads float", lambda: vw3filter.convert_many([LETTER] * 50, threads=2.0), TypeError, "not float"),
    ("option float", lambda: vw3filter.convert(LETTER, columns=1.5), TypeError, "columns"),
    ("option list", lambda: vw3filter.convert_many([LETTER], "html", title=["x"]), TypeError, "not list"),
    ("lone surrogate title", lambda: vw3filter.convert(LETTER, "html", title="\ud800"), vw3filter.OptionError,
     "lone surrogate"),
    ("surrogate format", lambda: vw3filter.convert(LETTER, "\udcc8"), vw3filter.OptionError, "unknown format"),
    ("null byte in path", lambda: vw3filter.convert(LETTER + "\0x"), ValueError, "embedded null byte"),
    ("unknown format at the call", lambda: vw3filter.convert_many([LETTER], "nosuch"), vw3filter.OptionError,
     "unknown format"),
]


@pytest.mark.parametrize("call, error, words", [w[1:] for w in WRONG], ids=[w[0] for w in WRONG])
def test_wrong_values_are_python_errors(call, error, words):
    with pytest.raises(error) as info:
        call()
    message = str(info.value)
    assert words in message
    for internal in ("incompatible function arguments", "Unable to cast", "C++", "pybind11"):
        assert internal not in message


def test_module_path_is_normalised():
    path = vw3filter.module_path()
    assert os.path.isabs(path) and os.path.normpath(path) == path
    folder = os.path.dirname(path)
    assert os.path.realpath(folder) == folder and os.path.exists(path)
