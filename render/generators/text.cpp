// Plain UTF-8 text: each paragraph laid out on the document's own margins
// (or at a given width), centred and right-aligned paragraphs placed within
// them. Styles have no form in plain text. Headers, footers, rulers and dot
// commands are not shown unless markup is: then the document's markup
// stands where it was, with a header's or footer's text after its command.
//
// The lines are those of LineLayout, made here from the document's bytes
// straight into UTF-8: with no styles to keep, a line is its output bytes
// (each cell's UTF-8 form; a space cell is byte 0x20 and no other cell's
// form holds one) and its count of cells.
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "generators.h"

namespace vw3::generators {
namespace {

constexpr std::size_t kPiece = 4096; // cells of an unwrapped line handed on at once, as LineLayout
constexpr std::size_t kFlush = 64 * 1024;

// A growable byte buffer that does not clear what it adds.
class Bytes {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const char *data() const { return data_.get(); }
    std::string_view view() const { return {data_.get(), size_}; }
    // Room for `n` more bytes at end().
    char *reserve(std::size_t n) {
        if (cap_ - size_ < n) {
            const std::size_t cap = std::max(cap_ * 2, size_ + n + 256);
            auto bigger = std::make_unique_for_overwrite<char[]>(cap);
            if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
            data_ = std::move(bigger);
            cap_ = cap;
        }
        return data_.get() + size_;
    }
    void set_end(const char *end) { size_ = static_cast<std::size_t>(end - data_.get()); }
    void resize_down(std::size_t n) { size_ = n; }
    void append(const char *p, std::size_t n) {
        char *at = reserve(n);
        if (n != 0) std::memcpy(at, p, n);
        size_ += n;
    }
    void append(std::size_t n, char c) {
        char *at = reserve(n);
        for (std::size_t k = 0; k < n; ++k) at[k] = c; // mostly a few
        size_ += n;
    }
    void push(char c) { *reserve(1) = c, ++size_; }
    void clear() { size_ = 0; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0, cap_ = 0;
};

// The UTF-8 form of a character: 1 to 4 bytes, copied as 4; for a
// document byte, also whether it is a space.
struct alignas(8) Form {
    std::array<char, 4> bytes{};
    uint8_t size = 0;
    bool space = false;
};

Form form_of(char32_t cp) {
    std::string s;
    append_utf8(s, cp);
    Form f;
    f.size = static_cast<uint8_t>(s.size());
    std::memcpy(f.bytes.data(), s.data(), s.size());
    return f;
}

bool continuation(char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; }

// LineLayout's greedy fill, cell for cell, over output bytes.
class TextLayout {
public:
    TextLayout(Bytes &out, LayoutOptions options, const CodePage &page) : out_(out), options_(options) {
        for (std::size_t b = 0; b < 256; ++b) {
            const char32_t cp = page[static_cast<uint8_t>(b)];
            forms_[b] = form_of(cp);
            forms_[b].space = cp == U' ';
            if (b < 0x80 && cp != b) asciiSame_ = false;
        }
    }

    void start(const ParagraphStyle &style) {
        style_ = style;
        line_.clear();
        count_ = tail_ = 0;
        firstLine_ = true;
        piecesOut_ = longWord_ = any_ = false;
        measure();
    }
    void set_align(Align align) {
        style_.align = align;
        measure();
    }
    bool holds_text() const { return any_; }

    // Document bytes, decoded by the code page.
    void add(std::string_view bytes) {
        const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
        const std::size_t n = bytes.size();
        for (std::size_t i = 0; i < n;) {
            if (forms_[b[i]].space) {
                std::size_t j = i + 1;
                while (j < n && forms_[b[j]].space) ++j;
                tail_ += j - i;
                i = j;
                continue;
            }
            const std::size_t j = add_word(b, i, n);
            if (j != i) {
                i = j;
            } else if (options_.wrap && !longWord_ && count_ != 0 && tail_ != 0) {
                // The word does not fit after the line's last word: the line
                // ends at that word, as cell by cell it would, and the word
                // starts the next.
                tail_ = 0;
                put(false);
            } else {
                cell(forms_[b[i]]);
                ++i;
            }
        }
    }
    // Characters (markup, header text).
    void add(std::u32string_view text) {
        for (char32_t c : text) {
            if (c == U' ') ++tail_;
            else cell(form_of(c));
        }
    }
    void add_char(char32_t c) { cell(form_of(c)); } // no place to break
    void end() {
        tail_ = 0;
        if (count_ != 0 || piecesOut_) put(false);
        line_.clear();
        count_ = 0;
    }

private:
    int32_t right_column() const { return options_.width > 0 ? options_.width : style_.right_column(); }
    bool flush_left() const { return style_.align != Align::Right && style_.align != Align::Center; }
    std::size_t width_from(int32_t start) const { return static_cast<std::size_t>(std::max(1, right_column() - start)); }
    // The widths, kept while the paragraph's style and line stand.
    void measure() {
        bodyWidth_ = width_from(style_.left_column());
        if (!options_.wrap) lineWidth_ = kPiece;
        else lineWidth_ = firstLine_ && flush_left() ? width_from(style_.first_line_column()) : bodyWidth_;
    }
    std::size_t body_width() const { return bodyWidth_; }
    std::size_t line_width() const { return lineWidth_; }

    void push(const Form &f) {
        char *at = line_.reserve(4);
        std::memcpy(at, f.bytes.data(), 4);
        line_.set_end(at + f.size);
        ++count_;
    }
    void push_space() {
        line_.push(' ');
        ++count_;
    }

    // The words from b[i] (a word's start) on, with the spaces before
    // them, at once as far as they fit on the line as it stands: the index
    // after the last one placed (its spaces after it wait), or i (nothing
    // done) where the first needs a look cell by cell. Every word placed
    // ends inside the line, so that cell by cell each would have fitted.
    std::size_t add_word(const unsigned char *b, std::size_t i, std::size_t n) {
        if (!options_.wrap || longWord_) return i;
        const std::size_t width = lineWidth_;
        if (count_ + tail_ >= width) return i;
        const std::size_t placed = count_ == 0 && !firstLine_ ? 0 : static_cast<std::size_t>(tail_);
        const std::size_t room = width - count_ - placed; // cells the words may take, at least 1
        std::size_t end = i + std::min(n - i, room);
        if (end < n && !forms_[b[end]].space) {
            // A word runs past the line's end: it is not placed.
            while (end > i && !forms_[b[end - 1]].space) --end;
        }
        while (end > i && forms_[b[end - 1]].space) --end;
        if (end == i) return i;
        char *const start = line_.reserve(placed + 4 * (end - i));
        char *at = start;
        if (placed == 1) *at++ = ' '; // mostly one
        else if (placed != 0) at = static_cast<char *>(std::memset(at, ' ', placed)) + placed;
        std::size_t k = i;
        if (asciiSame_) {
            // Eight bytes below 0x80 are their own UTF-8 forms.
            for (uint64_t w; k + 8 <= end; k += 8, at += 8) {
                std::memcpy(&w, b + k, 8);
                if ((w & 0x8080808080808080u) != 0) break;
                std::memcpy(at, &w, 8);
            }
        }
        for (; k < end; ++k) {
            const Form &f = forms_[b[k]];
            std::memcpy(at, f.bytes.data(), 4);
            at += f.size;
        }
        line_.set_end(at);
        any_ = true;
        tail_ = 0;
        count_ += placed + (end - i);
        return end;
    }

    // The held spaces onto the line (a word follows them).
    void place_tail() {
        for (; tail_ > 0; --tail_) {
            if (count_ >= line_width() && (longWord_ || !options_.wrap)) put(true);
            push_space();
        }
    }

    void cell(const Form &f) {
        any_ = true;
        if (!options_.wrap) {
            place_tail();
            if (count_ >= kPiece) put(true);
            push(f);
            return;
        }
        if (longWord_) {
            if (tail_ == 0) {
                if (count_ >= line_width()) put(true);
                push(f);
                return;
            }
            // The long word ended at the spaces: its line is complete.
            tail_ = 0;
            put(false);
            push(f);
            return;
        }
        const std::size_t width = line_width();
        if (count_ + tail_ < width) {
            if (count_ == 0 && !firstLine_) tail_ = 0; // a line after a break starts at a word
            place_tail();
            push(f);
            return;
        }
        if (tail_ > 0 && count_ != 0) {
            tail_ = 0;
            put(false);
            cell(f);
            return;
        }
        if (tail_ > 0) {
            // A first line that starts with a line's width of spaces: they
            // and the word after them make one over-long line.
            longWord_ = true;
            place_tail();
            cell(f);
            return;
        }
        // The last word end on the line: a cell that is no space before one
        // that is (a space's form is one byte, and no other form holds it).
        const char *p = line_.data();
        std::size_t i = line_.size();
        while (i > 0 && !(p[i - 1] != ' ' && i < line_.size() && p[i] == ' ')) --i;
        if (i == 0) {
            // One word (after any leading spaces) fills the line: it goes
            // on in pieces.
            longWord_ = true;
            put(true);
            push(f);
            return;
        }
        const std::string rest(p + i, line_.size() - i);
        std::size_t restCells = 0;
        for (char c : rest)
            if (!continuation(c)) ++restCells;
        line_.resize_down(i);
        count_ -= restCells;
        put(false);
        std::size_t j = 0;
        while (j < rest.size() && rest[j] == ' ') ++j;
        while (j < rest.size()) {
            if (rest[j] == ' ') {
                ++tail_;
                ++j;
                continue;
            }
            Form g;
            std::size_t k = j + 1;
            while (k < rest.size() && continuation(rest[k])) ++k;
            g.size = static_cast<uint8_t>(k - j);
            std::memcpy(g.bytes.data(), rest.data() + j, k - j);
            cell(g);
            j = k;
        }
        cell(f);
    }

    // The line (or a piece of it) to the output.
    void put(bool continues) {
        if (!piecesOut_ && options_.wrap) {
            const std::size_t length = continues || longWord_ ? body_width() : count_;
            const std::size_t bodyWidth = body_width();
            const auto leftCol = static_cast<std::size_t>(style_.left_column());
            std::size_t pad = firstLine_ ? static_cast<std::size_t>(style_.first_line_column()) : leftCol;
            if (style_.align == Align::Center) pad = leftCol + (length < bodyWidth ? (bodyWidth - length) / 2 : 0);
            else if (style_.align == Align::Right) pad = leftCol + (length < bodyWidth ? bodyWidth - length : 0);
            out_.append(pad, ' ');
        }
        out_.append(line_.data(), line_.size());
        if (!continues) out_.push('\n');
        line_.clear();
        count_ = 0;
        if (continues) {
            piecesOut_ = true;
        } else {
            piecesOut_ = false;
            longWord_ = false;
            if (firstLine_) {
                firstLine_ = false;
                measure();
            }
        }
    }

    Bytes &out_;
    LayoutOptions options_;
    ParagraphStyle style_;
    Bytes line_;             // the current line's output (or the rest of a long one)
    std::size_t count_ = 0;  // its cells
    uint64_t tail_ = 0;      // spaces after the last cell, not yet placed
    bool firstLine_ = true;  // the current line is the paragraph's first
    bool piecesOut_ = false; // pieces of the current line went out already
    bool longWord_ = false;  // the current line is one word wider than the line
    bool any_ = false;       // anything but spaces added
    std::size_t bodyWidth_ = 1, lineWidth_ = 1;
    bool asciiSame_ = true; // the code page maps bytes below 0x80 to themselves
    std::array<Form, 256> forms_;
};

class TextGenerator final : public Generator {
public:
    TextGenerator(Output &out, const RenderOptions &options)
        : out_(out), options_(options), layout_(text_, LayoutOptions{options.columns, options.wrap}, options.codePage) {}

    void paragraph_start(const ParagraphStyle &style) override {
        layout_.start(style);
        inParagraph_ = true;
        afterMarkup_ = false;
        pageBreaks_ = 0;
        text_.clear();
    }
    void text(const TextRun &run) override {
        const std::string_view b = run.bytes();
        if (afterMarkup_ && !b.empty() && options_.codePage[static_cast<uint8_t>(b.front())] != U' ')
            layout_.add(std::u32string_view(U" "));
        afterMarkup_ = false;
        layout_.add(b);
        bound();
    }
    void hard_space() override {
        join();
        layout_.add_char(0x00A0);
    }
    void hard_hyphen() override {
        join();
        layout_.add_char(U'-');
    }
    void paragraph_align(Align align) override { layout_.set_align(align); }
    void dot_command(const DotCommand &command) override {
        if (!options_.showMarkup || !inParagraph_) return;
        layout_.add(std::u32string_view(command.text));
        afterMarkup_ = true;
        bound();
    }
    void header_footer(const HeaderFooter &hf) override {
        if (!options_.showMarkup || !inParagraph_) return;
        const std::u32string t = hf.plain_text();
        if (!t.empty()) {
            layout_.add(std::u32string_view(U" "));
            layout_.add(std::u32string_view(t));
        }
        layout_.add(std::u32string_view(U" ")); // the line end
        afterMarkup_ = false;
        bound();
    }
    void page_break() override {
        if (inParagraph_) ++pageBreaks_;
        else write_page_break();
    }
    void paragraph_end(ParagraphEnd how) override {
        const bool any = layout_.holds_text();
        layout_.end();
        if (any) {
            if (how == ParagraphEnd::EmptyLine) text_.push('\n');
        } else if (how != ParagraphEnd::EndOfText && pageBreaks_ == 0) {
            text_.push('\n');
        }
        out_.write(text_.view());
        text_.clear();
        for (; pageBreaks_ > 0; --pageBreaks_) write_page_break();
        inParagraph_ = false;
    }

private:
    void join() {
        if (afterMarkup_) layout_.add(std::u32string_view(U" "));
        afterMarkup_ = false;
    }
    void write_page_break() {
        if (options_.pageBreak == PageBreakStyle::FormFeed) out_.write("\f");
        else if (options_.pageBreak == PageBreakStyle::Blank) out_.write("\n");
    }
    // Lines written so far go out once they make a block.
    void bound() {
        if (text_.size() < kFlush) return;
        out_.write(text_.view());
        text_.clear();
    }

    Output &out_;
    RenderOptions options_;
    Bytes text_; // lines of the paragraph not yet written
    TextLayout layout_;
    bool inParagraph_ = false;
    bool afterMarkup_ = false;
    uint64_t pageBreaks_ = 0;
};

} // namespace

std::unique_ptr<Generator> make_text(Output &out, const RenderOptions &options) {
    return std::make_unique<TextGenerator>(out, options);
}

} // namespace vw3::generators
