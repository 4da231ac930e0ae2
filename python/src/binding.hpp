// binding.hpp - what the parts of the _core extension share: the loaded
// filter module, the package's error classes, sources as Python hands them
// over, format options, and the guard against a second thread.
#ifndef VW3PY_BINDING_HPP
#define VW3PY_BINDING_HPP

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vw3render.hpp"

namespace py = pybind11;

namespace vw3py {

// module.cpp: the filter module, loaded once when the package is imported.
const vw3::Module &filter_module();

// module.cpp: the Python classes of vw3filter's errors, handed over at import.
struct ErrorClasses {
    py::object error, read, option, notDocument;
};
extern ErrorClasses *g_errors; // kept for the life of the process

// sources.cpp: a Python object's type name; whether a Python error is an
// Exception (else a KeyboardInterrupt, a SystemExit: never translated).
std::string type_name(const py::handle &object);
bool is_exception(const py::error_already_set &e);

[[noreturn]] void raise(const py::object &cls, const std::string &message, const py::object &filename,
                        const py::object &cause = py::none());

// Run `f`, turning the library's exceptions into the package's.
template <typename F> decltype(auto) translated(const py::object &filename, F &&f) {
    try {
        return f();
    } catch (const vw3::UnknownFormat &e) {
        raise(g_errors->option, e.what(), filename);
    } catch (const vw3::UnknownOption &e) {
        raise(g_errors->option, e.what(), filename);
    } catch (const vw3::UnknownEncoding &e) {
        raise(g_errors->option, e.what(), filename);
    } catch (const vw3::Error &e) {
        raise(g_errors->error, e.what(), filename);
    }
}

// sources.cpp: a source of one of the three kinds the Python layer sorted
// it into: "path" (a str), "buffer" (bytes-like) or "file" (a seekable
// file object).
class FileObjectSource;
struct OpenedSource {
    std::unique_ptr<vw3::Source> source;
    FileObjectSource *file = nullptr;
    std::string path; // of a "path" source, opened by open_path()
    py::object filename;
    std::optional<int64_t> date; // a path's modification time, once opened

    // Open the file of a path source; needs no GIL. Throws vw3::Error.
    void open_path();

    // After a conversion: a failed read of the file object is the error,
    // whatever the module made of the data it got.
    void check_read() const;
};

// A path source is opened here only when `openPath` is set; convert()
// opens it without the GIL.
OpenedSource open_source(const py::object &source, const std::string &kind, const py::object &filename,
                         bool openPath = true);
// The first bytes of a source, read through its block file as the module
// reads it; the source is left at its start. Throws vw3::Error.
std::vector<unsigned char> read_head(vw3::Source &source);
// Why a source is refused as no document, or nothing.
std::optional<std::string> refusal(vw3::Source &source);

// options.cpp: the bytes of a str, the surrogate escapes os.fsdecode
// makes of undecodable bytes turned back into them; nothing for a lone
// surrogate that stands for no byte.
std::optional<std::string> escaped_bytes(const py::handle &text);
// options.cpp: code pages, format options and the registry's formats.
vw3::CodePage code_page(const std::string &encoding);
vw3::RenderOptions render_options(const vw3::FormatInfo &format, const std::string &encoding, const py::dict &options);
const vw3::FormatInfo &format_named(const std::string &to, const py::object &filename);

// Refuses a second thread while one is inside: a file object's read can
// let the GIL go in the middle of a call. Checked and set with the GIL held.
class Busy {
public:
    explicit Busy(bool &flag, const char *what) : flag_(flag) {
        if (flag_) throw std::runtime_error(std::string(what) + " is in use by another thread");
        flag_ = true;
    }
    ~Busy() { flag_ = false; }
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;

private:
    bool &flag_;
};

// result.cpp: a conversion's output, written once and made into a str
// (text formats, UTF-8) or bytes with one copy. Large results are a
// mapping of their own in huge pages that grows without copying and is
// given back as the object fills; a large text of one-byte characters
// has its pages moved into the str instead. A mapping's fresh pages are
// faulted in ahead of the writes on a thread of its own.
class PageFiller;
class ResultBuffer final : public vw3::Output {
public:
    explicit ResultBuffer(bool text = true);
    ~ResultBuffer() override;
    ResultBuffer(ResultBuffer &&other) noexcept;
    ResultBuffer &operator=(ResultBuffer &&other) noexcept;
    ResultBuffer(const ResultBuffer &) = delete;
    ResultBuffer &operator=(const ResultBuffer &) = delete;

    void write(std::string_view bytes) override;
    // Nothing more is written: the thread that faults pages in ends.
    void finish() noexcept;
    // The str or bytes, with the GIL; the buffer is empty afterwards.
    py::object take();
    // With the GIL, before a conversion: where the allocator puts a large
    // str's characters (asked once).
    static void learn_placement();

private:
    void swap(ResultBuffer &other) noexcept;
    void release() noexcept;
    void reserve(size_t needed);
    void make_room(size_t n);
    void fill_ahead() noexcept;
    void write_utf8(const unsigned char *p, size_t n);
    void write_units(const unsigned char *p, const unsigned char *end);
    void to_utf8(const unsigned char *p, const unsigned char *end);
    void scan(const unsigned char *p, size_t n);
    void give_back(size_t &from, size_t to) noexcept;
    template <typename Unit> void copy_out(Unit *out, Unit *end) noexcept;
    bool move_into(unsigned char *chars) noexcept;
    template <typename F> void fill(F &&copy);

    char *data_ = nullptr;
    size_t offset_ = 0; // of a mapping: the bytes before data_ in it
    size_t size_ = 0, capacity_ = 0;
    size_t populated_ = 0; // of a mapping without a filler: the bytes faulted in
    std::unique_ptr<PageFiller> filler_; // of a mapping: faults its pages in ahead of the writes
    bool mapped_ = false;
    bool text_ = true;
    // Text is held as the units of a one-byte str (decoded, U+0000 to
    // U+00FF) until a wider character or invalid UTF-8 comes; then as the
    // UTF-8 written. `lead_` is the first byte of a two-byte character the
    // last piece ended in.
    bool units_ = true;
    uint8_t lead_ = 0;
    // What the bytes written so far say as UTF-8: whether they are valid,
    // their widest character (0 ASCII, 1 Latin-1, 2 the BMP, 3 beyond), the
    // continuation bytes of the character they end in and the range of the
    // next, and the continuation bytes in all.
    bool valid_ = true;
    uint8_t widest_ = 0;
    uint8_t need_ = 0;
    uint8_t low_ = 0x80, high_ = 0xBF;
    size_t continuation_ = 0;
};

// Each part's functions and classes in the module.
void bind_sources(py::module_ &m);    // identify
void bind_options(py::module_ &m);    // formats
void bind_conversion(py::module_ &m); // convert, Batch
void bind_document(py::module_ &m);   // NativeDocument
// document.cpp: the Python classes of the events, handed over at import.
void set_event_classes(const py::object &events);

} // namespace vw3py

#endif
