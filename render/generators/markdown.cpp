// markdown.cpp - CommonMark, in the subset GitHub renders the same way.
// A paragraph is one line of Markdown; bold is **...**, underline and
// double underline <u>...</u>, strike-through <s>...</s>, super- and
// subscript <sup>/<sub> (inline HTML, which CommonMark passes through).
// Variants, alignment and indents have no form in Markdown and are
// dropped: centred and right-aligned paragraphs are plain paragraphs.
// A hard space is &nbsp; (U+00A0 when rendered), a hard hyphen U+2011.
// Headers and footers are <header>/<footer> HTML blocks, as the HTML
// generator writes them: once each where it takes effect on the printed
// pages (default), at every page with its number, or not at all (option
// furniture). Page breaks are thematic breaks (***), HTML
// comments or nothing (option page-break).
//
// Every character that Markdown could read as syntax is escaped with a
// backslash: \ ` * _ [ ] < > & ~ | anywhere, and # + - at the start of a
// paragraph and the . or ) after its leading digits (a list item). Spaces
// at the start and the end of a paragraph are dropped (four would make a
// code block, two at the end a hard break).
#include <array>
#include <bit>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "byte_buffer.hpp"
#include "furniture_text.hpp"
#include "generators.h"
#include "held_bytes.hpp"

namespace vw3::generators {
namespace {

// The inline styles from the outside in.
enum class Tag : uint8_t { Bold, Underline, Strike, Superscript, Subscript };
constexpr std::size_t kTagCount = 5;
constexpr unsigned bit(Tag t) { return 1u << static_cast<unsigned>(t); }
constexpr std::array<std::string_view, kTagCount> kOpen{"**", "<u>", "<s>", "<sup>", "<sub>"};
constexpr std::array<std::string_view, kTagCount> kClose{"**", "</u>", "</s>", "</sup>", "</sub>"};

bool ascii_alnum(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool ascii_punct(char32_t c) { return c > 0x20 && c < 0x7F && !ascii_alnum(c); }

#if defined(__SSE2__)
// Which of 16 bytes may need a form other than themselves: those below
// 0x20 or above 'z', [ \ ] ^ _ `, and & * < >. The others are their own
// forms where the code page keeps ASCII as it is (make_forms() checks that
// for every byte this lets through); a few taken here (^ { }) are too.
inline __attribute__((always_inline)) unsigned maybe_escaped(__m128i v) {
    const auto is = [](__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
    // Signed: bytes from 0x80 on are below 0x20, and none is above 'z'.
    __m128i m = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpgt_epi8(v, _mm_set1_epi8('z')));
    const __m128i fromBracket = _mm_sub_epi8(v, _mm_set1_epi8('[')); // [ to ` as 0 to 5
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(fromBracket, _mm_set1_epi8(5)), fromBracket));
    m = _mm_or_si128(m, _mm_or_si128(is(v, '&'), is(v, '*')));
    m = _mm_or_si128(m, is(_mm_or_si128(v, _mm_set1_epi8(2)), '>')); // < and >
    return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// An empty HTML comment between a ** and a character that would keep it
// from opening or closing emphasis (flanking rules): renders as nothing.
constexpr std::string_view kSeparator = "<!-- -->";

class MarkdownGenerator final : public Generator {
public:
    MarkdownGenerator(Output &out, const RenderOptions &options) : out_(out), options_(options) {
        buf_.reserve(kWriteBlock + 4096);
        if (options.furniture != FurnitureMode::Omit)
            pages_ = std::make_unique<FurnitureText>(
                options.furniture == FurnitureMode::Pages ? FurnitureMode::Pages : FurnitureMode::Once,
                [this](const HeaderFooter &hf, uint64_t page, bool numbered) { furniture(hf, page, numbered); });
    }

    // Every event also goes to the printed pages, which hand the headers
    // and footers back where they are due.
    void paragraph_start(const ParagraphStyle &style) override {
        if (pages_) pages_->paragraph_start(style);
        inParagraph_ = true;
        wrote_ = false;
        leadingDigits_ = 0;
        onlyDigits_ = true;
        pendingSpaces_ = 0;
        prev_ = 0;
        separateAfterClose_ = false;
        breaksInside_ = 0;
        synced_ = false;
    }
    void style_changed(const CharStyle &style) override {
        const StyleSet &s = style.styles;
        unsigned want = 0;
        if (s.has(Style::Bold)) want |= bit(Tag::Bold);
        if (s.has(Style::Underline) || s.has(Style::DoubleUnderline)) want |= bit(Tag::Underline);
        if (s.has(Style::Strike)) want |= bit(Tag::Strike);
        if (s.has(Style::Superscript)) want |= bit(Tag::Superscript);
        else if (s.has(Style::Subscript)) want |= bit(Tag::Subscript);
        if (want != want_) synced_ = false;
        want_ = want;
    }
    // Forms follow one another byte by byte, and the printed pages' fill
    // takes the text as it comes: whatever the runs, the same output.
    bool takes_split_runs() const override { return true; }
    void text(const TextRun &run) override {
        if (pages_) pages_->text(run);
        if (!inParagraph_) return;
        const CodePage &page = run.code_page();
        if (&page != formsOf_) make_forms(page);
        const auto *b = reinterpret_cast<const unsigned char *>(run.bytes().data());
        const std::size_t n = run.bytes().size();
        std::size_t i = 0;
        for (; i < n && !plain(); ++i) put_byte(b[i], page[b[i]]);
        if (i < n) put_plain(b + i, n - i);
        flush_if_full();
    }
    void hard_space() override {
        if (pages_) pages_->hard_space();
        if (!inParagraph_) return;
        content("&nbsp;", U'&');
    }
    void hard_hyphen() override {
        if (pages_) pages_->hard_hyphen();
        if (!inParagraph_) return;
        content("\u2011", 0x2011);
    }
    void dot_command(const DotCommand &command) override {
        if (!options_.showMarkup || !inParagraph_) return;
        for (char32_t c : command.text) put(c);
    }
    void header_footer(const HeaderFooter &hf) override {
        if (pages_) pages_->header_footer(hf);
    }
    void paragraph_align(Align align) override {
        if (pages_) pages_->paragraph_align(align);
    }
    void page_break() override {
        if (pages_) pages_->page_break();
        if (inParagraph_) ++breaksInside_;
        else write_break();
    }
    void paragraph_end(ParagraphEnd how) override {
        if (!inParagraph_) {
            if (pages_) pages_->paragraph_end(how);
            return;
        }
        close_from(0);
        synced_ = false;
        if (wrote_) {
            buf_.push('\n');
            blockWritten_ = true;
        }
        inParagraph_ = false;
        if (pages_) pages_->paragraph_end(how);
        if (!furniture_.empty()) {
            // As one block: a blank line before it, none inside.
            if (blockWritten_) buf_.push('\n');
            out_.write(buf_.view());
            buf_.clear();
            furniture_.write_to(out_);
            blockWritten_ = true;
        }
        for (; breaksInside_ > 0; --breaksInside_) write_break();
        flush_if_full();
    }
    void document_end() override {
        if (inParagraph_) paragraph_end(ParagraphEnd::EndOfText);
        if (pages_) pages_->document_end();
        out_.write(buf_.view());
        buf_.clear();
    }

private:
    void flush_if_full() {
        if (buf_.size() >= kWriteBlock) {
            out_.write(buf_.view());
            buf_.clear();
        }
    }

    // The Markdown form of each byte inside a paragraph's text, once the
    // paragraph has begun (no escapes of its start left to decide): the
    // character, escaped if it is syntax anywhere, copied as eight bytes;
    // its size, and what prev_ becomes after it.
    void make_forms(const CodePage &page) {
        formsOf_ = &page;
        for (std::size_t b = 0; b < 256; ++b) {
            const char32_t c = page[static_cast<uint8_t>(b)];
            spaces_[b] = c == U' ';
            const std::string form = c == U' ' ? std::string(" ") : form_of(shown(c));
            forms_[b] = 0;
            std::memcpy(&forms_[b], form.data(), form.size());
            sizes_[b] = static_cast<uint8_t>(form.size());
            const auto lastByte = static_cast<unsigned char>(form.back());
            lasts_[b] = lastByte >= 0x80 ? U'a' : static_cast<char32_t>(lastByte);
        }
#if defined(__SSE2__)
        blocks_ = true;
        for (std::size_t from = 0; from < 256; from += 16) {
            std::array<unsigned char, 16> bytes{};
            for (std::size_t k = 0; k < 16; ++k) bytes[k] = static_cast<unsigned char>(from + k);
            const unsigned m = maybe_escaped(_mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes.data())));
            for (std::size_t k = 0; k < 16; ++k)
                if (!(m >> k & 1u) && (sizes_[from + k] != 1 || (forms_[from + k] & 0xFF) != from + k)) blocks_ = false;
        }
#endif
    }
    static std::string form_of(char32_t c) {
        std::string form;
        if (always_escaped(c)) form = "\\";
        append_utf8(form, c);
        return form;
    }
    // Text goes on by its forms alone: the tags open are those wanted, the
    // paragraph's start is behind, and no closing ** waits for a separator.
    bool plain() const { return synced_ && wrote_ && !onlyDigits_ && !separateAfterClose_; }
    void put_plain(const unsigned char *b, std::size_t n) {
        // The spaces at the end wait for what follows; those inside are
        // forms like any other.
        std::size_t end = n;
        while (end > 0 && spaces_[b[end - 1]]) --end;
        if (end == 0) {
            pendingSpaces_ += n;
            return;
        }
        if (pendingSpaces_ != 0) buf_.append(pendingSpaces_, ' ');
        constexpr std::size_t kPiece = 4096;
        for (std::size_t i = 0; i < end;) {
            const std::size_t stop = i + std::min(end - i, kPiece);
            char *at = buf_.reserve(8 * (stop - i) + 16);
            const auto put_form = [&](unsigned char c) {
                std::memcpy(at, &forms_[c], 8);
                at += sizes_[c];
            };
#if defined(__SSE2__)
            if (blocks_) {
                // Sixteen bytes stored as they are, then on past those
                // that are their own forms and the next by its form: false
                // once at `stop`. No store passes the room reserved.
                const auto step = [&](const unsigned char *from) {
                    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
                    _mm_storeu_si128(reinterpret_cast<__m128i *>(at), v);
                    const auto same = static_cast<std::size_t>(std::countr_zero(maybe_escaped(v) | 0x10000u));
                    if (same >= stop - i) {
                        at += stop - i, i = stop;
                        return false;
                    }
                    at += same, i += same;
                    if (same != 16) put_form(b[i++]);
                    return true;
                };
                while (n - i >= 16 && step(b + i)) {
                }
                if (i < stop) {
                    // The last short stretch, from a copy at tail[16] on,
                    // so that no load passes b's n bytes; the zeros after
                    // it stop a step as any byte below 0x20 does.
                    std::array<unsigned char, 48> tail{};
                    const std::size_t rest = n - i, base = i;
                    if (n >= 16) {
                        _mm_storeu_si128(reinterpret_cast<__m128i *>(tail.data() + rest),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + n - 16)));
                    } else {
                        std::memcpy(tail.data() + 16, b + i, rest);
                    }
                    while (step(tail.data() + 16 + (i - base))) {
                    }
                }
            }
#endif
            for (; i < stop; ++i) put_form(b[i]);
            buf_.set_end(at);
        }
        pendingSpaces_ = n - end;
        prev_ = lasts_[b[end - 1]];
    }
    static char32_t shown(char32_t c) {
        return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xFFFE || c == 0xFFFF ? U'\uFFFD' : c;
    }
    static bool always_escaped(char32_t c) {
        switch (c) {
        case U'\\': case U'`': case U'*': case U'_': case U'[': case U']':
        case U'<': case U'>': case U'&': case U'~': case U'|':
            return true;
        default:
            return false;
        }
    }

    // A header or footer block; one due inside a paragraph whose text has
    // begun follows it.
    void furniture(const HeaderFooter &hf, uint64_t page, bool numbered) {
        std::string block = hf.footer ? "<footer" : "<header";
        if (hf.align == Align::Center) block += " style=\"text-align:center\"";
        else if (hf.align == Align::Right) block += " style=\"text-align:right\"";
        block += '>';
        for (const HeaderRun &r : hf.runs)
            for (char32_t c : numbered ? with_page_number(r.text, page) : r.text) html_char(block, c);
        block += hf.footer ? "</footer>\n" : "</header>\n";
        if (inParagraph_ && wrote_) furniture_.append(block);
        else block_out(block);
    }

    static void html_char(std::string &out, char32_t c) {
        switch (c) {
        case U'&': out += "&amp;"; return;
        case U'<': out += "&lt;"; return;
        case U'>': out += "&gt;"; return;
        case 0xA0: out += "&nbsp;"; return;
        default: break;
        }
        if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xFFFE || c == 0xFFFF) c = 0xFFFD;
        append_utf8(out, c);
    }

    // A block (a paragraph, an HTML block, a break) after a blank line.
    void block_out(std::string_view block) {
        if (blockWritten_) buf_.push('\n');
        buf_.append(block);
        blockWritten_ = true;
        flush_if_full(); // a document of page breaks or headers alone
    }
    void write_break() {
        switch (options_.pageBreak) {
        case PageBreakStyle::None:
        case PageBreakStyle::Blank: return;
        case PageBreakStyle::Comment: block_out("<!-- page break -->\n"); return;
        default: block_out("***\n"); return;
        }
    }

    void put(char32_t c) {
        if (c == U' ') {
            if (wrote_) ++pendingSpaces_;
            return;
        }
        c = shown(c);
        put_form(c, form_of(c));
    }
    // A document byte `b`, which the code page makes `c`.
    void put_byte(unsigned char b, char32_t c) {
        if (spaces_[b]) {
            if (wrote_) ++pendingSpaces_;
            return;
        }
        put_form(shown(c), std::string_view(reinterpret_cast<const char *>(&forms_[b]), sizes_[b]));
    }
    // `c` in its form as syntax anywhere needs it; escaped further where
    // the paragraph's start makes it syntax.
    void put_form(char32_t c, std::string_view form) {
        bool escape = false;
        switch (c) {
        case U'#': case U'+': case U'-': escape = !wrote_; break;
        case U'.': case U')': escape = onlyDigits_ && leadingDigits_ > 0 && leadingDigits_ <= 9; break;
        default: break;
        }
        if (c >= U'0' && c <= U'9' && onlyDigits_) ++leadingDigits_;
        else onlyDigits_ = false;
        const std::array<char, 2> escaped{'\\', static_cast<char>(c)}; // these are ASCII
        if (escape) form = std::string_view(escaped.data(), escaped.size());
        // The first character of its Markdown form.
        content(form, form.front() == '\\' ? U'\\' : c);
    }

    // Text whose Markdown form is `form`, starting with `first`: the
    // styles synced first, the held spaces written between the tags closed
    // and those opened, so that no emphasis starts or ends with a space.
    void content(std::string_view form, char32_t first) {
        if (!wrote_ && blockWritten_) buf_.push('\n');
        std::size_t keep = 0;
        while (keep < open_.size() && (want_ & bit(open_[keep])) != 0) ++keep;
        close_from(keep);
        if (pendingSpaces_ > 0) {
            buf_.append(pendingSpaces_, ' ');
            pendingSpaces_ = 0;
            prev_ = U' ';
            separateAfterClose_ = false;
        }
        // The tags to open, from the outside in.
        unsigned open = 0;
        for (const Tag t : open_) open |= bit(t);
        for (unsigned opening = want_ & ~open; opening != 0; opening &= opening - 1) {
            const auto i = static_cast<std::size_t>(std::countr_zero(opening));
            const auto t = static_cast<Tag>(i);
            if (t == Tag::Bold) {
                // What follows the ** is the next tag's '<' or the text.
                const bool innerTag = (opening & (opening - 1)) != 0;
                const char32_t next = innerTag ? U'<' : first;
                const bool prevWord = prev_ != 0 && prev_ != U' ' && !ascii_punct(prev_);
                if (prevWord && !ascii_alnum(next)) write_raw(kSeparator, U'>');
                else separate_if_needed(U'*');
            } else {
                separate_if_needed(U'<');
            }
            write_raw(kOpen[i], static_cast<char32_t>(static_cast<unsigned char>(kOpen[i].back())));
            open_.push_back(t);
        }
        separate_if_needed(first);
        write_raw(form, form.empty() ? first : static_cast<char32_t>(static_cast<unsigned char>(form.back())));
        if (!form.empty() && static_cast<unsigned char>(form.back()) >= 0x80) prev_ = U'a'; // a letter, as far as ** cares
        wrote_ = true;
        synced_ = true; // the tags open are those wanted
    }

    // After a closing ** that followed punctuation, a letter or digit
    // would keep it from closing: a separator goes between.
    void separate_if_needed(char32_t next) {
        if (separateAfterClose_ && next != U' ' && !ascii_punct(next)) append_short(kSeparator);
        separateAfterClose_ = false;
    }

    void write_raw(std::string_view s, char32_t last) {
        append_short(s);
        prev_ = last;
    }
    // Tags, forms and separators are short: copied inline as two pieces
    // that may overlap, each inside `s`.
    void append_short(std::string_view s) {
        const std::size_t n = s.size();
        if (n > 8) return buf_.append(s);
        char *at = buf_.reserve(8);
        const char *p = s.data();
        if (n >= 4) {
            std::memcpy(at, p, 4);
            std::memcpy(at + n - 4, p + n - 4, 4);
        } else if (n >= 2) {
            std::memcpy(at, p, 2);
            std::memcpy(at + n - 2, p + n - 2, 2);
        } else if (n == 1) {
            *at = *p;
        }
        buf_.set_end(at + n);
    }

    void close_from(std::size_t keep) {
        while (open_.size() > keep) {
            const Tag t = open_.back();
            open_.pop_back();
            const auto i = static_cast<std::size_t>(t);
            const bool afterWord = ascii_alnum(prev_) || prev_ == U'a';
            write_raw(kClose[i], static_cast<char32_t>(static_cast<unsigned char>(kClose[i].back())));
            if (t == Tag::Bold) separateAfterClose_ = !afterWord;
        }
    }

    Output &out_;
    RenderOptions options_;
    ByteBuffer buf_;
    HeldBytes furniture_;
    std::unique_ptr<FurnitureText> pages_; // the printed pages, unless furniture is omitted
    unsigned want_ = 0;    // the tags the style asks for, by bit()
    std::vector<Tag> open_; // from the outside in
    bool inParagraph_ = false;
    bool blockWritten_ = false;
    uint64_t wrote_ = false;      // characters written in the paragraph
    uint32_t leadingDigits_ = 0;
    bool onlyDigits_ = true;
    std::size_t pendingSpaces_ = 0;
    char32_t prev_ = 0;          // the last character written (0: none)
    bool separateAfterClose_ = false;
    uint64_t breaksInside_ = 0;
    bool synced_ = false; // the tags open are the ones want_ asks for
    std::array<uint64_t, 256> forms_{};
    std::array<bool, 256> spaces_{};
    std::array<uint8_t, 256> sizes_{};
    std::array<char32_t, 256> lasts_{};
    const CodePage *formsOf_ = nullptr; // the code page forms_ are made for
    bool blocks_ = false; // maybe_escaped() tells the bytes that are their own forms
};

} // namespace

std::unique_ptr<Generator> make_markdown(Output &out, const RenderOptions &options) {
    return std::make_unique<MarkdownGenerator>(out, options);
}

} // namespace vw3::generators
