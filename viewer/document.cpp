/*
 * Turns a document into screen lines one chunk at a time and, on a second thread, walks the whole
 * file to record points from which a conversion can resume. A Converter pulls a chunk from its
 * reader; the events pass through the Relay to the Handler, whose layouts produce lines, and
 * keep() picks out those of the requested window. seek() has to bring the reader to a known chunk
 * start before convert_one() runs, and valid_ records whether it stands at one. A chunk that is
 * cut short clears valid_, so the next request resumes from a point in the SparseIndex. The
 * Indexer adds points to that same index from a reader of its own.
 */
#include "document.hpp"

#include <cstring>
#include <deque>

namespace vw3view {
namespace {

// A line longer than this is cut into lines of this many characters: a
// word without end is never held whole.
constexpr std::size_t kMaxLineChars = 4096;
// Lines kept of a chunk passed on the way to another.
constexpr std::size_t kPassKeep = 4096;
// A point is kept after a chunk this long, whatever the stride.
constexpr uint64_t kLongChunk = 1u << 20;

// The result is a bit set, so bold struck-out text gives 1 | 8 = 9. kDim does not come from a
// style; callers add it for markup, headers and footers.
uint16_t attrs_of(const vw3::CharStyle &style) {
    using vw3::Style;
    uint16_t a = 0;
    if (style.styles.has(Style::Bold)) a |= kBold;
    if (style.styles.has(Style::Underline)) a |= kUnderline;
    if (style.styles.has(Style::DoubleUnderline)) a |= kDoubleUnderline;
    if (style.styles.has(Style::Strike)) a |= kStrike;
    if (style.styles.has(Style::Superscript)) a |= kSuperscript;
    if (style.styles.has(Style::Subscript)) a |= kSubscript;
    return a;
}

// Counts UTF-32 characters in the pieces only; the blanks of `column` are not included.
std::size_t width_of(const ScreenLine &line) {
    std::size_t n = 0;
    for (const Piece &p : line.pieces) n += p.text.size();
    return n;
}

// Text with the same attributes as the last piece extends that piece, so neighbouring pieces made
// here differ in attributes and none is empty.
void append(ScreenLine &line, std::u32string_view text, uint16_t attrs) {
    if (text.empty()) return;
    if (!line.pieces.empty() && line.pieces.back().attrs == attrs) line.pieces.back().text.append(text);
    else line.pieces.push_back(Piece{std::u32string(text), attrs});
}

// The ruler as the document has it: its markers at their columns.
std::u32string ruler_text(const vw3::Ruler &r) {
    const auto col = [](int32_t twips) { return twips < 0 ? std::size_t{0} : static_cast<std::size_t>(twips / VW3_TWIPS_PER_COLUMN); };
    std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(r.length, kMaxLineChars));
    // A marker at column 65 needs a string of 66 characters, hence the + 1. The cap that follows
    // may cut a marker off again, which is why each write below checks its column against n.
    n = std::max({n, col(r.left) + 1, col(r.right) + 1, col(r.indent) + 1});
    n = std::min(n, kMaxLineChars);
    std::u32string s(n, U'-');
    // The order decides when markers share a column: the indent replaces the left margin, and the
    // right margin replaces both.
    if (col(r.left) < n) s[col(r.left)] = U'\\';
    if (col(r.indent) < n) s[col(r.indent)] = U'#';
    if (col(r.right) < n) s[col(r.right)] = U'/';
    return s;
}

} // namespace

std::u32string ScreenLine::plain() const {
    std::u32string s(static_cast<std::size_t>(std::max(column, 0)), U' ');
    for (const Piece &p : pieces) s += p.text;
    return s;
}

// Turns the document events of one chunk into screen lines, keeping those
// of the window asked for.
struct Collector {
    // Must be set before the first take(); the Handler's constructor points it at keep().
    std::function<void(ScreenLine &&)> emit;
    ScreenLine pending;
    bool joining = false;
    uint32_t page = 1;
    // Joins layout lines linked by `continues` into one screen line and cuts the result at
    // kMaxLineChars. A joined line of 5000 characters comes out as one of 4096 and one of 904. The
    // column is taken from the first layout line only, so the part after a cut starts at column 0.
    void take(const vw3::Line &l) {
        if (!joining) {
            pending = ScreenLine{};
            pending.column = l.column;
            pending.page = page;
        }
        for (const vw3::LineRun &run : l.runs) {
            const uint16_t a = attrs_of(run.style) | (run.kind == vw3::LineRun::Kind::Markup ? kDim : 0);
            std::u32string_view text = run.text;
            while (!text.empty()) {
                const std::size_t room = kMaxLineChars - std::min(kMaxLineChars, width_of(pending));
                // Checked only while text remains, so a line of exactly 4096 characters is not
                // followed by an empty one.
                if (room == 0) {
                    emit(std::move(pending));
                    pending = ScreenLine{};
                    pending.page = page;
                    continue;
                }
                append(pending, text.substr(0, room), a);
                // substr() clamps its length by itself, but remove_prefix() past the end is
                // undefined, so the minimum is needed here.
                text.remove_prefix(std::min(room, text.size()));
            }
        }
        joining = l.continues;
        if (!joining) emit(std::move(pending));
    }
};

// The document events of a chunk as screen lines on the printed pages,
// keeping those of the window asked for. At the printed layout (the
// document's margins, wrapped) the screen lines are the printed ones; at
// another width a layout of the viewer's own makes them, each on the page
// its paragraph is on when it starts.
class Converter::Handler : public vw3::BasicPageHandler<>, private Collector {
    struct ScreenLayout : vw3::LineSink {
        Handler *owner = nullptr;
        void line(const vw3::Line &l) override { owner->take_screen(l); }
    };

public:
    // With wrapping on and width 0 the base class's lines are shown as they are. Otherwise a
    // second layout gets the same events, while the base class still runs to keep the page
    // numbers. The layout options are read only here, so a change of them needs a new Handler.
    explicit Handler(Converter &owner)
        : vw3::BasicPageHandler<>(kPrintedLayout, owner.options_.showMarkup), owner_(owner),
          printed_(owner.options_.layout.wrap && owner.options_.layout.width == 0) {
        emit = [this](ScreenLine &&l) { keep(std::move(l)); };
        if (!printed_) {
            screenSink_.owner = this;
            screen_ = std::make_unique<vw3::LineLayout>(screenSink_, owner.options_.layout);
        }
    }

    // `style`: the character style announced at the point, which nothing
    // announces again after a resume.
    void reset(const PageState &state, const vw3::CharStyle &style) {
        pages_ = state;
        page = shown_page(state.page());
        flow_ = vw3::ParagraphFlow{};
        style_ = style;
    }
    const PageState &state() const { return pages_; }

    // Called before each chunk is converted. `out` must already have its position set, since the
    // first lines take it over, and must stay in place until finish_chunk(), because keep() writes
    // into it.
    void begin(ChunkLines *out, std::size_t first, std::size_t count, bool tail, uint64_t fromByte) {
        out_ = out;
        first_ = first;
        fromByte_ = fromByte;
        from_ = out->position;
        count_ = count;
        tail_ = tail;
        seen_ = 0;
        full_ = false;
        ring_.clear();
    }
    // Lines seen in the chunk; the tail window moved into the result.
    std::size_t finish_chunk() {
        if (tail_) {
            // The ring holds the last lines seen, so its first line number is the total less its
            // size: 100 lines seen with 40 kept gives 60.
            out_->first = seen_ - ring_.size();
            out_->lines.assign(std::make_move_iterator(ring_.begin()), std::make_move_iterator(ring_.end()));
            ring_.clear();
        }
        return seen_;
    }
    bool full() const { return full_; }

    void paragraph_start(const vw3::ParagraphStyle &style) override {
        // Kept so that split() can start the next part of the paragraph in the same style.
        style0_ = style;
        vw3::BasicPageHandler<>::paragraph_start(style);
        if (screen_) screen_->start(style);
        held_ = 0;
        left_ = style.left_column();
        right_ = style.right_column();
    }
    void paragraph_end(vw3::ParagraphEnd how) override {
        // Ended ahead of the base class, so that the lines released here read pages_ before the
        // paragraph's end is applied to it.
        if (screen_) screen_->end();
        vw3::BasicPageHandler<>::paragraph_end(how);
    }
    void text(const vw3::TextRun &run) override {
        vw3::BasicPageHandler<>::text(run);
        if (screen_) screen_->add(run.text(), style_);
        // A run is never divided, so a part can exceed the limit: 65000 characters held plus a run
        // of 1000 lays out 66000 before the split. Hard spaces and hyphens are not counted.
        held_ += run.text().size();
        if (held_ >= kMaxParagraphChars) split();
    }
    void hard_space() override {
        vw3::BasicPageHandler<>::hard_space();
        if (screen_) screen_->add_hard_space(style_);
    }
    void hard_hyphen() override {
        vw3::BasicPageHandler<>::hard_hyphen();
        if (screen_) screen_->add_hard_hyphen(style_);
    }
    void paragraph_align(vw3::Align align) override {
        // Without this, a part started by split() would fall back to the alignment the paragraph
        // began with.
        style0_.align = align;
        vw3::BasicPageHandler<>::paragraph_align(align);
        if (screen_) screen_->set_align(align);
    }
    // The last page's header, if its text has not begun, and footer close
    // the document.
    void document_end() override { finish_pages(); }
    void ruler(const vw3::Ruler &r) override {
        if (owner_.options_.showMarkup) markup(ruler_text(r));
    }
    void dot_command(const vw3::DotCommand &c) override {
        if (owner_.options_.showMarkup) markup(c.text);
    }

private:
    // At another layout the printed line itself is dropped; only its page number is taken.
    void page_line(const vw3::Line &l, uint32_t) override {
        page = shown_page(pages_.page());
        if (printed_) take(l);
    }
    void take_screen(const vw3::Line &l) {
        page = shown_page(pages_.page());
        take(l);
    }
    void page_blank(uint32_t) override { blank(); }
    // A page opens at its first text or empty line: the rule that starts
    // it, then its header.
    void page_open(const vw3::Pagination::Page &p) override {
        page = shown_page(p.number);
        // The first page gets no rule, as nothing comes before it.
        if (p.number > 1) {
            ScreenLine rule;
            rule.kind = ScreenLine::Kind::PageRule;
            rule.page = page;
            keep(std::move(rule));
        }
        if (const auto *h = p.header()) furniture(*h, p.number);
    }
    void page_close(const vw3::Pagination::Page &p) override {
        if (const auto *f = p.footer()) furniture(*f, p.number);
    }
    // The layout holds a paragraph until its end: one without end is laid
    // out in parts of this many characters, so it is never held whole.
    static constexpr std::size_t kMaxParagraphChars = 1u << 16;
    void split() {
        // The next part's lines: about where the reading stands now.
        from_ = std::max(from_, owner_.r_.source->position());
        vw3::ParagraphStyle rest = style0_;
        // The rest of a paragraph must not look like a new one, so its first line takes the left
        // margin instead of the first-line indent.
        rest.indents.firstLine = rest.indents.left;
        // The layouts are restarted directly, not through paragraph_end() and paragraph_start(),
        // so page flow still sees a single paragraph.
        layout_.end();
        layout_.start(rest);
        if (screen_) {
            screen_->end();
            screen_->start(rest);
        }
        held_ = 0;
    }
    void blank() {
        ScreenLine l;
        l.page = shown_page(pages_.page());
        keep(std::move(l));
    }
    // Every screen line of either layout ends up here, as do rules, markup, headers and footers.
    // seen_ counts lines that are not kept too, which makes n the line's number within the chunk.
    void keep(ScreenLine &&l) {
        l.position = from_;
        const std::size_t n = seen_++;
        if (fromByte_ != 0 && !tail_) {
            // The window starts at the first line at or after the byte.
            if (l.position < fromByte_) return;
            fromByte_ = 0;
            first_ = out_->first = n;
        }
        if (tail_) {
            if (count_ == 0) return;
            if (ring_.size() == count_) ring_.pop_front();
            ring_.push_back(std::move(l));
            return;
        }
        if (n < first_) return;
        // Subtracting after the test above cannot wrap, whereas first_ + count_ could overflow for
        // a large window.
        if (n - first_ < count_) {
            out_->lines.push_back(std::move(l));
            return;
        }
        // Window full: end the conversion of this chunk early.
        full_ = true;
        // Sets the same flag as cancel(); full_ is what lets convert_one() tell the two apart. It
        // takes one line beyond the window to get here, so a chunk that ends exactly with the
        // window still counts as complete.
        owner_.stop_.store(true);
    }
    void markup(std::u32string_view text) {
        ScreenLine l;
        l.kind = ScreenLine::Kind::Markup;
        l.page = shown_page(pages_.page());
        // Markup is cut at the limit, not continued on another line.
        append(l, text.substr(0, kMaxLineChars), kDim);
        keep(std::move(l));
    }
    void furniture(const vw3::HeaderFooter &hf, uint64_t onPage) {
        ScreenLine l;
        l.kind = ScreenLine::Kind::Furniture;
        l.page = shown_page(onPage);
        for (const vw3::HeaderRun &run : hf.runs) {
            const std::u32string text = vw3::with_page_number(run.text, onPage);
            append(l, std::u32string_view(text).substr(0, kMaxLineChars), attrs_of(run.style) | kDim);
        }
        // Without a width of its own, the layout places headers and footers by the latest
        // paragraph's margins. In a width of 80, a text of 20 characters starts at column 30 when
        // centred and at 60 when set right; a text wider than the line starts at 0.
        const int32_t width = owner_.options_.layout.width > 0 ? owner_.options_.layout.width : right_;
        const auto len = static_cast<int32_t>(width_of(l));
        if (hf.align == vw3::Align::Center) l.column = std::max(0, (width - len) / 2);
        else if (hf.align == vw3::Align::Right) l.column = std::max(0, width - len);
        else l.column = owner_.options_.layout.width > 0 ? 0 : left_;
        keep(std::move(l));
    }

    Converter &owner_;
    const bool printed_; // the screen lines are the printed lines
    ScreenLayout screenSink_;
    std::unique_ptr<vw3::LineLayout> screen_;
    vw3::ParagraphStyle style0_;
    std::size_t held_ = 0;
    // Margins of the latest paragraph, in columns; the values here serve until the first one
    // starts.
    int32_t left_ = 0;
    int32_t right_ = 65;
    ChunkLines *out_ = nullptr;
    std::size_t first_ = 0, count_ = 0, seen_ = 0;
    uint64_t fromByte_ = 0; // lines before it are not kept (0: none)
    uint64_t from_ = 0;     // the position of the next line
    bool tail_ = false, full_ = false;
    std::deque<ScreenLine> ring_;
};

// Events raised while open_reader() builds the reader are dropped, because adopt() sets the target
// only afterwards.
void Relay::document_start(const DocumentInfo &info) { if (target) target->document_start(info); }
void Relay::document_end() { if (target) target->document_end(); }
void Relay::paragraph_start(const vw3::ParagraphStyle &style) { if (target) target->paragraph_start(style); }
void Relay::paragraph_end(vw3::ParagraphEnd how) { if (target) target->paragraph_end(how); }
void Relay::text(const vw3::TextRun &run) { if (target) target->text(run); }
void Relay::style_changed(const vw3::CharStyle &style) { if (target) target->style_changed(style); }
void Relay::hard_space() { if (target) target->hard_space(); }
void Relay::hard_hyphen() { if (target) target->hard_hyphen(); }
void Relay::page_break() { if (target) target->page_break(); }
void Relay::paragraph_align(vw3::Align align) { if (target) target->paragraph_align(align); }
void Relay::ruler(const vw3::Ruler &r) { if (target) target->ruler(r); }
void Relay::dot_command(const vw3::DotCommand &c) { if (target) target->dot_command(c); }
void Relay::header_footer(const vw3::HeaderFooter &hf) { if (target) target->header_footer(hf); }

// The limit holds only while the Reader is constructed and is lifted before returning, so later
// chunks can be read to the end of the file. Source and relay live on the heap, so the references
// given to the reader stay good when the OpenReader is moved.
OpenReader open_reader(const vw3::Module &module, std::shared_ptr<ViewFile> file, uint64_t limit,
                       const std::atomic<bool> *stop, const vw3::CodePage &page) {
    OpenReader r;
    r.source = std::make_unique<ViewSource>(std::move(file));
    r.source->set_stop(stop);
    if (limit != 0 && r.source->file().size() > limit) r.source->set_limit(limit);
    r.relay = std::make_unique<Relay>();
    vw3::ReaderOptions options;
    options.codePage = page;
    r.reader = std::make_unique<vw3::Reader>(module, *r.source, *r.relay, options);
    r.source->set_limit(0);
    return r;
}

Converter::Converter(const vw3::Module &module, std::shared_ptr<ViewFile> file, SparseIndex &index,
                     ViewOptions options, bool quickOpen)
    : module_(module), file_(std::move(file)), index_(index), options_(options) {
    // Must come before adopt(), which hands this Handler to the relay.
    handler_ = std::make_unique<Handler>(*this);
    adopt(open_reader(module_, file_, quickOpen ? kQuickOpenBytes : 0, &stop_, options_.codePage));
}

Converter::~Converter() = default;

void Converter::adopt(OpenReader opened) {
    r_ = std::move(opened);
    // A reader opened by the Indexer still carries the Indexer's stop flag; from here on it has to
    // obey this Converter's.
    r_.source->set_stop(&stop_);
    if (progress_) r_.source->set_progress(progress_);
    r_.relay->target = handler_.get();
    stop_.store(false);
    // Points made with another opening may not fit this one.
    index_.drop_viewer_entries();
    // Gives seek() a point at chunk 0, so that any chunk can be reached by converting forward even
    // before the background pass has added points.
    index_.add(IndexEntry{0, r_.reader->mark(), PageState{}, true}, true);
    next_ = 0;
    valid_ = false;
    last_.reset();
}

void Converter::reopen_full() { adopt(open_reader(module_, file_, 0, &stop_, options_.codePage)); }

// A changed code page does not affect the reader already open, since it is passed on only when one
// is opened, as in reopen_full().
void Converter::set_options(const ViewOptions &options) {
    options_ = options;
    auto fresh = std::make_unique<Handler>(*this);
    fresh->reset(handler_->state(), {});
    handler_ = std::move(fresh);
    // The assignment above destroyed the old Handler, so the relay's plain pointer has to follow
    // before the next event.
    r_.relay->target = handler_.get();
    valid_ = false; // taken up at the next resume
}

void Converter::set_progress(std::function<void(uint64_t)> progress) {
    progress_ = std::move(progress);
    r_.source->set_progress(progress_);
}

std::string Converter::read_error() const {
    const std::string why = r_.source->read_error();
    return why.empty() ? why : file_->name() + ": read error: " + why;
}

// Only brings the reader to `chunk` or somewhere before it; callers convert the chunks between.
// With a stride of 64 and next_ at 100, chunk 130 is reached by reading on. Chunk 170 is 70 away,
// so the index is asked: a point at 160 is resumed, while one at 90 is passed over because the
// reader is already nearer. Going back always needs a resume.
void Converter::seek(uint64_t chunk) {
    if (valid_ && next_ <= chunk && (chunk - next_) < index_.stride()) return;
    const auto entry = index_.at_or_before(chunk);
    if (!entry) throw vw3::Error("no resume point before chunk " + std::to_string(chunk));
    if (valid_ && next_ <= chunk && next_ >= entry->chunk) return; // nearer than the point
    r_.reader->resume(entry->point);
    handler_->reset(entry->state, entry->point.announced);
    next_ = entry->chunk;
    valid_ = true;
}

// Returns true only when the chunk was converted to its end. False means either a full window,
// whose lines are good, or a cancelled conversion; callers tell them apart by cancelled_.
bool Converter::convert_one(ChunkLines &out, std::size_t first, std::size_t count, bool tail, uint64_t fromByte) {
    // Taken before anything is converted, because the point and the page state stored with it must
    // both describe the start of the chunk.
    const vw3::ReaderPoint at = r_.reader->mark();
    if (index_.wants(next_)) index_.add(IndexEntry{next_, at, handler_->state(), true});
    out = ChunkLines{};
    out.chunk = next_;
    out.first = first;
    out.position = at.module.position;
    handler_->begin(&out, first, count, tail, fromByte);
    // A cancel() made before this line is forgotten; only one that arrives during the conversion
    // counts.
    stop_.store(false);
    r_.source->clear_stopped();
    cancelled_ = false;
    bool more = false;
    try {
        more = r_.reader->next_chunk();
    } catch (...) {
        // After an exception the reader may stand inside a chunk, so the next request has to
        // resume from a point.
        valid_ = false;
        throw;
    }
    out.total = handler_->finish_chunk();
    if (r_.source->stopped()) {
        // Ended early: the window was full, or the user stopped it.
        cancelled_ = !handler_->full();
        valid_ = false;
        return false;
    }
    out.complete = true;
    ++next_;
    if (!more) {
        out.last = true;
        last_ = out.chunk;
    }
    return true;
}

std::optional<ChunkLines> Converter::lines(uint64_t chunk, std::size_t first, std::size_t count, bool tail,
                                           const std::function<void(ChunkLines &&)> &passed) {
    if (last_ && chunk > *last_) return std::nullopt;
    seek(chunk);
    while (next_ < chunk) {
        ChunkLines on;
        if (!convert_one(on, 0, kPassKeep, true)) return std::nullopt; // cancelled
        const bool last = on.last;
        // Only whole chunks are handed on. One of 5000 lines keeps its last 4096, so its first is
        // 904 and it is left out.
        if (passed && on.first == 0) passed(std::move(on));
        if (last) return std::nullopt;
    }
    ChunkLines out;
    // The return value is not tested because a full window gives false as well; cancelled_
    // decides.
    convert_one(out, first, count, tail);
    if (cancelled_) return std::nullopt;
    return out;
}

std::optional<ChunkLines> Converter::lines_from_byte(uint64_t chunk, uint64_t byte, std::size_t count) {
    if (last_ && chunk > *last_) return std::nullopt;
    seek(chunk);
    while (next_ < chunk) {
        ChunkLines on;
        // A tail of 0 lines keeps nothing and never fills the window, so the chunk is run to its
        // end just to move the reader on.
        if (!convert_one(on, 0, 0, true) || on.last) return std::nullopt;
    }
    ChunkLines out;
    // keep() takes byte 0 to mean no byte filter, hence the minimum of 1. SIZE_MAX is only a
    // placeholder, replaced by the number of the first line that matches.
    convert_one(out, SIZE_MAX, count, false, std::max<uint64_t>(byte, 1));
    if (cancelled_) return std::nullopt;
    // With no match the placeholder is still there, so the empty result is put at the end of the
    // chunk.
    if (out.complete && out.lines.empty()) out.first = out.total;
    return out;
}

Indexer::Indexer(const vw3::Module &module, std::shared_ptr<ViewFile> file, SparseIndex &index, vw3::CodePage page)
    : module_(module), file_(std::move(file)), index_(index), page_(std::move(page)), thread_([this] { run(); }) {}

Indexer::~Indexer() {
    stop_.store(true);
    // This join has to come first: run() is what assigns opener_, so opener_ may be looked at only
    // once that thread has ended.
    thread_.join();
    if (opener_.joinable()) opener_.join();
}

std::optional<OpenReader> Indexer::take_full_reader() {
    std::lock_guard lock(openedMutex_);
    std::optional<OpenReader> r = std::move(opened_);
    // A moved-from optional still holds a value; without the reset a second call would return an
    // empty reader instead of nothing.
    opened_.reset();
    return r;
}

void Indexer::run() {
    SparseIndex::Progress p;
    try {
        ViewSource source(file_);
        source.set_stop(&stop_);
        // Only a file larger than the quick-open limit can have layout lines the viewer's opening
        // did not reach. The watch begins 300 bytes before that limit, at byte 4194004.
        if (file_->size() > kQuickOpenBytes) source.watch_marker_from(kQuickOpenBytes - 300);
        PageTracker tracker;
        // Inside a long chunk too, so that a jump waiting for the pass
        // sees it go on.
        source.set_progress([&](uint64_t pos) {
            // Keeps the reported position from going back.
            if (pos <= p.position) return;
            p.position = pos;
            index_.set_progress(p);
        });
        vw3::Reader reader(module_, source, tracker);
        if (stop_.load()) return;
        if (source.marker_seen()) {
            // Open the viewer's replacement on a thread of its own, so that
            // indexing goes on meanwhile.
            needFullOpen_.store(true);
            opener_ = std::thread([this] {
                try {
                    OpenReader r = open_reader(module_, file_, 0, &stop_, page_);
                    if (stop_.load()) return;
                    // The lock covers only the handover, so take_full_reader() does not wait for
                    // the opening itself.
                    std::lock_guard lock(openedMutex_);
                    opened_ = std::move(r);
                } catch (const std::exception &) {
                    // The pass itself reports what fails.
                }
            });
        }
        index_.add(IndexEntry{0, reader.mark(), tracker.state(), false}, true);
        uint64_t chunk = 0;
        uint64_t lastPoint = 0;
        uint64_t lastReport = 0;
        for (;;) {
            const bool more = reader.next_chunk();
            if (stop_.load()) return;
            // Counted before the loop is left, so after it `chunk` is the number of chunks, while
            // no point is added behind the last one.
            ++chunk;
            if (!more) break;
            const vw3::ReaderPoint point = reader.mark();
            const uint64_t pos = point.module.position;
            // Measured from the last point kept, not from the start of this chunk. With chunks of
            // 300 KiB and none wanted by the stride, the fourth brings the distance to 1200 KiB
            // and gets a point.
            const bool longChunk = pos - lastPoint >= kLongChunk;
            if (longChunk || index_.wants(chunk)) {
                index_.add(IndexEntry{chunk, point, tracker.state(), false}, longChunk);
                lastPoint = pos;
            }
            if (chunk - lastReport >= 4096 || longChunk) {
                lastReport = chunk;
                p.chunks = chunk;
                p.position = pos;
                p.pages = shown_page(tracker.state().page());
                index_.set_progress(p);
            }
        }
        p.chunks = chunk;
        p.position = file_->size();
        p.pages = shown_page(tracker.state().page());
        // The source keeps a read error to be asked for, so it is checked here even when nothing
        // was thrown.
        if (source.read_errno() != 0) p.error = file_->name() + ": read error: " + source.read_error();
    } catch (const std::exception &e) {
        p.error = file_->name() + ": " + e.what();
    }
    // Reached after a failure too, so whoever waits for the pass sees it end; a pass stopped by
    // the destructor returns earlier and never reports done.
    p.done = true;
    index_.set_progress(p);
}

} // namespace vw3view
