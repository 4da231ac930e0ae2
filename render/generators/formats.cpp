// formats.cpp - the registry entries of the Markdown, ODT, DOCX and PDF
// generators.
#include "formats.hpp"

namespace vw3::generators {
namespace {

constexpr std::string_view kNoValues[] = {"", "true", "false"};
constexpr std::string_view kMarkdownBreaks[] = {"rule", "comment", "none"};

constexpr OptionInfo kEncoding{"encoding", "code page of the document (any name iconv knows)", {}};
constexpr OptionInfo kShowMarkup{"show-markup", "show the document's markup where it stands", kNoValues};
constexpr OptionInfo kFont{"font", "the font face (default: DejaVu Sans Mono, a monospaced face)", {}};
constexpr OptionInfo kTitle{"title", "the title when the document's first line is empty", {}};
constexpr OptionInfo kMarkdownBreak{"page-break", "how a page break shows: a thematic break, an HTML comment or not",
                                    kMarkdownBreaks};

constexpr OptionInfo kMarkdownOptions[] = {kEncoding, kShowMarkup, kMarkdownBreak};
constexpr OptionInfo kPackageOptions[] = {kEncoding, kShowMarkup, kFont, kTitle};
constexpr std::string_view kMarkdownAliases[] = {"md"};

constexpr FormatInfo kFormats[] = {
    {"markdown", ".md", "CommonMark with inline HTML for underline, strike-through, sub- and superscript", false,
     kMarkdownAliases, kMarkdownOptions, &make_markdown},
    {"odt", ".odt", "an OpenDocument text document", true, {}, kPackageOptions, &make_odt},
    {"docx", ".docx", "an Office Open XML word-processing document", true, {}, kPackageOptions, &make_docx},
    {"pdf", ".pdf", "PDF pages on US Letter in a monospaced font", true, {}, kPackageOptions, &make_pdf},
};

} // namespace

std::span<const FormatInfo> document_formats() { return kFormats; }

bool set_document_option(RenderOptions &options, std::string_view name, std::string_view value) {
    if (name == "font") {
        options.font = std::string(value);
        return true;
    }
    std::string lower(value);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (name == "page-break" && (lower == "rule" || lower == "comment")) {
        options.pageBreak = lower == "rule" ? PageBreakStyle::Rule : PageBreakStyle::Comment;
        return true;
    }
    return false;
}

} // namespace vw3::generators
