// formats.cpp - the format table: every format the library writes and
// every option each takes, defined once here. A format is its generator
// file and an entry below; an option is one OptionInfo, listed by the
// formats that take it. vw3conv's --help, its completion, the man page's
// check and Python's formats() all read this table through the Registry.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "generators.h"

namespace vw3::generators {
namespace {

// A switch: given alone ("") it means true.
constexpr std::string_view kSwitch[] = {"", "true", "false"};

// The empty value list goes with free text: the name is handed to CodePage::from_name as given,
// and what that returns becomes the options' code page.
constexpr OptionInfo kEncoding{
    "encoding",
    "code page of the document: a name iconv knows that maps each byte to one character (default CP437)",
    {},
    [](RenderOptions &o, std::string_view v) { o.codePage = CodePage::from_name(std::string(v)); }};

// The setter tests for "false" and not for "true", so the bare switch, whose value is "", turns
// markup on as "true" does. It does not check the value against kSwitch itself.
constexpr OptionInfo kShowMarkup{
    "show-markup",
    "show the document's own markup (dot commands, layout keywords and layout lines) where it stands",
    kSwitch,
    [](RenderOptions &o, std::string_view v) { o.showMarkup = v != "false"; }};

constexpr std::string_view kWrapValues[] = {"margins", "none"};
// Only the exact word "margins" turns wrapping on; "none" is simply whatever else arrives.
constexpr OptionInfo kWrap{"wrap",
                           "margins (default): wrap paragraphs at the document's margins; none: one line a paragraph",
                           kWrapValues, [](RenderOptions &o, std::string_view v) { o.wrap = v == "margins"; }};

// A range cannot be given as a list of words, so this setter checks the value itself and throws
// UnknownOption with the rejected text.
constexpr OptionInfo kColumns{"columns", "wrap at N columns instead of the right margin, indents kept", {},
                              [](RenderOptions &o, std::string_view v) {
                                  // strtol needs a terminating NUL, which a string_view does not
                                  // promise, hence the copy; the error message uses it too.
                                  const std::string text(v);
                                  char *end = nullptr;
                                  // strtol sets errno on overflow but does not clear it on
                                  // success, so a value left by an earlier call would get a good
                                  // number rejected.
                                  errno = 0;
                                  const long c = std::strtol(text.c_str(), &end, 10);
                                  // Each test catches a different input. Empty text leaves end on
                                  // the terminator, so *end alone would miss it; "80x" stops at
                                  // the x; a number too big for long sets errno; "0" and "100001"
                                  // fail the range. Leading blanks and a plus sign pass, since
                                  // strtol skips them.
                                  if (text.empty() || *end != '\0' || errno != 0 || c < 1 || c > 100000)
                                      throw UnknownOption("invalid value '" + text + "' for columns (1 to 100000)");
                                  // The range check above makes this narrowing lossless, and a
                                  // throw leaves o.columns as it was.
                                  o.columns = static_cast<int32_t>(c);
                              }};

constexpr std::string_view kTextBreaks[] = {"ff", "blank", "none"};
// Shares its name and its target field with kMarkdownBreak but not its values, so a format lists
// one of the two, never both.
constexpr OptionInfo kTextBreak{"page-break",
                                "how a page break shows: ff a form feed (default), blank an empty line, none not "
                                "at all",
                                kTextBreaks, [](RenderOptions &o, std::string_view v) {
                                    // The last branch takes whatever matched neither word: "blank"
                                    // gives Blank, while "none" falls through to None.
                                    o.pageBreak = v == "ff"      ? PageBreakStyle::FormFeed
                                                  : v == "blank" ? PageBreakStyle::Blank
                                                                 : PageBreakStyle::None;
                                }};

constexpr std::string_view kMarkdownBreaks[] = {"rule", "comment", "none"};
constexpr OptionInfo kMarkdownBreak{"page-break",
                                    "how a page break shows: rule a thematic break (default), comment an HTML "
                                    "comment, none not at all",
                                    kMarkdownBreaks, [](RenderOptions &o, std::string_view v) {
                                        // The text format's words mean nothing here: "ff" would
                                        // fall through to None.
                                        o.pageBreak = v == "rule"      ? PageBreakStyle::Rule
                                                      : v == "comment" ? PageBreakStyle::Comment
                                                                       : PageBreakStyle::None;
                                    }};

constexpr std::string_view kFurnitureValues[] = {"omit", "once", "pages"};
// The defaults differ by format, so they are not set here; the setter only writes the mode that
// was asked for.
constexpr OptionInfo kFurniture{"furniture",
                                "headers and footers: omit them (text's default), once each where it takes effect "
                                "(Markdown's default), or at every printed page with its number",
                                kFurnitureValues, [](RenderOptions &o, std::string_view v) {
                                    o.furniture = v == "omit"   ? FurnitureMode::Omit
                                                  : v == "once" ? FurnitureMode::Once
                                                                : FurnitureMode::Pages;
                                }};

// Stored as given. document_title() later passes it through printable_name and falls back to
// "Document" if the result is empty, so an empty title is the same as none.
constexpr OptionInfo kTitle{"title", "the document's title (default: the input's file name; \"Document\" without one)", {},
                            [](RenderOptions &o, std::string_view v) { o.title = std::string(v); }};

constexpr OptionInfo kFont{"font", "the font face (default: DejaVu Sans Mono, a monospaced face)", {},
                           [](RenderOptions &o, std::string_view v) { o.font = std::string(v); }};

constexpr OptionInfo kPdfA{"pdf-a",
                           "write PDF/A-2b, the archival form: XMP metadata, an sRGB output intent, every font "
                           "embedded",
                           kSwitch, [](RenderOptions &o, std::string_view v) { o.pdfA = v != "false"; }};

constexpr std::string_view kTrailingValues[] = {"omit", "append"};
// Unlike the switches, this needs its exact word: anything but "append" leaves the trailing bytes
// out.
constexpr OptionInfo kTrailing{"trailing",
                               "the bytes the word processor left after the end of the text: omit them (default), "
                               "or append them after the document under a label, on a page of their own",
                               kTrailingValues,
                               [](RenderOptions &o, std::string_view v) { o.appendTrailing = v == "append"; }};

// These lists are named arrays at namespace scope so that the entries of kFormats can refer to
// them for as long as the program runs.
constexpr OptionInfo kTextOptions[] = {kEncoding, kShowMarkup, kWrap, kColumns, kTextBreak, kFurniture, kTrailing};
constexpr OptionInfo kHtmlOptions[] = {kEncoding, kShowMarkup, kTitle, kTrailing};
constexpr OptionInfo kRtfOptions[] = {kEncoding, kShowMarkup, kTrailing};
constexpr OptionInfo kTraceOptions[] = {kEncoding};
constexpr OptionInfo kMarkdownOptions[] = {kEncoding, kShowMarkup, kMarkdownBreak, kFurniture, kTrailing};
// Shared by odt and docx, so an option added here appears in both.
constexpr OptionInfo kPackageOptions[] = {kEncoding, kShowMarkup, kFont, kTitle, kTrailing};
constexpr OptionInfo kPdfOptions[] = {kEncoding, kShowMarkup, kFont, kTitle, kPdfA, kTrailing};

constexpr std::string_view kTextAliases[] = {"txt"};
constexpr std::string_view kTraceAliases[] = {"jsonl"};
constexpr std::string_view kMarkdownAliases[] = {"md"};

// make_from_plugin takes these by reference as a template argument, which requires objects with
// static storage; a local or a temporary would not compile. odt and docx name the same plugin,
// "zip", and differ only in the format asked of it.
constexpr PluginFormat kOdt{"zip", "odt"};
constexpr PluginFormat kDocx{"zip", "docx"};
constexpr PluginFormat kPdf{"pdf", "pdf"};

// Built-in formats point straight at their make function. The plugin formats point at an instance
// of make_from_plugin, which looks for the plugin only when a generator is made, so reading the
// table opens no shared object. The order of the rows is the order of the listing.
constexpr FormatInfo kFormats[] = {
    {"text", ".txt", "UTF-8 text laid out on the document's margins", false, kTextAliases, kTextOptions, &make_text},
    {"html", ".html", "an HTML5 page", false, {}, kHtmlOptions, &make_html},
    {"rtf", ".rtf", "Rich Text Format", false, {}, kRtfOptions, &make_rtf},
    {"trace", ".jsonl", "the module's output calls, one JSON object a line", false, kTraceAliases, kTraceOptions,
     &make_trace},
    {"markdown", ".md", "CommonMark with inline HTML for underline, strike-through, sub- and superscript", false,
     kMarkdownAliases, kMarkdownOptions, &make_markdown},
    {"odt", ".odt", "an OpenDocument text document", true, {}, kPackageOptions, &make_from_plugin<kOdt>},
    {"docx", ".docx", "an Office Open XML word-processing document", true, {}, kPackageOptions,
     &make_from_plugin<kDocx>},
    {"pdf", ".pdf", "PDF pages on US Letter in a monospaced font", true, {}, kPdfOptions,
     &make_from_plugin<kPdf>},
};

} // namespace

// The span views the static table and takes its length from the array, so a new row needs no count
// changed and callers own nothing.
std::span<const FormatInfo> builtin_formats() { return kFormats; }

} // namespace vw3::generators
