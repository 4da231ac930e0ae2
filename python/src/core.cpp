// _core: the vw3filter Python package's native part, over vw3render.hpp.
// Sources are paths, buffers or Python file objects; convert() releases the
// GIL while it renders, and file-object reads take it back for each call.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <dlfcn.h>
#include <link.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vw3identify.hpp"
#include "vw3render.hpp"

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------------
// The filter module, loaded once when the package is imported
// ---------------------------------------------------------------------

// The directory of this extension file.
std::string own_directory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&own_directory), &info) == 0 || info.dli_fname == nullptr) return {};
    const std::string file = info.dli_fname;
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

std::optional<vw3::Module> &loaded_module() {
    static std::optional<vw3::Module> module;
    return module;
}
std::string g_module_file; // the file the loader took

// The file a loaded library came from, asked of the loader.
std::string loaded_file(const std::string &name) {
    void *handle = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return name;
    link_map *map = nullptr;
    std::string file = name;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) file = map->l_name;
    dlclose(handle);
    return file;
}

// Where the module is looked for, in order: beside the extension (a pip
// install bundles it there); for the extension in its build tree, the
// module built with it; installed, the prefix's library directory. Last the
// bare name, which the dynamic loader looks up on its search path.
std::string module_file() {
    const std::string dir = own_directory();
    std::vector<std::string> candidates{dir + "/" VW3PY_MODULE_NAME};
    if (dir == VW3PY_BUILD_DIR) candidates.emplace_back(VW3PY_BUILD_MODULE);
    else candidates.push_back(dir + "/" VW3PY_TO_LIBDIR "/" VW3PY_MODULE_NAME);
    for (const std::string &path : candidates)
        if (access(path.c_str(), F_OK) == 0) return path;
    return VW3PY_MODULE_NAME;
}

void load_module() {
    const std::string path = module_file();
    loaded_module() = vw3::Module::load(path);
    g_module_file = loaded_file(path);
}

const vw3::Module &filter_module() { return *loaded_module(); }

// ---------------------------------------------------------------------
// Errors: the Python classes of vw3filter, handed over at import
// ---------------------------------------------------------------------

struct ErrorClasses {
    py::object error, read, option, notDocument;
};
ErrorClasses *g_errors = nullptr; // kept for the life of the process

[[noreturn]] void raise(const py::object &cls, const std::string &message, const py::object &filename,
                        const py::object &cause = py::none()) {
    py::object exc = cls(message, filename);
    if (!cause.is_none()) exc.attr("__cause__") = cause;
    PyErr_SetObject(cls.ptr(), exc.ptr());
    throw py::error_already_set();
}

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

// ---------------------------------------------------------------------
// Sources
// ---------------------------------------------------------------------

// A Python buffer read in place: the view is held (so a bytearray cannot
// be resized) until the source is destroyed, with the GIL held.
class BufferSource final : public vw3::Source {
public:
    explicit BufferSource(const py::buffer &buffer) : info_(buffer.request()) {
        if (info_.itemsize != 1 && !is_contiguous_bytes()) throw py::type_error("expected a buffer of bytes");
        size_ = static_cast<uint64_t>(info_.size * info_.itemsize);
        if (size_ > 0xFFFFFFFFull) throw vw3::Error("document is 4 GiB or larger; positions are 32-bit");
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
        const py::object end = seek_(0, 2);
        const auto size = end.cast<long long>();
        if (size < 0 || static_cast<unsigned long long>(size) > 0xFFFFFFFFull)
            throw vw3::Error("document is 4 GiB or larger; positions are 32-bit");
        size_ = static_cast<uint64_t>(size);
        seek_(0);
    }
    VwBlockFile *block() override { return &block_.block; }
    // The exception a read raised, if any.
    const std::optional<py::error_already_set> &error() const { return error_; }

private:
    static constexpr size_t kWindow = 256 * 1024;
    struct Block {
        VwBlockFile block;
        FileObjectSource *owner;
    };
    static FileObjectSource *self(VwBlockFile *b) { return reinterpret_cast<Block *>(b)->owner; }

    // Read the window at `at`; false (with the exception kept) on failure.
    bool fill(uint64_t at) {
        py::gil_scoped_acquire gil;
        windowStart_ = at;
        windowLength_ = 0;
        try {
            seek_(at);
            while (windowLength_ < kWindow) {
                size_t n = 0;
                const size_t room = kWindow - windowLength_;
                if (readinto_) {
                    py::memoryview view = py::memoryview::from_memory(window_.data() + windowLength_,
                                                                      static_cast<py::ssize_t>(room));
                    const py::object got = readinto_(view);
                    view.attr("release")();
                    if (got.is_none()) throw vw3::Error("file object returned None (non-blocking?)");
                    n = got.cast<size_t>();
                    if (n > room) throw vw3::Error("file object's readinto() claims more bytes than asked");
                } else {
                    const py::object got = read_(room);
                    if (got.is_none()) throw vw3::Error("file object returned None (non-blocking?)");
                    const py::bytes bytes = got;
                    const std::string_view data = bytes;
                    if (data.size() > room) throw vw3::Error("file object's read() returned more bytes than asked");
                    std::memcpy(window_.data() + windowLength_, data.data(), data.size());
                    n = data.size();
                }
                if (n == 0) break;
                windowLength_ += n;
            }
            return true;
        } catch (py::error_already_set &e) {
            error_ = std::move(e);
        } catch (const std::exception &e) {
            PyErr_SetString(PyExc_OSError, e.what());
            error_ = py::error_already_set();
        }
        return false;
    }

    static int32_t close(VwBlockFile *) { return 0; }
    static int32_t read(VwBlockFile *b, void *dest, uint32_t wanted, uint32_t *got) {
        FileObjectSource *s = self(b);
        *got = 0;
        if (s->failed_) return -1;
        auto *out = static_cast<std::byte *>(dest);
        while (*got < wanted) {
            const uint64_t at = uint64_t{s->pos_} + *got;
            if (at < s->windowStart_ || at >= s->windowStart_ + s->windowLength_) {
                if (!s->fill(at)) {
                    s->failed_ = true;
                    *got = 0;
                    return -1;
                }
                if (s->windowLength_ == 0) break;
            }
            const size_t offset = static_cast<size_t>(at - s->windowStart_);
            const size_t n = std::min<size_t>(s->windowLength_ - offset, wanted - *got);
            std::memcpy(out + *got, s->window_.data() + offset, n);
            *got += static_cast<uint32_t>(n);
        }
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
    std::vector<std::byte> window_;
    uint64_t windowStart_ = 0;
    size_t windowLength_ = 0;
    uint64_t size_ = 0;
    uint32_t pos_ = 0;
    bool failed_ = false;
    std::optional<py::error_already_set> error_;
    Block block_{};
};

// A source of one of the three kinds the Python layer sorted it into:
// "path" (a str), "buffer" (bytes-like) or "file" (a seekable file object).
struct OpenedSource {
    std::unique_ptr<vw3::Source> source;
    FileObjectSource *file = nullptr;
    std::string path; // of a "path" source, opened by open_path()
    py::object filename;

    // Open the file of a path source; needs no GIL. Throws vw3::Error.
    void open_path() { source = std::make_unique<vw3::FileSource>(path); }

    // After a conversion: a failed read of the file object is the error,
    // whatever the module made of the data it got.
    void check_read() const {
        if (file == nullptr || !file->error()) return;
        const py::error_already_set &e = *file->error();
        raise(g_errors->read, "reading the file object failed: " + std::string(py::str(e.value())), filename,
              e.value());
    }
};

// A path source is opened here only when `openPath` is set; convert()
// opens it without the GIL.
OpenedSource open_source(const py::object &source, const std::string &kind, const py::object &filename,
                         bool openPath = true) {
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

// ---------------------------------------------------------------------
// Identification
// ---------------------------------------------------------------------

// libmagic's state is per thread: one Identifier each, made on first use.
vw3::Identifier &identifier() {
    thread_local std::unique_ptr<vw3::Identifier> id;
    if (!id) id = std::make_unique<vw3::Identifier>();
    return *id;
}

// The first bytes of a source, read through its block file as the module
// reads it; the source is left at its start. Throws vw3::Error.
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

// Why a source is refused as no document, or nothing.
std::optional<std::string> refusal(vw3::Source &source) {
    const vw3::Identity id = identifier().identify(read_head(source));
    if (id.document) return std::nullopt;
    return "not a Volkswriter 3 document (" + id.short_type() + ")";
}

// ---------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------

// Code pages by name: iconv builds each table once per process.
vw3::CodePage code_page(const std::string &encoding) {
    static std::mutex lock;
    static std::map<std::string, vw3::CodePage> cache;
    std::lock_guard guard(lock);
    auto it = cache.find(encoding);
    if (it == cache.end()) it = cache.emplace(encoding, vw3::CodePage::from_name(encoding)).first;
    return it->second;
}

bool falsy_value(std::string_view v) { return v == "none" || v == "no" || v == "off" || v == "false" || v == "0"; }

// The text the registry takes for a Python value: str as it is, int in
// decimal, a bool as the one of two allowed values that means no (False)
// or the other (True); "true"/"false" when the option lists no values.
std::string option_text(const vw3::FormatInfo &format, const std::string &name, const py::handle &value) {
    if (py::isinstance<py::bool_>(value)) {
        const bool on = value.cast<bool>();
        for (const vw3::OptionInfo &o : format.options) {
            if (o.name != name) continue;
            if (o.values.size() == 2) {
                const bool firstFalsy = falsy_value(o.values[0]);
                if (firstFalsy != falsy_value(o.values[1])) return std::string(o.values[on == firstFalsy ? 1 : 0]);
            }
        }
        return on ? "true" : "false";
    }
    if (py::isinstance<py::int_>(value)) return py::str(value);
    if (py::isinstance<py::str>(value)) return value.cast<std::string>();
    throw py::type_error("option " + name + " takes a str, an int or a bool, not " +
                         std::string(py::str(value.get_type().attr("__name__"))));
}

vw3::RenderOptions render_options(const vw3::FormatInfo &format, const std::string &encoding, const py::dict &options) {
    vw3::RenderOptions result;
    result.codePage = code_page(encoding);
    for (const auto &[key, value] : options) {
        const std::string keyword = key.cast<std::string>();
        std::string name = keyword;
        std::replace(name.begin(), name.end(), '_', '-');
        // Unknown names listed as the keywords Python takes.
        if (std::none_of(format.options.begin(), format.options.end(),
                         [&](const vw3::OptionInfo &o) { return o.name == name; })) {
            std::string known;
            for (const vw3::OptionInfo &o : format.options) {
                std::string k(o.name);
                std::replace(k.begin(), k.end(), '-', '_');
                known += (known.empty() ? "" : ", ") + k;
            }
            throw vw3::UnknownOption("format " + std::string(format.name) + " has no option '" +
                                     vw3::printable_name(keyword) + "' (known: " + known + ")");
        }
        vw3::Registry::set_option(format, result, name, option_text(format, name, value));
    }
    return result;
}

// ---------------------------------------------------------------------
// convert
// ---------------------------------------------------------------------

// One conversion's outcome, made without the GIL.
struct Converted {
    std::string out;
    std::exception_ptr failure;
    std::optional<std::string> openFailure; // a path that cannot be opened
    std::optional<std::string> refused;     // not a document
};

// Convert `opened` (unless `check` finds it is no document); call without
// the GIL. A path source is opened and closed here.
Converted render_source(OpenedSource &opened, const vw3::FormatInfo &format, const vw3::RenderOptions &ro,
                        bool check) {
    Converted c;
    try {
        if (!opened.source) opened.open_path();
    } catch (const vw3::Error &e) {
        c.openFailure = e.what();
    }
    try {
        if (!c.openFailure && check) c.refused = refusal(*opened.source);
        if (!c.openFailure && !c.refused)
            c.out = vw3::render_to_string(filter_module(), *opened.source, format, ro);
    } catch (...) {
        c.failure = std::current_exception();
    }
    if (!opened.path.empty()) opened.source.reset();
    return c;
}

// The Python result of a conversion, or its error raised; with the GIL.
py::object result_of(const OpenedSource &opened, Converted &c, const vw3::FormatInfo &format) {
    if (c.openFailure) raise(g_errors->read, *c.openFailure, opened.filename);
    opened.check_read();
    if (c.refused) raise(g_errors->notDocument, *c.refused, opened.filename);
    if (c.failure) translated(opened.filename, [&]() -> int { std::rethrow_exception(c.failure); });
    if (format.binary) return py::bytes(c.out);
    return py::str(c.out);
}

const vw3::FormatInfo &format_named(const std::string &to, const py::object &filename) {
    return translated(filename, [&]() -> const vw3::FormatInfo & { return vw3::Registry::builtin().get(to); });
}

py::object convert(const py::object &source, const std::string &kind, const py::object &filename,
                   const std::string &to, const std::string &encoding, const py::dict &options, bool check) {
    const vw3::FormatInfo &format = format_named(to, filename);
    const vw3::RenderOptions ro = translated(filename, [&] { return render_options(format, encoding, options); });
    OpenedSource opened = open_source(source, kind, filename, false);
    Converted c;
    {
        py::gil_scoped_release nogil;
        c = render_source(opened, format, ro, check);
    }
    return result_of(opened, c, format);
}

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

// ---------------------------------------------------------------------
// convert_many: worker threads that never take the GIL for paths and
// buffers, and one consumer that makes the Python results in order
// ---------------------------------------------------------------------

class Batch {
public:
    // `items`: (object, kind, filename) tuples. With `titleFromName` each
    // named document gets its file's name as the title option.
    Batch(const py::list &items, const std::string &to, const std::string &encoding, const py::dict &options,
          size_t threads, bool titleFromName, bool check)
        : format_(format_named(to, py::none())), check_(check) {
        ro_ = translated(py::none(), [&] { return render_options(format_, encoding, options); });
        for (const py::handle item : items) {
            const py::tuple t = item.cast<py::tuple>();
            Item it;
            it.opened = open_source(t[0], t[1].cast<std::string>(), t[2], false);
            if (titleFromName && !it.opened.filename.is_none()) {
                std::string name = it.opened.filename.cast<std::string>();
                while (name.size() > 1 && name.back() == '/') name.pop_back();
                const size_t slash = name.rfind('/');
                it.title = slash == std::string::npos ? name : name.substr(slash + 1);
            }
            items_.push_back(std::move(it));
        }
        window_ = std::max<size_t>(1, threads) * 8;
        threads = std::min(std::max<size_t>(1, threads), std::max<size_t>(1, items_.size()));
        for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    }
    ~Batch() { close(); }
    Batch(const Batch &) = delete;
    Batch &operator=(const Batch &) = delete;

    // The next result in the order of the items; raises StopIteration at
    // the end and the item's error for an item that failed.
    py::object next() {
        const Busy busy(busy_, "the batch");
        if (consumed_ == items_.size() || workers_.empty()) throw py::stop_iteration();
        Item &item = items_[consumed_];
        // Workers never wait for the GIL while they hold the mutex, so it
        // may be taken with the GIL held; it is let go before the GIL is
        // taken back.
        bool ready = false;
        {
            std::lock_guard lock(mutex_);
            ready = item.done;
            if (ready) advance();
        }
        if (!ready) {
            py::gil_scoped_release nogil;
            std::unique_lock lock(mutex_);
            consumerWaiting_ = true;
            // Closed from another thread: the items no worker took never end.
            done_.wait(lock, [&] { return item.done || (stop_ && consumed_ >= next_); });
            consumerWaiting_ = false;
            ready = item.done;
            if (ready) advance();
        }
        if (!ready) throw py::stop_iteration();
        Converted c = std::move(item.result);
        const OpenedSource opened = std::move(item.opened); // released when this call returns
        return result_of(opened, c, format_);
    }

    // Stop the workers (after the conversions they are in) and wait for them.
    void close() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        room_.notify_all();
        done_.notify_all();
        py::gil_scoped_release nogil; // a file object's read needs the GIL
        for (std::thread &t : workers_) t.join();
        workers_.clear();
    }

private:
    struct Item {
        OpenedSource opened;
        std::string title;
        Converted result;
        bool done = false;
    };

    // One more item handed over: a slot for a waiting worker. With the mutex.
    void advance() {
        ++consumed_;
        if (workersWaiting_ != 0) room_.notify_one();
    }

    void work() {
        for (;;) {
            size_t i = 0;
            {
                std::unique_lock lock(mutex_);
                ++workersWaiting_;
                room_.wait(lock, [&] { return stop_ || next_ == items_.size() || next_ < consumed_ + window_; });
                --workersWaiting_;
                if (stop_ || next_ == items_.size()) return;
                i = next_++;
            }
            Item &item = items_[i];
            Converted c;
            if (item.title.empty()) {
                c = render_source(item.opened, format_, ro_, check_);
            } else {
                vw3::RenderOptions ro = ro_;
                ro.title = item.title;
                c = render_source(item.opened, format_, ro, check_);
            }
            std::lock_guard lock(mutex_);
            item.result = std::move(c);
            item.done = true;
            if (consumerWaiting_ && i == consumed_) done_.notify_one();
        }
    }

    const vw3::FormatInfo &format_;
    const bool check_; // refuse what is no document
    vw3::RenderOptions ro_;
    std::vector<Item> items_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable done_, room_;
    size_t next_ = 0;                   // the next item a worker takes
    size_t consumed_ = 0;               // items handed to Python
    size_t window_ = 1;                 // how far the workers may run ahead
    size_t workersWaiting_ = 0;         // workers waiting for room
    bool consumerWaiting_ = false;      // next() waits for its item
    bool stop_ = false;
    bool busy_ = false;                 // a thread is in next()
};

// ---------------------------------------------------------------------
// Document: events as Python objects, chunk by chunk
// ---------------------------------------------------------------------

// The Python classes of the events, handed over at import.
struct EventClasses {
    py::object paragraphStart, paragraphEnd, paragraphAlign, text, pageBreak, ruler, dotCommand, headerFooter;
};
EventClasses *g_events = nullptr; // kept for the life of the process

const char *align_name(vw3::Align a) {
    switch (a) {
    case vw3::Align::Right: return "right";
    case vw3::Align::Center: return "center";
    default: return "left";
    }
}

// "bold", "double-underline", "strike-through": the table's names with
// hyphens for spaces.
py::frozenset style_names(const vw3::StyleSet &set) {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const vw3::StyleInfo &info : vw3::kStyles) {
            std::string n(info.name);
            std::replace(n.begin(), n.end(), ' ', '-');
            v.push_back(std::move(n));
        }
        return v;
    }();
    py::set result;
    for (size_t i = 0; i < vw3::kStyles.size(); ++i)
        if (set.has(vw3::kStyles[i].style)) result.add(py::str(names[i]));
    return py::frozenset(result);
}

py::object make_text(const std::string &utf8, const vw3::CharStyle &style) {
    return g_events->text(py::str(utf8), style_names(style.styles), style.shown_variant());
}

std::string utf8_of(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) vw3::append_utf8(out, c);
    return out;
}

// Collects one chunk's events; adjacent text of one style (hard spaces and
// hard hyphens included) becomes one Text.
class EventCollector final : public vw3::DocumentHandler {
public:
    py::list take() {
        flush();
        py::list out = std::move(events_);
        events_ = py::list();
        return out;
    }

    void paragraph_start(const vw3::ParagraphStyle &s) override {
        flush();
        add(g_events->paragraphStart(s.indents.left, s.indents.right, s.indents.firstLine, align_name(s.align),
                                     s.pageBreakBefore));
    }
    void paragraph_end(vw3::ParagraphEnd how) override {
        flush();
        const char *name = how == vw3::ParagraphEnd::EmptyLine       ? "empty-line"
                           : how == vw3::ParagraphEnd::ParagraphMark ? "paragraph-mark"
                                                                     : "end-of-text";
        add(g_events->paragraphEnd(name));
    }
    void paragraph_align(vw3::Align align) override {
        flush();
        add(g_events->paragraphAlign(align_name(align)));
    }
    void text(const vw3::TextRun &run) override { run.append_utf8(pending_); }
    void style_changed(const vw3::CharStyle &style) override {
        if (style == style_) return;
        flush();
        style_ = style;
    }
    void hard_space() override { vw3::append_utf8(pending_, U'\u00A0'); }
    void hard_hyphen() override { vw3::append_utf8(pending_, U'\u2011'); }
    void page_break() override {
        flush();
        add(g_events->pageBreak());
    }
    void ruler(const vw3::Ruler &r) override {
        flush();
        add(g_events->ruler(r.left, r.right, r.indent));
    }
    void dot_command(const vw3::DotCommand &c) override {
        flush();
        static constexpr const char *kinds[] = {"page", "header", "footer", "comment", "layout", "other"};
        add(g_events->dotCommand(kinds[static_cast<size_t>(c.kind)], py::str(utf8_of(c.text))));
    }
    void header_footer(const vw3::HeaderFooter &hf) override {
        flush();
        py::list runs;
        for (const vw3::HeaderRun &r : hf.runs) runs.append(make_text(utf8_of(r.text), r.style));
        static constexpr const char *pages[] = {"all", "odd", "even"};
        const py::object number = hf.number ? py::object(py::int_(*hf.number)) : py::object(py::none());
        add(g_events->headerFooter(hf.footer, number, pages[static_cast<size_t>(hf.selector)],
                                   align_name(hf.align), py::tuple(runs)));
    }

    // After a resume: the styles the reader announced last at that point.
    void reset(const vw3::CharStyle &style) {
        pending_.clear();
        events_ = py::list();
        style_ = style;
    }

private:
    void add(py::object event) { events_.append(std::move(event)); }
    void flush() {
        if (pending_.empty()) return;
        add(make_text(pending_, style_));
        pending_.clear();
    }
    py::list events_;
    std::string pending_;
    vw3::CharStyle style_;
};

// The bytes of a ReaderPoint: save block, position, alignment, pending
// page break, announced styles and variant. Only meaningful to the same
// document and module build.
static_assert(sizeof(vw3::ReaderPoint) == 32, "ReaderPoint changed: serialise its new fields");
constexpr size_t kPointSize = VW3_SAVE_SIZE + 4 + 4 + 1 + 2;

py::bytes point_bytes(const vw3::ReaderPoint &p) {
    std::string b(kPointSize, '\0');
    std::memcpy(b.data(), p.module.save.data(), VW3_SAVE_SIZE);
    std::memcpy(b.data() + VW3_SAVE_SIZE, &p.module.position, 4);
    const auto align = static_cast<int32_t>(p.align);
    std::memcpy(b.data() + VW3_SAVE_SIZE + 4, &align, 4);
    b[VW3_SAVE_SIZE + 8] = p.pageBreakPending ? 1 : 0;
    b[VW3_SAVE_SIZE + 9] = static_cast<char>(p.announced.styles.bits());
    b[VW3_SAVE_SIZE + 10] = static_cast<char>(p.announced.variant);
    return py::bytes(b);
}

vw3::ReaderPoint point_of(std::string_view b) {
    const auto refuse = [] { return py::value_error("not a resume point of this module build"); };
    if (b.size() != kPointSize) throw refuse();
    vw3::ReaderPoint p;
    std::memcpy(p.module.save.data(), b.data(), VW3_SAVE_SIZE);
    std::memcpy(&p.module.position, b.data() + VW3_SAVE_SIZE, 4);
    int32_t align = 0;
    std::memcpy(&align, b.data() + VW3_SAVE_SIZE + 4, 4);
    if (align != VW_ALIGN_LEFT && align != VW_ALIGN_RIGHT && align != VW_ALIGN_CENTER) throw refuse();
    p.align = static_cast<vw3::Align>(align);
    p.pageBreakPending = b[VW3_SAVE_SIZE + 8] != 0;
    const auto bits = static_cast<uint8_t>(b[VW3_SAVE_SIZE + 9]);
    if (bits >> vw3::kStyleCount != 0) throw refuse();
    for (const vw3::StyleInfo &info : vw3::kStyles)
        p.announced.styles.set(info.style, ((bits >> static_cast<unsigned>(info.style)) & 1u) != 0);
    p.announced.variant = static_cast<uint8_t>(b[VW3_SAVE_SIZE + 10]);
    return p;
}

// One open document. The GIL stays held while it reads (its handler makes
// Python objects); convert() is the call that runs without it.
class NativeDocument {
public:
    NativeDocument(const py::object &source, const std::string &kind, const py::object &filename,
                   const std::string &encoding, bool showMarkup, bool check)
        : source_(open_source(source, kind, filename)) {
        if (check) {
            std::optional<std::string> refused;
            try {
                refused = refusal(*source_.source);
            } catch (const std::exception &e) {
                source_.check_read();
                raise(g_errors->read, e.what(), source_.filename);
            }
            source_.check_read();
            if (refused) raise(g_errors->notDocument, *refused, source_.filename);
        }
        translated(source_.filename, [&] {
            vw3::ReaderOptions options;
            options.codePage = code_page(encoding);
            options.showMarkup = showMarkup;
            reader_ = std::make_unique<vw3::Reader>(filter_module(), *source_.source, collector_, options);
            return 0;
        });
        source_.check_read();
    }

    // (more, events): the events of one chunk; more is false once the end
    // of the text has been converted.
    py::tuple next_chunk() {
        const Busy busy(busy_, "the document");
        const bool more = translated(source_.filename, [&] { return reader_->next_chunk(); });
        source_.check_read();
        return py::make_tuple(more, collector_.take());
    }
    bool at_end() {
        const Busy busy(busy_, "the document");
        return reader_->at_end();
    }
    py::bytes mark() {
        const Busy busy(busy_, "the document");
        return point_bytes(reader_->mark());
    }
    void resume(const py::bytes &point) {
        const Busy busy(busy_, "the document");
        const vw3::ReaderPoint p = point_of(std::string_view(point));
        translated(source_.filename, [&] {
            reader_->resume(p);
            return 0;
        });
        collector_.reset(p.announced);
        source_.check_read();
    }

private:
    OpenedSource source_; // first: outlives the reader
    EventCollector collector_;
    std::unique_ptr<vw3::Reader> reader_;
    bool busy_ = false; // a thread is inside a call
};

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

// ---------------------------------------------------------------------
// Formats
// ---------------------------------------------------------------------

py::list formats() {
    py::list out;
    for (const vw3::FormatInfo &f : vw3::Registry::builtin().formats()) {
        py::list aliases, options;
        for (std::string_view a : f.aliases) aliases.append(py::str(std::string(a)));
        for (const vw3::OptionInfo &o : f.options) {
            py::list values;
            for (std::string_view v : o.values) values.append(py::str(std::string(v)));
            std::string name(o.name);
            std::replace(name.begin(), name.end(), '-', '_');
            options.append(py::make_tuple(name, std::string(o.help), py::tuple(values)));
        }
        out.append(py::make_tuple(std::string(f.name), std::string(f.extension), std::string(f.description),
                                  f.binary, py::tuple(aliases), py::tuple(options)));
    }
    return out;
}

} // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "Native part of the vw3filter package; use the vw3filter module instead.";
    try {
        load_module();
    } catch (const vw3::Error &e) {
        throw py::import_error(e.what());
    }
    m.attr("version") = VW3FILTER_VERSION_STRING;
    m.attr("module_path") = g_module_file;

    m.def("_register", [](py::object error, py::object read, py::object option, py::object notDocument,
                          py::object events) {
        g_errors = new ErrorClasses{std::move(error), std::move(read), std::move(option), std::move(notDocument)};
        g_events = new EventClasses{events.attr("ParagraphStart"), events.attr("ParagraphEnd"),
                                    events.attr("ParagraphAlign"), events.attr("Text"),
                                    events.attr("PageBreak"),      events.attr("Ruler"),        events.attr("DotCommand"),
                                    events.attr("HeaderFooter")};
    });
    m.def("convert", &convert, py::arg("source"), py::arg("kind"), py::arg("filename"), py::arg("to"),
          py::arg("encoding"), py::arg("options"), py::arg("check"));
    m.def("identify", &identify, py::arg("source"), py::arg("kind"), py::arg("filename"));
    m.def("formats", &formats);

    py::class_<Batch>(m, "Batch")
        .def(py::init<const py::list &, const std::string &, const std::string &, const py::dict &, size_t, bool,
                      bool>(),
             py::arg("items"), py::arg("to"), py::arg("encoding"), py::arg("options"), py::arg("threads"),
             py::arg("title_from_name"), py::arg("check"))
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &Batch::next)
        .def("close", &Batch::close);

    py::class_<NativeDocument>(m, "NativeDocument")
        .def(py::init<const py::object &, const std::string &, const py::object &, const std::string &, bool,
                      bool>(),
             py::arg("source"), py::arg("kind"), py::arg("filename"), py::arg("encoding"), py::arg("show_markup"),
             py::arg("check"))
        .def("next_chunk", &NativeDocument::next_chunk)
        .def("at_end", &NativeDocument::at_end)
        .def("mark", &NativeDocument::mark)
        .def("resume", &NativeDocument::resume, py::arg("point"));
}
