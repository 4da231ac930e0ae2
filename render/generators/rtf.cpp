// RTF output: a Letter page, the document's column 0 at the left margin,
// set at the pitch at which its widest line fits (pitch_for: 10 characters
// per inch between 1 inch margins for the document's 65 default columns);
// one \pard ... \par per paragraph with indents in twips measured from the
// margins, kept inside them. Character styles are control words switched
// on and off around the text, sub- and superscript groups ({\up ...}, a
// smaller size widened back to the column width) so that a reader need not
// know \nosupersub to end them; every character outside ASCII is \uN with
// a code page 1252 (or '?') fallback. Headers and footers are
// {\header...}/{\footer...} groups with '#' the page-number field; an odd
// or even selector makes the document one of facing pages (\facingp, every
// group a right and a left one) once it has both, else it is on every
// page. One that changes takes effect at a page of its own (the
// pagination's rule: this page if its text has not begun, else the next):
// a section (\sect) starts there with the headers and footers in force.
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "generators.h"
#include "held_bytes.hpp"
#include "pitch.hpp"

namespace vw3::generators {
namespace {

// The page is set at the pitch of the widest line (pitch_for), known at
// the end: the body goes to a temporary file meanwhile, its measures and
// sizes as marks (bytes below 0x20, which the text never holds) that the
// copy to the output writes at that pitch.
constexpr char kMark = '\x01', kMarkEnd = '\x02';
constexpr char kTwips = 'T';  // kMark 'T' twips kMarkEnd: a measure in 10-per-inch twips
constexpr char kSize = 'F';   // kMark 'F' kMarkEnd: the font size (\fsN)
constexpr char kRaise = 'R';  // kMark 'R' kMarkEnd: raised text's size, scale and shift
constexpr char kLower = 'L';  // the same, lowered
constexpr char kRight = 'W';  // kMark 'W' twips kMarkEnd: a right indent for a margin that many twips from column 0
// A header or footer group written before the document turned out to have
// facing pages: kSide after its control word ("r" on facing pages), then
// its left-page twin between kLeftOpen and kLeftClose (dropped otherwise).
constexpr char kSide = 'S';
constexpr char kLeftOpen = '<';
constexpr char kLeftClose = '>';

// Indents are kept in order on a text area this wide (in 10-per-inch
// twips), then placed on the page at its pitch.
constexpr int64_t kWidest = 260 * VW3_TWIPS_PER_COLUMN;

void mark(std::string &out, char kind) {
    out += kMark;
    out += kind;
    out += kMarkEnd;
}
void mark_twips(std::string &out, int64_t twips) {
    out += kMark;
    out += kTwips;
    out += std::to_string(twips);
    out += kMarkEnd;
}

// Facing pages are a property of the whole document: LibreOffice takes
// \facingp only before the first section.
std::string header(const Pitch &p, bool facing) {
    return "{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1\n"
           "{\\fonttbl{\\f0\\fmodern\\fcharset0 Courier New;}{\\f1\\froman\\fcharset0 Times New Roman;}}\n"
           "{\\colortbl;\\red128\\green128\\blue128;}\n"
           "\\paperw12240\\paperh15840\\margl" + std::to_string(p.margin) + "\\margr" + std::to_string(p.margin) +
           "\\margt1440\\margb1440\n" + (facing ? "\\facingp\n" : "") + "\\f0\\fs" +
           std::to_string(p.half_points()) + "\n";
}

void append_int(std::string &out, int64_t v) {
    char buf[24];
    out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}
int64_t twips_of(std::string_view arg) {
    int64_t v = 0;
    std::from_chars(arg.data(), arg.data() + arg.size(), v);
    return v;
}

// What a mark stands for at pitch `p`, appended to `out`. Raised and
// lowered text: three quarters of the size widened back to a column a
// character, shifted so little that its line keeps its height.
void resolve(std::string &out, const Pitch &p, bool facing, char kind, std::string_view arg) {
    const int base = p.half_points();
    const int size = std::max(1, (base * 3 + 2) / 4);
    switch (kind) {
    case kTwips: append_int(out, p.scale(twips_of(arg))); return;
    case kRight: append_int(out, std::max<int64_t>(0, p.text_width() - p.scale(twips_of(arg)))); return;
    case kSize:
        out += "\\fs";
        append_int(out, base);
        return;
    case kSide:
        if (facing) out += 'r';
        return;
    case kLeftOpen:
    case kLeftClose: return;
    default: break;
    }
    // \super and \sub name them for readers; the size and shift after them hold.
    out += kind == kRaise ? "\\super\\fs" : "\\sub\\fs";
    append_int(out, size);
    out += "\\charscalex";
    append_int(out, (100 * base + size / 2) / size);
    out += kind == kRaise ? "\\up" : "\\dn";
    append_int(out, kind == kRaise ? (base * 3 + 10) / 20 : (base + 8) / 16);
}

// The body held until the pitch is known, its marks resolved as it is
// handed on.
class Spool {
public:
    void write(std::string_view s) { held_.append(s); }
    // The body to `out`, its marks written at pitch `p`, for a document
    // of facing pages or not.
    void copy(Output &out, const Pitch &p, bool facing) {
        Resolver resolver(out, p, facing);
        held_.write_to(resolver);
    }

private:
    // Takes the body back a block at a time; a mark may span two blocks.
    class Resolver final : public Output {
    public:
        Resolver(Output &out, const Pitch &p, bool facing) : out_(out), pitch_(p), facing_(facing) {}
        void write(std::string_view b) override {
            const char *buf = b.data();
            const std::size_t n = b.size();
            for (std::size_t i = 0; i < n;) {
                if (inMark_) {
                    const char *end = static_cast<const char *>(std::memchr(buf + i, kMarkEnd, n - i));
                    const std::size_t stop = end ? static_cast<std::size_t>(end - buf) : n;
                    pending_.append(buf + i, stop - i);
                    i = stop;
                    if (!end) break;
                    ++i;
                    inMark_ = false;
                    const char kind = pending_.empty() ? '\0' : pending_[0];
                    if (kind == kLeftOpen) skip_ = !facing_;
                    else if (kind == kLeftClose) skip_ = false;
                    else if (!skip_) resolve(text_, pitch_, facing_, kind, std::string_view(pending_).substr(1));
                    pending_.clear();
                    continue;
                }
                const char *at = static_cast<const char *>(std::memchr(buf + i, kMark, n - i));
                const std::size_t stop = at ? static_cast<std::size_t>(at - buf) : n;
                if (!skip_) text_.append(buf + i, stop - i);
                i = stop;
                if (at) {
                    ++i;
                    inMark_ = true;
                }
            }
            out_.write(text_);
            text_.clear();
        }

    private:
        Output &out_;
        const Pitch &pitch_;
        bool facing_;
        std::string text_, pending_;
        bool inMark_ = false, skip_ = false;
    };

    HeldBytes held_;
};

// What the text in the output currently looks like.
struct CharState {
    bool bold = false;
    int underline = 0; // 0 none, 1 single, 2 double
    bool strike = false;
    int script = 0;    // 0 normal, 1 subscript, 2 superscript
    std::int32_t variant = 1;
    bool operator==(const CharState &) const = default;
};

// The byte of code page 1252 (the document's \ansicpg) for a character
// outside ASCII, or 0 when it has none.
unsigned char cp1252_byte(char32_t cp) {
    if (cp >= 0xA0 && cp <= 0xFF) return static_cast<unsigned char>(cp);
    static constexpr char32_t kHigh[32] = {
        0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    for (unsigned i = 0; i < 32; ++i)
        if (kHigh[i] == cp && cp != 0) return static_cast<unsigned char>(0x80 + i);
    return 0;
}

void append_char(std::string &out, char32_t cp) {
    if (cp == U'\\' || cp == U'{' || cp == U'}') {
        out += '\\';
        out += static_cast<char>(cp);
    } else if (cp >= 0x20 && cp < 0x7F) {
        out += static_cast<char>(cp);
    } else if (cp < 0x20) {
        out += '?';
    } else {
        // \u takes a signed 16-bit number; beyond the BMP, a surrogate pair.
        // Readers without Unicode show the fallback after it: the code page
        // 1252 byte where there is one, else '?'.
        auto unit = [&out](std::uint32_t u) {
            const std::int32_t n = u > 32767 ? static_cast<std::int32_t>(u) - 65536 : static_cast<std::int32_t>(u);
            out += "\\u";
            out += std::to_string(n);
            const unsigned char fallback = cp1252_byte(static_cast<char32_t>(u));
            if (fallback == 0) {
                out += '?';
                return;
            }
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\'";
            out += kHex[fallback >> 4];
            out += kHex[fallback & 0xF];
        };
        const auto u = static_cast<std::uint32_t>(cp);
        if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) {
            unit(0xFFFD);
        } else if (u > 0xFFFF) {
            unit(0xD800 + ((u - 0x10000) >> 10));
            unit(0xDC00 + ((u - 0x10000) & 0x3FF));
        } else {
            unit(u);
        }
    }
}

class RtfGenerator final : public Generator {
public:
    RtfGenerator(Output &out, const RenderOptions &options) : out_(out), options_(options), forms_([&](uint8_t b) {
              std::string f;
              append_char(f, options.codePage[b]);
              return f;
          }) {}

    void paragraph_start(const ParagraphStyle &style) override {
        para_ = style;
        inPara_ = true;
        written_ = false;
        empty_pages();
        breaks_ = 0;
        if (style.pageBreakBefore) {
            ++page_;
            pageBegun_ = false;
        }
    }
    // Inside a paragraph a break takes effect after it; the next
    // paragraph starts the page of the last one.
    void page_break() override { ++breaks_; }
    void paragraph_align(Align align) override { para_.align = align; }
    void style_changed(const CharStyle &style) override { style_ = style; }
    void text(const TextRun &run) override {
        if (run.bytes().find_first_not_of(' ') != std::string_view::npos)
            widest_ = std::max<int64_t>(widest_, para_.right_column());
        start_text();
        forms_.append(body_, run.bytes());
        bound();
    }
    void hard_space() override {
        start_text();
        body_ += "\\~";
    }
    void hard_hyphen() override {
        start_text();
        body_ += "\\_";
    }
    void dot_command(const DotCommand &command) override {
        if (!options_.showMarkup || command.text.empty()) return;
        if (!markupOpen_) {
            sync_chars(wanted());
            body_ += "{\\cf1 ";
            markupOpen_ = true;
        }
        for (char32_t c : command.text) append_char(body_, c);
    }
    // Before the first page's text a header or footer is the document's
    // first section's (written once, with the body's start); later, a
    // section of its own starts at the page it takes effect on: this one
    // if its text has not begun, else the next, or the one after the
    // breaks waiting for the next paragraph (the pages between them keep
    // what held before).
    void header_footer(const HeaderFooter &hf) override {
        if (!inPara_) empty_pages();
        const bool first = page_ == 0 && !pageBegun_ && breaks_ == 0;
        if (!first) open_body();
        furniture_.define(hf);
        if (!facing_ && body(furniture_.odd(kind_of(hf))) != body(furniture_.even(kind_of(hf)))) facing_ = true;
        if (!first && !sectionFrom_) sectionFrom_ = breaks_ > 0 ? page_ + breaks_ : pageBegun_ ? page_ + 1 : page_;
    }
    void paragraph_end(ParagraphEnd how) override {
        close_markup();
        sync_chars(CharState{});
        inSync_ = false;
        std::string line;
        if (!written_) {
            line = start_controls(how == ParagraphEnd::EmptyLine && !body_.empty());
        } else {
            // Paragraph controls anywhere in it hold for the whole paragraph.
            if (para_.align != writtenAlign_) line += align_control(para_.align);
            if (how == ParagraphEnd::EmptyLine) line += "\\sa240";
        }
        line += body_;
        line += "\\par\n";
        pageBegun_ = true;
        write_body(line);
        body_.clear();
        inPara_ = false;
        written_ = false;
    }
    void document_end() override {
        open_body();
        const Pitch p = pitch_for(widest_);
        out_.write(header(p, facing_));
        spool_.copy(out_, p, facing_);
        out_.write("}\n");
    }

private:
    // Everything of the body goes through here: the first section's
    // headers and footers come before it, as they stand when it starts.
    void open_body() {
        if (bodyOpen_) return;
        bodyOpen_ = true;
        spool_.write(all_groups());
    }
    void write_body(std::string_view s) {
        open_body();
        spool_.write(s);
    }
    // Breaks in a row: the pages between them stand, empty; the last
    // waits for the next paragraph.
    void empty_pages() {
        for (; breaks_ > 1; --breaks_) {
            ++page_;
            pageBegun_ = false;
            const NewPage n = new_page();
            // A hard space: LibreOffice drops an empty paragraph between
            // breaks. No \plain: the characters keep the document's size.
            write_body(n.before + "\\pard" + n.inside + "\\~\\par\n");
        }
    }
    static const char *align_control(Align a) { return a == Align::Center ? "\\qc" : a == Align::Right ? "\\qr" : "\\ql"; }
    std::string start_controls(bool gap) {
        std::string line;
        NewPage page;
        if (para_.pageBreakBefore) page = new_page();
        line += page.before;
        pageBegun_ = true;
        // Measured from the page margins and kept on the page however wide
        // the rulers are.
        const PageIndents in = fit_indents(para_, kWidest);
        line += "\\pard\\li";
        mark_twips(line, in.left);
        line += "\\ri";
        line += kMark;
        line += kRight;
        line += std::to_string(kWidest - in.right);
        line += kMarkEnd;
        line += "\\fi";
        mark_twips(line, in.firstLine);
        line += align_control(para_.align);
        if (gap) line += "\\sa240";
        line += page.inside;
        line += " ";
        return line;
    }
    // A paragraph is held until its end (which says whether an empty line
    // follows it) only while it is short; past kHold it is written as it
    // comes, and its end adds what it learnt.
    static constexpr std::size_t kHold = 64 * 1024;
    void bound() {
        if (body_.size() < kHold) return;
        if (!written_) {
            write_body(start_controls(false));
            writtenAlign_ = para_.align;
        }
        written_ = true;
        write_body(body_);
        body_.clear();
    }
    static CharState state_of(const CharStyle &c) {
        CharState s;
        const StyleSet &st = c.styles;
        s.bold = st.has(Style::Bold);
        s.underline = st.has(Style::DoubleUnderline) ? 2 : st.has(Style::Underline) ? 1 : 0;
        s.strike = st.has(Style::Strike);
        s.script = st.has(Style::Subscript) ? 1 : st.has(Style::Superscript) ? 2 : 0;
        s.variant = c.shown_variant();
        return s;
    }
    CharState wanted() const { return state_of(style_); }

    void start_text() {
        pageBegun_ = true;
        bound();
        close_markup();
        if (!inSync_ || !(synced_ == style_)) {
            sync_chars(wanted());
            inSync_ = true;
            synced_ = style_;
        }
    }
    void close_markup() {
        if (markupOpen_) body_ += '}';
        markupOpen_ = false;
    }

    // A header's or footer's paragraph, '#' as the page-number field;
    // nothing for none.
    static std::string body(const HeaderFooter *hf) {
        if (hf == nullptr) return {};
        std::string body = "\\pard\\plain\\f0";
        mark(body, kSize);
        body += hf->align == Align::Center ? "\\qc " : hf->align == Align::Right ? "\\qr " : "\\ql ";
        for (const HeaderRun &r : hf->runs) {
            CharState s = state_of(r.style);
            std::string open = controls(CharState{}, s);
            if (!open.empty()) body += "{" + open + " ";
            for (char32_t c : r.text) {
                if (c == kPageNumberMark) body += "{\\field{\\*\\fldinst PAGE}{\\fldrslt 1}}";
                else if (c == 0x00A0) body += "\\~";
                else if (c == 0x2011) body += "\\_";
                else append_char(body, c);
            }
            if (!open.empty()) body += "}";
        }
        body += "\\par";
        return body;
    }
    // A page starts: a section of its own when a header or footer is due
    // on it, else a page break.
    struct NewPage {
        std::string before, inside; // before the paragraph's \pard; after its controls
    };
    NewPage new_page() {
        pageBegun_ = true;
        if (!sectionFrom_ || *sectionFrom_ > page_) return {"", "\\page"};
        sectionFrom_.reset();
        return {"\\sect\\sectd\n" + all_groups(), ""};
    }
    std::string all_groups() const { return furniture_group(FurnitureKind::Header) + furniture_group(FurnitureKind::Footer); }
    // The header or footer in force, as its group or, on facing pages, its
    // right and left groups; nothing when there is none. Before the
    // document has facing pages, the one group is both, should it have
    // them later.
    std::string furniture_group(FurnitureKind kind) const {
        const char *word = kind == FurnitureKind::Footer ? "footer" : "header";
        const std::string odd = body(furniture_.odd(kind));
        if (odd.empty()) return {};
        if (facing_)
            return std::string("{\\") + word + "r" + odd + "}\n{\\" + word + "l" + body(furniture_.even(kind)) + "}\n";
        std::string g = std::string("{\\") + word;
        mark(g, kSide);
        g += odd + "}\n";
        mark(g, kLeftOpen);
        g += std::string("{\\") + word + "l" + odd + "}\n";
        mark(g, kLeftClose);
        return g;
    }

    // The control words that take `from` to `to`.
    static std::string controls(const CharState &from, const CharState &to) {
        std::string c;
        if (to.bold != from.bold) c += to.bold ? "\\b" : "\\b0";
        if (to.underline != from.underline) c += to.underline == 2 ? "\\uldb" : to.underline == 1 ? "\\ul" : "\\ulnone";
        if (to.strike != from.strike) c += to.strike ? "\\strike" : "\\strike0";
        // Raised and lowered text keeps the column width (resolve()).
        if (to.script != from.script) {
            if (to.script == 0) c += "\\nosupersub";
            else mark(c, to.script == 1 ? kLower : kRaise);
        }
        if (to.variant != from.variant) {
            // 2 condensed and 3 wide by character scaling, 4 another face.
            if (from.variant == 4) c += "\\f0";
            if (to.variant == 2) c += "\\charscalex60";
            else if (to.variant == 3) c += "\\charscalex200";
            else c += "\\charscalex100";
            if (to.variant == 4) c += "\\f1";
        }
        return c;
    }
    // Switch what differs; a paragraph always ends with everything off.
    // Sub- and superscript are a group: its end restores what held at its
    // start.
    void sync_chars(const CharState &want) {
        if (want == shown_) return;
        if (shown_.script != 0 && want.script != shown_.script) {
            body_ += '}';
            shown_ = outside_;
        }
        CharState flat = want;
        flat.script = shown_.script;
        if (!(flat == shown_)) {
            body_ += controls(shown_, flat);
            body_ += ' ';
            shown_ = flat;
        }
        if (want.script != shown_.script) {
            outside_ = shown_;
            body_ += '{';
            mark(body_, want.script == 1 ? kLower : kRaise);
            body_ += ' ';
            shown_ = want;
        }
    }

    Output &out_;
    RenderOptions options_;
    ParagraphStyle para_;
    CharStyle style_, synced_;
    PageFurniture furniture_;
    bool inPara_ = false;
    bool written_ = false; // the paragraph's controls are out
    Align writtenAlign_ = Align::Left;
    bool inSync_ = false;
    bool facing_ = false;
    std::string body_; // the paragraph in progress
    bool bodyOpen_ = false; // the first section's furniture is out
    uint64_t page_ = 0;                  // page breaks so far
    uint64_t breaks_ = 0;                // page breaks before the next paragraph
    bool pageBegun_ = false;             // the page's text has begun
    std::optional<uint64_t> sectionFrom_; // a new section is due from this page on
    CharState shown_;
    CharState outside_; // what holds outside an open sub- or superscript group
    bool markupOpen_ = false;
    ByteForms forms_; // each byte of the code page in RTF
    Spool spool_;
    int64_t widest_ = 0; // the widest right margin of a paragraph with text
};

} // namespace

std::unique_ptr<Generator> make_rtf(Output &out, const RenderOptions &options) {
    return std::make_unique<RtfGenerator>(out, options);
}

} // namespace vw3::generators
