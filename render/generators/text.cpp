// Plain UTF-8 text: each paragraph laid out on the document's own margins
// (or at a given width), centred and right-aligned paragraphs placed within
// them. Styles have no form in plain text. Headers, footers, rulers and dot
// commands are not shown unless markup is: then the document's markup
// stands where it was, with a header's or footer's text after its command.
//
// The lines are those of LineLayout (the same LineFill), made here from
// the document's bytes straight into UTF-8: with no styles to keep, a line
// is its output bytes (each cell's UTF-8 form; a space cell is byte 0x20
// and no other cell's form holds one) and its count of cells. Lines are
// written in place at the end of the output buffer, which goes to the
// Output in blocks: a document byte is copied once after the reader.
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../line_fill.hpp"
#include "byte_buffer.hpp"
#include "furniture_text.hpp"
#include "generators.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vw3::generators {
namespace {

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

// A line of the fill written in place at the end of the output buffer:
// its bytes and its count of cells; held spaces are only counted (by the
// fill): they have no style here. The line's indent goes first, as the
// fill expects it; a line placed elsewhere after all moves once.
class TextStore {
public:
    using Cell = Form;
    struct Space {};
    using Fill = detail::LineFill<TextStore>;

    explicit TextStore(ByteBuffer &out) : out_(out) {}
    void attach(const Fill &fill) { fill_ = &fill; }

    void clear() {
        if (begun_) out_.resize_down(begin_);
        begun_ = false;
        count_ = 0;
    }
    std::size_t count() const { return count_; }
    void push(const Form &f) {
        begin();
        char *at = out_.reserve(4);
        std::memcpy(at, f.bytes.data(), 4);
        out_.set_end(at + f.size);
        ++count_;
    }
    void hold(Space, uint64_t) {}
    void drop_held() {}
    void place_held() {
        begin();
        out_.push(' ');
        ++count_;
    }
    // After a cell that is no space before one that is (a space's form is
    // one byte, and no other form holds it).
    std::size_t last_word_end() const {
        if (!begun_) return 0;
        const char *p = out_.data() + start_;
        const std::size_t size = out_.size() - start_;
        std::size_t i = size;
        while (i > 0 && !(p[i - 1] != ' ' && i < size && p[i] == ' ')) --i;
        return i;
    }
    std::string cut(std::size_t at) {
        std::string rest(out_.data() + start_ + at, out_.size() - start_ - at);
        for (char c : rest)
            if (!continuation(c)) --count_;
        out_.resize_down(start_ + at);
        return rest;
    }
    void replay(const std::string &rest, Fill &fill) {
        std::size_t j = 0;
        while (j < rest.size() && rest[j] == ' ') ++j;
        while (j < rest.size()) {
            if (rest[j] == ' ') {
                fill.space(Space{});
                ++j;
                continue;
            }
            Form g;
            std::size_t k = j + 1;
            while (k < rest.size() && continuation(rest[k])) ++k;
            g.size = static_cast<uint8_t>(k - j);
            std::memcpy(g.bytes.data(), rest.data() + j, k - j);
            fill.cell(g);
            j = k;
        }
    }
    void emit(const detail::LinePlace &p) {
        begin();
        const std::size_t want = p.placed ? static_cast<std::size_t>(p.column) : 0;
        if (want != pad_) {
            // Centred or right-aligned: the line moves to its column.
            const std::size_t length = out_.size() - start_;
            if (want > pad_) out_.reserve(want - pad_);
            char *base = out_.data() + begin_;
            std::memmove(base + want, base + pad_, length);
            std::memset(base, ' ', want);
            out_.resize_down(begin_ + want + length);
        }
        if (!p.continues) out_.push('\n');
        begun_ = false;
        begin_ = out_.size();
        count_ = 0;
    }

    // Where the line being filled begins in the buffer (its indent
    // included): what comes before it is complete.
    std::size_t line_begin() const { return begun_ ? begin_ : out_.size(); }
    // The buffer's bytes before `at` were written and dropped.
    void dropped(std::size_t at) {
        begin_ -= at;
        start_ -= at;
    }

    // For fill_bytes(): the document's bytes by their forms.
    void set_forms(const std::array<Form, 256> &forms, bool asciiSame, bool asciiSpace) {
        forms_ = &forms;
        asciiSame_ = asciiSame;
        asciiSpace_ = asciiSpace;
    }
    bool space(unsigned char b) const { return (*forms_)[b].space; }
    Space held_space() const { return {}; }
    const Form &cell(unsigned char b) const { return (*forms_)[b]; }
    // Whole words from b[i] (a word's start) on, with the `spaces` held
    // before them, as far as they end within `room` cells: the index after
    // the last one placed, or i (nothing placed).
    std::size_t place_words(const unsigned char *b, std::size_t i, std::size_t n, std::size_t spaces, std::size_t room) {
        const std::array<Form, 256> &forms = *forms_;
        const std::size_t end = detail::words_end(b, i, n, room, [&](unsigned char u) { return forms[u].space; }, asciiSpace_);
        if (end == i) return i;
        begin();
        char *at = out_.reserve(spaces + 4 * (end - i) + 16);
        if (spaces == 1) *at++ = ' '; // mostly one
        else if (spaces != 0) at = static_cast<char *>(std::memset(at, ' ', spaces)) + spaces;
        std::size_t k = i;
        // After a block of `width` bytes stored as they are, of which the
        // first `plain` are below 0x80: on past them, and past the byte above
        // by its form. False once the words end.
        const auto step = [&](std::size_t plain, std::size_t width) {
            if (plain >= end - k) {
                at += end - k, k = end;
                return false;
            }
            at += plain, k += plain;
            if (plain == width) return true;
            const Form &f = forms[b[k]];
            std::memcpy(at, f.bytes.data(), 4);
            at += f.size, ++k;
            return true;
        };
        if (asciiSame_) {
            // Bytes below 0x80 are their own UTF-8 forms: a block goes at
            // once up to the first byte above. Each load stays inside the n
            // bytes given, each store inside the room reserved.
#if defined(__SSE2__)
            for (bool more = true; more && n - k >= 16;) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + k));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(at), v);
                more = step(static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(_mm_movemask_epi8(v)) | 0x10000u)), 16);
            }
#endif
            if constexpr (std::endian::native == std::endian::little) {
                for (bool more = k < end; more && n - k >= 8;) {
                    uint64_t w;
                    std::memcpy(&w, b + k, 8);
                    std::memcpy(at, &w, 8);
                    more = step(static_cast<std::size_t>(std::countr_zero(w & 0x8080808080808080u)) / 8, 8);
                }
            }
        }
        for (; k < end; ++k) {
            const Form &f = forms[b[k]];
            std::memcpy(at, f.bytes.data(), 4);
            at += f.size;
        }
        out_.set_end(at);
        count_ += spaces + (end - i);
        return end;
    }

private:
    // The line's first content: its indent goes first.
    void begin() {
        if (begun_) return;
        begun_ = true;
        begin_ = out_.size();
        pad_ = fill_->line_column();
        out_.append(pad_, ' ');
        start_ = out_.size();
    }

    ByteBuffer &out_;
    const Fill *fill_ = nullptr;
    const std::array<Form, 256> *forms_ = nullptr;
    bool asciiSame_ = true; // the code page maps bytes below 0x80 to themselves
    bool asciiSpace_ = true; // byte 0x20 is its only space
    bool begun_ = false;    // the line has its indent in the buffer
    std::size_t begin_ = 0; // where the line begins (its indent)
    std::size_t pad_ = 0;   // the indent written
    std::size_t start_ = 0; // where its cells begin
    std::size_t count_ = 0; // its cells
};

// A code page's bytes by their forms.
struct Forms {
    explicit Forms(const CodePage &page) : table(page.table()) {
        for (std::size_t b = 0; b < 256; ++b) {
            const char32_t cp = table[b];
            forms[b] = form_of(cp);
            forms[b].space = cp == U' ';
            if (b < 0x80 && cp != b) asciiSame = false;
            if (forms[b].space != (b == 0x20)) asciiSpace = false;
        }
    }
    std::array<char32_t, 256> table; // what they were made from
    std::array<Form, 256> forms;
    bool asciiSame = true; // the code page maps bytes below 0x80 to themselves
    bool asciiSpace = true; // byte 0x20 is its only space
};

// The forms of a code page, made once for a process's few code pages (a
// tree of small documents would otherwise spend a good part of each one
// on them). Found by the table, not the name: from_table() names freely.
std::shared_ptr<const Forms> forms_of(const CodePage &page) {
    static std::mutex lock;
    static std::vector<std::shared_ptr<const Forms>> made; // the latest last
    constexpr std::size_t kKept = 8;
    const std::lock_guard<std::mutex> hold(lock);
    for (std::size_t i = made.size(); i-- > 0;)
        if (made[i]->table == page.table()) return made[i];
    if (made.size() == kKept) made.erase(made.begin());
    return made.emplace_back(std::make_shared<const Forms>(page));
}

// LineFill over the document's bytes, decoded by the code page straight
// into UTF-8.
class TextLayout {
public:
    TextLayout(ByteBuffer &out, LayoutOptions options, const CodePage &page)
        : store_(out), fill_(store_, options), forms_(forms_of(page)) {
        store_.attach(fill_);
        store_.set_forms(forms_->forms, forms_->asciiSame, forms_->asciiSpace);
    }

    void start(const ParagraphStyle &style) { fill_.start(style); }
    void set_align(Align align) { fill_.set_align(align); }
    bool holds_text() const { return fill_.holds_text(); }

    // Document bytes, decoded by the code page.
    void add(std::string_view bytes) { detail::fill_bytes(fill_, store_, bytes); }
    // Characters (markup, header text).
    void add(std::u32string_view text) {
        for (char32_t c : text) {
            if (c == U' ') fill_.space(TextStore::Space{});
            else fill_.cell(form_of(c));
        }
    }
    void add_char(char32_t c) { fill_.cell(form_of(c)); } // no place to break
    void end() { fill_.end(); }
    // Where the line being filled begins in the buffer: the bytes before
    // are complete lines. After the first `at` bytes of the buffer went,
    // dropped(at).
    std::size_t line_begin() const { return store_.line_begin(); }
    void dropped(std::size_t at) { store_.dropped(at); }

private:
    TextStore store_;
    TextStore::Fill fill_;
    std::shared_ptr<const Forms> forms_;
};

class TextGenerator final : public Generator {
public:
    TextGenerator(Output &out, const RenderOptions &options)
        : out_(out), options_(options), layout_(text_, LayoutOptions{options.columns, options.wrap}, options.codePage) {
        if (options.furniture == FurnitureMode::Once || options.furniture == FurnitureMode::Pages)
            pages_ = std::make_unique<FurnitureText>(
                options.furniture, [this](const HeaderFooter &hf, uint64_t page, bool numbered) { furniture(hf, page, numbered); });
    }

    // With furniture shown, every event also goes to the printed pages,
    // before this output's own handling (a page begins at its first text).
    void document_end() override {
        if (pages_) pages_->document_end();
        write_lines();
    }
    void finish() override { write_lines(); }
    void paragraph_start(const ParagraphStyle &style) override {
        if (pages_) pages_->paragraph_start(style);
        layout_.start(style);
        flow_.start();
        afterMarkup_ = false;
    }
    // The lines (and the printed pages' fill) are made from the text as it
    // comes, whatever its runs.
    bool takes_split_runs() const override { return true; }
    void text(const TextRun &run) override {
        if (pages_) pages_->text(run);
        const std::string_view b = run.bytes();
        if (afterMarkup_ && !b.empty() && options_.codePage[static_cast<uint8_t>(b.front())] != U' ')
            layout_.add(std::u32string_view(U" "));
        afterMarkup_ = false;
        layout_.add(b);
        bound();
    }
    void hard_space() override {
        if (pages_) pages_->hard_space();
        join();
        layout_.add_char(0x00A0);
    }
    void hard_hyphen() override {
        if (pages_) pages_->hard_hyphen();
        join();
        layout_.add_char(U'-');
    }
    void paragraph_align(Align align) override {
        if (pages_) pages_->paragraph_align(align);
        layout_.set_align(align);
    }
    void dot_command(const DotCommand &command) override {
        if (!options_.showMarkup || !flow_.open()) return;
        layout_.add(std::u32string_view(command.text));
        afterMarkup_ = true;
        bound();
    }
    void header_footer(const HeaderFooter &hf) override {
        if (pages_) pages_->header_footer(hf);
        if (!options_.showMarkup || !flow_.open()) return;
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
        if (pages_) pages_->page_break();
        if (flow_.page_break()) write_page_break();
    }
    void paragraph_end(ParagraphEnd how) override {
        const bool any = layout_.holds_text();
        layout_.end();
        const ParagraphFlow::End e = flow_.end(any, how);
        if (e.blankLine) text_.push('\n');
        if (pages_) pages_->paragraph_end(how);
        for (uint64_t i = 0; i < e.pageBreaks; ++i) write_page_break();
        bound();
    }

private:
    // A header or footer line, placed in the text area as the document
    // aligns it, after the lines written so far.
    void furniture(const HeaderFooter &hf, uint64_t page, bool numbered) {
        std::u32string t;
        for (const HeaderRun &r : hf.runs) t += numbered ? with_page_number(r.text, page) : r.text;
        for (char32_t &c : t)
            if (c == 0x2011) c = U'-';
        const auto width = static_cast<std::size_t>(options_.columns > 0 ? options_.columns : VW3_DEFAULT_RIGHT_MARGIN / VW3_TWIPS_PER_COLUMN);
        std::size_t pad = 0;
        if (hf.align == Align::Center && t.size() < width) pad = (width - t.size()) / 2;
        else if (hf.align == Align::Right && t.size() < width) pad = width - t.size();
        std::string line(pad, ' ');
        for (char32_t c : t) append_utf8(line, c);
        line += '\n';
        write_lines();
        out_.write(line);
    }
    void join() {
        if (afterMarkup_) layout_.add(std::u32string_view(U" "));
        afterMarkup_ = false;
    }
    void write_page_break() {
        if (options_.pageBreak == PageBreakStyle::FormFeed) text_.push('\f');
        else if (options_.pageBreak == PageBreakStyle::Blank) text_.push('\n');
    }
    // The complete lines go out once they make a block: the Output takes
    // it as it stands.
    void bound() {
        if (layout_.line_begin() >= kWriteBlock) write_lines();
    }
    void write_lines() {
        const std::size_t done = layout_.line_begin();
        if (done == 0) return;
        out_.write(text_.view(0, done));
        text_.drop_front(done);
        layout_.dropped(done);
    }

    Output &out_;
    RenderOptions options_;
    ByteBuffer text_; // the output not yet written, the line being filled at its end
    TextLayout layout_;
    ParagraphFlow flow_;
    bool afterMarkup_ = false;
    std::unique_ptr<FurnitureText> pages_; // the printed pages, when furniture is shown
};

} // namespace

std::unique_ptr<Generator> make_text(Output &out, const RenderOptions &options) {
    return std::make_unique<TextGenerator>(out, options);
}

} // namespace vw3::generators
