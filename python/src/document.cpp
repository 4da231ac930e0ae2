// document.cpp - Document: a document's events as Python objects, chunk by
// chunk, and its resume points as bytes.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "binding.hpp"

namespace vw3py {
namespace {

// The Python classes of the events.
struct EventClasses {
    // Every one of these is called with positional arguments, so the argument order in
    // EventCollector has to match the parameters of the Python classes.
    py::object paragraphStart, paragraphEnd, paragraphAlign, text, pageBreak, ruler, dotCommand, headerFooter;
};
// A raw pointer, so no static destructor drops Python references after the interpreter has shut
// down. The handlers use it without a null test: set_event_classes() must run before the first
// event is made.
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
    // Built once, on the first call. names[i] belongs to kStyles[i], which lets the loop below use
    // one index for both.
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
        // Text still pending belongs to this chunk, so it is turned into an event first. style_ is
        // kept: text of the next chunk goes on in it until style_changed() says otherwise.
        flush();
        py::list out = std::move(events_);
        // The move leaves events_ without a list, and the next append needs one.
        events_ = py::list();
        return out;
    }

    void paragraph_start(const vw3::ParagraphStyle &s) override {
        // As in each handler that adds an event, text collected so far goes out first; otherwise
        // it would land behind the event it precedes.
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
    // Only collects. "a", a hard space and "b" in one style reach Python as a single Text of three
    // characters, once something flushes.
    void text(const vw3::TextRun &run) override { run.append_utf8(pending_); }
    void style_changed(const vw3::CharStyle &style) override {
        // A style announced again unchanged must not split a run. On a real change the flush comes
        // before the assignment, because flush() gives the pending text whatever style_ holds.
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
        // Indexed by the enum's value without a range test, so a new or reordered kind needs the
        // same change here. The table of pages in header_footer() works the same way.
        static constexpr const char *kinds[] = {"page", "header", "footer", "comment", "layout", "other"};
        add(g_events->dotCommand(kinds[static_cast<size_t>(c.kind)], py::str(utf8_of(c.text))));
    }
    void header_footer(const vw3::HeaderFooter &hf) override {
        flush();
        // The runs carry their own styles and bypass pending_ and style_, so header text neither
        // mixes with body text nor changes its style.
        py::list runs;
        for (const vw3::HeaderRun &r : hf.runs) runs.append(make_text(utf8_of(r.text), r.style));
        static constexpr const char *pages[] = {"all", "odd", "even"};
        const py::object number = hf.number ? py::object(py::int_(*hf.number)) : py::object(py::none());
        add(g_events->headerFooter(hf.footer, number, pages[static_cast<size_t>(hf.selector)],
                                   align_name(hf.align), py::tuple(runs)));
    }

    // After a resume: the styles the reader announced last at that point.
    void reset(const vw3::CharStyle &style) {
        // Pending text and events come from before the jump and are dropped, not flushed. Without
        // the new style_, the first text after it could carry the style of the old place.
        pending_.clear();
        events_ = py::list();
        style_ = style;
    }

private:
    void add(py::object event) { events_.append(std::move(event)); }
    void flush() {
        // Two style changes in a row therefore yield no empty Text.
        if (pending_.empty()) return;
        add(make_text(pending_, style_));
        pending_.clear();
    }
    py::list events_;
    std::string pending_;
    vw3::CharStyle style_;
};

// The bytes of a ReaderPoint: a version byte, the module's point as
// vw3::ResumePoint::to_bytes() gives it (with the fingerprint of its
// document and module build), alignment, pending page break, announced
// styles and variant, and a check value over all of them.
static_assert(sizeof(vw3::ReaderPoint) == 48, "ReaderPoint changed: serialise its new fields");
constexpr char kPointVersion = 1;
constexpr size_t kModulePart = vw3::ResumePoint::kBytes;
constexpr size_t kPointSize = 1 + kModulePart + 4 + 8;

// The seed is part of the format: with another one, points that callers have stored would fail the
// check.
uint64_t point_check(std::string_view b) {
    return vw3::detail::hash_finish(vw3::detail::hash_bytes(b.data(), b.size(), 0x50595054ull));
}

py::bytes point_bytes(const vw3::ReaderPoint &p) {
    std::string b(1, kPointVersion);
    b += p.module.to_bytes();
    // Four single bytes in the order point_of() reads them back. The styles get one byte, which
    // has room for eight at most.
    b += static_cast<char>(p.align);
    b += static_cast<char>(p.pageBreakPending ? 1 : 0);
    b += static_cast<char>(p.announced.styles.bits());
    b += static_cast<char>(p.announced.variant);
    // Taken before its own bytes are appended, so it covers all that precedes them. They follow
    // lowest first whatever the machine's byte order: 0x0102 is stored as 02 01 and six zeros.
    const uint64_t check = point_check(b);
    for (unsigned i = 0; i < 8; ++i) b += static_cast<char>((check >> (8 * i)) & 0xFF);
    return py::bytes(b);
}

vw3::ReaderPoint point_of(std::string_view b) {
    // The size is tested first; b[0] and all the fixed offsets below rely on it.
    if (b.size() != kPointSize || b[0] != kPointVersion)
        throw py::value_error("not a resume point of this version of vw3filter");
    uint64_t check = 0;
    // The cast to uint8_t keeps a byte such as 0xFF from being sign-extended, and widening to 64
    // bits comes before shifts of up to 56.
    for (size_t i = 0; i < 8; ++i) check |= uint64_t{static_cast<uint8_t>(b[kPointSize - 8 + i])} << (8 * i);
    if (check != point_check(b.substr(0, kPointSize - 8))) throw py::value_error("the resume point is damaged");
    vw3::ReaderPoint p;
    try {
        p.module = vw3::ResumePoint::from_bytes(b.substr(1, kModulePart));
    } catch (const vw3::ForeignResumePoint &e) {
        throw py::value_error(e.what());
    }
    const char *rest = b.data() + 1 + kModulePart;
    const auto align = static_cast<int32_t>(static_cast<uint8_t>(rest[0]));
    // Unsigned, so the shift below leaves just the bits beyond the known styles. With six styles,
    // 0x3F would give 0 and pass, 0x40 would give 1 and be refused.
    const auto bits = static_cast<uint8_t>(rest[2]);
    // Right, with a check value of its own: only a point made by hand fails here.
    if ((align != VW_ALIGN_LEFT && align != VW_ALIGN_RIGHT && align != VW_ALIGN_CENTER) || rest[1] > 1 ||
        bits >> vw3::kStyleCount != 0)
        throw py::value_error("the resume point is damaged");
    p.align = static_cast<vw3::Align>(align);
    p.pageBreakPending = rest[1] != 0;
    // Rebuilds the set style by style, taking each style's enum value as its bit position in
    // bits().
    for (const vw3::StyleInfo &info : vw3::kStyles)
        p.announced.styles.set(info.style, ((bits >> static_cast<unsigned>(info.style)) & 1u) != 0);
    p.announced.variant = static_cast<uint8_t>(rest[3]);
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
                // Whatever this raises takes the place of the general read error below.
                source_.check_read();
                raise(g_errors->read, e.what(), source_.filename);
            }
            // Comes before the refusal is reported, so that a failed read is not passed off as a
            // file of the wrong kind.
            source_.check_read();
            if (refused) raise(g_errors->notDocument, *refused, source_.filename);
        }
        translated(source_.filename, [&] {
            vw3::ReaderOptions options;
            options.codePage = code_page(encoding);
            options.showMarkup = showMarkup;
            // The reader works on source_ and collector_ of this object, which is why it is made
            // last, after the optional check. The 0 returned below is a mere value for
            // translated() to pass on.
            reader_ = std::make_unique<vw3::Reader>(filter_module(), *source_.source, collector_, options);
            return 0;
        });
        source_.check_read();
    }

    // (more, events): the events of one chunk; more is false once the end
    // of the text has been converted.
    py::tuple next_chunk() {
        // Holding the GIL is not enough: Python code run during the read can let another thread
        // in, and that thread could call this same object.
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
        // A next_chunk() that returned has emptied the collector, so the reader's own point is
        // enough to describe the place.
        return point_bytes(reader_->mark());
    }
    void resume(const py::bytes &point) {
        const Busy busy(busy_, "the document");
        // Decoded before the reader is touched: a damaged point raises ValueError and leaves the
        // document where it was.
        const vw3::ReaderPoint p = point_of(std::string_view(point));
        translated(source_.filename, [&] {
            try {
                // Caught inside the lambda, so that translated() meets a ValueError rather than
                // the library's own exception.
                reader_->resume(p);
            } catch (const vw3::ForeignResumePoint &e) {
                throw py::value_error(e.what());
            }
            return 0;
        });
        // Only after the reader has accepted the point; a refused one leaves the collected state
        // alone.
        collector_.reset(p.announced);
        source_.check_read();
    }

private:
    OpenedSource source_; // first: outlives the reader
    // Also declared before reader_: members are destroyed in reverse order, so the handler
    // outlives the reader that was given it.
    EventCollector collector_;
    std::unique_ptr<vw3::Reader> reader_;
    bool busy_ = false; // a thread is inside a call
};

} // namespace

void set_event_classes(const py::object &events) {
    // The braces fill the fields by position, so this order must follow the struct's; all are
    // py::object, and a swap would still compile. A missing attribute raises before g_events is
    // assigned.
    g_events = new EventClasses{events.attr("ParagraphStart"), events.attr("ParagraphEnd"),
                                events.attr("ParagraphAlign"), events.attr("Text"),
                                events.attr("PageBreak"),      events.attr("Ruler"),
                                events.attr("DotCommand"),     events.attr("HeaderFooter")};
}

void bind_document(py::module_ &m) {
    // The Python side sees a mark() result as opaque bytes and hands it back to resume(), whose
    // parameter type makes pybind11 reject a str with TypeError.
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

} // namespace vw3py
