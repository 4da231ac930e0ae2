// The registry of formats, and render(): a source, a format, an output.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "generators/formats.hpp"
#include "generators/generators.h"
#include "option_check.hpp"
#include "vw3render.hpp"

namespace vw3 {
namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

constexpr std::string_view kWrapValues[] = {"margins", "none"};
constexpr std::string_view kPageBreakValues[] = {"ff", "blank", "none"};
constexpr std::string_view kNoValues[] = {"", "true", "false"};

constexpr OptionInfo kEncoding{"encoding",
                               "code page of the document: a name iconv knows that maps each byte to one "
                               "character (default CP437)",
                               {}};
constexpr OptionInfo kShowMarkup{"show-markup",
                                 "show the document's own markup (dot commands, layout keywords and layout "
                                 "lines) where it stands",
                                 kNoValues};
constexpr OptionInfo kWrap{"wrap",
                           "margins (default): wrap paragraphs at the document's margins; none: one line a "
                           "paragraph",
                           kWrapValues};
constexpr OptionInfo kColumns{"columns", "wrap at N columns instead of the right margin, indents kept", {}};
constexpr OptionInfo kPageBreak{"page-break",
                                "how a page break shows: ff a form feed (default), blank an empty line, none "
                                "not at all",
                                kPageBreakValues};
constexpr OptionInfo kTitle{"title", "the page's title (default: the input's file name)", {}};

constexpr OptionInfo kTextOptions[] = {kEncoding, kShowMarkup, kWrap, kColumns, kPageBreak};
constexpr OptionInfo kHtmlOptions[] = {kEncoding, kShowMarkup, kTitle};
constexpr OptionInfo kRtfOptions[] = {kEncoding, kShowMarkup};
constexpr OptionInfo kTraceOptions[] = {kEncoding};
constexpr std::string_view kTextAliases[] = {"txt"};
constexpr std::string_view kTraceAliases[] = {"jsonl"};

std::string known_names(std::span<const FormatInfo> formats) {
    std::string names;
    for (const FormatInfo &f : formats) {
        if (!names.empty()) names += ", ";
        names += f.name;
    }
    return names;
}

} // namespace

Registry &Registry::builtin() {
    static Registry r = [] {
        Registry reg;
        reg.formats_ = {
            {"text", ".txt", "UTF-8 text laid out on the document's margins", false, kTextAliases, kTextOptions,
             &generators::make_text},
            {"html", ".html", "an HTML5 page", false, {}, kHtmlOptions, &generators::make_html},
            {"rtf", ".rtf", "Rich Text Format", false, {}, kRtfOptions, &generators::make_rtf},
            {"trace", ".jsonl", "the module's output calls, one JSON object a line", false, kTraceAliases,
             kTraceOptions, &generators::make_trace},
        };
        for (const FormatInfo &f : generators::document_formats()) reg.add(f);
        return reg;
    }();
    return r;
}

std::span<const FormatInfo> Registry::formats() const { return formats_; }

const FormatInfo *Registry::find(std::string_view name) const {
    for (const FormatInfo &f : formats_) {
        if (same_name(f.name, name)) return &f;
        for (std::string_view a : f.aliases)
            if (same_name(a, name)) return &f;
    }
    return nullptr;
}

const FormatInfo *Registry::find_by_extension(std::string_view extension) const {
    if (extension.starts_with('.')) extension.remove_prefix(1);
    if (extension.empty()) return nullptr;
    for (const FormatInfo &f : formats_)
        if (same_name(f.extension.substr(1), extension)) return &f;
    return nullptr;
}

const FormatInfo &Registry::get(std::string_view name) const {
    if (const FormatInfo *f = find(name)) return *f;
    throw UnknownFormat("unknown format '" + std::string(name) + "' (known: " + known_names(formats_) + ")");
}

void Registry::add(const FormatInfo &format) {
    if (format.make == nullptr || format.name.empty()) throw Error("a format needs a name and a factory");
    if (find(format.name) != nullptr) throw Error("format '" + std::string(format.name) + "' exists already");
    for (std::string_view a : format.aliases)
        if (find(a) != nullptr) throw Error("format name '" + std::string(a) + "' exists already");
    formats_.push_back(format);
}

void Registry::set_option(const FormatInfo &format, RenderOptions &options, std::string_view name,
                          std::string_view value) {
    const OptionInfo *option = nullptr;
    std::string names;
    for (const OptionInfo &o : format.options) {
        if (same_name(o.name, name)) option = &o;
        if (!names.empty()) names += ", ";
        names += o.name;
    }
    if (option == nullptr)
        throw UnknownOption("format " + std::string(format.name) + " has no option '" + std::string(name) +
                            "' (known: " + names + ")");
    if (!option->values.empty()) {
        const auto it = std::find_if(option->values.begin(), option->values.end(),
                                     [&](std::string_view v) { return same_name(v, value); });
        if (it == option->values.end()) {
            std::string values;
            for (std::string_view v : option->values)
                if (!v.empty()) values += (values.empty() ? "" : ", ") + std::string(v);
            throw UnknownOption("invalid value '" + std::string(value) + "' for " + std::string(name) + " (" +
                                values + ")");
        }
    }
    const std::string_view n = option->name;
    check_option_value(n, value);
    if (generators::set_document_option(options, n, value)) return;
    if (n == "encoding") options.codePage = CodePage::from_name(std::string(value));
    else if (n == "show-markup") options.showMarkup = !same_name(value, "false");
    else if (n == "wrap") options.wrap = same_name(value, "margins");
    else if (n == "page-break")
        options.pageBreak = same_name(value, "ff") ? PageBreakStyle::FormFeed
                            : same_name(value, "blank") ? PageBreakStyle::Blank
                                                        : PageBreakStyle::None;
    else if (n == "title") options.title = std::string(value);
    else if (n == "columns") {
        const std::string text(value);
        char *end = nullptr;
        errno = 0;
        const long c = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || errno != 0 || c < 1 || c > 100000)
            throw UnknownOption("invalid value '" + text + "' for columns (1 to 100000)");
        options.columns = static_cast<int32_t>(c);
    }
}

void render(const Module &module, Source &source, std::string_view format, const RenderOptions &options,
            Output &out) {
    const FormatInfo &f = Registry::builtin().get(format);
    const std::unique_ptr<Generator> g = f.make(out, options);
    if (Sink *calls = g->call_sink()) {
        // One chunk for the whole document: nothing resumes.
        Document doc(module, source, *calls, Chunking::Whole);
        doc.convert_all();
    } else {
        ReaderOptions ro;
        ro.codePage = options.codePage;
        ro.showMarkup = options.showMarkup;
        Reader reader(module, source, *g, ro);
        reader.set_whole_document(true);
        reader.read_all();
    }
    g->finish();
}

std::string render_to_string(const Module &module, Source &source, std::string_view format,
                             const RenderOptions &options) {
    StringOutput out;
    render(module, source, format, options, out);
    return std::move(out.text);
}

namespace {
const Module &installed_module() {
    static const Module m = Module::load();
    return m;
}
} // namespace

void render(Source &source, std::string_view format, const RenderOptions &options, Output &out) {
    render(installed_module(), source, format, options, out);
}
std::string render_to_string(Source &source, std::string_view format, const RenderOptions &options) {
    return render_to_string(installed_module(), source, format, options);
}

} // namespace vw3
