/*
 * Turns document bytes into HTML, RTF or plain text for the tests, and checks or takes apart the
 * result. render() picks a generator that writes into a string, gives it a first pass over the
 * document if it asks for one, then reads the document into it and calls finish(). The structure
 * checks are small scanners that stop at the first problem and return its description, or an empty
 * string when they find none. They cover nesting and escaping, not the full grammar of either
 * format.
 */
#include "render_support.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace vw3render_test {

// Built on the first call and kept until the program ends, so callers may hold the reference.
const vw3::CodePage &cp437() {
    static const vw3::CodePage page = vw3::CodePage::from_name("CP437");
    return page;
}

namespace {

// Collects a paragraph in line_ and passes it on only when the paragraph ends, so the output grows
// by whole lines. It holds a reference to the output, which must outlive it.
class PlainGenerator final : public vw3::Generator {
public:
    PlainGenerator(vw3::Output &out, bool showMarkup) : out_(out), showMarkup_(showMarkup) {}

private:
    void text(const vw3::TextRun &run) override { run.append_utf8(line_); }
    // The command's text joins the current line without a line feed of its own; the next paragraph
    // end supplies that.
    void dot_command(const vw3::DotCommand &command) override {
        if (!showMarkup_) return;
        for (char32_t c : command.text) vw3::append_utf8(line_, c);
    }
    void hard_space() override { line_ += ' '; }
    void hard_hyphen() override { line_ += '-'; }
    void paragraph_end(vw3::ParagraphEnd) override {
        line_ += '\n';
        out_.write(line_);
        line_.clear();
    }

    vw3::Output &out_;
    bool showMarkup_;
    std::string line_;
};

} // namespace

std::unique_ptr<vw3::Generator> make_plain_generator(vw3::Output &out, const vw3::RenderOptions &options) {
    return std::make_unique<PlainGenerator>(out, options.showMarkup);
}

std::string render(Kind kind, const std::string &document, const vw3::RenderOptions &options, vw3::Chunking chunking) {
    // Declared before the generator, which writes into it, so that it is destroyed after it.
    StringOutput out;
    std::unique_ptr<vw3::Generator> generator;
    switch (kind) {
    case Kind::Html: generator = vw3::Registry::builtin().get("html").make(out, options); break;
    case Kind::Rtf: generator = vw3::Registry::builtin().get("rtf").make(out, options); break;
    case Kind::Plain: generator = make_plain_generator(out, options); break;
    }
    {
        const vw3::Module module = vw3::Module::linked();
        vw3::MemorySource source(document);
        vw3::ReaderOptions ro;
        ro.codePage = options.codePage;
        // Both passes share these options, so the scan sees the document under the same settings
        // as the real pass.
        ro.showMarkup = options.showMarkup;
        // A generator that must see the whole document first, as render() does.
        if (vw3::DocumentHandler *scan = generator->prescan()) {
            // The scan reads from a source of its own, which leaves the other one at its start for
            // the real pass. It always takes the whole document at once; chunking affects only the
            // second reader.
            vw3::MemorySource first(document);
            vw3::Reader pre(module, first, *scan, ro);
            pre.set_whole_document(true);
            pre.read_all();
        }
        vw3::Reader reader(module, source, *generator, ro);
        reader.set_whole_document(chunking == vw3::Chunking::Whole);
        reader.read_all();
    }
    // Must come before the text is taken, because a generator may still write its closing part
    // here.
    generator->finish();
    return out.text;
}
// Keeps a stack of open elements and requires an end tag for each one that isn't in voids. This is
// stricter than HTML, which lets some end tags be left out, and names are compared with their
// case.
std::string html_structure_error(std::string_view html) {
    static const std::vector<std::string> voids = {"meta", "br", "hr", "img", "link", "input", "wbr"};
    std::vector<std::string> stack;
    std::size_t i = 0;
    auto at = [&](std::size_t pos) { return " at offset " + std::to_string(pos); };
    if (html.substr(0, 16) != "<!DOCTYPE html>\n") return "no <!DOCTYPE html> first";
    i = 16;
    while (i < html.size()) {
        const char c = html[i];
        if (c == '&') {
            const std::size_t semi = html.find(';', i);
            // Looks for the ';' at most ten characters on, so a stray '&' is not paired with a
            // distant one. "&#8212;" has it at distance 7. Numeric references must be decimal.
            if (semi == std::string_view::npos || semi - i > 10) return "bare '&'" + at(i);
            const std::string_view ref = html.substr(i + 1, semi - i - 1);
            const bool numeric = ref.size() > 1 && ref[0] == '#' &&
                                 std::all_of(ref.begin() + 1, ref.end(), [](char d) { return std::isdigit(static_cast<unsigned char>(d)) != 0; });
            if (!numeric && ref != "amp" && ref != "lt" && ref != "gt" && ref != "quot" && ref != "nbsp")
                return "unknown reference &" + std::string(ref) + ";" + at(i);
            i = semi + 1;
            continue;
        }
        if (c == '>') return "bare '>'" + at(i);
        if (c != '<') {
            ++i;
            continue;
        }
        // The first '>' ends the tag, even inside a quoted value. A tag like <a title="x>y"> is
        // thus cut after x and reported for its single quote.
        const std::size_t end = html.find('>', i);
        if (end == std::string_view::npos) return "unterminated tag" + at(i);
        std::string_view inside = html.substr(i + 1, end - i - 1);
        if (inside.find('<') != std::string_view::npos) return "'<' inside a tag" + at(i);
        // Quotes inside attribute values must pair up.
        if (std::count(inside.begin(), inside.end(), '"') % 2 != 0) return "unbalanced quotes" + at(i);
        const bool closing = !inside.empty() && inside[0] == '/';
        if (closing) inside.remove_prefix(1);
        std::size_t n = 0;
        while (n < inside.size() && std::isalnum(static_cast<unsigned char>(inside[n])) != 0) ++n;
        const std::string name(inside.substr(0, n));
        if (name.empty()) return "tag without a name" + at(i);
        if (closing) {
            if (stack.empty()) return "</" + name + "> with nothing open" + at(i);
            // Only the innermost element may be closed: for <b><i></b> the stack ends in i, and
            // the message says that </b> closes <i>.
            if (stack.back() != name) return "</" + name + "> closes <" + stack.back() + ">" + at(i);
            stack.pop_back();
        } else if (std::find(voids.begin(), voids.end(), name) == voids.end()) {
            stack.push_back(name);
        }
        i = end + 1;
        // Raw text elements: skip to their end tag.
        if (!closing && (name == "style" || name == "script")) {
            // Style and script text may hold '>' or '&' freely, so it is skipped. Scanning resumes
            // at the end tag itself, which then pops the element in the usual way.
            const std::size_t close = html.find("</" + name + ">", i);
            if (close == std::string_view::npos) return "<" + name + "> not closed";
            i = close;
        }
    }
    if (!stack.empty()) return "<" + stack.back() + "> never closed";
    return {};
}

// Counts group depth, and accepts nothing after the outermost group except one line feed.
std::string rtf_structure_error(std::string_view rtf) {
    if (rtf.substr(0, 6) != "{\\rtf1") return "does not start with {\\rtf1";
    int depth = 0;
    for (std::size_t i = 0; i < rtf.size(); ++i) {
        const char c = rtf[i];
        if (c == '\\') {
            ++i; // an escaped character or the first letter of a control word
            continue;
        }
        if (c == '{') ++depth;
        if (c == '}' && --depth < 0) return "'}' without '{' at offset " + std::to_string(i);
        // The depth reaches 0 only when the first group closes, so whatever follows that brace is
        // outside the document.
        if (depth == 0 && i + 1 < rtf.size() && rtf.substr(i + 1) != "\n")
            return "text after the document group at offset " + std::to_string(i);
        if (static_cast<unsigned char>(c) >= 0x80) return "byte above 0x7F at offset " + std::to_string(i);
    }
    if (depth != 0) return "groups not closed";
    return {};
}

// Returns each paragraph with its own tags, in document order. An opening without a later </p>
// ends the search, and what was found so far is kept.
std::vector<std::string> html_paragraphs(std::string_view html) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while ((i = html.find("<p", i)) != std::string_view::npos) {
        // The character after "<p" must end the name or begin the attributes, otherwise <pre>
        // would count as a paragraph.
        if (i + 2 < html.size() && html[i + 2] != ' ' && html[i + 2] != '>') {
            i += 2;
            continue;
        }
        const std::size_t end = html.find("</p>", i);
        if (end == std::string_view::npos) break;
        out.emplace_back(html.substr(i, end + 4 - i));
        i = end + 4;
    }
    return out;
}

// Throws when the file can't be opened, so a wrong path isn't mistaken for an empty document.
// Binary mode keeps the bytes as they are on disk.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace vw3render_test
