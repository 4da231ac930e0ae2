// conversion.cpp - convert() and convert_many(): a conversion runs without
// the GIL; a batch's worker threads never take it for paths and buffers,
// and one consumer makes the Python results in order.
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "binding.hpp"

namespace vw3py {
namespace {

// One conversion's outcome, made without the GIL.
struct Converted {
    ResultBuffer out;
    std::exception_ptr failure;
    std::optional<std::string> openFailure; // a path that cannot be opened
    std::optional<std::string> refused;     // not a document
};

// Convert `opened` (unless `check` finds it is no document); call without
// the GIL. A path source is opened and closed here. `title`, if not empty,
// replaces the options' title; a path's modification time is the
// document's date, as in the files vw3conv writes.
Converted render_source(OpenedSource &opened, const vw3::FormatInfo &format, const vw3::RenderOptions &ro,
                        const std::string &title, bool check) {
    Converted c;
    c.out = ResultBuffer(!format.binary);
    try {
        if (!opened.source) opened.open_path();
    } catch (const vw3::Error &e) {
        c.openFailure = e.what();
    }
    try {
        if (!c.openFailure && check) c.refused = refusal(*opened.source);
        if (!c.openFailure && !c.refused) {
            if (title.empty() && !opened.date) {
                vw3::render(filter_module(), *opened.source, format, ro, c.out);
            } else {
                vw3::RenderOptions own = ro;
                if (!title.empty()) own.title = title;
                if (opened.date) own.date = opened.date;
                vw3::render(filter_module(), *opened.source, format, own, c.out);
            }
        }
    } catch (...) {
        c.failure = std::current_exception();
    }
    c.out.finish(); // a result may wait in a batch
    if (!opened.path.empty()) opened.source.reset();
    return c;
}

// The Python result of a conversion, or its error raised; with the GIL.
py::object result_of(const OpenedSource &opened, Converted &c) {
    if (c.openFailure) raise(g_errors->read, *c.openFailure, opened.filename);
    opened.check_read();
    if (c.refused) raise(g_errors->notDocument, *c.refused, opened.filename);
    if (c.failure) translated(opened.filename, [&]() -> int { std::rethrow_exception(c.failure); });
    return c.out.take();
}

py::object convert(const py::object &source, const std::string &kind, const py::object &filename,
                   const std::string &to, const std::string &encoding, const py::dict &options, bool check) {
    const vw3::FormatInfo &format = format_named(to, filename);
    const vw3::RenderOptions ro = translated(filename, [&] { return render_options(format, encoding, options); });
    OpenedSource opened = open_source(source, kind, filename, false);
    ResultBuffer::learn_placement();
    Converted c;
    {
        py::gil_scoped_release nogil;
        c = render_source(opened, format, ro, std::string(), check);
    }
    return result_of(opened, c);
}

// ---------------------------------------------------------------------
// convert_many
// ---------------------------------------------------------------------

class Batch {
public:
    // `items`: (object, kind, filename) tuples. With `titleFromName` each
    // named document gets its file's name as the title option.
    Batch(const py::list &items, const std::string &to, const std::string &encoding, const py::dict &options,
          size_t threads, bool titleFromName, bool check)
        : format_(format_named(to, py::none())), check_(check) {
        ResultBuffer::learn_placement();
        ro_ = translated(py::none(), [&] { return render_options(format_, encoding, options); });
        for (const py::handle item : items) {
            const py::tuple t = item.cast<py::tuple>();
            Item it;
            it.opened = open_source(t[0], t[1].cast<std::string>(), t[2], false);
            if (titleFromName && py::isinstance<py::str>(it.opened.filename)) {
                std::string name = escaped_bytes(it.opened.filename).value_or("");
                while (name.size() > 1 && name.back() == '/') name.pop_back();
                const size_t slash = name.rfind('/');
                it.title = slash == std::string::npos ? name : name.substr(slash + 1);
            }
            items_.push_back(std::move(it));
        }
        threads = std::min(std::max<size_t>(1, threads), std::max<size_t>(1, items_.size()));
        window_ = threads * 8;
        // As many as start: the ones running do the rest, and with none
        // next() converts each item itself.
        try {
            workers_.reserve(threads);
            while (workers_.size() < threads) workers_.emplace_back([this] { work(); });
        } catch (const std::exception &) {
        }
    }
    ~Batch() { close(); }
    Batch(const Batch &) = delete;
    Batch &operator=(const Batch &) = delete;

    // The next result in the order of the items; raises StopIteration at
    // the end and the item's error for an item that failed.
    py::object next() {
        const Busy busy(busy_, "the batch");
        if (consumed_ == items_.size() || stop_) throw py::stop_iteration();
        Item &item = items_[consumed_];
        if (workers_.empty()) {
            {
                py::gil_scoped_release nogil;
                convert_item(item);
            }
            ++consumed_;
            Converted c = std::move(item.result);
            const OpenedSource opened = std::move(item.opened);
            return result_of(opened, c);
        }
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
        return result_of(opened, c);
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

    // Without the GIL.
    void convert_item(Item &item) { item.result = render_source(item.opened, format_, ro_, item.title, check_); }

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
            convert_item(item);
            std::lock_guard lock(mutex_);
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

} // namespace

void bind_conversion(py::module_ &m) {
    m.def("convert", &convert, py::arg("source"), py::arg("kind"), py::arg("filename"), py::arg("to"),
          py::arg("encoding"), py::arg("options"), py::arg("check"));

    // For the tests: the str of a text result written in these pieces.
    m.def("_str_of_pieces", [](const py::list &pieces) {
        ResultBuffer::learn_placement();
        ResultBuffer out(true);
        for (const py::handle piece : pieces) out.write(piece.cast<std::string_view>());
        return out.take();
    });

    py::class_<Batch>(m, "Batch")
        .def(py::init<const py::list &, const std::string &, const std::string &, const py::dict &, size_t, bool,
                      bool>(),
             py::arg("items"), py::arg("to"), py::arg("encoding"), py::arg("options"), py::arg("threads"),
             py::arg("title_from_name"), py::arg("check"))
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &Batch::next)
        .def("close", &Batch::close);
}

} // namespace vw3py
