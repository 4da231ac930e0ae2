// pdf.cpp - PDF pages on US Letter, written directly (pdf/file.hpp) with
// the fonts of pdf/fonts.hpp. Each paragraph is laid out in the
// document's own columns (BasicLineHandler, as the text generator), six
// lines to the inch, column 0 one inch from the left edge: 54 lines between
// one-inch margins, a header half an inch from the top, a footer half an
// inch from the bottom. Pages break where the document breaks them and
// when full.
//
// Every character stands on the column grid: its left edge at the left
// margin plus its column times the pitch, 10 characters to the inch, or
// 12 or 17 (pitch_for) when the document's widest line would not fit the
// 6.5 inches between the margins at 10. Each character is looked up once
// per face, and a run of one font is one text operator whose glyphs
// advance one column each. The font is scaled so that its advance is one
// column. Bold, underline, double underline, strike-through, raised and
// lowered text are drawn; raised and lowered text is smaller, on a moved
// baseline, in its own column and line, in a copy of its font whose
// advances are widened to a column at the smaller size, so that a reader
// takes its letters for a word as it does the normal text's; variant 4 (the alternate font) is
// italic, variants 2 and 3 keep the column grid and show as normal text.
//
// The pages are laid out here, about 7 at a time, as a tape of what they
// draw (Tape); a batch is drawn into page content on one thread and
// compressed on another while the next is drawn and the one after laid
// out, and written here (pdf/file.hpp) as the batches move on
// (PagePipeline). Memory holds three batches, the fonts' used glyphs and
// four bytes a page.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "generators.h"
#include "package.hpp"
#include "pdf/file.hpp"
#include "pdf/fonts.hpp"
#include "pdfa.hpp"
#include "vw3text.hpp"

namespace vw3::generators {
namespace {

using pdf::Face;
using pdf::Glyph;

constexpr double kPageHeightPt = 792;
constexpr double kLinePt = 12;
constexpr double kLeftPt = 72;
constexpr double kTopPt = 72;
constexpr double kHeaderPt = 36;                           // top of the header line
constexpr double kFooterPt = kPageHeightPt - 36 - kLinePt; // top of the footer line
// Raised and lowered text: its size and its baseline's shift, in ems of
// the face. Raised capitals reach no higher than the line's own, lowered
// digits no lower than its descenders.
constexpr double kSmallSize = 0.6;
// Small text is drawn in the widened copy of its font (pdf::FontSet::
// use_widened), whose advances at the small size are a column.
constexpr double kWidened = 1 / kSmallSize;
constexpr double kRaise = 0.29;
constexpr double kLower = 0.09;

// What pages draw, recorded as the document is laid out and drawn into
// page content on the drawing thread: words of 32 bits, so that a run's
// characters are read where they lie.
class Tape {
public:
    enum Op : char32_t { Begin, Show, End, Page };

    void begin(int64_t col, double top) {
        put(Begin);
        put_bits(static_cast<uint64_t>(col));
        uint64_t bits;
        std::memcpy(&bits, &top, sizeof bits);
        put_bits(bits);
    }
    void show(const CharStyle &style, std::u32string_view text) {
        if (text.empty()) return;
        static_assert(std::is_trivially_copyable_v<CharStyle> && sizeof(CharStyle) <= sizeof(char32_t));
        char32_t packed = 0;
        std::memcpy(&packed, &style, sizeof style);
        char32_t *w = grow(3 + text.size());
        w[0] = Show;
        w[1] = packed;
        w[2] = static_cast<char32_t>(text.size());
        std::memcpy(w + 3, text.data(), text.size() * sizeof(char32_t));
    }
    void end() { put(End); }
    void page() { put(Page); }

    std::size_t size() const { return size_; }
    void clear() { size_ = 0; }
    void swap(Tape &other) noexcept {
        std::swap(words_, other.words_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    // Reads a tape back in the order written.
    class Reader {
    public:
        explicit Reader(const Tape &tape) : at_(tape.words_.get()), end_(at_ + tape.size_) {}
        bool done() const { return at_ == end_; }
        Op op() const { return static_cast<Op>(*at_); }
        void begin(int64_t &col, double &top) {
            ++at_;
            col = static_cast<int64_t>(get_bits());
            const uint64_t bits = get_bits();
            std::memcpy(&top, &bits, sizeof top);
        }
        std::u32string_view show(CharStyle &style) {
            std::memcpy(static_cast<void *>(&style), &at_[1], sizeof style); // trivially copyable
            const std::size_t n = at_[2];
            const std::u32string_view text(at_ + 3, n);
            at_ += 3 + n;
            return text;
        }
        void skip() { ++at_; }

    private:
        uint64_t get_bits() {
            const uint64_t v = uint64_t{at_[0]} | uint64_t{at_[1]} << 32;
            at_ += 2;
            return v;
        }
        const char32_t *at_, *end_;
    };

private:
    // Room for `n` more words, written by the caller.
    char32_t *grow(std::size_t n) {
        if (n > capacity_ - size_) {
            const std::size_t capacity = std::max(2 * capacity_, size_ + n + 1024);
            std::unique_ptr<char32_t[]> words(new char32_t[capacity]);
            if (size_ > 0) std::memcpy(words.get(), words_.get(), size_ * sizeof(char32_t));
            words_ = std::move(words);
            capacity_ = capacity;
        }
        char32_t *at = words_.get() + size_;
        size_ += n;
        return at;
    }
    void put(char32_t w) { *grow(1) = w; }
    void put_bits(uint64_t v) {
        char32_t *w = grow(2);
        w[0] = static_cast<char32_t>(v & 0xFFFFFFFFu);
        w[1] = static_cast<char32_t>(v >> 32);
    }
    std::unique_ptr<char32_t[]> words_;
    std::size_t size_ = 0, capacity_ = 0;
};

// The page content of a tape, in the fonts of a FontSet: one text object
// a page whose lines start where the last one did, moved (Td) to their
// first column and baseline; every glyph one column on from the last;
// raised and lowered runs by the text rise. Positions are whole
// thousandths of a point, so that the moves add up exactly. Each style's
// rules go with the page's.
class PageDrawer {
public:
    explicit PageDrawer(pdf::FontSet &fonts) : fonts_(fonts) { set_pitch(Pitch{}); }

    // The faces at the size whose advance is one column of `pitch`.
    void set_pitch(Pitch pitch) {
        columnPt_ = pitch.column_points();
        const pdf::FontSet::Metrics &m = fonts_.metrics();
        column1000_ = m.advance * 1000;
        size_ = columnPt_ / m.advance;
        ascent_ = m.ascent * size_;
        underlinePos_ = m.underlinePosition * size_;
        underlineWidth_ = std::max(0.25, m.underlineThickness * size_);
        strikePos_ = m.strikePosition * size_;
        strikeWidth_ = std::max(0.25, m.strikeThickness * size_);
    }

    // The tape's pages, each one's content handed to `page` as it ends
    // (which may take it and leave another string).
    template <class F> void draw(const Tape &tape, F &&page) {
        Tape::Reader r(tape);
        while (!r.done()) {
            switch (r.op()) {
            case Tape::Begin: {
                int64_t col = 0;
                double top = 0;
                r.begin(col, top);
                begin_text(col, top);
                break;
            }
            case Tape::Show: {
                CharStyle style;
                const std::u32string_view text = r.show(style);
                show(style, text);
                break;
            }
            case Tape::End:
                r.skip();
                close_string(content_);
                break;
            case Tape::Page:
                r.skip();
                end_page_text();
                content_ += rules_;
                rules_.clear();
                page(content_);
                content_.clear();
                state_ = TextState{};
                break;
            }
        }
    }

private:
    static Face face_of(const CharStyle &style) {
        const bool bold = style.styles.has(Style::Bold), italic = style.shown_variant() == 4;
        return bold ? (italic ? pdf::BoldItalic : pdf::Bold) : (italic ? pdf::Italic : pdf::Regular);
    }

    // The text state of the page's content so far: set again only when a
    // run needs another.
    struct TextState {
        uint32_t font = UINT32_MAX;
        double size = -1, spacing = 0, rise = 0, line = -1;
        bool stroked = false, small = false;
    };

    void begin_text(int64_t col, double top) {
        lineTop_ = top;
        col_ = col;
        std::string &c = content_;
        close_string(c);
        const int64_t x = milli(kLeftPt + static_cast<double>(col) * columnPt_);
        const int64_t y = milli(kPageHeightPt - top - ascent_);
        if (!textOpen_ || skew_ != 0) {
            if (!textOpen_) c += "BT\n12 TL\n";
            textOpen_ = true;
            skew_ = 0;
            put_matrix(c, x, y);
            return;
        }
        if (x == lineX_ && y == lineY_ - 12000) {
            c += "T*\n";
        } else {
            put_milli(c, x - lineX_);
            c += ' ';
            put_milli(c, y - lineY_);
            c += " Td\n";
        }
        lineX_ = x;
        lineY_ = y;
    }
    void end_page_text() {
        std::string &c = content_;
        close_string(c);
        if (textOpen_) c += "ET\n";
        textOpen_ = false;
    }
    static int64_t milli(double points) { return std::llround(points * 1000); }
    static void put_milli(std::string &c, int64_t v) { pdf::put_number(c, static_cast<double>(v) / 1000, 3); }
    void put_matrix(std::string &c, int64_t x, int64_t y) {
        close_string(c);
        c += "1 0 ";
        pdf::put_number(c, skew_, 4);
        c += " 1 ";
        put_milli(c, x);
        c += ' ';
        put_milli(c, y);
        c += " Tm\n";
        lineX_ = x;
        lineY_ = y;
    }
    void close_string(std::string &c) {
        if (!stringOpen_) return;
        c += ")]TJ\n";
        stringOpen_ = false;
    }

    // Characters in one style from the current column on.
    void show(const CharStyle &style, std::u32string_view text) {
        if (text.empty()) return;
        const StyleSet &s = style.styles;
        const bool small = s.has(Style::Superscript) || s.has(Style::Subscript);
        const double rise = s.has(Style::Superscript) ? kRaise * size_ : s.has(Style::Subscript) ? -kLower * size_ : 0;
        const Face face = face_of(style);
        const double size = small ? size_ * kSmallSize : size_;
        const int64_t start = col_;
        std::string &c = content_;
        const pdf::PlainGlyph *plain = fonts_.plain(face);
        std::size_t i = 0;
        while (i < text.size()) {
            // A glyph that may need more than its code: another font, its
            // size, its rise, or (a fallback font's glyph of another width)
            // what makes its advance one column.
            const Glyph g = fonts_.glyph(face, text[i]);
            col_ = start + static_cast<int64_t>(i); // where a new matrix would start
            if (g.font != state_.font || size != state_.size || small != state_.small) set_font(c, g.font, size, small);
            if (rise != state_.rise) {
                close_string(c);
                pdf::put_number(c, rise, 4);
                c += " Ts\n";
                state_.rise = rise;
            }
            if (!stringOpen_) {
                c += "[(";
                stringOpen_ = true;
            }
            c.append(g.bytes, g.length);
            if (g.adjust != 0) {
                c += ')';
                pdf::put_number(c, small ? g.adjust * kWidened : g.adjust, 3);
                c += '(';
            }
            i = put_plain(c, plain, text, i + 1, static_cast<uint16_t>(g.font + 1));
        }
        col_ = start + static_cast<int64_t>(text.size());
        const double baseline = lineTop_ + ascent_ - rise;
        const double x0 = kLeftPt + static_cast<double>(start) * columnPt_;
        const double scale = small ? kSmallSize : 1.0;
        const double width = static_cast<double>(text.size()) * columnPt_;
        if (s.has(Style::DoubleUnderline)) {
            const double top = baseline - underlinePos_ * scale;
            rule(x0, width, top, underlineWidth_ * scale);
            rule(x0, width, top + 2 * underlineWidth_ * scale, underlineWidth_ * scale);
        } else if (s.has(Style::Underline)) {
            rule(x0, width, baseline - underlinePos_ * scale, underlineWidth_ * scale);
        }
        if (s.has(Style::Strike)) rule(x0, width, baseline - strikePos_ * scale, strikeWidth_ * scale);
    }


    // The glyphs of `text` from `i` on that are plain codes of font
    // `font1` - 1, gathered a block at a time (a code is at most four
    // bytes, escaped); returns where the first other one is.
    static std::size_t put_plain(std::string &c, const pdf::PlainGlyph *plain, std::u32string_view text, std::size_t i,
                                 uint16_t font1) {
        constexpr std::size_t kBlock = 128;
        char block[4 * kBlock];
        while (i < text.size()) {
            const std::size_t end = std::min(text.size(), i + kBlock);
            char *p = block;
            std::size_t k = i;
            for (; k < end; ++k) {
                const char32_t ch = text[k];
                if (ch >= pdf::FontSet::kDirect) break;
                const pdf::PlainGlyph g = plain[ch];
                if (g.font1 != font1) break;
                std::memcpy(p, g.bytes, sizeof g.bytes);
                p += g.length;
            }
            c.append(block, p);
            if (k < end) return k;
            i = k;
        }
        return i;
    }

    void set_font(std::string &c, uint16_t font, double size, bool small) {
        close_string(c);
        if (small) fonts_.use_widened(font);
        // Fonts alternate (bold and regular) at few sizes: each one's
        // operator is written once.
        const std::size_t slot = 2 * std::size_t{font} + (small ? 1 : 0);
        if (slot >= fontOps_.size()) fontOps_.resize(slot + 1);
        FontOp &op = fontOps_[slot];
        if (op.text.empty() || op.size != size) {
            op.size = size;
            op.text = small ? "/S" : "/F";
            pdf::put_int(op.text, font);
            op.text += ' ';
            pdf::put_number(op.text, size, 6);
            op.text += " Tf\n";
        }
        c += op.text;
        state_.font = font;
        state_.size = size;
        state_.small = small;
        const pdf::FontLook &look = fonts_.look(font);
        // Character spacing makes up what a glyph of another size lacks of
        // a column (none for small text in its widened font).
        double spacing = columnPt_ - column1000_ / 1000 * size * (small ? kWidened : 1);
        if (std::fabs(spacing) < 1e-6) spacing = 0;
        if (spacing != state_.spacing) {
            pdf::put_number(c, spacing, 6);
            c += " Tc\n";
            state_.spacing = spacing;
        }
        if (look.embolden != state_.stroked) {
            // A face the family lacks in bold: its outlines stroked as well as filled.
            c += look.embolden ? "2 Tr\n" : "0 Tr\n";
            state_.stroked = look.embolden;
        }
        if (look.embolden && size / 24 != state_.line) {
            pdf::put_number(c, size / 24, 4);
            c += " w\n";
            state_.line = size / 24;
        }
        if (look.skew != skew_) {
            // A slant the family lacks: the matrix sheared from here on.
            skew_ = look.skew;
            put_matrix(c, milli(kLeftPt + static_cast<double>(col_) * columnPt_), milli(kPageHeightPt - lineTop_ - ascent_));
        }
    }

    // A line under (or through) text: `top` is its upper edge, from the
    // top of the page.
    void rule(double x, double width, double top, double thickness) {
        std::string &c = rules_;
        pdf::put_number(c, x);
        c += ' ';
        pdf::put_number(c, kPageHeightPt - top - thickness);
        c += ' ';
        pdf::put_number(c, width);
        c += ' ';
        pdf::put_number(c, thickness);
        c += " re f\n";
    }

    pdf::FontSet &fonts_;
    std::string content_; // the page's so far
    std::string rules_;   // the page's underlines and strike-throughs
    TextState state_;
    struct FontOp {
        double size = 0;
        std::string text; // "/F0 12 Tf\n"
    };
    std::vector<FontOp> fontOps_; // by font and smallness
    double lineTop_ = 0, skew_ = 0;
    int64_t lineX_ = 0, lineY_ = 0; // the text line's origin, thousandths of a point
    bool textOpen_ = false;         // the page's text object has begun
    int64_t col_ = 0;               // the column the next glyph goes in
    bool stringOpen_ = false;
    double size_ = 12, columnPt_ = 7.2, column1000_ = 600, ascent_ = 9;
    double underlinePos_ = -1, underlineWidth_ = 0.5, strikePos_ = 3, strikeWidth_ = 0.5;
};

// Runs a piece of work on a thread of its own each time it is started,
// after `first` once; where no thread can be had, in start() itself
// (and `first` in the constructor). Whoever starts it hands over the
// work's input before start() and takes its output after wait().
class Stage {
public:
    Stage(std::function<void()> first, std::function<void()> work) : first_(std::move(first)), work_(std::move(work)) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            first_();
            ready_ = true;
        }
    }
    ~Stage() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Stage(const Stage &) = delete;
    Stage &operator=(const Stage &) = delete;

    void start() {
        if (!thread_.joinable()) {
            work_();
            return;
        }
        {
            std::lock_guard lock(m_);
            busy_ = true;
        }
        cv_.notify_all();
    }
    // Until `first` and the work started last are done; throws what they threw.
    void wait() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return ready_ && !busy_; });
        if (firstError_) std::rethrow_exception(firstError_);
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

private:
    void run() {
        std::exception_ptr error;
        try {
            first_();
        } catch (...) {
            error = std::current_exception();
        }
        std::unique_lock lock(m_);
        firstError_ = error;
        ready_ = true;
        cv_.notify_all();
        for (;;) {
            cv_.wait(lock, [this] { return busy_ || stop_; });
            if (stop_) return;
            lock.unlock();
            error = nullptr;
            try {
                if (!firstError_) work_();
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            error_ = error;
            busy_ = false;
            cv_.notify_all();
        }
    }

    std::function<void()> first_, work_;
    std::mutex m_;
    std::condition_variable cv_;
    bool ready_ = false, busy_ = false, stop_ = false;
    std::exception_ptr firstError_, error_;
    std::thread thread_; // last: starts when the rest is ready
};

// The pages after layout: a batch is drawn on one thread (which opens
// the fonts first, while the document is scanned), then compressed on
// another while the next batch is drawn and the one after laid out, and
// written on the caller's thread. The fonts belong to the drawing
// thread but while it waits.
class PagePipeline {
public:
    using Write = std::function<void(std::string_view compressed, uint64_t number)>;
    explicit PagePipeline(std::string family) : family_(std::move(family)) {}

    // The pitch of the pages handed over from now on.
    void set_pitch(Pitch pitch) { pitch_ = pitch; }
    // `tape`'s pages (whole pages), numbered `numbers`, are handed over,
    // and both get back empty ones; the batch handed over two before is
    // written.
    void push(Tape &tape, std::vector<uint64_t> &numbers, const Write &write) {
        if (numbers.empty()) return;
        written(write);
        to_compress();
        drawIn_.swap(tape);
        drawNumbers_.swap(numbers);
        tape.clear();
        numbers.clear();
        drawing_ = true;
        draw_.start();
    }
    // Every page handed over is written.
    void flush(const Write &write) {
        written(write);
        to_compress();
        written(write);
    }
    // The fonts, once open and with no pages being drawn.
    pdf::FontSet &fonts() {
        draw_.wait();
        return *fonts_;
    }

private:
    // The batch being compressed is written.
    void written(const Write &write) {
        if (!compressing_) return;
        compress_.wait();
        compressing_ = false;
        if (compressed_.size() < compressNumbers_.size()) throw Error("the PDF's pages were lost in compression");
        for (std::size_t i = 0; i < compressNumbers_.size(); ++i) write(compressed_[i], compressNumbers_[i]);
    }
    // The batch being drawn goes on to be compressed (none is).
    void to_compress() {
        if (!drawing_) return;
        draw_.wait();
        drawing_ = false;
        if (drawn_ != drawNumbers_.size()) throw Error("the PDF's pages were lost in drawing");
        contents_.swap(compressIn_);
        compressNumbers_.swap(drawNumbers_);
        compressing_ = true;
        compress_.start();
    }
    void draw() {
        drawn_ = 0;
        drawer_->set_pitch(pitch_);
        drawer_->draw(drawIn_, [this](std::string &content) {
            if (drawn_ == contents_.size()) contents_.emplace_back();
            contents_[drawn_++].swap(content);
        });
    }
    void compress() {
        if (compressed_.size() < compressNumbers_.size()) compressed_.resize(compressNumbers_.size());
        for (std::size_t i = 0; i < compressNumbers_.size(); ++i) deflate_.compress(compressIn_[i], compressed_[i]);
    }

    const std::string family_;
    Pitch pitch_;
    std::optional<pdf::FontSet> fonts_;
    std::optional<PageDrawer> drawer_;
    pdf::Deflater deflate_{pdf::File::kLevel};
    // Drawing: its tape and numbers, the contents it gives.
    Tape drawIn_;
    std::vector<uint64_t> drawNumbers_;
    std::vector<std::string> contents_;
    std::size_t drawn_ = 0;
    bool drawing_ = false;
    // Compressing: the contents, their numbers, what it gives.
    std::vector<std::string> compressIn_, compressed_;
    std::vector<uint64_t> compressNumbers_;
    bool compressing_ = false;
    // Last: they start when the rest is ready and stop first.
    Stage compress_{[] {}, [this] { compress(); }};
    Stage draw_{[this] {
                    fonts_.emplace(family_);
                    drawer_.emplace(*fonts_);
                },
                [this] { draw(); }};
};

class PdfGenerator final : public BasicLineHandler<Generator>, private Pagination::Sink {
public:
    PdfGenerator(Output &out, const RenderOptions &options)
        : BasicLineHandler(LayoutOptions{0, true}), out_(out), options_(options),
          pipeline_(std::make_unique<PagePipeline>(font_name(options_))) {
        if (options_.pdfA) {
            // The PDF goes to a file first; finish() rewrites it as PDF/A.
            archiveIn_.reset(std::tmpfile());
            if (!archiveIn_) throw Error("cannot make a temporary file for the PDF/A");
        }
        set_pitch(Pitch{});
    }

private:
    // The file begins with the first page written (or at the end), once
    // the fonts have opened: a font that fails leaves no output.
    pdf::File &file() {
        if (!file_) file_ = std::make_unique<pdf::File>([this](std::string_view s) { write(s); });
        return *file_;
    }
    void write(std::string_view s) {
        if (!archiveIn_) {
            out_.write(s);
        } else if (std::fwrite(s.data(), 1, s.size(), archiveIn_.get()) != s.size()) {
            throw Error("cannot write the temporary file of the PDF/A");
        }
    }

    // Before any page is drawn.
    void set_pitch(Pitch pitch) {
        textColumns_ = static_cast<int64_t>(kTextRight / pitch.column_twips() + 1e-9);
        pipeline_->set_pitch(pitch);
    }

public:
    DocumentHandler *prescan() override { return &widest_; }
    void document_start(const DocumentInfo &) override {
        if (widest_.widest() > 0) set_pitch(widest_.pitch());
    }
    void text(const TextRun &run) override {
        if (!flow_.open()) return;
        pages_.begin(*this);
        BasicLineHandler::text(run);
    }
    void hard_space() override {
        if (!flow_.open()) return;
        pages_.begin(*this);
        BasicLineHandler::hard_space();
    }
    void hard_hyphen() override {
        if (!flow_.open()) return;
        pages_.begin(*this);
        BasicLineHandler::hard_hyphen();
    }
    void paragraph_align(Align align) override {
        if (flow_.open()) BasicLineHandler::paragraph_align(align);
    }
    void header_footer(const HeaderFooter &hf) override { pages_.define(hf); }
    void paragraph_end(ParagraphEnd how) override {
        if (flow_.open()) BasicLineHandler::paragraph_end(how);
    }
    void finish() override {
        if (flow_.open()) paragraph_end(ParagraphEnd::EndOfText);
        pages_.finish(*this);
        pipeline_->push(tape_, numbers_, write_page_);
        pipeline_->flush(write_page_);
        pdf::FontSet &fonts = pipeline_->fonts();
        file().end_pages();
        const std::string title = metadata_text(document_title(options_));
        std::string resources = "<< /Font << " + fonts.write(*file_, kWidened) + ">> >>";
        const std::string creator = "vw3conv/" VW3_GENERATOR_VERSION;
        std::string info = "/Title ";
        pdf::put_text_string(info, title);
        info += " /Creator ";
        pdf::put_text_string(info, creator);
        info += " /Producer ";
        pdf::put_text_string(info, creator);
        // The document's own date, as it was always written: created and
        // changed then; without one, the time of the conversion, created.
        const std::time_t date = options_.date ? static_cast<std::time_t>(*options_.date) : std::time(nullptr);
        std::tm tm{};
        char stamp[40] = "";
        if (gmtime_r(&date, &tm) &&
            std::strftime(stamp, sizeof stamp, options_.date ? "(%Y%m%d%H%M%SZ)" : "(D:%Y%m%d%H%M%SZ)", &tm) > 0) {
            info += " /CreationDate ";
            info += stamp;
            if (options_.date) {
                info += " /ModDate ";
                info += stamp;
            }
        }
        file_->finish(resources, info);
        if (archiveIn_) archive(title, document_date());
    }

private:
    // The document's own date where the caller knows it, else
    // SOURCE_DATE_EPOCH's for a build that must give the same bytes each
    // time, else now.
    std::time_t document_date() const {
        if (options_.date) return static_cast<std::time_t>(*options_.date);
        if (const char *epoch = std::getenv("SOURCE_DATE_EPOCH"))
            return static_cast<std::time_t>(std::strtoll(epoch, nullptr, 10));
        return std::time(nullptr);
    }

    // PDF/A-2b: the file written with the parts the archival form adds.
    void archive(const std::string &title, std::time_t date) {
        struct ToOutput final : ArchiveSink {
            explicit ToOutput(Output &o) : out(o) {}
            void write(const char *data, std::size_t size) override { out.write(std::string_view(data, size)); }
            Output &out;
        } sink(out_);
        ArchiveInfo info;
        info.title = title;
        info.creator = "vw3conv/" VW3_GENERATOR_VERSION;
        info.profile = VW3_SRGB_PROFILE;
        info.date = date;
        if (std::fflush(archiveIn_.get()) != 0 || std::fseek(archiveIn_.get(), 0, SEEK_SET) != 0)
            throw Error("cannot read back the temporary file of the PDF/A");
        try {
            write_pdfa(archiveIn_.get(), info, sink);
        } catch (const ArchiveError &e) {
            throw Error(e.what());
        }
    }

    // The pages and each page's furniture come from the pagination; the
    // pipeline takes them a batch at a time.
    void page_open(const Pagination::Page &) override {}
    void page_close(const Pagination::Page &page) override {
        if (const HeaderFooter *h = page.header()) draw_furniture(*h, page.number, kHeaderPt);
        if (const HeaderFooter *f = page.footer()) draw_furniture(*f, page.number, kFooterPt);
        tape_.page();
        numbers_.push_back(page.number);
        if (tape_.size() >= kBatchWords) pipeline_->push(tape_, numbers_, write_page_);
    }
    // A batch of about 7 pages of full lines: few hand-overs, little held.
    static constexpr std::size_t kBatchWords = std::size_t{1} << 15;
    void new_page() override { pages_.page_break(*this); }
    void blank_line() override { advance_row(); }
    void advance_row() { row_ = static_cast<int>(pages_.line(*this)); }

    // A piece of a line wider than the line (one word) goes on the next
    // row, from the column its line started at, as the text output keeps
    // it whole: nothing runs off the page.
    void line(const Line &line) override {
        if (!continuing_) lineColumn_ = line.column;
        advance_row();
        const double y = kTopPt + (row_ - 1) * kLinePt;
        tape_.begin(lineColumn_, y);
        for (const LineRun &r : line.runs) tape_.show(r.style, r.text);
        tape_.end();
        continuing_ = line.continues;
    }

    void draw_furniture(const HeaderFooter &hf, uint64_t page, double y) {
        std::size_t width = 0;
        std::vector<std::u32string> texts;
        for (const HeaderRun &r : hf.runs) {
            std::u32string t = with_page_number(r.text, page);
            std::replace(t.begin(), t.end(), char32_t{0x2011}, U'-');
            width += t.size();
            texts.push_back(std::move(t));
        }
        int64_t col = 0;
        const auto w = static_cast<int64_t>(width);
        if (hf.align == Align::Center) col = (textColumns_ - w) / 2;
        else if (hf.align == Align::Right) col = textColumns_ - w;
        if (col < 0) col = 0;
        tape_.begin(col, y);
        for (std::size_t i = 0; i < texts.size(); ++i) tape_.show(hf.runs[i].style, texts[i]);
        tape_.end();
    }

    struct CloseFile {
        void operator()(std::FILE *f) const { std::fclose(f); }
    };

    // A title holding a noncharacter: each becomes U+FFFD.
    static std::string metadata_text(std::string_view utf8) {
        std::string out;
        while (!utf8.empty()) {
            char32_t cp = 0xFFFD;
            const std::size_t n = std::max<std::size_t>(utf8_sequence(utf8, cp), 1);
            if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) cp = 0xFFFD;
            append_utf8(out, cp);
            utf8.remove_prefix(std::min(n, utf8.size()));
        }
        return out;
    }

    Output &out_;
    RenderOptions options_;
    std::unique_ptr<std::FILE, CloseFile> archiveIn_; // PDF/A: the PDF, rewritten at the end
    std::unique_ptr<PagePipeline> pipeline_;
    std::unique_ptr<pdf::File> file_;
    const PagePipeline::Write write_page_ = [this](std::string_view compressed, uint64_t number) {
        file().put_page(compressed, "Page " + std::to_string(number));
    };
    Tape tape_;                      // pages laid out since the last batch
    std::vector<uint64_t> numbers_;  // their numbers
    int64_t textColumns_ = 65; // columns between the margins, for the furniture
    WidestLine widest_;
    // The first of each kind on every page, as ODT and DOCX have it.
    Pagination pages_;
    bool continuing_ = false;
    int row_ = 0;            // lines used on the page
    int64_t lineColumn_ = 0; // column the current line started at
};

} // namespace

std::unique_ptr<Generator> make_pdf(Output &out, const RenderOptions &options) {
    return std::make_unique<PdfGenerator>(out, options);
}

} // namespace vw3::generators
