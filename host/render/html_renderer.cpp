// HTML5 output: one <p> per paragraph, indents and alignment as inline CSS
// in pt, character attributes as inline elements kept well nested.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "paragraph_renderer.h"
#include "renderer.h"

namespace vw3conv {
namespace {

// One line of the 12 pt face: the height of an empty line and of a gap.
constexpr const char *kStyle =
    "body{margin:2em auto;max-width:612pt;font-family:\"Courier New\",Courier,monospace;"
    "font-size:12pt;line-height:15pt}\n"
    "p{margin:0;white-space:pre-wrap}\n"
    "p.empty{height:15pt}\n"
    "p.gap{margin-bottom:15pt}\n"
    "u.double{text-decoration-style:double}\n"
    // Raised and lowered characters keep the line height, and the width of
    // a column, so that columns set with spaces stay aligned.
    "sub,sup{font-size:75%;line-height:0;letter-spacing:0.2em}\n"
    ".v2{letter-spacing:-0.15em}\n"
    ".v3{letter-spacing:0.6em}\n"
    ".v4{font-family:Georgia,serif}\n"
    ".markup{color:#808080}\n"
    "@media print{body{margin:0;max-width:none}}\n";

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

void append_escaped(std::string &out, std::string_view text) {
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) append_escaped(out, static_cast<char32_t>(b));
        else out.push_back(c); // the title is UTF-8 already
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

class HtmlRenderer final : public ParagraphRenderer {
public:
    HtmlRenderer(Output &out, const RenderOptions &options) : ParagraphRenderer(options), out_(out) {
        for (std::size_t b = 0; b < forms_.size(); ++b) {
            std::string form;
            append_escaped(form, (*options.codePage)[b]);
            forms_[b] = literal_form(form);
        }
        std::string head = "<!DOCTYPE html>\n<html lang=\"und\">\n<head>\n<meta charset=\"utf-8\">\n"
                           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
        // A title may not be empty.
        append_escaped(head, options.title.empty() ? std::string_view("Document") : std::string_view(options.title));
        head += "</title>\n<style>\n";
        head += kStyle;
        head += "</style>\n</head>\n<body>\n";
        out_.write(head);
    }

private:
    void put_text(std::int32_t byte) override {
        start_text();
        append(byte);
    }

    void put_markup(std::int32_t byte) override {
        if (!markupOpen_) {
            sync_inline();
            body_ += "<span class=\"markup\">";
            markupOpen_ = true;
        }
        append(byte);
    }

    void append(std::int32_t byte) {
        const ShortForm &f = forms_[static_cast<std::size_t>(byte)];
        body_.append(f.bytes.data(), f.size);
    }

    void put_special(std::int32_t code) override {
        start_text();
        body_ += code == kSpecialHardSpace ? "&nbsp;" : "&#8209;"; // no-break hyphen
    }

    void put_paragraph(const ParagraphLayout &p) override {
        close_markup();
        while (!open_.empty()) close_top();
        inSync_ = false;
        std::string line = "<p";
        if (p.empty) line += " class=\"empty\"";
        else if (p.gap) line += " class=\"gap\"";
        line += " style=\"margin-left:";
        append_pt(line, p.left);
        line += ";margin-right:";
        append_pt(line, p.right);
        line += ";text-indent:";
        append_pt(line, p.first_line_indent());
        if (p.align == 3) line += ";text-align:center";
        else if (p.align == 2) line += ";text-align:right";
        if (p.pageBreakBefore) line += ";break-before:page";
        line += "\">";
        line += body_;
        line += "</p>\n";
        out_.write(line);
        body_.clear();
    }

    void finish_document() override { out_.write("</body>\n</html>\n"); }

    void start_text() {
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
    // Nothing to do while the styles are those last synced.
    void sync_inline() {
        if (!inSync_ || syncedEpoch_ != style_epoch()) reopen_inline();
    }
    void reopen_inline() {
        inSync_ = true;
        syncedEpoch_ = style_epoch();
        std::array<bool, kTags.size()> want{};
        const std::int32_t v = current_variant();
        if (v >= 2) want[static_cast<std::size_t>(v - 2)] = true;
        want[static_cast<std::size_t>(Inline::Bold)] = style_on(Style::Bold);
        want[static_cast<std::size_t>(Inline::Underline)] = style_on(Style::Underline);
        want[static_cast<std::size_t>(Inline::DoubleUnderline)] = style_on(Style::DoubleUnderline);
        want[static_cast<std::size_t>(Inline::Strike)] = style_on(Style::Strike);
        want[static_cast<std::size_t>(Inline::Subscript)] = style_on(Style::Subscript);
        want[static_cast<std::size_t>(Inline::Superscript)] = style_on(Style::Superscript);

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
    std::string body_;          // the paragraph in progress
    std::vector<Inline> open_;  // open inline elements, outermost first
    bool markupOpen_ = false;
    bool inSync_ = false;           // open_ matches the styles of syncedEpoch_
    std::uint64_t syncedEpoch_ = 0;
    ShortForms forms_{};            // each byte of the code page, escaped
};

} // namespace

std::unique_ptr<Renderer> make_html_renderer(Output &out, const RenderOptions &options) {
    return std::make_unique<HtmlRenderer>(out, options);
}

} // namespace vw3conv
