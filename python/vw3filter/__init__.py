"""Read Volkswriter 3 word-processor documents from Python.

Convert a document to text, HTML, RTF or any other registered format, or
read its structure as a stream of events:

    >>> import vw3filter
    >>> text = vw3filter.convert("letter.vw3")                 # str
    >>> html = vw3filter.convert(data, "html", title="Letter")  # from bytes
    >>> with vw3filter.Document("letter.vw3") as doc:
    ...     index = [chunk.point for chunk in doc.chunks()]
    ...     doc.resume(index[3])
    ...     print(doc.read_chunk().text)                     # paragraph 3 again

A source is a path (str or os.PathLike), a bytes-like object (bytes,
bytearray, memoryview, mmap) or a binary file object. The conversion runs
without the GIL, so threads convert documents in parallel.
"""

from __future__ import annotations

import io
import os
import sys

# Import stays cheap: no dataclasses and no typing at run time. The type
# names are for checkers (which take this branch); at run time the public
# aliases Source and Event are made by __getattr__ when first asked for.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import BinaryIO, Iterable, Iterator, Literal, Optional, Tuple, Union

    Source = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes, bytearray, memoryview, BinaryIO]
    Align = Literal["left", "right", "center"]

__all__ = [
    "convert", "convert_many", "formats", "Document", "Chunk", "ResumePoint", "Format", "Option",
    "identify", "Identification", "Error", "ReadError", "OptionError", "NotADocumentError",
    "Event", "ParagraphStart", "ParagraphEnd", "ParagraphAlign", "Text", "PageBreak", "Ruler", "DotCommand",
    "HeaderFooter", "Source", "module_path", "__version__",
]


# ---------------------------------------------------------------------------
# Errors
# ---------------------------------------------------------------------------

class Error(Exception):
    """A document could not be converted.

    ``filename`` is the path or the file object's ``name`` (None for bytes);
    ``str(error)`` reads ``"FILENAME: message"``.
    """

    def __init__(self, message: str, filename: Optional[str] = None) -> None:
        super().__init__(message, filename)
        self.message = message
        self.filename = filename

    def __str__(self) -> str:
        return "%s: %s" % (self.filename, self.message) if self.filename else self.message


class ReadError(Error):
    """The document could not be opened or read: a missing or unreadable
    file, or a file object whose ``read``/``seek`` raised (that exception is
    the ``__cause__``). No partial result is returned."""


class NotADocumentError(Error):
    """The source is not a Volkswriter 3 document (the message says what it
    is). ``force=True`` converts it anyway."""


class OptionError(Error, ValueError):
    """An unknown format, option, option value or encoding; the message lists
    the names that are known."""


# ---------------------------------------------------------------------------
# Records: the events and the other small results
# ---------------------------------------------------------------------------

_set = object.__setattr__


def _frozen(what: str, name: str) -> Exception:
    from dataclasses import FrozenInstanceError  # only on the way to an error
    return FrozenInstanceError("cannot %s field %r" % (what, name))


class _DataclassView:
    """``__dataclass_fields__`` and ``__dataclass_params__`` of a record,
    made when first asked for (dataclasses.fields(), asdict(), replace(),
    pprint), so that importing the package needs no dataclasses module."""

    def __init__(self, name: str) -> None:
        self.name = name

    def __get__(self, obj: object, cls: type) -> object:
        import dataclasses
        names = cls.__match_args__
        hints = cls.__dict__.get("__annotations__", {})
        defaults = cls.__init__.__defaults__ or ()
        fields = [(n, hints[n]) for n in names[:len(names) - len(defaults)]]
        fields += [(n, hints[n], dataclasses.field(default=d)) for n, d in zip(names[len(fields):], defaults)]
        twin = dataclasses.make_dataclass(cls.__name__, fields, frozen=True)
        for attr in ("__dataclass_fields__", "__dataclass_params__"):
            setattr(cls, attr, getattr(twin, attr))
        return getattr(cls, self.name)


class _Record:
    """An immutable record compared, hashed, shown and pickled by its
    fields (``__match_args__``), as a frozen dataclass with slots is."""

    __slots__ = ()
    __match_args__: tuple = ()
    __dataclass_fields__ = _DataclassView("__dataclass_fields__")
    __dataclass_params__ = _DataclassView("__dataclass_params__")

    def _values(self) -> tuple:
        return tuple([getattr(self, name) for name in self.__match_args__])

    def __repr__(self) -> str:
        return "%s(%s)" % (type(self).__qualname__,
                           ", ".join("%s=%r" % (name, getattr(self, name)) for name in self.__match_args__))

    def __eq__(self, other: object) -> bool:
        if other.__class__ is self.__class__:
            return self._values() == other._values()  # type: ignore[attr-defined]
        return NotImplemented

    def __hash__(self) -> int:
        return hash(self._values())

    def __setattr__(self, name: str, value: object) -> None:
        raise _frozen("assign to", name)

    def __delattr__(self, name: str) -> None:
        raise _frozen("delete", name)

    # A list of the field values, as dataclasses pickles: pickles made by
    # earlier versions of the package load, and the other way round.
    def __getstate__(self) -> list:
        return [getattr(self, name) for name in self.__match_args__]

    def __setstate__(self, state: list) -> None:
        for name, value in zip(self.__match_args__, state):
            _set(self, name, value)


# ---------------------------------------------------------------------------
# Document events
# ---------------------------------------------------------------------------

class ParagraphStart(_Record):
    """A paragraph begins. Indents in twips (1440 an inch, 144 a column):
    ``left`` from the left bound, ``right`` from the right bound (12240),
    ``first_line`` from the left bound. ``page_break_before``: a page break
    stood before it, outside any paragraph."""
    __slots__ = __match_args__ = ("left", "right", "first_line", "align", "page_break_before")
    left: int
    right: int
    first_line: int
    align: Align
    page_break_before: bool

    def __init__(self, left: int, right: int, first_line: int, align: Align, page_break_before: bool) -> None:
        _set(self, "left", left)
        _set(self, "right", right)
        _set(self, "first_line", first_line)
        _set(self, "align", align)
        _set(self, "page_break_before", page_break_before)


class ParagraphEnd(_Record):
    """The paragraph ends: at an empty line, at a paragraph mark (byte 0x14)
    or at the end of the text."""
    __slots__ = __match_args__ = ("how",)
    how: Literal["empty-line", "paragraph-mark", "end-of-text"]

    def __init__(self, how: Literal["empty-line", "paragraph-mark", "end-of-text"]) -> None:
        _set(self, "how", how)


class ParagraphAlign(_Record):
    """The paragraph's alignment changed after its first text (byte 0x07
    centres the whole paragraph it stands in)."""
    __slots__ = __match_args__ = ("align",)
    align: Align

    def __init__(self, align: Align) -> None:
        _set(self, "align", align)


class Text(_Record):
    """A run of text in one style. ``styles`` holds any of "bold",
    "underline", "double-underline", "subscript", "superscript",
    "strike-through"; ``variant`` is 1 normal, 2 condensed, 3 wide, 4 an
    alternate font. A hard space is U+00A0, a hard hyphen U+2011; a line end
    inside a paragraph is one space."""
    __slots__ = __match_args__ = ("text", "styles", "variant")
    text: str
    styles: frozenset[str]
    variant: int

    def __init__(self, text: str, styles: frozenset[str], variant: int = 1) -> None:
        _set(self, "text", text)
        _set(self, "styles", styles)
        _set(self, "variant", variant)


class PageBreak(_Record):
    """A page-break command (``..PAGE``). Inside a paragraph the page breaks
    after it."""
    __slots__ = ()

    def __init__(self) -> None:
        pass


class Ruler(_Record):
    """A layout line: the margins it marks, in twips."""
    __slots__ = __match_args__ = ("left", "right", "indent")
    left: int
    right: int
    indent: int

    def __init__(self, left: int, right: int, indent: int) -> None:
        _set(self, "left", left)
        _set(self, "right", right)
        _set(self, "indent", indent)


class DotCommand(_Record):
    """The document's own markup: a dot command or layout keyword line.
    Headers and footers are followed by a :class:`HeaderFooter`."""
    __slots__ = __match_args__ = ("kind", "text")
    kind: Literal["page", "header", "footer", "comment", "layout", "other"]
    text: str

    def __init__(self, kind: Literal["page", "header", "footer", "comment", "layout", "other"], text: str) -> None:
        _set(self, "kind", kind)
        _set(self, "text", text)


class HeaderFooter(_Record):
    """A header or footer line (``..HEADnOx text``). ``number`` is the
    digits after HEAD/FOOT, if any; ``pages`` the pages it is for; in the
    runs' text ``#`` stands for the page number."""
    __slots__ = __match_args__ = ("footer", "number", "pages", "align", "runs")
    footer: bool
    number: Optional[int]
    pages: Literal["all", "odd", "even"]
    align: Align
    runs: Tuple[Text, ...]

    def __init__(self, footer: bool, number: Optional[int], pages: Literal["all", "odd", "even"], align: Align,
                 runs: Tuple[Text, ...]) -> None:
        _set(self, "footer", footer)
        _set(self, "number", number)
        _set(self, "pages", pages)
        _set(self, "align", align)
        _set(self, "runs", runs)

    @property
    def text(self) -> str:
        """The runs' text without styles."""
        return "".join(run.text for run in self.runs)


if TYPE_CHECKING:
    Event = Union[ParagraphStart, ParagraphEnd, ParagraphAlign, Text, PageBreak, Ruler, DotCommand, HeaderFooter]


def __getattr__(name: str) -> object:
    """The type aliases, made with the typing module on first use."""
    if name not in ("Source", "Event"):
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    from typing import BinaryIO, Union
    aliases = {
        "Source": Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes, bytearray, memoryview, BinaryIO],
        "Event": Union[ParagraphStart, ParagraphEnd, ParagraphAlign, Text, PageBreak, Ruler, DotCommand,
                       HeaderFooter],
    }
    globals().update(aliases)
    return aliases[name]

from . import _core  # noqa: E402  (the classes above are handed to it)

_core._register(Error, ReadError, OptionError, NotADocumentError, sys.modules[__name__])

__version__: str = _core.version


def module_path() -> str:
    """The filter module this package loaded (``libvw3filter.so.1`` found
    beside the package, or by the dynamic loader): an absolute path, its
    folder without symbolic links or ``..``."""
    folder, name = os.path.split(_core.module_path)
    return os.path.join(os.path.realpath(folder), name)


# ---------------------------------------------------------------------------
# Sources
# ---------------------------------------------------------------------------

def _classify(source: Source) -> Tuple[object, str, Optional[str]]:
    """(object, kind, filename) for the native layer: kind "path" (the
    path's bytes: any name os.listdir gives), "buffer" or "file" (a seekable
    binary file object)."""
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        encoded = os.fsencode(path)
        if b"\0" in encoded:
            raise ValueError("embedded null byte in the path %r" % (path,))
        return encoded, "path", os.fsdecode(path)
    try:
        view = memoryview(source)  # type: ignore[arg-type]
    except TypeError:
        pass
    else:
        if view.ndim != 1 or view.itemsize != 1 or not view.c_contiguous:
            view = view.cast("B")
        return view, "buffer", None
    if isinstance(source, io.TextIOBase):
        raise TypeError("a document is bytes: open the file in binary mode ('rb')")
    if not hasattr(source, "read"):
        raise TypeError("expected a path, a bytes-like object or a binary file object, not %s"
                        % type(source).__name__)
    name = getattr(source, "name", None)
    name = os.fsdecode(name) if isinstance(name, (str, bytes)) else None
    seekable = getattr(source, "seekable", None)
    if callable(seekable) and seekable() and hasattr(source, "seek"):
        return source, "file", name
    # The module reads the document twice (a prescan, then the text): a pipe
    # or socket is read into memory first.
    try:
        data = source.read()
    except Exception as exc:
        raise ReadError("reading the file object failed: %s" % exc, name) from exc
    if not isinstance(data, (bytes, bytearray)):
        raise TypeError("the file object's read() returned %s, not bytes" % type(data).__name__)
    return data, "buffer", name


def _name(what: str, value: object) -> bytes:
    """A format or encoding name as the native layer takes it; any str is
    one (what names nothing is reported there with the names known)."""
    if not isinstance(value, str):
        raise TypeError("%s must be a str, not %s" % (what, type(value).__name__))
    try:
        return value.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        return value.encode("utf-8", "backslashreplace")


def _threads(threads: object) -> int:
    if threads is None:
        return os.cpu_count() or 1
    if not isinstance(threads, int) or isinstance(threads, bool):
        raise TypeError("threads must be an int or None, not %s" % type(threads).__name__)
    if threads < 1:
        raise ValueError("threads must be at least 1, not %d" % threads)
    return threads


# ---------------------------------------------------------------------------
# Conversion
# ---------------------------------------------------------------------------

def convert(source: Source, to: str = "text", *, encoding: str = "cp437", force: bool = False,
            **options: Union[str, int, bool]) -> Union[str, bytes]:
    """Convert a whole document and return the result.

    source:   a path, a bytes-like object or a binary file object.
    to:       a format name or alias from formats() ("text", "html", "rtf",
              "trace", ...). Text formats give str, binary ones bytes.
    encoding: the document's code page, a name iconv knows that maps each
              byte to one character ("cp850", "iso-8859-1"; not "utf-8");
              default CP437.
    force:    convert even what identify() says is no document (by default
              that raises NotADocumentError, as vw3conv refuses it).
    options:  the format's options by name, "-" written as "_": for text
              wrap=False, columns=72, page_break="blank", show_markup=True;
              for html title="..." (default: the file's name, as vw3conv
              does). formats() lists each format's options.

    A path's modification time is the document's date in the formats that
    record one (HTML, ODT, DOCX, PDF), as in the files vw3conv writes; bytes
    and file objects carry none.

    Raises ReadError when the document cannot be read, NotADocumentError for
    another kind of file, OptionError for an unknown format, option or
    encoding, Error for any other failure; each carries the file name. The
    GIL is released while the document converts.
    """
    fmt, code_page = _name("to", to), _name("encoding", encoding)
    obj, kind, filename = _classify(source)
    if filename and "title" not in options and "title" in _option_names(to):
        options["title"] = os.path.basename(filename.rstrip("/")) or filename
    return _core.convert(obj, kind, filename, fmt, code_page, options, not force)


def convert_many(sources: Iterable[Source], to: str = "text", *, encoding: str = "cp437",
                 force: bool = False, threads: Optional[int] = None, return_exceptions: bool = False,
                 **options: Union[str, int, bool]) -> Iterator[Union[str, bytes, Error]]:
    """Convert many documents on a pool of native threads.

    Takes the arguments of convert(), and:
    threads:           how many documents convert at once (default: one per
                       core); fewer when the system cannot start that many.
                       The threads never take the GIL for paths and bytes,
                       so small documents scale better than with a Python
                       thread pool over convert().
    return_exceptions: yield a failed document's Error in place of its
                       result (default: raise it; iteration may go on).

    Returns an iterator (a generator) over the results in the order of
    `sources`, each what convert() returns for it. The call itself checks
    the arguments, classifies the sources (reading unseekable streams) and
    starts the workers, so an unknown format or option raises here; the
    workers run at most a few documents ahead of the consumer. Close the
    iterator (or exhaust it) to stop them.
    """
    fmt, code_page, count = _name("to", to), _name("encoding", encoding), _threads(threads)
    items = [_classify(source) for source in sources]
    title = "title" not in options and "title" in _option_names(to)
    batch = _core.Batch(items, fmt, code_page, options, count, title, not force)
    return _results(batch, return_exceptions)


def _results(batch: "_core.Batch", return_exceptions: bool) -> Iterator[Union[str, bytes, Error]]:
    try:
        while True:
            try:
                result = next(batch)
            except StopIteration:
                return
            except Error as error:
                if not return_exceptions:
                    raise
                result = error
            yield result
    finally:
        batch.close()


def _option_names(to: str) -> frozenset:
    """The option names of format `to` (empty for an unknown name, which
    the native layer reports)."""
    global _options_by_format
    if _options_by_format is None:
        table = {}
        for f in formats():
            for name in (f.name,) + f.aliases:
                table[name.lower()] = frozenset(o.name for o in f.options)
        _options_by_format = table
    return _options_by_format.get(to.lower(), frozenset())


_options_by_format: Optional[dict] = None


class Identification(_Record):
    """What a file is. ``type`` "volkswriter3" with ``confidence`` "certain"
    (its markup shows it) or "likely", ``detail`` saying why it is not
    certain ("CR LF text without formatting"); or "other", ``detail`` saying
    what it is instead (libmagic's description, or "directory" and the
    like)."""
    __slots__ = __match_args__ = ("type", "confidence", "detail")
    type: Literal["volkswriter3", "other"]
    confidence: Optional[Literal["certain", "likely"]]
    detail: Optional[str]

    def __init__(self, type: Literal["volkswriter3", "other"], confidence: Optional[Literal["certain", "likely"]],
                 detail: Optional[str]) -> None:
        _set(self, "type", type)
        _set(self, "confidence", confidence)
        _set(self, "detail", detail)

    @property
    def document(self) -> bool:
        """True for a Volkswriter 3 document."""
        return self.type == "volkswriter3"


def identify(source: Source) -> Identification:
    """Tell whether `source` (a path, bytes or a binary file object) is a
    Volkswriter 3 document, from its first 16 KiB, as ``vw3conv --identify``
    does. Raises ReadError when it cannot be read."""
    obj, kind, filename = _classify(source)
    return Identification(*_core.identify(obj, kind, filename))


class Option(_Record):
    """An option of a format: its keyword name, what it does and the values
    it takes (empty: any)."""
    __slots__ = __match_args__ = ("name", "help", "values")
    name: str
    help: str
    values: Tuple[str, ...]

    def __init__(self, name: str, help: str, values: Tuple[str, ...]) -> None:
        _set(self, "name", name)
        _set(self, "help", help)
        _set(self, "values", values)


class Format(_Record):
    """An output format of the registry."""
    __slots__ = __match_args__ = ("name", "extension", "description", "binary", "aliases", "options")
    name: str
    extension: str
    description: str
    binary: bool
    aliases: Tuple[str, ...]
    options: Tuple[Option, ...]

    def __init__(self, name: str, extension: str, description: str, binary: bool, aliases: Tuple[str, ...],
                 options: Tuple[Option, ...]) -> None:
        _set(self, "name", name)
        _set(self, "extension", extension)
        _set(self, "description", description)
        _set(self, "binary", binary)
        _set(self, "aliases", aliases)
        _set(self, "options", options)


def formats() -> list[Format]:
    """Every output format, in the registry's order. ``binary`` formats
    convert to bytes, the others to str."""
    return [Format(name, ext, desc, binary, aliases, tuple(Option(*o) for o in opts))
            for name, ext, desc, binary, aliases, opts in _core.formats()]


# ---------------------------------------------------------------------------
# Documents and resume points
# ---------------------------------------------------------------------------

class ResumePoint(_Record):
    """Where a document stands between two chunks. Picklable. It carries a
    fingerprint of its document (the first 64 KiB) and of the filter
    module's build, and a check value: Document.resume() raises ValueError
    for a point of another document or build, or a damaged one."""
    __slots__ = __match_args__ = ("data",)
    data: bytes

    def __init__(self, data: bytes) -> None:
        _set(self, "data", data)


class Chunk(_Record):
    """One chunk of a document: the events up to and with a paragraph end,
    and the point it starts at."""
    __slots__ = __match_args__ = ("point", "events")
    point: ResumePoint
    events: Tuple[Event, ...]

    def __init__(self, point: ResumePoint, events: Tuple[Event, ...]) -> None:
        _set(self, "point", point)
        _set(self, "events", events)

    @property
    def text(self) -> str:
        """The chunk's text, one line per paragraph."""
        lines: list[str] = []
        current: Optional[list[str]] = None
        for event in self.events:
            if isinstance(event, ParagraphStart):
                current = []
            elif isinstance(event, Text) and current is not None:
                current.append(event.text)
            elif isinstance(event, ParagraphEnd) and current is not None:
                lines.append("".join(current))
                current = None
        if current is not None:
            lines.append("".join(current))
        return "\n".join(lines)


class Document:
    """An open document read as events, one chunk (a paragraph) at a time.

        doc = Document("report.vw3")
        for event in doc: ...                    # every event, from the start
        index = [c.point for c in doc.chunks()]  # index once ...
        doc.resume(index[7]); doc.read_chunk()   # ... read chunk 7 any time

    ``encoding`` is the code page of the document (default CP437);
    ``show_markup`` makes dot commands, layout keywords and rulers paragraph
    content; ``force`` opens what identify() says is no document (else
    NotADocumentError). A Document is one reader: use it from one thread at a time, and
    do not resume while iterating it. ``close()`` (or ``with``) releases the
    file at once. Reading holds the GIL; convert() is the call that does not.
    """

    def __init__(self, source: Source, encoding: str = "cp437", *, show_markup: bool = False,
                 force: bool = False) -> None:
        obj, kind, filename = _classify(source)
        self.filename: Optional[str] = filename
        self._native: Optional[_core.NativeDocument] = _core.NativeDocument(
            obj, kind, filename, _name("encoding", encoding), bool(show_markup), not force)
        self._start = self.mark()
        self._ended = False

    def _doc(self) -> _core.NativeDocument:
        if self._native is None:
            raise ValueError("the document is closed")
        return self._native

    def mark(self) -> ResumePoint:
        """The point the document stands at (between two chunks)."""
        return ResumePoint(self._doc().mark())

    def resume(self, point: ResumePoint) -> None:
        """Go to a point that mark() or Chunk.point gave for this document
        (or for another opening of the same bytes); the next chunk is the
        one that followed it. ValueError for a point of another document or
        module build, or a damaged one."""
        if not isinstance(point, ResumePoint):
            raise TypeError("expected a ResumePoint, not %s" % type(point).__name__)
        self._doc().resume(point.data)
        self._ended = False

    def read_chunk(self) -> Optional[Chunk]:
        """The next chunk from where the document stands, or None after the
        last one."""
        if self._ended:
            return None
        point = self.mark()
        more, events = self._doc().next_chunk()
        self._ended = not more
        return Chunk(point, tuple(events))

    def chunks(self) -> Iterator[Chunk]:
        """Every chunk, from the start of the document."""
        self.resume(self._start)
        while (chunk := self.read_chunk()) is not None:
            yield chunk

    def __iter__(self) -> Iterator[Event]:
        """Every event, from the start of the document."""
        for chunk in self.chunks():
            yield from chunk.events

    def close(self) -> None:
        """Release the document and its file; later calls raise ValueError."""
        self._native = None

    def __enter__(self) -> "Document":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._native is None else "open"
        return "<vw3filter.Document %s %s>" % (self.filename or "(bytes)", state)
