#include "pages.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "vw3text.hpp"

namespace vw3serve {
namespace {

constexpr std::size_t kWindow = 64 * 1024;
// Pages a request may lie beyond the index's reach: converted from the
// last point it has, so that scrolling never waits for the pass.
constexpr uint64_t kAhead = 4;
// Points kept per document: when full, every other one goes and points
// are taken half as often. 8192 points of about 150 bytes are 1.2 MiB.
constexpr std::size_t kMaxEntries = 8192;
// Opened readers kept per document for the next requests.
constexpr std::size_t kIdleReaders = 2;
// The layout holds a paragraph until its end: one without end is laid out
// in parts of this many characters, so it is never held whole.
constexpr std::size_t kMaxParagraphChars = 1u << 16;

// No-break spaces and hyphens as entities, as the HTML output writes them
// in headers and footers.
void append_char(std::string &s, char32_t c) {
    if (c == 0x00A0) s += "&nbsp;";
    else if (c == 0x2011) s += "&#8209;";
    else vw3::append_html_char(s, c);
}

// A run in the elements of its style, opened and closed around it.
void append_run(std::string &s, std::u32string_view text, const vw3::CharStyle &style, bool markup) {
    if (text.empty()) return;
    using vw3::Style;
    struct Tag {
        bool on;
        const char *open, *close;
    };
    const uint8_t v = style.shown_variant();
    const vw3::StyleSet &st = style.styles;
    const Tag tags[] = {
        {markup, "<span class=\"markup\">", "</span>"},
        {v == 2, "<span class=\"v2\">", "</span>"},
        {v == 3, "<span class=\"v3\">", "</span>"},
        {v == 4, "<span class=\"v4\">", "</span>"},
        {st.has(Style::Bold), "<b>", "</b>"},
        {st.has(Style::Underline), "<u>", "</u>"},
        {st.has(Style::DoubleUnderline), "<u class=\"double\">", "</u>"},
        {st.has(Style::Strike), "<s>", "</s>"},
        {st.has(Style::Subscript), "<sub>", "</sub>"},
        {st.has(Style::Superscript), "<sup>", "</sup>"},
    };
    for (const Tag &t : tags)
        if (t.on) s += t.open;
    for (char32_t c : text) append_char(s, c);
    for (auto it = std::rbegin(tags); it != std::rend(tags); ++it)
        if (it->on) s += it->close;
}

// The module's save block: the margin entry in force and the entries its
// opening collected, host-order 16-bit numbers at fixed places.
constexpr std::size_t kSaveCurrentEntry = 4;
constexpr std::size_t kSaveEntryCount = 18;

int16_t save_field(const vw3::ReaderPoint &p, std::size_t at) {
    int16_t v;
    std::memcpy(&v, p.module.save.data() + at, sizeof v);
    return v;
}

// Margin entries [1, result) of a reader opened on the first bytes alone
// are those an opening on the whole document collects. The opening reads
// each layout line from its marker up to a line end (bytes 1, 2, 6, 13,
// 20) or 260 columns (bytes other than 0), and commits an entry by that
// line alone. The entries of lines wholly inside the prefix agree; a line
// the prefix cut may have committed a different last one, and lines
// beyond it may add or change any after. `tail` is the prefix's end: if
// after its last marker, or in all of it when it holds none, a line ends,
// so did the prefix's last layout line; else its last entry is in doubt.
int32_t kept_entries(const unsigned char *tail, std::size_t n, int16_t committed) {
    std::size_t i = n;
    while (i > 0 && tail[i - 1] != VW3_LAYOUT_MARKER) --i;
    int columns = 0;
    for (; i < n; ++i) {
        const unsigned char c = tail[i];
        if (c == 0x01 || c == 0x02 || c == 0x06 || c == 0x0D || c == 0x14) return committed;
        if (c != 0 && ++columns >= 260) return committed;
    }
    return committed - 1;
}

// Watches a quick reader's answer: every entry its text selects (the one
// in force where it resumed, and each layout keyword line's) must be one
// the prefix holds as the whole document does.
class EntryGuard {
public:
    explicit EntryGuard(int32_t kept = 0) : kept_(kept) {}
    bool refused() const { return refused_; }
    void reset(const vw3::ReaderPoint &from) {
        refused_ = false;
        check(save_field(from, kSaveCurrentEntry));
    }
    // "..LAYOUT" or "..TWFMT " and three number bytes, wherever they stand
    // in a run of markup; fewer bytes (an end of data, a byte the run
    // leaves out) are not trusted.
    void dot_command(const vw3::DotCommand &d) {
        const std::string_view b = d.bytes;
        for (const std::string_view key : {std::string_view("..LAYOUT"), std::string_view("..TWFMT ")}) {
            for (std::size_t at = b.find(key); at != std::string_view::npos; at = b.find(key, at + 1)) {
                const std::string_view digits = b.substr(at + key.size(), 3);
                if (digits.size() < 3) refused_ = true;
                else check(number(digits));
            }
        }
    }

private:
    void check(int value) {
        if (value < 0 || value >= kept_) refused_ = true; // entry 0 is the default in both
    }
    // As the module reads it: blanks, a sign, digits.
    static int number(std::string_view s) {
        std::size_t i = 0;
        while (i < s.size() && (s[i] == ' ' || (s[i] >= 0x09 && s[i] <= 0x0D))) ++i;
        bool negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
        int v = 0;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + (s[i] - '0');
        return negative ? -v : v;
    }
    int32_t kept_;
    bool refused_ = false;
};

// Hands the reader's events to the setter of the request under way.
class Relay final : public vw3::DocumentHandler {
public:
    vw3::DocumentHandler *to = nullptr;
    EntryGuard *guard = nullptr;
    void document_start(const DocumentInfo &i) override { if (to) to->document_start(i); }
    void document_end() override { if (to) to->document_end(); }
    void paragraph_start(const vw3::ParagraphStyle &s) override { if (to) to->paragraph_start(s); }
    void paragraph_end(vw3::ParagraphEnd how) override { if (to) to->paragraph_end(how); }
    void text(const vw3::TextRun &run) override { if (to) to->text(run); }
    void style_changed(const vw3::CharStyle &s) override { if (to) to->style_changed(s); }
    void hard_space() override { if (to) to->hard_space(); }
    void hard_hyphen() override { if (to) to->hard_hyphen(); }
    void page_break() override { if (to) to->page_break(); }
    void paragraph_align(vw3::Align a) override { if (to) to->paragraph_align(a); }
    void ruler(const vw3::Ruler &r) override { if (to) to->ruler(r); }
    void dot_command(const vw3::DotCommand &c) override {
        if (guard) guard->dot_command(c);
        if (to) to->dot_command(c);
    }
    void header_footer(const vw3::HeaderFooter &hf) override { if (to) to->header_footer(hf); }
};

} // namespace

// ---------------------------------------------------------------------

DocSource::DocSource(int fd, uint64_t size, const std::atomic<bool> *stop)
    : fd_(fd), size_(size), block_{VwBlockFile{close, read, nullptr, seek, tell, nullptr, open}, this},
      window_(kWindow), stop_(stop) {}

int32_t DocSource::read(VwBlockFile *b, void *dest, uint32_t wanted, uint32_t *got) {
    DocSource *s = of(b);
    *got = 0;
    if (s->stop_ != nullptr && s->stop_->load(std::memory_order_relaxed)) {
        s->stopped_ = true;
        return 0;
    }
    const uint64_t end = s->limit_ != 0 ? std::min(s->limit_, s->size_) : s->size_;
    const int64_t n = s->window_.copy(s->pos_, wanted, dest, vw3::pread_fill(s->fd_, s->error_), end);
    if (n < 0) return -1;
    *got = static_cast<uint32_t>(n);
    s->pos_ += *got;
    return 0;
}

int32_t DocSource::seek(VwBlockFile *b, int32_t mode, uint32_t pos) {
    DocSource *s = of(b);
    return vw3::seek_target(mode, pos, s->size_, s->pos_) ? 0 : -1;
}

int32_t DocSource::tell(VwBlockFile *b, uint32_t *pos) {
    *pos = of(b)->pos_;
    return 0;
}

std::string DocSource::read_error() const { return error_ == 0 ? std::string() : std::strerror(error_); }

// ---------------------------------------------------------------------

PageSetter::PageSetter() : vw3::BasicPageHandler<>(vw3::LayoutOptions{}, false) {}

void PageSetter::reset(const vw3::Pagination &state, const vw3::CharStyle &style) {
    pages_ = state;
    flow_ = vw3::ParagraphFlow{};
    style_ = style;
}

void PageSetter::want(uint64_t from, uint64_t to, std::string *out, std::atomic<bool> *stop) {
    from_ = from;
    to_ = to;
    out_ = out;
    stop_ = stop;
}

void PageSetter::paragraph_start(const vw3::ParagraphStyle &style) {
    style0_ = style;
    held_ = 0;
    paragraphWidest_ = vw3::widest_column(style);
    widest_ = std::max(widest_, paragraphWidest_);
    BasicPageHandler::paragraph_start(style);
}

// Text outside a paragraph is not laid out, as on paper.
void PageSetter::text(const vw3::TextRun &run) {
    if (!flow_.open()) return;
    BasicPageHandler::text(run);
    held_ += run.bytes().size();
    if (held_ >= kMaxParagraphChars) split();
}
void PageSetter::hard_space() {
    if (flow_.open()) BasicPageHandler::hard_space();
}
void PageSetter::hard_hyphen() {
    if (flow_.open()) BasicPageHandler::hard_hyphen();
}

void PageSetter::document_end() {
    if (past_) return; // stopped after the range: the rest is not read
    finish_pages();
    ended_ = true;
}

void PageSetter::split() {
    vw3::ParagraphStyle rest = style0_;
    rest.indents.firstLine = rest.indents.left;
    layout_.end();
    layout_.start(rest);
    held_ = 0;
}

void PageSetter::page_open(const vw3::Pagination::Page &page) {
    widest_ = paragraphWidest_;
    if (!writing()) return;
    page_.clear();
    if (const vw3::HeaderFooter *h = page.header()) furniture(*h, page.number);
}

void PageSetter::page_close(const vw3::Pagination::Page &page) {
    lastPage_ = page.number;
    if (!writing()) return;
    if (const vw3::HeaderFooter *f = page.footer()) furniture(*f, page.number);
    const std::string n = std::to_string(page.number);
    *out_ += "<section class=\"page\" id=\"page-" + n + "\" data-page=\"" + n + "\"";
    // Each page at the pitch its widest paragraph needs.
    const vw3::Pitch pitch = vw3::pitch_for(std::max(widest_, 1));
    if (pitch.perInch != 10) {
        const auto hundredths = static_cast<long>(pitch.column_points() / 0.6 * 100 + 0.5);
        *out_ += " style=\"font-size:" + std::to_string(hundredths / 100) + "." +
                 std::to_string(hundredths % 100 / 10) + std::to_string(hundredths % 10) + "pt\"";
    }
    *out_ += ">\n";
    *out_ += page_;
    *out_ += "</section>\n";
    page_.clear();
    if (page.number + 1 >= to_) {
        past_ = true;
        if (stop_ != nullptr) stop_->store(true);
    }
}

void PageSetter::furniture(const vw3::HeaderFooter &hf, uint64_t page) {
    page_ += hf.footer ? "<footer" : "<header";
    if (hf.align == vw3::Align::Center) page_ += " class=\"center\"";
    else if (hf.align == vw3::Align::Right) page_ += " class=\"right\"";
    page_ += '>';
    for (const vw3::HeaderRun &r : hf.runs) append_run(page_, vw3::with_page_number(r.text, page), r.style, false);
    page_ += hf.footer ? "</footer>\n" : "</header>\n";
}

// Each call is a row; the pieces of a line wider than the page go on the
// rows after it, from the column it started at, as on paper.
void PageSetter::line(const vw3::Line &l) {
    if (!continuing_) column_ = l.column;
    continuing_ = l.continues;
    pages_.line(*this);
    if (!writing()) return;
    page_ += "<div>";
    page_.append(static_cast<std::size_t>(std::max(column_, 0)), ' ');
    for (const vw3::LineRun &r : l.runs) append_run(page_, r.text, r.style, r.kind == vw3::LineRun::Kind::Markup);
    page_ += "</div>\n";
}

void PageSetter::blank_line() {
    pages_.line(*this);
    if (writing()) page_ += "<div></div>\n";
}

// ---------------------------------------------------------------------

struct Document::Opened {
    std::atomic<bool> halt{false};
    DocSource source;
    Relay relay;
    std::unique_ptr<vw3::Reader> reader;
    vw3::ReaderPoint start;
    bool quick;
    EntryGuard guard; // quick: the entries an answer may select
    Opened(int fd, uint64_t size, bool q) : source(fd, size, &halt), quick(q) {}
};

Document::Document(const vw3::Module &module, Library &library, int fd, uint64_t size, std::string name)
    : module_(module), library_(library), fd_(fd), size_(size), name_(std::move(name)) {
    progress_.size = size;
}

Document::~Document() {
    stop_.store(true);
    changed_.notify_all();
    if (indexer_.joinable()) indexer_.join();
    idle_.clear();
    ::close(fd_);
}

void Document::start_index() {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    indexer_ = std::thread([this] { run_index(); });
}

IndexProgress Document::progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

IndexProgress Document::wait(unsigned ms) const {
    std::unique_lock lock(mutex_);
    const uint64_t pages = progress_.pages;
    changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return progress_.done || progress_.pages != pages; });
    return progress_;
}

std::size_t Document::index_entries() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::unique_ptr<Document::Opened> Document::open(bool quick) {
    auto o = std::make_unique<Opened>(fd_, size_, quick);
    if (quick) o->source.set_limit(kQuickOpenBytes);
    o->reader = std::make_unique<vw3::Reader>(module_, o->source, o->relay);
    o->source.set_limit(0);
    o->start = o->reader->mark();
    if (quick) {
        // The prefix's last few KiB tell almost always.
        constexpr std::size_t kTail = 4096;
        static_assert(kTail <= kQuickOpenBytes);
        unsigned char tail[kTail];
        const off_t at = static_cast<off_t>(kQuickOpenBytes - kTail);
        std::size_t n = 0;
        while (n < kTail) {
            const ssize_t got = ::pread(fd_, tail + n, kTail - n, at + static_cast<off_t>(n));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw vw3::Error(std::string("read error: ") + std::strerror(errno));
            if (got == 0) break;
            n += static_cast<std::size_t>(got);
        }
        o->guard = EntryGuard(kept_entries(tail, n, save_field(o->start, kSaveEntryCount)));
    }
    return o;
}

std::unique_ptr<Document::Opened> Document::take_reader() {
    bool quick;
    {
        std::lock_guard lock(mutex_);
        quick = !quickRefused_ && size_ > kQuickOpenBytes;
        std::erase_if(idle_, [&](const std::unique_ptr<Opened> &o) { return o->quick != quick; });
        if (!idle_.empty()) {
            std::unique_ptr<Opened> o = std::move(idle_.back());
            idle_.pop_back();
            return o;
        }
    }
    return open(quick);
}

void Document::give_back(std::unique_ptr<Opened> r) {
    std::lock_guard lock(mutex_);
    if (r->quick && quickRefused_) return;
    if (idle_.size() < kIdleReaders) idle_.push_back(std::move(r));
}

void Document::add_entry(Entry e) {
    // Caller holds the lock. Points come in page order.
    if (!entries_.empty() && e.page < entries_.back().page + stride_) return;
    entries_.push_back(std::move(e));
    if (entries_.size() < kMaxEntries) return;
    std::size_t kept = 1; // the document's start stays
    for (std::size_t i = 2; i < entries_.size(); i += 2) entries_[kept++] = std::move(entries_[i]);
    entries_.resize(kept);
    stride_ *= 2;
}

void Document::run_index() {
    if (!library_.begin_index(stop_)) return;
    struct End {
        Library &l;
        ~End() { l.end_index(); }
    } end{library_};
    IndexProgress p;
    p.size = size_;
    try {
        DocSource source(fd_, size_, &stop_);
        PageSetter setter;
        vw3::Reader reader(module_, source, setter);
        if (stop_.load()) return;
        const vw3::ReaderPoint start = reader.mark();
        {
            std::lock_guard lock(mutex_);
            add_entry(Entry{1, start, setter.state()});
            p.pages = 1;
            progress_ = p;
        }
        changed_.notify_all();
        uint64_t page = 1;
        for (;;) {
            const bool more = reader.next_chunk();
            if (stop_.load()) return;
            if (!more) break;
            const vw3::Pagination &state = setter.state();
            if (state.page() == page) continue;
            page = state.page();
            {
                std::lock_guard lock(mutex_);
                add_entry(Entry{page, reader.mark(), state});
                p.pages = page;
                p.position = source.position();
                progress_ = p;
            }
            changed_.notify_all();
        }
        p.pages = std::max<uint64_t>(setter.last_page(), 1);
        p.position = size_;
        const std::string why = source.read_error();
        if (!why.empty()) p.error = "read error: " + why;
    } catch (const std::exception &e) {
        p.error = e.what();
    }
    p.done = true;
    {
        std::lock_guard lock(mutex_);
        progress_ = p;
    }
    changed_.notify_all();
}

Document::Pages Document::pages(uint64_t from, uint64_t count, const std::atomic<bool> &stop) {
    Pages out;
    std::optional<Entry> entry;
    {
        std::lock_guard lock(mutex_);
        out.progress = progress_;
        const bool known = progress_.done && progress_.error.empty();
        if (known && from > progress_.pages) {
            out.status = Pages::Status::NoSuchPage;
            return out;
        }
        if (!progress_.done && from > progress_.pages + kAhead) {
            out.status = Pages::Status::NotYet;
            return out;
        }
        // The last point before the page begins.
        auto at = std::partition_point(entries_.begin(), entries_.end(), [&](const Entry &e) {
            return e.page < from || (e.page == from && !e.state.begun());
        });
        if (at != entries_.begin()) entry = *std::prev(at);
    }
    // A quick reader's answer stands only if it selected no margin entry
    // the whole document may hold otherwise; else it is set again by a
    // reader opened on the whole document, as are the answers after it.
    std::unique_ptr<Opened> r;
    std::optional<PageSetter> setter;
    for (;;) {
        r = take_reader();
        setter.emplace();
        out.html.clear();
        r->relay.to = &*setter;
        const vw3::ReaderPoint &at = entry ? entry->point : r->start;
        r->reader->resume(at);
        if (entry) setter->reset(entry->state, entry->point.announced);
        if (r->quick) {
            r->guard.reset(at);
            r->relay.guard = &r->guard;
        }
        r->halt.store(false);
        r->source.clear_stopped();
        setter->want(from, from + count, &out.html, &r->halt);
        while (!setter->past() && !r->guard.refused()) {
            if (stop.load()) throw vw3::Error("conversion stopped");
            if (!r->reader->next_chunk()) break;
        }
        r->relay.guard = nullptr;
        if (!r->quick || !r->guard.refused()) break;
        std::lock_guard lock(mutex_);
        quickRefused_ = true;
        idle_.clear();
    }
    r->relay.to = nullptr;
    if (setter->ended()) {
        out.last = setter->last_page();
        if (out.last < from) {
            out.status = Pages::Status::NoSuchPage;
            out.progress.pages = out.last;
            out.progress.done = true;
        }
    }
    give_back(std::move(r));
    return out;
}

// ---------------------------------------------------------------------

Library::Library(const vw3::Module &module, std::size_t capacity, unsigned indexers)
    : module_(module), capacity_(std::max<std::size_t>(capacity, 1)), indexers_(std::max(indexers, 1u)) {}

std::shared_ptr<Document> Library::find(const std::string &key) {
    std::lock_guard lock(mutex_);
    const auto it = docs_.find(key);
    if (it == docs_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second.second);
    return it->second.first;
}

std::shared_ptr<Document> Library::add(const std::string &key, int fd, uint64_t size, const std::string &name) {
    std::shared_ptr<Document> evicted; // released outside the lock
    std::lock_guard lock(mutex_);
    if (const auto it = docs_.find(key); it != docs_.end()) {
        ::close(fd);
        order_.splice(order_.begin(), order_, it->second.second);
        return it->second.first;
    }
    auto doc = std::make_shared<Document>(module_, *this, fd, size, name);
    order_.push_front(key);
    docs_.emplace(key, std::make_pair(doc, order_.begin()));
    if (docs_.size() > capacity_) {
        const auto last = docs_.find(order_.back());
        evicted = std::move(last->second.first);
        docs_.erase(last);
        order_.pop_back();
    }
    return doc;
}

bool Library::begin_index(const std::atomic<bool> &stop) {
    std::unique_lock lock(indexMutex_);
    while (indexing_ >= indexers_) {
        if (stop.load()) return false;
        indexWake_.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (stop.load()) return false;
    ++indexing_;
    return true;
}

void Library::end_index() {
    {
        std::lock_guard lock(indexMutex_);
        --indexing_;
    }
    indexWake_.notify_one();
}

} // namespace vw3serve
