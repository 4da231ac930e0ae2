// HTML5 output. A document with page breaks or page furniture is written
// as its printed pages (one <section> each, its header and footer with the
// page's number, its lines as the PDF sets them); one with neither as one
// flowing page: a <p> per paragraph, indents and alignment as inline CSS
// in pt. Character styles are inline elements kept well nested.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "../line_fill.hpp"
#include "byte_buffer.hpp"
#include "generators.h"
#include "held_bytes.hpp"

namespace vw3::generators {
namespace {

// One line of the 12 pt face: the height of an empty line and of a gap.
constexpr const char *kFlowingBody =
    "body{margin:2em auto;max-width:612pt;font-family:\"Courier New\",Courier,monospace;"
    "font-size:12pt;line-height:15pt}\n"
    // A word wider than the line breaks rather than run off the page.
    "p{margin:0;white-space:pre-wrap;overflow-wrap:anywhere}\n";
// The character styles, in both forms.
constexpr const char *kStyle =
    "p.empty{height:15pt}\n"
    "p.gap{margin-bottom:15pt}\n"
    "u.double{text-decoration-style:double}\n"
    // Raised and lowered characters keep the advance of the full size, so
    // that columns set with spaces stay aligned, and the line's height:
    // the run is drawn smaller and shifted in a box of its full width, as
    // one piece of text (spacing its letters apart would break its words).
    "sub,sup{display:inline-block;vertical-align:baseline;font-size:100%;line-height:inherit;"
    "transform-origin:0 100%}\n"
    "sup{transform:translateY(-0.3em) scale(0.75)}\n"
    "sub{transform:translateY(0.1em) scale(0.75)}\n"
    ".v2{letter-spacing:-0.15em}\n"
    ".v3{letter-spacing:0.6em}\n"
    ".v4{font-family:Georgia,serif}\n"
    ".markup{color:#808080}\n";
// The flowing page's furniture: written where it stands.
constexpr const char *kFlowingFurniture =
    "header,footer{white-space:pre-wrap;color:#606060}\n"
    "@media print{body{margin:0;max-width:none}"
    "header{position:running(header)}footer{position:running(footer)}"
    "@page{@top-center{content:element(header)}@bottom-center{content:element(footer)}}}\n";

// Inline elements, in the order they nest when opened together: the
// variant outermost, sub- and superscript innermost.
enum class Inline : std::uint8_t { Variant2, Variant3, Variant4, Bold, Underline, DoubleUnderline, Strike, Subscript, Superscript };

struct InlineTag {
    Inline kind;
    const char *open;
    const char *close;
};

constexpr std::array<InlineTag, 9> kTags{{
    {Inline::Variant2, "<span class=\"v2\">", "</span>"},
    {Inline::Variant3, "<span class=\"v3\">", "</span>"},
    {Inline::Variant4, "<span class=\"v4\">", "</span>"},
    {Inline::Bold, "<b>", "</b>"},
    {Inline::Underline, "<u>", "</u>"},
    {Inline::DoubleUnderline, "<u class=\"double\">", "</u>"},
    {Inline::Strike, "<s>", "</s>"},
    {Inline::Subscript, "<sub>", "</sub>"},
    {Inline::Superscript, "<sup>", "</sup>"},
}};

const InlineTag &tag(Inline kind) { return kTags[static_cast<std::size_t>(kind)]; }

// UTF-8 text that printable_name() made valid and free of controls.
void append_escaped_utf8(std::string &out, std::string_view text) {
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) append_html_char(out, static_cast<char32_t>(b));
        else out.push_back(c);
    }
}

// Twips as pt: twips / 20, exact to two decimals.
void append_pt(std::string &out, std::int64_t t) {
    const std::int64_t magnitude = t < 0 ? -t : t;
    if (t < 0) out += '-';
    out += std::to_string(magnitude / 20);
    const std::int64_t hundredths = (magnitude % 20) * 5;
    if (hundredths != 0) {
        out += '.';
        out += static_cast<char>('0' + hundredths / 10);
        if (hundredths % 10 != 0) out += static_cast<char>('0' + hundredths % 10);
    }
    out += "pt";
}

// The document's head up to <body>, with `style` for its rules.
std::string head_html(const RenderOptions &options, std::string_view style) {
    std::string head = "<!DOCTYPE html>\n<html lang=\"und\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    append_escaped_utf8(head, document_title(options));
    head += "</title>\n";
    if (const std::string date = iso_date(options); !date.empty())
        head += "<meta name=\"dcterms.modified\" content=\"" + date + "\">\n";
    head += "<style>\n";
    head += style;
    head += "</style>\n</head>\n<body>\n";
    return head;
}

// Make the open elements `open` match `style`: keep the longest run from
// the outside that is still wanted, close the rest, then open what is
// missing. Closing from the inside keeps the markup well nested; an
// element closed only because an outer one went off is reopened.
template <class Out> void close_top(Out &out, std::vector<Inline> &open) {
    out.append(std::string_view(tag(open.back()).close));
    open.pop_back();
}
// The elements `style` wants, a bit each by Inline: the styles' from a
// table by their bits, the variant's by its number.
constexpr std::array<std::uint16_t, 1u << kStyleCount> kStyleInlines = [] {
    std::array<std::uint16_t, 1u << kStyleCount> t{};
    constexpr std::pair<Style, Inline> kPairs[] = {
        {Style::Bold, Inline::Bold},           {Style::Underline, Inline::Underline},
        {Style::DoubleUnderline, Inline::DoubleUnderline}, {Style::Strike, Inline::Strike},
        {Style::Subscript, Inline::Subscript}, {Style::Superscript, Inline::Superscript}};
    for (unsigned bits = 0; bits < t.size(); ++bits)
        for (const auto &[st, k] : kPairs)
            if (bits >> static_cast<unsigned>(st) & 1u) t[bits] |= static_cast<std::uint16_t>(1u << static_cast<unsigned>(k));
    return t;
}();
unsigned wanted_inline(const CharStyle &style) {
    unsigned want = kStyleInlines[style.styles.bits() & ((1u << kStyleCount) - 1)];
    if (const std::uint8_t v = style.shown_variant(); v >= 2) want |= 1u << (v - 2);
    return want;
}
template <class Out> void sync_inline(Out &out, std::vector<Inline> &open, const CharStyle &style) {
    if (open.empty() && style.styles.empty() && style.shown_variant() == 1) return; // plain text, nothing open
    const unsigned want = wanted_inline(style);
    unsigned isOpen = 0;
    for (Inline k : open) isOpen |= 1u << static_cast<unsigned>(k);
    if (isOpen == want) return; // each open one wanted and none missing: nothing changes

    std::size_t keep = 0;
    while (keep < open.size() && (want >> static_cast<unsigned>(open[keep]) & 1u)) ++keep;
    while (open.size() > keep) close_top(out, open);
    isOpen = 0;
    for (Inline k : open) isOpen |= 1u << static_cast<unsigned>(k);
    for (const InlineTag &t : kTags) {
        const unsigned b = 1u << static_cast<unsigned>(t.kind);
        if ((want & b) && !(isOpen & b)) {
            out.append(std::string_view(t.open));
            open.push_back(t.kind);
        }
    }
}

// A document without page breaks or page furniture: one flowing page, a
// <p> per paragraph, lines wrapped by the browser.
class FlowingHtml final : public DocumentHandler {
public:
    FlowingHtml(Output &out, const RenderOptions &options) : out_(out), options_(options), forms_([&](uint8_t b) {
              std::string f;
              append_html_char(f, options.codePage[b]);
              return f;
          }) {
        std::string style = kFlowingBody;
        style += kStyle;
        style += kFlowingFurniture;
        out_.write(head_html(options, style));
    }

    void paragraph_start(const ParagraphStyle &style) override {
        para_ = style;
        content_ = false;
        inPara_ = true;
        written_ = false;
    }
    void paragraph_align(Align align) override {
        para_.align = align;
        if (!written_) return;
        // Its start is written: the rest goes on in a paragraph of its own.
        close_markup();
        while (!open_.empty()) close_top();
        inSync_ = false;
        body_ += "</p>\n";
        para_.indents.firstLine = para_.indents.left;
        para_.pageBreakBefore = false;
        body_ += open_tag("");
        out_.write(body_);
        body_.clear();
    }
    void style_changed(const CharStyle &style) override { style_ = style; }
    void text(const TextRun &run) override {
        start_text();
        forms_.append(body_, run.bytes());
        bound();
    }
    void hard_space() override {
        start_text();
        body_ += "&nbsp;";
    }
    void hard_hyphen() override {
        start_text();
        body_ += "&#8209;"; // no-break hyphen
    }
    void dot_command(const DotCommand &command) override {
        if (!options_.showMarkup || command.text.empty()) return;
        content_ = true;
        if (!markupOpen_) {
            sync_inline();
            body_ += "<span class=\"markup\">";
            markupOpen_ = true;
        }
        for (char32_t c : command.text) append_html_char(body_, c);
    }
    void header_footer(const HeaderFooter &hf) override {
        std::string line = hf.footer ? "<footer" : "<header";
        if (hf.selector == PageSelector::Odd) line += " class=\"odd\"";
        else if (hf.selector == PageSelector::Even) line += " class=\"even\"";
        if (hf.align == Align::Center) line += " style=\"text-align:center\"";
        else if (hf.align == Align::Right) line += " style=\"text-align:right\"";
        line += '>';
        for (const HeaderRun &r : hf.runs) {
            for (char32_t c : r.text) {
                if (c == U'#') line += "<span class=\"page-number\">#</span>";
                else if (c == 0x00A0) line += "&nbsp;";
                else if (c == 0x2011) line += "&#8209;";
                else append_html_char(line, c);
            }
        }
        line += hf.footer ? "</footer>\n" : "</header>\n";
        if (inParagraph()) pendingFurniture_.append(line);
        else out_.write(line);
    }
    void paragraph_end(ParagraphEnd how) override {
        close_markup();
        while (!open_.empty()) close_top();
        inSync_ = false;
        std::string line;
        if (!written_) line = open_tag(content_ ? how == ParagraphEnd::EmptyLine ? " class=\"gap\"" : "" : " class=\"empty\"");
        line += body_;
        line += "</p>\n";
        // Written before its end was known: the gap is an empty line.
        if (written_ && how == ParagraphEnd::EmptyLine) line += "<p class=\"empty\"></p>\n";
        out_.write(line);
        pendingFurniture_.write_to(out_);
        body_.clear();
        inPara_ = false;
        written_ = false;
    }
    void document_end() override { out_.write("</body>\n</html>\n"); }

private:
    bool inParagraph() const { return inPara_; }
    // The <p> start tag with the paragraph's indents and alignment.
    std::string open_tag(const char *cls) const {
        std::string line = "<p";
        line += cls;
        // Kept on the page (the body's 612 pt) however wide the rulers are.
        const PageIndents in = fit_indents(para_, VW3_TEXT_BOUND_RIGHT);
        line += " style=\"margin-left:";
        append_pt(line, in.left);
        line += ";margin-right:";
        append_pt(line, in.right);
        line += ";text-indent:";
        append_pt(line, in.firstLine);
        if (para_.align == Align::Center) line += ";text-align:center";
        else if (para_.align == Align::Right) line += ";text-align:right";
        if (para_.pageBreakBefore) line += ";break-before:page";
        line += "\">";
        return line;
    }
    // A paragraph is held until its end (which says whether an empty line
    // follows it) only while it is short; past kHold it is written as it
    // comes.
    static constexpr std::size_t kHold = 64 * 1024;
    void bound() {
        if (body_.size() < kHold) return;
        if (!written_) out_.write(open_tag(""));
        written_ = true;
        out_.write(body_);
        body_.clear();
    }
    void start_text() {
        bound();
        content_ = true;
        close_markup();
        sync_inline();
    }
    void close_markup() {
        if (markupOpen_) body_ += "</span>";
        markupOpen_ = false;
    }

    void sync_inline() {
        if (inSync_ && synced_ == style_) return;
        inSync_ = true;
        synced_ = style_;
        generators::sync_inline(body_, open_, style_);
    }
    void close_top() { generators::close_top(body_, open_); }

    Output &out_;
    RenderOptions options_;
    ParagraphStyle para_;
    CharStyle style_, synced_;
    bool inSync_ = false;
    bool content_ = false;
    bool inPara_ = false;
    bool written_ = false;      // the paragraph's start tag is out
    std::string body_;          // the paragraph in progress
    HeldBytes pendingFurniture_; // headers met inside it
    std::vector<Inline> open_;  // open inline elements, outermost first
    bool markupOpen_ = false;
    ByteForms forms_; // each byte of the code page, escaped
};


// Pages as printed: a sheet of US Letter, one-inch margins, the header and
// footer half an inch from its edges, a row for each line of the page.
constexpr const char *kPagedBody =
    "body{margin:0;background:#d8d8d8;font-family:\"Courier New\",Courier,monospace;"
    "font-size:12pt;line-height:12pt}\n"
    "section.page{box-sizing:border-box;position:relative;width:612pt;height:792pt;margin:12pt auto;"
    "padding:72pt 0 0 72pt;background:#fff;color:#000;overflow:hidden;break-after:page}\n"
    "section.page:last-of-type{break-after:auto}\n"
    "section.page div{white-space:pre;height:12pt}\n"
    "section.page header,section.page footer{position:absolute;left:72pt;width:468pt;height:12pt;"
    "white-space:pre;color:#606060}\n"
    "section.page header{top:36pt}\n"
    "section.page footer{top:744pt}\n"
    // Rows as close as the PDF's: a lowered run drawn larger and nearer its
    // line, so that it reads as a part of it.
    "section.page sub{transform:translateY(0.1em) scale(0.8)}\n"
    "section.page sup{transform:translateY(-0.3em) scale(0.8)}\n"
    "@page{size:612pt 792pt;margin:0}\n"
    "@media print{body{background:none}section.page{margin:0}}\n";

// Points to two decimals.
std::string points(double pt) {
    const auto hundredths = static_cast<std::int64_t>(pt * 100 + 0.5);
    std::string s = std::to_string(hundredths / 100);
    if (const std::int64_t frac = hundredths % 100; frac != 0) {
        s += '.';
        s += static_cast<char>('0' + frac / 10);
        if (frac % 10 != 0) s += static_cast<char>('0' + frac % 10);
    }
    return s + "pt";
}

// The form of a character of a page's line: the hard space and hyphen as
// entities, the rest as append_html_char() makes it; ASCII from a table,
// each form at most kFormMax bytes.
constexpr std::size_t kFormMax = 8;
struct AsciiForm {
    std::array<char, kFormMax> bytes{};
    std::uint8_t size = 0;
};
const std::array<AsciiForm, 128> &ascii_forms() {
    static const std::array<AsciiForm, 128> forms = [] {
        std::array<AsciiForm, 128> t{};
        for (char32_t c = 0; c < 128; ++c) {
            std::string f;
            append_html_char(f, c);
            t[c].size = static_cast<std::uint8_t>(f.size());
            std::memcpy(t[c].bytes.data(), f.data(), f.size());
        }
        return t;
    }();
    return forms;
}
char *put_wide(char *at, char32_t c) {
    const auto put = [&](std::string_view f) {
        std::memcpy(at, f.data(), f.size());
        return at + f.size();
    };
    if (c == 0x00A0) return put("&nbsp;");
    if (c == 0x2011) return put("&#8209;");
    // What HTML text may not hold (append_html_char's rule).
    if (c < 0xA0 || c == 0xFFFE || c == 0xFFFF || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) c = 0xFFFD;
    if (c < 0x800) {
        *at++ = static_cast<char>(0xC0 | (c >> 6));
    } else {
        if (c < 0x10000) {
            *at++ = static_cast<char>(0xE0 | (c >> 12));
        } else {
            *at++ = static_cast<char>(0xF0 | (c >> 18));
            *at++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        }
        *at++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    *at++ = static_cast<char>(0x80 | (c & 0x3F));
    return at;
}
// One character's form at `at`, which has kFormMax bytes of room.
char *put_char(char *at, char32_t c, const std::array<AsciiForm, 128> &forms) {
    if (c >= 0x80) return put_wide(at, c);
    std::memcpy(at, forms[c].bytes.data(), kFormMax); // the whole slot: one fixed-size copy
    return at + forms[c].size;
}
void append_page_text(ByteBuffer &out, std::u32string_view text) {
    const std::array<AsciiForm, 128> &forms = ascii_forms();
    char *at = out.reserve(kFormMax * text.size());
    const auto one = [&](char32_t c) { at = put_char(at, c, forms); };
    std::size_t i = 0;
    const char32_t *p = text.data();
#if defined(__SSE2__)
    // Eight characters at a time where they are printable ASCII that
    // stands for itself: narrowed to bytes and stored at once.
    const __m128i low = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7F), amp = _mm_set1_epi8('&'),
                  lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), quot = _mm_set1_epi8('"');
    for (; i + 8 <= text.size(); i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i + 4));
        // Saturating: anything above 0x7F (or negative as signed) ends up
        // at or above 0x80, which the signed comparison stops at with the
        // controls.
        const __m128i w = _mm_packs_epi32(a, b);
        const __m128i x = _mm_packus_epi16(w, w);
        const __m128i stop = _mm_or_si128(
            _mm_or_si128(_mm_cmplt_epi8(x, low), _mm_cmpeq_epi8(x, del)),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, amp), _mm_cmpeq_epi8(x, lt)),
                         _mm_or_si128(_mm_cmpeq_epi8(x, gt), _mm_cmpeq_epi8(x, quot))));
        if ((_mm_movemask_epi8(stop) & 0xFF) == 0) {
            _mm_storel_epi64(reinterpret_cast<__m128i *>(at), x);
            at += 8;
        } else {
            for (std::size_t k = i; k < i + 8; ++k) one(p[k]);
        }
    }
#endif
    for (; i < text.size(); ++i) one(p[i]);
    out.set_end(at);
}

// The cells of a page's line kept as their HTML forms: a line is its
// bytes and its runs of one style, ready to be written. A space cell is
// the byte 0x20 and no other form holds one; a form is an entity from '&'
// to ';', a UTF-8 sequence or one ASCII byte, so the bytes split back
// into cells where a line breaks inside them.
struct FormRun {
    std::size_t from; // its first byte in the line
    CharStyle style;
    LineRun::Kind kind;
};
struct FormCell {
    std::array<char, kFormMax> bytes{};
    std::uint8_t size = 0;
    CharStyle style;
    LineRun::Kind kind = LineRun::Kind::Text;
};
FormCell form_cell(char32_t c, const CharStyle &style, LineRun::Kind kind) {
    FormCell f;
    f.size = static_cast<std::uint8_t>(put_char(f.bytes.data(), c, ascii_forms()) - f.bytes.data());
    f.style = style;
    f.kind = kind;
    return f;
}
std::size_t form_size(std::string_view bytes, std::size_t i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t j = i + 1;
    if (c == '&') {
        while (bytes[j - 1] != ';') ++j;
    } else if (c >= 0xC0) {
        while (j < bytes.size() && (static_cast<unsigned char>(bytes[j]) & 0xC0) == 0x80) ++j;
    }
    return j - i;
}

// Told of each line the store fills.
class FormLineSink {
public:
    virtual ~FormLineSink() = default;
    virtual void form_line(const detail::LinePlace &p, std::string_view bytes, const std::vector<FormRun> &runs) = 0;
};

// The line fill's store (line_fill.hpp) over forms; the same lines as
// LineLayout's, whose store keeps the characters instead.
class FormStore {
public:
    using Cell = FormCell;
    using Space = detail::StyledSpace;
    struct Rest {
        std::string bytes;
        std::vector<FormRun> runs;
    };
    using Fill = detail::LineFill<FormStore>;

    explicit FormStore(FormLineSink &sink) : sink_(sink) {}

    // What fill_units() adds next: document bytes of `page`, or characters.
    void set_bytes(const CharStyle &style, const CodePage &page) {
        style_ = style;
        kind_ = LineRun::Kind::Text;
        // A reader's code page stands for its whole document.
        if (&page != page_) {
            page_ = &page;
            forms_ = std::make_unique<ByteForms>([&](uint8_t b) {
                const FormCell f = form_cell(page[b], {}, LineRun::Kind::Text);
                return std::string(f.bytes.data(), f.size);
            });
            for (std::size_t b = 0; b < 256; ++b) spaces_[b] = page[static_cast<uint8_t>(b)] == U' ';
        }
    }
    void set_chars(const CharStyle &style, LineRun::Kind kind) {
        style_ = style;
        kind_ = kind;
    }
    bool space(unsigned char b) const { return spaces_[b]; }
    static bool space(char32_t c) { return c == U' '; }
    Space held_space() const { return {style_, kind_}; }
    Cell cell(unsigned char b) const { return form_cell(page_->operator[](b), style_, kind_); }
    Cell cell(char32_t c) const { return form_cell(c, style_, kind_); }
    // Whole words from b[i] on after `spaces` held ones, as far as they end
    // within `room` cells (LineFill::room()).
    template <class Unit>
    std::size_t place_words(const Unit *b, std::size_t i, std::size_t n, std::size_t spaces, std::size_t room) {
        const std::size_t end = detail::words_end(b, i, n, room, [&](Unit u) { return space(u); });
        if (end == i) return i;
        for (std::size_t k = 0; k < spaces; ++k) place_held();
        start_run(style_, kind_);
        append_units(b + i, end - i);
        count_ += end - i;
        return end;
    }

    void clear() {
        bytes_.clear();
        runs_.clear();
        count_ = 0;
        drop_held();
    }
    std::size_t count() const { return count_; }
    void push(const Cell &c) {
        start_run(c.style, c.kind);
        bytes_.append(c.bytes.data(), c.size);
        ++count_;
    }
    void hold(const Space &s, uint64_t n) { held_.hold(s, n); }
    void drop_held() { held_.clear(); }
    void place_held() {
        const Space r = held_.take();
        start_run(r.style, r.kind);
        bytes_.push(' ');
        ++count_;
    }
    // After the last cell that is no space and stands before one that is.
    std::size_t last_word_end() const {
        const char *b = bytes_.data();
        std::size_t i = bytes_.size();
        while (i > 0 && !(b[i - 1] != ' ' && i < bytes_.size() && b[i] == ' ')) --i;
        return i;
    }
    Rest cut(std::size_t at) {
        Rest rest;
        rest.bytes.assign(bytes_.view(at, bytes_.size()));
        std::size_t r = runs_.size();
        while (r > 0 && runs_[r - 1].from > at) --r;
        // runs_[r - 1] holds `at`.
        for (std::size_t k = r - 1; k < runs_.size(); ++k)
            rest.runs.push_back(FormRun{std::max(runs_[k].from, at) - at, runs_[k].style, runs_[k].kind});
        runs_.resize(runs_[r - 1].from == at ? r - 1 : r);
        bytes_.resize_down(at);
        for (std::size_t i = 0; i < rest.bytes.size(); i += form_size(rest.bytes, i)) --count_;
        return rest;
    }
    void replay(const Rest &rest, Fill &fill) {
        const std::string &b = rest.bytes;
        std::size_t i = 0, r = 0;
        while (i < b.size() && b[i] == ' ') ++i;
        while (i < b.size()) {
            while (r + 1 < rest.runs.size() && rest.runs[r + 1].from <= i) ++r;
            const FormRun &run = rest.runs[r];
            if (b[i] == ' ') {
                fill.space(Space{run.style, run.kind});
                ++i;
                continue;
            }
            FormCell c;
            c.size = static_cast<std::uint8_t>(form_size(b, i));
            std::memcpy(c.bytes.data(), b.data() + i, c.size);
            c.style = run.style;
            c.kind = run.kind;
            fill.cell(c);
            i += c.size;
        }
    }
    // The held spaces stay: a long word's line goes on after them.
    void emit(const detail::LinePlace &p) {
        sink_.form_line(p, bytes_.view(), runs_);
        bytes_.clear();
        runs_.clear();
        count_ = 0;
    }

private:
    void start_run(const CharStyle &style, LineRun::Kind kind) {
        if (runs_.empty() || !(runs_.back().style == style) || runs_.back().kind != kind)
            runs_.push_back(FormRun{bytes_.size(), style, kind});
    }
    void append_units(const unsigned char *b, std::size_t n) {
        bytes_.set_end(forms_->put(bytes_.reserve(forms_->room(n)), std::string_view(reinterpret_cast<const char *>(b), n)));
    }
    void append_units(const char32_t *b, std::size_t n) { append_page_text(bytes_, std::u32string_view(b, n)); }

    FormLineSink &sink_;
    ByteBuffer bytes_;           // the line's forms
    std::vector<FormRun> runs_;  // its runs, in order
    std::size_t count_ = 0;      // its cells
    detail::HeldSpaces held_;    // spaces after the last cell
    CharStyle style_;
    LineRun::Kind kind_ = LineRun::Kind::Text;
    const CodePage *page_ = nullptr;
    std::unique_ptr<ByteForms> forms_; // each byte of page_ as its form
    std::array<bool, 256> spaces_{};
};

// A document with page breaks or page furniture: the printed pages of the
// one pagination, each a <section> with its own header and footer, its
// lines set as the PDF sets them (the same fill and paragraph rules as
// BasicPageHandler's, over forms).
class PagedHtml final : public DocumentHandler, Pagination::Sink, FormLineSink {
public:
    // The body only: its head (head()) needs the whole document's pitch.
    PagedHtml(Output &out, const RenderOptions &options)
        : out_(out), store_(*this), fill_(store_, LayoutOptions{}), showMarkup_(options.showMarkup) {}
    static std::string head(const RenderOptions &options, Pitch pitch) {
        std::string style = kPagedBody;
        style += kStyle;
        // The face whose advance is one column (0.6 em) at the document's pitch.
        if (pitch.perInch != 10) style += "section.page{font-size:" + points(pitch.column_points() / 0.6) + "}\n";
        return head_html(options, style);
    }

    void paragraph_start(const ParagraphStyle &style) override {
        fill_.start(style);
        flow_.start();
    }
    void paragraph_end(ParagraphEnd how) override {
        const bool held = fill_.holds_text();
        fill_.end();
        const ParagraphFlow::End e = flow_.end(held, how);
        if (e.blankLine) blank_line();
        for (uint64_t i = 0; i < e.pageBreaks; ++i) pages_.page_break(*this);
    }
    void page_break() override {
        if (flow_.page_break()) pages_.page_break(*this);
    }
    void style_changed(const CharStyle &style) override { style_ = style; }
    void paragraph_align(Align align) override { fill_.set_align(align); }
    void header_footer(const HeaderFooter &hf) override { pages_.define(hf); }
    // Text outside a paragraph is not laid out, as in the PDF.
    void text(const TextRun &run) override {
        if (!flow_.open()) return;
        pages_.begin(*this);
        store_.set_bytes(style_, run.code_page());
        detail::fill_bytes(fill_, store_, run.bytes());
    }
    void hard_space() override {
        if (!flow_.open()) return;
        pages_.begin(*this);
        fill_.cell(form_cell(0x00A0, style_, LineRun::Kind::Text));
    }
    void hard_hyphen() override {
        if (!flow_.open()) return;
        pages_.begin(*this);
        fill_.cell(form_cell(U'-', style_, LineRun::Kind::Text));
    }
    void dot_command(const DotCommand &command) override {
        if (!showMarkup_) return;
        store_.set_chars(style_, LineRun::Kind::Markup);
        detail::fill_units(fill_, store_, command.text.data(), command.text.size());
    }
    void document_end() override {
        if (!done_) pages_.finish(*this);
        done_ = true;
        buf_.append(std::string_view("</body>\n</html>\n"));
        out_.write(buf_.view());
        buf_.clear();
    }

private:
    // The pages go out in blocks.
    void bound() {
        if (buf_.size() < kWriteBlock) return;
        out_.write(buf_.view());
        buf_.clear();
    }
    void page_open(const Pagination::Page &page) override {
        buf_.append(std::string_view("<section class=\"page\" id=\"page-"));
        buf_.append(std::to_string(page.number));
        buf_.append(std::string_view("\">\n"));
        if (const HeaderFooter *h = page.header()) furniture(*h, page.number);
    }
    void page_close(const Pagination::Page &page) override {
        if (const HeaderFooter *f = page.footer()) furniture(*f, page.number);
        buf_.append(std::string_view("</section>\n"));
        bound();
    }
    void furniture(const HeaderFooter &hf, uint64_t page) {
        buf_.append(std::string_view(hf.footer ? "<footer" : "<header"));
        if (hf.align == Align::Center) buf_.append(std::string_view(" style=\"text-align:center\""));
        else if (hf.align == Align::Right) buf_.append(std::string_view(" style=\"text-align:right\""));
        buf_.push('>');
        for (const HeaderRun &r : hf.runs) {
            sync_inline(buf_, open_, r.style);
            append_page_text(buf_, with_page_number(r.text, page));
        }
        while (!open_.empty()) close_top(buf_, open_);
        buf_.append(std::string_view(hf.footer ? "</footer>\n" : "</header>\n"));
    }

    // Each line (or piece) is a row; the pieces of a line wider than the
    // page go on the rows after it, from the column it started at, as in
    // the PDF.
    void form_line(const detail::LinePlace &p, std::string_view bytes, const std::vector<FormRun> &runs) override {
        if (!continuing_) column_ = p.placed ? p.column : 0;
        continuing_ = p.continues;
        pages_.line(*this);
        buf_.append(std::string_view("<div>"));
        buf_.append(static_cast<std::size_t>(column_ > 0 ? column_ : 0), ' ');
        for (std::size_t k = 0; k < runs.size(); ++k) {
            const FormRun &r = runs[k];
            const std::string_view text = bytes.substr(r.from, (k + 1 < runs.size() ? runs[k + 1].from : bytes.size()) - r.from);
            sync_inline(buf_, open_, r.style);
            if (r.kind == LineRun::Kind::Markup) {
                buf_.append(std::string_view("<span class=\"markup\">"));
                buf_.append(text);
                buf_.append(std::string_view("</span>"));
            } else {
                buf_.append(text);
            }
        }
        while (!open_.empty()) close_top(buf_, open_);
        buf_.append(std::string_view("</div>\n"));
        bound();
    }
    void blank_line() {
        pages_.line(*this);
        buf_.append(std::string_view("<div></div>\n"));
        bound();
    }

    Output &out_;
    FormStore store_;
    FormStore::Fill fill_;
    ParagraphFlow flow_;
    Pagination pages_;
    CharStyle style_;
    bool showMarkup_;
    ByteBuffer buf_; // the pages not yet written
    std::vector<Inline> open_;
    int32_t column_ = 0;
    bool continuing_ = false;
    bool done_ = false; // the last page is closed
};

// The events of a document held until it is known which form it takes:
// each a tag byte and its fields, in a HeldBytes (memory, then an
// anonymous file), handed on again in order.
class EventLog {
public:
    void paragraph_start(const ParagraphStyle &style) { put(Tag::ParagraphStart, style); }
    void paragraph_end(ParagraphEnd how) { put(Tag::ParagraphEnd, how); }
    void style_changed(const CharStyle &style) { put(Tag::Style, style); }
    void paragraph_align(Align align) { put(Tag::Align, align); }
    void ruler(const Ruler &ruler) { put(Tag::Ruler, ruler); }
    void hard_space() { put(Tag::HardSpace); }
    void hard_hyphen() { put(Tag::HardHyphen); }
    void text(const TextRun &run) {
        std::size_t page = 0;
        while (page < pages_.size() && pages_[page] != &run.code_page()) ++page;
        if (page == pages_.size()) pages_.push_back(&run.code_page());
        put(Tag::Text, static_cast<uint32_t>(page));
        put_bytes(run.bytes());
    }
    void dot_command(const DotCommand &command) {
        put(Tag::Dot, command.kind);
        put_bytes(command.bytes);
        put_bytes(std::string_view(reinterpret_cast<const char *>(command.text.data()), command.text.size() * sizeof(char32_t)));
    }

    // Every event held, to `to`, in order; the log is empty after.
    void replay(DocumentHandler &to) {
        Reader reader(to, pages_);
        held_.write_to(reader);
        reader.done();
    }

private:
    enum class Tag : uint8_t { ParagraphStart, ParagraphEnd, Style, Align, Ruler, HardSpace, HardHyphen, Text, Dot };

    void append(std::string_view b) { held_.append(b); }
    template <class T> void put_value(const T &v) {
        static_assert(std::is_trivially_copyable_v<T>);
        append(std::string_view(reinterpret_cast<const char *>(&v), sizeof v));
    }
    void put(Tag tag) { put_value(tag); }
    template <class T> void put(Tag tag, const T &v) {
        char rec[1 + sizeof(T)];
        static_assert(std::is_trivially_copyable_v<T>);
        rec[0] = static_cast<char>(tag);
        std::memcpy(rec + 1, &v, sizeof v);
        append(std::string_view(rec, sizeof rec));
    }
    void put_bytes(std::string_view b) {
        put_value(static_cast<uint64_t>(b.size()));
        append(b);
    }

    // Takes the log back as it is read out, a record whenever one is whole.
    class Reader final : public Output {
    public:
        Reader(DocumentHandler &to, const std::vector<const CodePage *> &pages) : to_(to), pages_(pages) {}
        void write(std::string_view bytes) override {
            if (carry_.empty()) {
                const std::size_t used = records(bytes);
                carry_.assign(bytes.substr(used));
                return;
            }
            carry_.append(bytes);
            carry_.erase(0, records(carry_));
        }
        void done() const {
            if (!carry_.empty()) throw Error("the HTML output's held events were cut short");
        }

    private:
        // The whole records at the start of `b`, handed on: the bytes used.
        std::size_t records(std::string_view b) {
            std::size_t at = 0;
            for (;;) {
                const std::size_t n = record(b.substr(at));
                if (n == 0) return at;
                at += n;
            }
        }
        template <class T> static bool get(std::string_view b, std::size_t &at, T &v) {
            if (b.size() - at < sizeof v) return false;
            std::memcpy(&v, b.data() + at, sizeof v);
            at += sizeof v;
            return true;
        }
        static bool get_bytes(std::string_view b, std::size_t &at, std::string_view &v) {
            uint64_t n = 0;
            if (!get(b, at, n) || b.size() - at < n) return false;
            v = b.substr(at, static_cast<std::size_t>(n));
            at += static_cast<std::size_t>(n);
            return true;
        }
        // One record from the start of `b`: its size, or 0 while it is not whole.
        std::size_t record(std::string_view b) {
            std::size_t at = 0;
            Tag tag{};
            if (!get(b, at, tag)) return 0;
            switch (tag) {
            case Tag::ParagraphStart: {
                ParagraphStyle v;
                if (!get(b, at, v)) return 0;
                to_.paragraph_start(v);
                break;
            }
            case Tag::ParagraphEnd: {
                ParagraphEnd v{};
                if (!get(b, at, v)) return 0;
                to_.paragraph_end(v);
                break;
            }
            case Tag::Style:
                if (!get(b, at, style_)) return 0;
                to_.style_changed(style_);
                break;
            case Tag::Align: {
                Align v{};
                if (!get(b, at, v)) return 0;
                to_.paragraph_align(v);
                break;
            }
            case Tag::Ruler: {
                Ruler v;
                if (!get(b, at, v)) return 0;
                to_.ruler(v);
                break;
            }
            case Tag::HardSpace: to_.hard_space(); break;
            case Tag::HardHyphen: to_.hard_hyphen(); break;
            case Tag::Text: {
                uint32_t page = 0;
                std::string_view bytes;
                if (!get(b, at, page) || !get_bytes(b, at, bytes)) return 0;
                to_.text(TextRun(bytes, *pages_.at(page), style_));
                break;
            }
            case Tag::Dot: {
                DotCommand v;
                std::string_view bytes, text;
                if (!get(b, at, v.kind) || !get_bytes(b, at, bytes) || !get_bytes(b, at, text)) return 0;
                v.bytes.assign(bytes);
                v.text.resize(text.size() / sizeof(char32_t));
                std::memcpy(v.text.data(), text.data(), text.size());
                to_.dot_command(v);
                break;
            }
            }
            return at;
        }

        DocumentHandler &to_;
        const std::vector<const CodePage *> &pages_;
        CharStyle style_; // of the text that follows
        std::string carry_; // the start of a record not yet whole
    };

    HeldBytes held_;
    std::vector<const CodePage *> pages_; // the code pages of the text runs
};

// An Output into held bytes.
class HeldOutput final : public Output {
public:
    explicit HeldOutput(HeldBytes &held) : held_(held) {}
    void write(std::string_view bytes) override { held_.append(bytes); }

private:
    HeldBytes &held_;
};

// Writes the document in one of the two forms: pages once a page break or
// a header or footer shows that it has them, else one flowing page. Until
// then its events are held; the pages, whose head holds the pitch of the
// document's widest line, are held until its end.
class HtmlGenerator final : public Generator {
public:
    HtmlGenerator(Output &out, const RenderOptions &options) : out_(out), options_(options), pagesOut_(pages_) {}

    void document_start(const DocumentInfo &info) override {
        if (form_) form_->document_start(info);
        else info_ = info;
    }
    void document_end() override {
        if (!form_) {
            // No pages: the flowing page, from what was held.
            form_ = std::make_unique<FlowingHtml>(out_, options_);
            hand_on();
            form_->document_end();
            return;
        }
        form_->document_end();
        out_.write(PagedHtml::head(options_, widest_.widest() > 0 ? widest_.pitch() : Pitch{}));
        pages_.write_to(out_);
    }
    void paragraph_start(const ParagraphStyle &style) override {
        widest_.paragraph_start(style);
        if (form_) form_->paragraph_start(style);
        else log_.paragraph_start(style);
    }
    void paragraph_end(ParagraphEnd how) override {
        if (form_) form_->paragraph_end(how);
        else log_.paragraph_end(how);
    }
    // Both forms take the text byte by byte, whatever its runs.
    bool takes_split_runs() const override { return true; }
    void text(const TextRun &run) override {
        if (form_) form_->text(run);
        else log_.text(run);
    }
    void style_changed(const CharStyle &style) override {
        if (form_) form_->style_changed(style);
        else log_.style_changed(style);
    }
    void hard_space() override {
        if (form_) form_->hard_space();
        else log_.hard_space();
    }
    void hard_hyphen() override {
        if (form_) form_->hard_hyphen();
        else log_.hard_hyphen();
    }
    void paragraph_align(Align align) override {
        if (form_) form_->paragraph_align(align);
        else log_.paragraph_align(align);
    }
    void ruler(const Ruler &ruler) override {
        if (form_) form_->ruler(ruler);
        else log_.ruler(ruler);
    }
    void dot_command(const DotCommand &command) override {
        if (form_) form_->dot_command(command);
        else log_.dot_command(command);
    }
    void page_break() override { paged().page_break(); }
    void header_footer(const HeaderFooter &hf) override { paged().header_footer(hf); }
    void finish() override {
        if (form_) form_->finish();
    }

private:
    // The document has pages: they start from what was held.
    DocumentHandler &paged() {
        if (!form_) {
            form_ = std::make_unique<PagedHtml>(pagesOut_, options_);
            hand_on();
        }
        return *form_;
    }
    void hand_on() {
        if (info_) form_->document_start(*info_);
        log_.replay(*form_);
    }

    Output &out_;
    RenderOptions options_;
    WidestLine widest_;
    std::optional<DocumentInfo> info_; // document_start, before the form was known
    EventLog log_;
    HeldBytes pages_; // the paged form's body
    HeldOutput pagesOut_;
    std::unique_ptr<DocumentHandler> form_;
};

} // namespace

std::unique_ptr<Generator> make_html(Output &out, const RenderOptions &options) {
    return std::make_unique<HtmlGenerator>(out, options);
}

} // namespace vw3::generators
