// HTML5 output: one <p> per paragraph, indents and alignment as inline CSS
// in pt, character styles as inline elements kept well nested; headers and
// footers as <header>/<footer> elements, which print as running headers.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "generators.h"
#include "held_bytes.hpp"

namespace vw3::generators {
namespace {

// One line of the 12 pt face: the height of an empty line and of a gap.
constexpr const char *kStyle =
    "body{margin:2em auto;max-width:612pt;font-family:\"Courier New\",Courier,monospace;"
    "font-size:12pt;line-height:15pt}\n"
    // A word wider than the line breaks rather than run off the page.
    "p{margin:0;white-space:pre-wrap;overflow-wrap:anywhere}\n"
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
    ".markup{color:#808080}\n"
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

void append_escaped(std::string &out, char32_t cp) {
    switch (cp) {
    case U'&': out += "&amp;"; break;
    case U'<': out += "&lt;"; break;
    case U'>': out += "&gt;"; break;
    case U'"': out += "&quot;"; break;
    default:
        // C0/C1 controls and noncharacters are not allowed in HTML text.
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0xFFFE || cp == 0xFFFF) cp = 0xFFFD;
        append_utf8(out, cp);
    }
}

// UTF-8 text that printable_name() made valid and free of controls.
void append_escaped_utf8(std::string &out, std::string_view text) {
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) append_escaped(out, static_cast<char32_t>(b));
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

class HtmlGenerator final : public Generator {
public:
    HtmlGenerator(Output &out, const RenderOptions &options) : out_(out), options_(options), forms_([&](uint8_t b) {
              std::string f;
              append_escaped(f, options.codePage[b]);
              return f;
          }) {
        std::string head = "<!DOCTYPE html>\n<html lang=\"und\">\n<head>\n<meta charset=\"utf-8\">\n"
                           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
        // A title may not be empty.
        append_escaped_utf8(head, options.title.empty() ? std::string("Document") : printable_name(options.title));
        head += "</title>\n";
        if (const std::string date = iso_date(options); !date.empty())
            head += "<meta name=\"dcterms.modified\" content=\"" + date + "\">\n";
        head += "<style>\n";
        head += kStyle;
        head += "</style>\n</head>\n<body>\n";
        out_.write(head);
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
        for (char32_t c : command.text) append_escaped(body_, c);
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
                else append_escaped(line, c);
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

    // Make the open elements match the styles in force: keep the longest
    // run from the outside that is still wanted, close the rest, then open
    // what is missing. Closing from the inside keeps the markup well nested;
    // an element closed only because an outer one went off is reopened.
    void sync_inline() {
        if (inSync_ && synced_ == style_) return;
        inSync_ = true;
        synced_ = style_;
        std::array<bool, kTags.size()> want{};
        const std::uint8_t v = style_.shown_variant();
        if (v >= 2) want[static_cast<std::size_t>(v - 2)] = true;
        const StyleSet &s = style_.styles;
        want[static_cast<std::size_t>(Inline::Bold)] = s.has(Style::Bold);
        want[static_cast<std::size_t>(Inline::Underline)] = s.has(Style::Underline);
        want[static_cast<std::size_t>(Inline::DoubleUnderline)] = s.has(Style::DoubleUnderline);
        want[static_cast<std::size_t>(Inline::Strike)] = s.has(Style::Strike);
        want[static_cast<std::size_t>(Inline::Subscript)] = s.has(Style::Subscript);
        want[static_cast<std::size_t>(Inline::Superscript)] = s.has(Style::Superscript);

        std::size_t keep = 0;
        while (keep < open_.size() && want[static_cast<std::size_t>(open_[keep])]) ++keep;
        while (open_.size() > keep) close_top();
        std::array<bool, kTags.size()> isOpen{};
        for (Inline k : open_) isOpen[static_cast<std::size_t>(k)] = true;
        for (const InlineTag &t : kTags) {
            const auto i = static_cast<std::size_t>(t.kind);
            if (want[i] && !isOpen[i]) {
                body_ += t.open;
                open_.push_back(t.kind);
            }
        }
    }
    void close_top() {
        body_ += tag(open_.back()).close;
        open_.pop_back();
    }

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

} // namespace

std::unique_ptr<Generator> make_html(Output &out, const RenderOptions &options) {
    return std::make_unique<HtmlGenerator>(out, options);
}

} // namespace vw3::generators
