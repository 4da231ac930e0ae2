// format_check.cpp - see format_check.h.
#include "format_check.h"

#include <cmark.h>
#include <libxml/parser.h>
#include <zip.h>

#include <cstring>
#include <exception>
#include <memory>
#include <set>
#include <vector>

namespace vw3check {
namespace {

// Valid UTF-8, and no C0 control (nor DEL, unless `del`) other than the
// ones `allowed` names.
std::string check_utf8(std::string_view s, std::string_view allowed, bool del = false) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        char32_t min = 0;
        // The lead byte sets the length n and the smallest code point that needs that length. 0x80
        // to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start overlong forms, and
        // anything above 0xF4 would pass U+10FFFF, so all of these fall through to the error.
        if (b0 < 0x80) n = 1;
        else if (b0 >= 0xC2 && b0 <= 0xDF) n = 2, min = 0x80;
        else if (b0 >= 0xE0 && b0 <= 0xEF) n = 3, min = 0x800;
        else if (b0 >= 0xF0 && b0 <= 0xF4) n = 4, min = 0x10000;
        else return "broken UTF-8 at byte " + std::to_string(i);
        if (i + n > s.size()) return "UTF-8 cut short at byte " + std::to_string(i);
        // 0x7F >> n keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. E2 82 AC starts as 2, becomes 0x82 after the second byte and 0x20AC after
        // the third.
        char32_t cp = n == 1 ? b0 : b0 & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return "broken UTF-8 at byte " + std::to_string(i);
            cp = (cp << 6) | (b & 0x3F);
        }
        // The bit patterns alone still let through overlong forms (E0 80 80 gives 0, below the
        // minimum 0x800), surrogates (ED A0 80 gives 0xD800) and values past the Unicode range.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return "broken UTF-8 at byte " + std::to_string(i);
        // The cast to char loses nothing, because the search in the allowed set runs only for code
        // points below 0x20 or for 0x7F.
        if ((cp < 0x20 || (cp == 0x7F && !del)) && allowed.find(static_cast<char>(cp)) == allowed.npos)
            return "control character " + std::to_string(cp) + " at byte " + std::to_string(i);
        i += n;
    }
    return {};
}

// HTML as the generators write it: only their own elements, attributes
// in double quotes, only the entities they use, and (for a whole page
// or block) every element closed in order.
std::string check_html(std::string_view s, bool balanced) {
    static const std::set<std::string, std::less<>> elements = {
        "html", "head", "meta", "title", "style", "body", "p",  "span",   "b",
        "u",    "s",    "sub",  "sup",   "br",    "header", "footer", "section", "div"};
    // std::less<> lets count() take a string_view slice of the input without building a
    // std::string first.
    static const std::set<std::string, std::less<>> entities = {"amp", "lt", "gt", "quot", "nbsp", "#8209"};
    std::vector<std::string> open;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The branches below move i onto the closing '>' of each comment, doctype or tag, and the
        // loop's ++i then passes it. A '>' seen here therefore stands in text, where it has to be
        // written as an entity.
        if (s[i] == '>') return "a bare '>' at byte " + std::to_string(i);
        if (s[i] == '&') {
            const std::size_t end = s.find(';', i);
            if (end == s.npos || entities.count(s.substr(i + 1, end - i - 1)) == 0)
                return "an unknown entity at byte " + std::to_string(i);
            // Only the '&' is stepped over. The rest of the entity is scanned as plain text, which
            // works because no accepted name contains '<', '>' or '&'.
            continue;
        }
        if (s[i] != '<') continue;
        if (s.compare(i, 4, "<!--") == 0) {
            // The search starts after the opening four characters, so the dashes of "<!--" cannot
            // also serve as the end of the comment.
            const std::size_t end = s.find("-->", i + 4);
            if (end == s.npos) return "a comment left open";
            if (s.substr(i + 4, end - i - 4).find("--") != s.npos) return "'--' inside a comment";
            i = end + 2;
            continue;
        }
        if (s.compare(i, 15, "<!DOCTYPE html>") == 0) {
            i += 14;
            continue;
        }
        const bool closing = i + 1 < s.size() && s[i + 1] == '/';
        std::size_t j = i + (closing ? 2 : 1);
        const std::size_t nameStart = j;
        while (j < s.size() && s[j] >= 'a' && s[j] <= 'z') ++j;
        // The name stops at the first character outside a to z, so an upper-case tag gives an
        // empty name and is refused as unknown.
        const std::string name(s.substr(nameStart, j - nameStart));
        if (elements.count(name) == 0) return "an unknown element '<" + name + "' at byte " + std::to_string(i);
        // Attributes: name="value" with no '<', '>' or '"' inside.
        bool quoted = false;
        // A '>' ends the tag only outside double quotes. Inside them '<' and '>' are both errors,
        // so attribute values must carry them as entities. Single quotes have no special meaning
        // here.
        for (; j < s.size() && (quoted || s[j] != '>'); ++j) {
            if (s[j] == '"') quoted = !quoted;
            else if (s[j] == '<' || (quoted && s[j] == '>')) return "'<' or '>' inside a tag at byte " + std::to_string(j);
        }
        if (j >= s.size()) return "a tag left open at byte " + std::to_string(i);
        i = j;
        // meta and br are void elements with no closing tag, so they never go on the stack. For a
        // fragment the stack is left alone, since its other half may lie elsewhere.
        if (!balanced || name == "meta" || name == "br") continue;
        if (!closing) open.push_back(name);
        else if (open.empty() || open.back() != name) return "</" + name + "> closes nothing open";
        else open.pop_back();
    }
    if (balanced && !open.empty()) return "<" + open.back() + "> is never closed";
    return {};
}

std::string check_html_page(std::string_view s) {
    if (std::string e = check_utf8(s, "\n"); !e.empty()) return e;
    if (!s.starts_with("<!DOCTYPE html>")) return "no doctype";
    return check_html(s, true);
}

// RTF: 7-bit, groups balanced, the document one group.
std::string check_rtf(std::string_view s) {
    // This prefix also makes the first byte a '{', so depth is at least 1 until the outermost
    // group closes.
    if (!s.starts_with("{\\rtf1")) return "no {\\rtf1 at the start";
    int depth = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80 || (c < 0x20 && c != '\n' && c != '\r')) return "byte " + std::to_string(c) + " in RTF";
        if (c == '\\') {
            // Stepping onto the character after the backslash keeps escaped braces out of the
            // depth count. For a control word only its first letter is consumed here; the
            // remaining letters and digits pass through the loop as ordinary characters.
            if (++i >= s.size()) return "a backslash at the end";
            const char n = s[i];
            if (n == '\'') {
                if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
                    !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
                    return "\\' without two hex digits";
                i += 2;
            } else if (!std::isalpha(static_cast<unsigned char>(n)) &&
                       std::strchr("\\{}~-_*|:\n\r", n) == nullptr) {
                return std::string("an unknown control symbol \\") + n;
            }
            continue;
        }
        if (c == '{') ++depth;
        if (c == '}' && --depth < 0) return "'}' closes nothing";
        // Depth is 0 only once the outer group has closed. At that brace the rest of the input is
        // searched, and anything except line ends is refused.
        if (depth == 0 && c != '\n' && c != '\r' && i + 1 < s.size() && s.find_first_not_of("\r\n", i + 1) != s.npos)
            return "text after the document's group";
    }
    return depth == 0 ? std::string() : "groups left open";
}

// JSON: one object a line.
class Json {
public:
    explicit Json(std::string_view s) : s_(s) {}
    // value() would take any JSON value, so the caller checks for the leading '{'. Comparing at_
    // with the size refuses whatever follows the value, trailing spaces included.
    bool object_line() { return value() && at_ == s_.size(); }

private:
    void ws() {
        while (at_ < s_.size() && s_[at_] == ' ') ++at_;
    }
    // Leaves at_ unmoved on a mismatch, which is what lets value() and list() try one literal
    // after another.
    bool lit(std::string_view w) {
        if (s_.compare(at_, w.size(), w) != 0) return false;
        at_ += w.size();
        return true;
    }
    bool string() {
        if (!lit("\"")) return false;
        while (at_ < s_.size()) {
            const auto c = static_cast<unsigned char>(s_[at_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c == '\\') {
                if (at_ >= s_.size()) return false;
                const char e = s_[at_++];
                if (e == 'u') {
                    for (int k = 0; k < 4; ++k)
                        if (at_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[at_++]))) return false;
                } else if (std::strchr("\"\\/bfnrt", e) == nullptr) {
                    return false;
                }
            }
        }
        return false;
    }
    bool number() {
        const std::size_t start = at_;
        if (at_ < s_.size() && s_[at_] == '-') ++at_;
        while (at_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[at_]))) ++at_;
        // The last character must be a digit, so a lone '-' fails. Fractions and exponents are not
        // read: for 1.5 the number ends after 1, and the '.' then fails in the caller.
        return at_ > start && std::isdigit(static_cast<unsigned char>(s_[at_ - 1]));
    }
    // Called with the opening bracket already consumed. An empty list may close at once, but after
    // a comma the loop demands another item, so {"a":1,} fails when the key is looked for at '}'.
    template <class F> bool list(char close, F item) {
        ws();
        if (lit(std::string_view(&close, 1))) return true;
        for (;;) {
            ws();
            if (!item()) return false;
            ws();
            if (lit(std::string_view(&close, 1))) return true;
            if (!lit(",")) return false;
        }
    }
    bool value() {
        // Limits the recursion, so deeply nested input fails instead of exhausting the stack. This
        // early return skips the decrement, which does no harm because the failure ends the whole
        // parse.
        if (++depth_ > 64) return false;
        ws();
        bool ok = false;
        if (lit("{")) {
            ok = list('}', [&] {
                if (!string()) return false;
                ws();
                return lit(":") && value();
            });
        } else if (lit("[")) {
            ok = list(']', [&] { return value(); });
        } else if (at_ < s_.size() && s_[at_] == '"') {
            // The quote is only peeked at above, because string() consumes the opening quote
            // itself.
            ok = string();
        } else {
            ok = lit("true") || lit("false") || lit("null") || number();
        }
        --depth_;
        return ok;
    }
    std::string_view s_;
    std::size_t at_ = 0;
    int depth_ = 0;
};

std::string check_trace(std::string_view s) {
    if (std::string e = check_utf8(s, "\n"); !e.empty()) return e;
    std::size_t line = 0;
    while (!s.empty()) {
        ++line;
        const std::size_t end = s.find('\n');
        // The last line needs its '\n' too, so a trace cut in the middle of a line is refused even
        // if the part before the cut parses.
        if (end == s.npos) return "line " + std::to_string(line) + " has no line end";
        if (!s.starts_with('{') || !Json(s.substr(0, end)).object_line())
            return "line " + std::to_string(line) + " is no JSON object";
        s.remove_prefix(end + 1);
    }
    return {};
}

// Markdown through cmark: the generator escapes the document's text, so
// the only structure is paragraphs, thematic breaks, emphasis, line
// breaks and its own HTML (header and footer blocks, inline tags,
// comments).
std::string check_markdown(std::string_view s) {
    if (std::string e = check_utf8(s, "\n"); !e.empty()) return e;
    std::unique_ptr<cmark_node, void (*)(cmark_node *)> doc(
        cmark_parse_document(s.data(), s.size(), CMARK_OPT_DEFAULT), cmark_node_free);
    if (!doc) return "cmark cannot parse it";
    // Declared after the document, so the iterator is freed before the tree it walks.
    std::unique_ptr<cmark_iter, void (*)(cmark_iter *)> it(cmark_iter_new(doc.get()), cmark_iter_free);
    for (cmark_event_type ev; (ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE;) {
        // Nodes with children are reported again on exit; checking on entry alone looks at each
        // node once.
        if (ev != CMARK_EVENT_ENTER) continue;
        cmark_node *node = cmark_iter_get_node(it.get());
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_DOCUMENT:
        case CMARK_NODE_PARAGRAPH:
        case CMARK_NODE_THEMATIC_BREAK:
        case CMARK_NODE_TEXT:
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
        case CMARK_NODE_EMPH:
        case CMARK_NODE_STRONG: break;
        case CMARK_NODE_HTML_BLOCK:
        case CMARK_NODE_HTML_INLINE: {
            const char *html = cmark_node_get_literal(node);
            // cmark hands over each inline tag as a node of its own, so "<u>" and "</u>" arrive
            // separately and cannot balance. A block comes whole and must close what it opens.
            const bool block = cmark_node_get_type(node) == CMARK_NODE_HTML_BLOCK;
            if (std::string e = check_html(html ? html : "", block); !e.empty())
                return std::string("its HTML ") + (html ? html : "") + ": " + e;
            break;
        }
        default:
            return std::string("text read as a ") + cmark_node_get_type_string(node) + " at line " +
                   std::to_string(cmark_node_get_start_line(node));
        }
    }
    return {};
}

std::string check_xml(std::string_view name, std::string_view xml) {
    // NONET keeps libxml2 from fetching anything over the network. The other two flags stop it
    // printing to stderr; the message is taken from xmlGetLastError instead.
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), std::string(name).c_str(), nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
        const xmlError *e = xmlGetLastError();
        return std::string(name) + " is not well-formed XML: " + (e && e->message ? e->message : "?");
    }
    xmlFreeDoc(doc);
    return {};
}

std::string check_package(std::string_view format, std::string_view s) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer, which still belongs to the caller and has to
    // outlive the archive.
    zip_source_t *source = zip_source_buffer_create(s.data(), s.size(), 0, &error);
    if (!source) return "libzip cannot take the bytes";
    zip_t *archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!archive) {
        // zip_open_from_source takes over the source only when it succeeds, so it is freed here by
        // hand. CHECKCONS adds stricter consistency checks to the open.
        zip_source_free(source);
        std::string why = zip_error_strerror(&error);
        zip_error_fini(&error);
        return "not a zip archive libzip reads: " + why;
    }
    // From here on, every early return closes the archive, and the source with it.
    std::unique_ptr<zip_t, int (*)(zip_t *)> guard(archive, zip_close);
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    std::set<std::string> names;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        if (zip_stat_index(archive, index, 0, &st) != 0) return "cannot stat entry " + std::to_string(i);
        const std::string name = st.name;
        names.insert(name);
        zip_file_t *f = zip_fopen_index(archive, index, 0);
        if (!f) return "cannot open " + name + ": " + zip_strerror(archive);
        std::string content(st.size, '\0');
        const zip_int64_t got = zip_fread(f, content.data(), st.size);
        zip_fclose(f);
        if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) return "cannot read " + name + " whole";
        // An ODF package starts with its mimetype entry so that the file type can be recognised
        // from the first bytes. The content is compared exactly, so even an added line end fails.
        if (i == 0 && format == "odt" && (name != "mimetype" || content != "application/vnd.oasis.opendocument.text"))
            return "the first entry is not the ODT mimetype";
        if (name.ends_with(".xml") || name.ends_with(".rels")) {
            if (std::string e = check_xml(name, content); !e.empty()) return e;
        }
    }
    // Names were collected from the entries above, so an archive with no entries passes the loop
    // and is refused here.
    for (const char *part : format == "odt" ? std::vector<const char *>{"content.xml", "styles.xml", "META-INF/manifest.xml"}
                                            : std::vector<const char *>{"[Content_Types].xml", "word/document.xml"})
        if (names.count(part) == 0) return std::string("no ") + part;
    return {};
}

} // namespace

// Defined in a separate source file built as C++17. It has to stay outside the unnamed namespace,
// or the linker could not match it to that definition.
std::string check_pdf(std::string_view bytes); // format_check_pdf.cpp

std::string check_output(std::string_view format, std::string_view bytes) {
    // Text carries the document's characters as its code page decodes
    // them, DEL among them.
    if (format == "text") return check_utf8(bytes, "\n\f", true);
    if (format == "html") return check_html_page(bytes);
    if (format == "rtf") return check_rtf(bytes);
    if (format == "trace") return check_trace(bytes);
    if (format == "markdown") return check_markdown(bytes);
    if (format == "odt" || format == "docx") return check_package(format, bytes);
    if (format == "pdf") return check_pdf(bytes);
    // An unlisted name is reported as an error, so a newly added format fails its tests until it
    // gets a check here.
    return "no check for format " + std::string(format);
}

} // namespace vw3check
