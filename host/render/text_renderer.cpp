// Plain UTF-8 text. A paragraph is collected until its break and then laid
// out on the document's own margins: SOSetIndents gives the left indent,
// the distance of the right margin from the right bound and the first-line
// indent, in twips, 144 to a column. Centred and right-aligned paragraphs
// are placed within the margins. Attributes and variants have no form in
// plain text and are dropped.
//
// Layout lines (the rulers that begin with byte 0xFA) reach the host as
// ordinary characters, joined to the next line by a space. They only
// describe the margins that the layout already follows, so unless markup is
// shown every word that begins with byte 0xFA and holds a margin marker
// (\, / or #) is left out. A paragraph left
// with nothing but such hidden content (or hidden markup) writes no line.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "renderer.h"

namespace vw3conv {
namespace {

constexpr int32_t kTwipsPerColumn = 144;
constexpr int32_t kRightBound = 12240;
constexpr char kLayoutMarker = '\xFA';

// The paragraph is held as one byte per character: 32..255 are bytes of
// the document's code page, and three values below 32 (which the module
// never sends as text) stand for what the renderer adds itself.
constexpr char kHardSpace = 1;  // U+00A0, not a place to break
constexpr char kHardHyphen = 2; // '-'
constexpr char kJoinSpace = 3;  // U+0020 between shown markup and text

// Bytes appended one at a time: a store and an increment, with growing
// (rare once the buffer holds a long paragraph) out of line.
class ByteBuffer {
public:
    void push_back(char c) {
        if (size_ == bytes_.size()) [[unlikely]] grow();
        bytes_[size_++] = c;
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }
    void resize(size_t n) { size_ = n; } // only to shrink
    char &operator[](size_t i) { return bytes_[i]; }
    char operator[](size_t i) const { return bytes_[i]; }
    const char *begin() const { return bytes_.data(); }
    const char *end() const { return bytes_.data() + size_; }

private:
    [[gnu::noinline]] void grow() { bytes_.resize(std::max<size_t>(4096, 2 * bytes_.size())); }
    std::vector<char> bytes_;
    size_t size_ = 0;
};

struct Indents {
    int32_t left = 0;
    int32_t right = kRightBound - 9360;
    int32_t firstLine = 0;
};

class TextRenderer final : public Renderer {
public:
    TextRenderer(Output &out, const RenderOptions &options)
        : out_(out), wrap_(options.wrap), pageBreak_(options.pageBreak), showMarkup_(options.showMarkup) {
        const CodePage &page = *options.codePage;
        for (size_t b = 0x20; b < 256; ++b) {
            forms_[b] = utf8_form(page[b]);
            margin_[b] = page[b] == U'\\' || page[b] == U'/' || page[b] == U'#';
        }
        forms_[kHardSpace] = utf8_form(0x00A0);
        forms_[kHardHyphen] = literal_form("-");
        forms_[kJoinSpace] = literal_form(" ");
    }

    void character(int32_t ch) override {
        if (ch < 0x20 || ch > 255) return;
        // The space that follows a hidden dot command at the start of a
        // paragraph ("..HEAD1OC Title") would only indent the text.
        if (ch == ' ' && para_.empty() && hidden_) return;
        // Shown markup keeps a space from the text that follows it.
        if (afterMarkup_ && ch != ' ') add(kJoinSpace);
        afterMarkup_ = false;
        add(static_cast<char>(ch));
    }
    void markup(int32_t ch, int32_t) override {
        // Markup bytes come as signed 8-bit values: 0xE9 arrives as -23.
        if (!showMarkup_) {
            hidden_ = true;
            return;
        }
        const auto byte = static_cast<uint8_t>(ch & 0xFF);
        if (byte < 0x20) return; // line ends and other control bytes of a dot line
        add(static_cast<char>(byte), false);
        afterMarkup_ = true;
    }
    void special(int32_t code) override {
        if (code == kSpecialHardSpace) add(kHardSpace);
        else if (code == kSpecialHardHyphen) add(kHardHyphen);
        else if (code == kSpecialPageBreak) ++pageBreaks_;
    }
    void alignment(int32_t align) override { align_ = align; }
    void indents(int32_t left, int32_t right, int32_t firstLine) override { current_ = {left, right, firstLine}; }
    void paragraph_break() override { end_paragraph(true); }
    void end_of_text() override { end_paragraph(false); }
    void finish() override { end_paragraph(false); }

private:
    static bool is_space(char c) { return c == ' ' || c == kJoinSpace; } // a place to break the line
    bool marks_margin(char c) const { return margin_[static_cast<uint8_t>(c)]; }

    // A paragraph takes the indents in force at its first text character,
    // so that a layout keyword line (markup) before it still counts.
    void add(char c, bool text = true) {
        if (text && !latched_) {
            paragraphIndents_ = current_;
            latched_ = true;
        }
        para_.push_back(c);
    }

    // `always`: a paragraph break, which writes even an empty paragraph as
    // an empty line; the end of the text writes only what it holds.
    void end_paragraph(bool always) {
        if (!latched_) paragraphIndents_ = current_;
        // A paragraph that ends in the space of its last line end was ended
        // by an empty line of the document, which it keeps (HTML and RTF
        // add the same space after it). One ended by byte 0x14 has none.
        const bool gap = always && !para_.empty() && para_[para_.size() - 1] == ' ';
        const bool hidden = drop_rulers() || hidden_;
        size_t end = para_.size();
        while (end > 0 && is_space(para_[end - 1])) --end;

        text_.clear();
        if (end > 0) {
            if (wrap_) write_wrapped(end);
            else write_line(0, 0, end);
            if (gap) text_ += '\n';
        } else if (always && !hidden && pageBreaks_ == 0) {
            text_ += '\n';
        }
        for (; pageBreaks_ > 0; --pageBreaks_) {
            if (pageBreak_ == PageBreak::FormFeed) text_ += '\f';
            else if (pageBreak_ == PageBreak::Blank) text_ += '\n';
        }
        if (!text_.empty()) out_.write(text_);
        para_.clear();
        hidden_ = false;
        afterMarkup_ = false;
        latched_ = false;
    }

    // Whether the word starting at `i` holds a margin marker (\ / #).
    // A marker byte without one is a middle dot in the text, and stays.
    bool marks_margins(size_t i) const {
        for (; i < para_.size() && !is_space(para_[i]); ++i)
            if (marks_margin(para_[i])) return true;
        return false;
    }

    // A word that begins with the layout-line marker and marks a margin is
    // a ruler: it goes, with the spaces that joined the next line to it, as
    // the HTML and RTF renderers drop it. Returns whether any went. Most
    // paragraphs hold no marker byte at all, so look for one first.
    bool drop_rulers() {
        if (showMarkup_ || para_.empty()) return false; // memchr takes no null pointer, even for 0 bytes
        const void *marker = std::memchr(para_.begin(), kLayoutMarker, para_.size());
        if (marker == nullptr) return false;
        const auto first = static_cast<size_t>(static_cast<const char *>(marker) - para_.begin());
        size_t kept = first;
        bool dropped = false;
        bool afterSpace = first == 0 || is_space(para_[first - 1]);
        for (size_t i = first; i < para_.size();) {
            if (afterSpace && para_[i] == kLayoutMarker && marks_margins(i)) {
                dropped = true;
                while (i < para_.size() && !is_space(para_[i])) ++i;
                while (i < para_.size() && is_space(para_[i])) ++i;
                continue;
            }
            afterSpace = is_space(para_[i]);
            para_[kept++] = para_[i++];
        }
        para_.resize(kept);
        return dropped;
    }

    static int32_t columns(int32_t twips) { return twips > 0 ? twips / kTwipsPerColumn : 0; }

    // Greedy fill: words go on a line while they fit; a word wider than the
    // line stands on a line of its own. Runs of spaces inside a line are
    // kept (the document may align columns with them); at a break they go.
    // `end` follows a word.
    void write_wrapped(size_t end) {
        const Indents &in = paragraphIndents_;
        const int32_t leftCol = columns(in.left);
        const int32_t firstCol = columns(in.firstLine);
        const int32_t rightCol = std::max(0, kRightBound - in.right) / kTwipsPerColumn;
        const bool flushLeft = align_ != 2 && align_ != 3;
        const auto width_of = [&](int32_t start) { return static_cast<size_t>(std::max(1, rightCol - start)); };
        const size_t bodyWidth = width_of(leftCol);
        const size_t firstWidth = flushLeft ? width_of(firstCol) : bodyWidth;

        bool first = true;
        size_t lineBegin = 0; // the first line keeps any leading spaces
        for (;;) {
            const size_t lineEnd = fill_line(lineBegin, std::min(end, lineBegin + (first ? firstWidth : bodyWidth)), end);
            place(first ? firstCol : leftCol, leftCol, bodyWidth, lineBegin, lineEnd);
            if (lineEnd == end) return;
            first = false;
            lineBegin = lineEnd;
            while (is_space(para_[lineBegin])) ++lineBegin;
        }
    }

    // The end of a line that starts at `begin`: the last word end at or
    // before `limit`, else the end of its first word however long.
    size_t fill_line(size_t begin, size_t limit, size_t end) const {
        if (limit == end) return end;
        for (size_t i = limit; i > begin; --i)
            if (is_space(para_[i]) && !is_space(para_[i - 1])) return i;
        size_t i = begin;
        while (is_space(para_[i])) ++i;
        while (i < end && !is_space(para_[i])) ++i;
        return i;
    }

    void place(int32_t startCol, int32_t leftCol, size_t bodyWidth, size_t begin, size_t end) {
        const size_t length = end - begin;
        size_t pad = static_cast<size_t>(startCol);
        if (align_ == 3) pad = static_cast<size_t>(leftCol) + (length < bodyWidth ? (bodyWidth - length) / 2 : 0);
        else if (align_ == 2) pad = static_cast<size_t>(leftCol) + (length < bodyWidth ? bodyWidth - length : 0);
        write_line(pad, begin, end);
    }

    // The line's characters in their output form, after `pad` spaces.
    void write_line(size_t pad, size_t begin, size_t end) {
        const size_t at = text_.size();
        text_.resize(at + pad + (end - begin) * sizeof(ShortForm::bytes) + 1);
        char *p = text_.data() + at;
        p = std::fill_n(p, pad, ' ');
        for (size_t i = begin; i < end; ++i) p = forms_[static_cast<uint8_t>(para_[i])].put(p);
        *p++ = '\n';
        text_.resize(static_cast<size_t>(p - text_.data()));
    }

    Output &out_;
    const bool wrap_;
    const PageBreak pageBreak_;
    const bool showMarkup_;
    ShortForms forms_{};                // output form of each paragraph byte
    std::array<bool, 256> margin_{};    // the byte is a margin marker \ / #

    ByteBuffer para_;             // the paragraph being collected
    bool hidden_ = false;         // it held markup that is not shown
    bool afterMarkup_ = false;    // the last byte is shown markup
    int pageBreaks_ = 0;          // page breaks met in it
    bool latched_ = false;
    Indents current_;
    Indents paragraphIndents_;
    int32_t align_ = 1;
    std::string text_;            // the paragraph's output
};

} // namespace

std::unique_ptr<Renderer> make_text_renderer(Output &out, const RenderOptions &options) {
    return std::make_unique<TextRenderer>(out, options);
}

} // namespace vw3conv
