// sources.cpp - documents as Python hands them over: paths, buffers read in
// place, file objects read through a window; and their identification.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "binding.hpp"
#include "vw3identify.hpp"

namespace vw3py {

std::string type_name(const py::handle &object) { return py::str(py::type::handle_of(object).attr("__name__")); }

bool is_exception(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

namespace {

// The count a file object's readinto() or seek() returned, in Python's
// words when it is none.
uint64_t returned_count(const py::object &got, const char *call) {
    if (got.is_none()) throw vw3::Error("file object returned None (non-blocking?)");
    if (!PyLong_Check(got.ptr()) || PyBool_Check(got.ptr()))
        throw py::type_error(std::string("the file object's ") + call + " returned " + type_name(got) +
                             ", not int");
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(got.ptr(), &overflow);
    if (overflow < 0 || (overflow == 0 && n < 0))
        throw py::value_error(std::string("the file object's ") + call + " returned a negative number, " +
                              std::string(py::str(got)));
    if (overflow > 0) return UINT64_MAX;
    return static_cast<uint64_t>(n);
}

} // namespace

// A Python buffer read in place: the view is held (so a bytearray cannot
// be resized) until the source is destroyed, with the GIL held.
class BufferSource final : public vw3::Source {
public:
    explicit BufferSource(const py::buffer &buffer) : info_(buffer.request()) {
        if (info_.itemsize != 1 && !is_contiguous_bytes()) throw py::type_error("expected a buffer of bytes");
        size_ = static_cast<uint64_t>(info_.size * info_.itemsize);
        vw3::check_document_size(size_);
        file_.block = VwBlockFile{close, read, nullptr, seek, tell, nullptr, open};
        file_.owner = this;
    }
    VwBlockFile *block() override { return &file_.block; }

private:
    bool is_contiguous_bytes() const { return info_.ndim == 1 && info_.strides[0] == info_.itemsize; }
    struct File {
        VwBlockFile block; // first: the module's handle is this record
        BufferSource *owner;
    };
    static BufferSource *self(VwBlockFile *b) { return reinterpret_cast<File *>(b)->owner; }
    static int32_t close(VwBlockFile *) { return 0; }
    static int32_t read(VwBlockFile *b, void *dest, uint32_t wanted, uint32_t *got) {
        BufferSource *s = self(b);
        const uint64_t left = s->pos_ < s->size_ ? s->size_ - s->pos_ : 0;
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, wanted));
        if (n != 0) std::memcpy(dest, static_cast<const char *>(s->info_.ptr) + s->pos_, n);
        s->pos_ += n;
        *got = n;
        return 0;
    }
    static int32_t seek(VwBlockFile *b, int32_t mode, uint32_t pos) {
        BufferSource *s = self(b);
        return vw3::seek_target(mode, pos, s->size_, s->pos_) ? 0 : -1;
    }
    static int32_t tell(VwBlockFile *b, uint32_t *pos) {
        *pos = self(b)->pos_;
        return 0;
    }
    static int32_t open(VwBlockFile **, int32_t, const void *, int32_t) { return -1; }

    py::buffer_info info_;
    uint64_t size_ = 0;
    uint32_t pos_ = 0;
    File file_{};
};

// A seekable binary file object, read through a window of 256 KiB with
// readinto() (or read()). Each refill takes the GIL; an exception it raises
// is kept, the module sees a failed read, and every later read fails too.
class FileObjectSource final : public vw3::Source {
public:
    explicit FileObjectSource(py::object file) : file_(std::move(file)), window_(kWindow) {
        block_.block = VwBlockFile{close, read, nullptr, seek, tell, nullptr, open};
        block_.owner = this;
        if (py::hasattr(file_, "readinto")) readinto_ = file_.attr("readinto");
        else read_ = file_.attr("read");
        seek_ = file_.attr("seek");
        size_ = returned_count(seek_(0, 2), "seek()");
        vw3::check_document_size(size_);
        seek_(0);
    }
    VwBlockFile *block() override { return &block_.block; }
    // The exception a read raised, if any.
    const std::optional<py::error_already_set> &error() const { return error_; }
    // Raised unchanged, not as a ReadError: a BaseException that is no
    // Exception (KeyboardInterrupt, SystemExit), or a wrong return value.
    bool raised_as_it_is() const { return raised_; }

private:
    static constexpr size_t kWindow = 256 * 1024;
    struct Block {
        VwBlockFile block;
        FileObjectSource *owner;
    };
    static FileObjectSource *self(VwBlockFile *b) { return reinterpret_cast<Block *>(b)->owner; }

    // Read at most `room` bytes at `at` into `to`: their count, or -1
    // with the exception kept. Takes the GIL for the call. readinto() gets
    // a bytearray of its own, never a view of the window: a file object may
    // keep what it was handed (a slice, a view) past the conversion.
    int64_t fill(uint64_t at, std::byte *to, size_t room) {
        py::gil_scoped_acquire gil;
        try {
            seek_(at); // the caller may have moved it since
            size_t n = 0;
            if (readinto_) {
                // Reused while nobody else holds it.
                if (!buffer_ || buffer_.ref_count() != 1 ||
                    static_cast<size_t>(PyByteArray_GET_SIZE(buffer_.ptr())) != room)
                    buffer_ = py::reinterpret_steal<py::object>(
                        PyByteArray_FromStringAndSize(nullptr, static_cast<py::ssize_t>(room)));
                if (!buffer_) throw py::error_already_set();
                const py::object got = readinto_(buffer_);
                n = static_cast<size_t>(std::min<uint64_t>(returned_count(got, "readinto()"), SIZE_MAX));
                // It may have resized the bytearray it was handed.
                if (n > static_cast<size_t>(PyByteArray_GET_SIZE(buffer_.ptr())) || n > room)
                    throw vw3::Error("file object's readinto() claims more bytes than asked");
                std::memcpy(to, PyByteArray_AS_STRING(buffer_.ptr()), n);
            } else {
                const py::object got = read_(room);
                if (got.is_none()) throw vw3::Error("file object returned None (non-blocking?)");
                if (!PyBytes_Check(got.ptr()) && !PyByteArray_Check(got.ptr()))
                    throw py::type_error("the file object's read() returned " + type_name(got) + ", not bytes");
                const py::buffer_info data = py::reinterpret_borrow<py::buffer>(got).request();
                n = static_cast<size_t>(data.size);
                if (n > room) throw vw3::Error("file object's read() returned more bytes than asked");
                std::memcpy(to, data.ptr, n);
            }
            return static_cast<int64_t>(n);
        } catch (py::error_already_set &e) {
            error_ = std::move(e);
            raised_ = !is_exception(*error_);
        } catch (py::builtin_exception &e) {
            e.set_error(); // the file object broke its contract: raised as it is
            error_ = py::error_already_set();
            raised_ = true;
        } catch (const std::exception &e) {
            PyErr_SetString(PyExc_OSError, e.what());
            error_ = py::error_already_set();
        }
        return -1;
    }

    static int32_t close(VwBlockFile *) { return 0; }
    static int32_t read(VwBlockFile *b, void *dest, uint32_t wanted, uint32_t *got) {
        FileObjectSource *s = self(b);
        *got = 0;
        if (s->failed_) return -1;
        const int64_t n =
            s->window_.copy(s->pos_, wanted, dest, [s](uint64_t at, std::byte *to, size_t room) {
                return s->fill(at, to, room);
            });
        if (n < 0) {
            s->failed_ = true;
            return -1;
        }
        *got = static_cast<uint32_t>(n);
        s->pos_ += *got;
        return 0;
    }
    static int32_t seek(VwBlockFile *b, int32_t mode, uint32_t pos) {
        FileObjectSource *s = self(b);
        return vw3::seek_target(mode, pos, s->size_, s->pos_) ? 0 : -1;
    }
    static int32_t tell(VwBlockFile *b, uint32_t *pos) {
        *pos = self(b)->pos_;
        return 0;
    }
    static int32_t open(VwBlockFile **, int32_t, const void *, int32_t) { return -1; }

    py::object file_, readinto_, read_, seek_;
    py::object buffer_; // the bytearray readinto() fills
    vw3::ReadWindow window_;
    uint64_t size_ = 0;
    uint32_t pos_ = 0;
    bool failed_ = false;
    std::optional<py::error_already_set> error_;
    bool raised_ = false;
    Block block_{};
};

namespace {

// libmagic's state is per thread: one Identifier each, made on first use.
vw3::Identifier &identifier() {
    thread_local std::unique_ptr<vw3::Identifier> id;
    if (!id) id = std::make_unique<vw3::Identifier>();
    return *id;
}

} // namespace

void OpenedSource::open_path() {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw vw3::Error(std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        throw vw3::Error(std::strerror(e));
    }
    // The source checks what the file is, and closes it if it refuses it.
    try {
        source = std::make_unique<vw3::FileSource>(fd, path);
    } catch (const std::bad_alloc &) {
        ::close(fd);
        throw;
    }
    date = static_cast<int64_t>(st.st_mtim.tv_sec);
}

void OpenedSource::check_read() const {
    if (file == nullptr || !file->error()) return;
    const py::error_already_set &e = *file->error();
    if (file->raised_as_it_is()) {
        PyErr_Restore(e.type().inc_ref().ptr(), e.value().inc_ref().ptr(), e.trace().inc_ref().ptr());
        throw py::error_already_set();
    }
    raise(g_errors->read, "reading the file object failed: " + std::string(py::str(e.value())), filename,
          e.value());
}

OpenedSource open_source(const py::object &source, const std::string &kind, const py::object &filename,
                         bool openPath) {
    OpenedSource opened;
    opened.filename = filename;
    if (kind == "path") {
        opened.path = source.cast<std::string>();
        if (openPath) {
            try {
                opened.open_path();
            } catch (const vw3::Error &e) {
                raise(g_errors->read, e.what(), filename);
            }
        }
    } else if (kind == "buffer") {
        opened.source = std::make_unique<BufferSource>(source.cast<py::buffer>());
    } else if (kind == "file") {
        try {
            auto file = std::make_unique<FileObjectSource>(source);
            opened.file = file.get();
            opened.source = std::move(file);
        } catch (py::error_already_set &e) {
            if (!is_exception(e)) throw;
            raise(g_errors->read, "cannot read the file object: " + std::string(py::str(e.value())), filename,
                  e.value());
        } catch (const vw3::Error &e) {
            raise(g_errors->read, e.what(), filename);
        }
    } else {
        throw py::value_error("unknown source kind " + kind);
    }
    return opened;
}

std::vector<unsigned char> read_head(vw3::Source &source) {
    VwBlockFile *b = source.block();
    std::vector<unsigned char> head(vw3::kIdentifyHead);
    size_t total = 0;
    if (b->seek(b, 0, 0) != 0) throw vw3::Error("cannot seek to the start of the document");
    while (total < head.size()) {
        uint32_t got = 0;
        if (b->read(b, head.data() + total, static_cast<uint32_t>(head.size() - total), &got) != 0)
            throw vw3::Error("cannot read the document");
        if (got == 0) break;
        total += got;
    }
    head.resize(total);
    if (b->seek(b, 0, 0) != 0) throw vw3::Error("cannot seek to the start of the document");
    return head;
}

std::optional<std::string> refusal(vw3::Source &source) {
    const vw3::Identity id = identifier().identify(read_head(source));
    if (id.document) return std::nullopt;
    return "not a Volkswriter 3 document (" + id.short_type() + ")";
}

namespace {

// (kind, confidence, detail): "volkswriter3" with "certain", or "likely"
// and why; or "other" with what libmagic (or the file's type) says it is.
py::tuple identify(const py::object &source, const std::string &kind, const py::object &filename) {
    vw3::Identity id;
    std::string failure;
    if (kind == "path") {
        const std::string path = source.cast<std::string>();
        py::gil_scoped_release nogil;
        try {
            id = identifier().identify_file(path);
        } catch (const std::exception &e) {
            failure = e.what();
        }
    } else {
        OpenedSource opened = open_source(source, kind, filename);
        std::vector<unsigned char> head;
        try {
            py::gil_scoped_release nogil;
            head = read_head(*opened.source);
            id = identifier().identify(head);
        } catch (const std::exception &e) {
            failure = e.what();
        }
        opened.check_read();
    }
    if (!failure.empty()) raise(g_errors->read, failure, filename);
    if (id.document && id.reason.empty()) return py::make_tuple(id.kind(), id.confidence_name(), py::none());
    if (id.document) return py::make_tuple(id.kind(), id.confidence_name(), id.reason);
    return py::make_tuple(id.kind(), py::none(), id.type);
}

} // namespace

void bind_sources(py::module_ &m) {
    m.def("identify", &identify, py::arg("source"), py::arg("kind"), py::arg("filename"));
}

} // namespace vw3py
