// vw3render.hpp - the document layer over vw3filter.hpp: a Volkswriter 3
// document as a stream of document events (paragraphs, decoded text runs,
// styles, rulers, dot commands, headers and footers), the generators that
// write formats from those events, and the registry that names them.
//
//   vw3::Module module = vw3::Module::load();
//   vw3::FileSource source("letter.vw3");
//   vw3::RenderOptions options;                  // code page CP437, wrapped
//   std::string html = vw3::render_to_string(module, source, "html", options);
//
// or, to see the structure yourself:
//
//   struct Mine : vw3::DocumentHandler {
//       void text(const vw3::TextRun &run) override { ... run.text() ... }
//   } mine;
//   vw3::Reader reader(module, source, mine);   // options: ReaderOptions
//   reader.read_all();
//
// Order of events (every open has its close):
//
//   document_start
//   ( paragraph_start
//       ( text | style_changed | hard_space | hard_hyphen | page_break
//       | ruler | dot_command | header_footer )*
//     paragraph_end
//   | page_break | ruler | dot_command | header_footer )*
//   document_end
//
// Events outside a paragraph are the document's markup lines whose
// paragraph showed nothing (with ReaderOptions::showMarkup they open a
// paragraph like text). style_changed comes only where the styles differ
// from those of the last run, just before the next text; a paragraph starts
// with the styles in force, which style_changed has already announced.
//
// Library: libvw3render (CMake vw3filter::render, pkg-config vw3render),
// C++20. Errors are vw3::Error or a class derived from it; a handler may
// throw, and the exception leaves the Reader's call that delivered it.
#ifndef VW3RENDER_HPP
#define VW3RENDER_HPP

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vw3filter.hpp"
#include "vw3text.hpp"

namespace vw3 {

// ---------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------

// A format name the registry does not know; what() lists the known ones.
class UnknownFormat : public Error {
public:
    using Error::Error;
};
// An option name (or a value) a format does not take; what() lists the
// names it knows (or the values).
class UnknownOption : public Error {
public:
    using Error::Error;
};
// An encoding name that iconv does not know, or one that is no single-byte
// code page.
class UnknownEncoding : public Error {
public:
    using Error::Error;
};

// ---------------------------------------------------------------------
// Code page
// ---------------------------------------------------------------------

// The document's code page: the Unicode character of each byte 0..255.
// Bytes below 0x20 stand for themselves (the module never sends them as
// text); a byte the encoding cannot map is U+FFFD.
class CodePage {
public:
    // CP437, the code page of the format's machines.
    CodePage();
    // A name iconv knows that maps each byte to at most one character and
    // has no shift state ("CP850", "ISO-8859-1"; not "UTF-8", "UTF-16" or
    // "ISO-2022-KR"). Throws UnknownEncoding otherwise.
    static CodePage from_name(const std::string &encoding);
    // A table made elsewhere.
    static CodePage from_table(const std::array<char32_t, 256> &table, std::string name);

    char32_t operator[](uint8_t byte) const { return table_[byte]; }
    const std::array<char32_t, 256> &table() const { return table_; }
    const std::string &name() const { return name_; }

    // Decode bytes, appending to `out`.
    void decode(std::string_view bytes, std::u32string &out) const;
    void decode_utf8(std::string_view bytes, std::string &out) const;

private:
    explicit CodePage(int) {}
    std::array<char32_t, 256> table_{};
    std::string name_;
};

// ---------------------------------------------------------------------
// Styles
// ---------------------------------------------------------------------

// The character styles, one per attribute code of the module.
enum class Style : uint8_t { Bold, Underline, DoubleUnderline, Subscript, Superscript, Strike };
inline constexpr std::size_t kStyleCount = 6;

struct StyleInfo {
    Style style;
    Attribute attribute; // the module's code
    std::string_view name; // "bold", "underline", "double underline",
                           // "subscript", "superscript", "strike-through"
};
// The one table of styles and their codes.
extern const std::array<StyleInfo, kStyleCount> kStyles;
const StyleInfo &style_info(Style s);
std::optional<Style> style_of(Attribute a);

// A set of styles.
class StyleSet {
public:
    constexpr StyleSet() = default;
    constexpr bool has(Style s) const { return (bits_ >> static_cast<unsigned>(s)) & 1u; }
    constexpr void set(Style s, bool on) {
        const auto bit = static_cast<uint8_t>(1u << static_cast<unsigned>(s));
        bits_ = on ? static_cast<uint8_t>(bits_ | bit) : static_cast<uint8_t>(bits_ & ~bit);
    }
    constexpr bool empty() const { return bits_ == 0; }
    constexpr uint8_t bits() const { return bits_; }
    constexpr bool operator==(const StyleSet &) const = default;

private:
    uint8_t bits_ = 0;
};

// What text looks like: its styles and the variant in force. Variants
// 1..4 select a pitch or font (0: none selected yet, shown as 1); the
// generators show 1 normal, 2 condensed, 3 wide, 4 an alternate font.
struct CharStyle {
    StyleSet styles;
    uint8_t variant = VW_VARIANT_NONE;
    // The variant as shown: 1..4.
    constexpr uint8_t shown_variant() const { return variant >= 2 && variant <= 4 ? variant : 1; }
    constexpr bool operator==(const CharStyle &) const = default;
};

// ---------------------------------------------------------------------
// Document events
// ---------------------------------------------------------------------

// Indents in twips as the module sends them: left from the left bound,
// right from the right bound (12240), first line from the left bound.
struct Indents {
    int32_t left = 0;
    int32_t right = VW3_TEXT_BOUND_RIGHT - VW3_DEFAULT_RIGHT_MARGIN;
    int32_t firstLine = 0;
    constexpr bool operator==(const Indents &) const = default;
};

struct ParagraphStyle {
    Indents indents;  // those in force at the paragraph's first content
    Align align = Align::Left;
    bool pageBreakBefore = false; // a page break stood before it, outside any paragraph

    // Twips from the left indent to the first line (0 when centred or
    // right-aligned: such lines sit between the margins).
    int64_t first_line_indent() const;
    // In columns of 144 twips, never below 0: the left margin, the first
    // line's start and the right margin (the column after the last one).
    int32_t left_column() const;
    int32_t first_line_column() const;
    int32_t right_column() const;
};

enum class ParagraphEnd : uint8_t {
    EmptyLine,     // an empty line of the document (or a line end and one)
    ParagraphMark, // byte 0x14
    EndOfText,     // the text ended inside the paragraph
};

// A run of text in one style. bytes() are the document's bytes (32..255);
// text() the same decoded by the reader's code page. Valid only during the
// call that receives it.
class TextRun {
public:
    TextRun(std::string_view bytes, const CodePage &page, const CharStyle &style)
        : bytes_(bytes), page_(&page), style_(&style) {}
    // A copy decodes again on its own first use.
    TextRun(const TextRun &o) : bytes_(o.bytes_), page_(o.page_), style_(o.style_) {}
    TextRun &operator=(const TextRun &o) {
        bytes_ = o.bytes_, page_ = o.page_, style_ = o.style_;
        decoded_.reset();
        return *this;
    }
    std::string_view bytes() const { return bytes_; }
    std::u32string_view text() const;     // decoded on first use
    void append_utf8(std::string &out) const { page_->decode_utf8(bytes_, out); }
    const CharStyle &style() const { return *style_; }
    const CodePage &code_page() const { return *page_; }

private:
    std::string_view bytes_;
    const CodePage *page_;
    const CharStyle *style_;
    mutable std::unique_ptr<std::u32string> decoded_; // made on first use: most runs are never decoded
};

// A layout line (a ruler, byte 0xFA then the columns): the margins it
// marks, in twips, as the module's margin table holds them. Its characters
// are not kept. A marker the ruler lacks keeps the value of 0, 9360, 0.
struct Ruler {
    int32_t left = 0;
    int32_t right = VW3_DEFAULT_RIGHT_MARGIN;
    int32_t indent = 0;
    uint64_t length = 0; // characters of the ruler word
};

enum class DotKind : uint8_t {
    Page,          // ..PAGE
    Header,        // ..HEAD
    Footer,        // ..FOOT
    Comment,       // ... (third full stop): the rest of the line is text
    LayoutKeyword, // ..LAYOUT nnn / ..TWFMT nnn: selects a margin entry
    Other,         // any other two full stops
};

// The document's own markup: a dot command or layout keyword as the module
// passed it (kind-6 bytes). For headers and footers a header_footer event
// follows with the text.
struct DotCommand {
    DotKind kind = DotKind::Other;
    std::string bytes;      // the bytes passed, as the document has them (the
                            // end of the data and control bytes left out)
    std::u32string text;    // bytes decoded by the code page
};

enum class PageSelector : uint8_t { All, Odd, Even };

// One run of a header or footer.
struct HeaderRun {
    CharStyle style;
    std::u32string text; // hard space U+00A0, hard hyphen U+2011; '#' is
                         // the page number
};

// A header or footer line: ..HEADnOx text / ..FOOTnOx text. The text is
// what follows the command on its line; the header or footer has the
// alignment its option letter gives, not the body.
struct HeaderFooter {
    bool footer = false;
    std::optional<uint32_t> number; // the digits after HEAD/FOOT, if any
                                    // (saturates at 2^32-1)
    PageSelector selector = PageSelector::All; // O odd, E even pages
    char option = 0;                // 'L', 'R', 'C', 'A', 'M' or 0 (none)
    Align align = Align::Left;
    std::vector<HeaderRun> runs;    // empty: an empty header or footer

    std::u32string plain_text() const;
};

// Receives the document events. Every event has a do-nothing default.
class DocumentHandler {
public:
    virtual ~DocumentHandler() = default;

    struct DocumentInfo {
        const CodePage *codePage = nullptr;
        VwFileInfo fileInfo{};
    };
    virtual void document_start(const DocumentInfo &info) { (void)info; }
    virtual void document_end() {}

    virtual void paragraph_start(const ParagraphStyle &style) { (void)style; }
    virtual void paragraph_end(ParagraphEnd how) { (void)how; }

    // Text in the styles of the last style_changed. Spaces are text: a
    // line end inside a paragraph is one space, as the format joins lines;
    // a paragraph never ends in the space of its last line end.
    virtual void text(const TextRun &run) { (void)run; }
    // Whether text() takes a style's text in other pieces than the runs
    // above. A handler whose output depends only on the text between two
    // other events, not on where its runs begin, says true: the reader
    // then hands it the text where the module's calls left it, a run per
    // stretch, without gathering it first. Asked once, when the
    // EventBuilder (or Reader) is made.
    virtual bool takes_split_runs() const { return false; }
    virtual void style_changed(const CharStyle &style) { (void)style; }
    virtual void hard_space() {}  // byte 0x00
    virtual void hard_hyphen() {} // byte 0x16
    // A page-break command. Inside a paragraph: the page breaks after it.
    virtual void page_break() {}
    // Byte 0x07 centred the paragraph after its first text: the alignment
    // holds for the whole paragraph (a generator that has written lines
    // of it already applies it from the next line).
    virtual void paragraph_align(Align align) { (void)align; }

    virtual void ruler(const Ruler &ruler) { (void)ruler; }
    virtual void dot_command(const DotCommand &command) { (void)command; }
    virtual void header_footer(const HeaderFooter &hf) { (void)hf; }

    // Called by render() once after document_end (and by nobody else):
    // write what the format needs at its end.
    virtual void finish() {}
};

// ---------------------------------------------------------------------
// The reader: a vw3::Document turned into document events
// ---------------------------------------------------------------------

struct ReaderOptions {
    CodePage codePage;          // default CP437
    // Markup (dot commands, layout keyword lines, rulers) counts as
    // paragraph content, so that a generator can show it where it stands;
    // rulers are then ordinary text (no ruler events).
    bool showMarkup = false;
};

// Where a Reader stands between two chunks: the module's resume point and
// the structure layer's own state there.
struct ReaderPoint {
    ResumePoint module;
    Align align = Align::Left;
    bool pageBreakPending = false;
    CharStyle announced; // the styles the last style_changed gave
    bool operator==(const ReaderPoint &) const = default;
};

// The structure layer on its own: a Sink that turns the module's output
// calls into document events for `handler`. Reader drives one; a host
// that runs a vw3::Document itself (or a test) may use it directly.
// start() delivers document_start, finish() document_end.
class EventBuilder : public Sink {
public:
    EventBuilder(DocumentHandler &handler, const ReaderOptions &options);
    ~EventBuilder() override;
    EventBuilder(const EventBuilder &) = delete;
    EventBuilder &operator=(const EventBuilder &) = delete;

    void start(const VwFileInfo &info);
    void finish();

    void character(int32_t ch) override;
    void characters(std::string_view bytes) override;
    void line_join() override;
    void markup(int32_t ch, CharKind kind) override;
    void special(Special code) override;
    void attribute(Attribute attr, bool on) override;
    void alignment(Align align) override;
    void indents(int32_t left, int32_t right, int32_t firstLine) override;
    void paragraph_break() override;
    void end_of_text() override;
    void variant(int32_t variant) override;

    // The structure layer's part of a resume point, and its return there.
    void save(ReaderPoint &point) const;
    void restore(const ReaderPoint &point);

private:
    struct State;
    std::unique_ptr<State> s_;
};


// Drives a vw3::Document, a paragraph per chunk, and hands its events to a
// handler. Not copyable; one thread at a time. Module, source and handler
// must outlive it.
class Reader {
public:
    Reader(const Module &module, Source &source, DocumentHandler &handler,
           const ReaderOptions &options = {});
    ~Reader();
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // Convert one chunk (up to and with a paragraph end). False once the
    // end of the text has been converted; document_end is then delivered.
    bool next_chunk();
    void read_all();
    bool at_end() const;

    // Between chunks: the point to come back to, and the return to it. After
    // resume() the next chunk delivers what it delivered after that mark().
    ReaderPoint mark() const;
    void resume(const ReaderPoint &point);

    // One chunk for the whole document: faster when nothing resumes.
    void set_whole_document(bool whole);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------
// Styled line layout
// ---------------------------------------------------------------------

// A piece of a laid-out line.
struct LineRun {
    enum class Kind : uint8_t { Text, Markup };
    Kind kind = Kind::Text;
    CharStyle style;
    std::u32string text; // hard space U+00A0; hard hyphen '-'
};

// A laid-out line. The layout holds the paragraph until its end today;
// `continues` is for pieces of a line too long to hold.
struct Line {
    int32_t column = 0;         // spaces before the first run
    std::vector<LineRun> runs;
    bool firstOfParagraph = false;
    bool lastOfParagraph = false;
    // More of this same line follows in the next line() call: a word wider
    // than the line (or an unwrapped paragraph) is handed on in pieces so
    // that it is never held whole. Pieces after the first have column 0.
    bool continues = false;
    std::size_t width() const;  // characters in the runs
};

class LineSink {
public:
    virtual ~LineSink() = default;
    virtual void line(const Line &line) = 0;
};

// Lays a paragraph out into lines as its text arrives: greedy fill, runs
// of spaces inside a line kept, spaces at a break dropped, a word wider
// than the line on a line of its own; centred and right-aligned lines
// placed between the margins.
// width 0: the paragraph's own margins; otherwise wrap at `width` columns
// (indents kept, right margin at `width`). wrap false: one line per
// paragraph, in pieces.
struct LayoutOptions {
    int32_t width = 0;
    bool wrap = true;
};

// The pitch a document is printed at: characters per inch, as a printer
// was set to 10, 12 or 17. A document whose lines are wider than the text
// area at 10 is set narrower so that its widest line fits and every
// column keeps one width.
struct Pitch {
    double perInch = 10;
    double column_points() const { return 72.0 / perInch; }
    double column_twips() const { return 1440.0 / perInch; }
};
// The column after the last one a paragraph's lines can reach: its right
// margin (or `options.width`), or one past a start beyond it.
int32_t widest_column(const ParagraphStyle &style, LayoutOptions options = {});
// The widest of 10, 12 and 17 per inch at which `widestColumn` columns fit
// in `areaTwips` (default the 6.5 inches between one-inch margins on
// Letter); finer, exactly fitting, beyond 17.
Pitch pitch_for(int32_t widestColumn, int32_t areaTwips = VW3_DEFAULT_RIGHT_MARGIN);
// Takes the widest column of every paragraph it is shown: run over a
// document before it is set, its pitch_for() fits every line.
class WidestLine : public DocumentHandler {
public:
    explicit WidestLine(LayoutOptions options = {}) : options_(options) {}
    void paragraph_start(const ParagraphStyle &style) override {
        widest_ = std::max(widest_, widest_column(style, options_));
    }
    int32_t widest() const { return widest_; }
    Pitch pitch(int32_t areaTwips = VW3_DEFAULT_RIGHT_MARGIN) const { return pitch_for(widest_, areaTwips); }

private:
    LayoutOptions options_;
    int32_t widest_ = 0;
};

class LineLayout {
public:
    explicit LineLayout(LineSink &sink, LayoutOptions options = {});
    ~LineLayout();
    LineLayout(const LineLayout &) = delete;
    LineLayout &operator=(const LineLayout &) = delete;

    void start(const ParagraphStyle &style);
    void add(std::u32string_view text, const CharStyle &style, LineRun::Kind kind = LineRun::Kind::Text);
    // Document bytes (a TextRun's), each the character `page` makes it.
    void add(std::string_view bytes, const CodePage &page, const CharStyle &style);
    void add_hard_space(const CharStyle &style); // no place to break
    void add_hard_hyphen(const CharStyle &style);
    void end(); // the last line (nothing if the paragraph held no text)
    // The paragraph's alignment changed (DocumentHandler::paragraph_align).
    void set_align(Align align);
    // Anything but spaces added since start().
    bool holds_text() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The paragraph rules every line-laid-out output keeps, between its lines:
// a page break inside a paragraph takes effect after the paragraph's
// lines; a paragraph that ends at an empty line is followed by an empty
// line; a paragraph that held no text stands as an empty line, unless the
// text ended in it or it held a page break.
class ParagraphFlow {
public:
    void start() {
        open_ = true;
        breaks_ = 0;
    }
    // A page break: true when it takes effect now (between paragraphs);
    // inside a paragraph it waits for end().
    bool page_break() {
        if (!open_) return true;
        ++breaks_;
        return false;
    }
    struct End {
        bool blankLine = false; // an empty line after the paragraph's lines
        uint64_t pageBreaks = 0; // then this many page breaks
    };
    End end(bool heldText, ParagraphEnd how) {
        End e;
        e.blankLine = heldText ? how == ParagraphEnd::EmptyLine : how != ParagraphEnd::EndOfText && breaks_ == 0;
        e.pageBreaks = breaks_;
        open_ = false;
        breaks_ = 0;
        return e;
    }
    bool open() const { return open_; }

private:
    bool open_ = false;
    uint64_t breaks_ = 0;
};

// A document handler (or generator: Base) that lays every paragraph out
// into lines with LineLayout and keeps ParagraphFlow between them: the
// derived class takes the lines (LineSink::line), the empty lines and the
// page breaks. The PDF generator and the terminal viewer use it; the text
// generator keeps the same fill and the same ParagraphFlow over bytes.
template <class Base = DocumentHandler>
class BasicLineHandler : public Base, protected LineSink {
public:
    explicit BasicLineHandler(LayoutOptions options = {}, bool showMarkup = false)
        : layout_(*this, options), showMarkup_(showMarkup) {}

    void paragraph_start(const ParagraphStyle &style) override {
        layout_.start(style);
        flow_.start();
    }
    void paragraph_end(ParagraphEnd how) override {
        const bool held = layout_.holds_text();
        layout_.end();
        const ParagraphFlow::End e = flow_.end(held, how);
        if (e.blankLine) blank_line();
        for (uint64_t i = 0; i < e.pageBreaks; ++i) new_page();
    }
    void page_break() override {
        if (flow_.page_break()) new_page();
    }
    void text(const TextRun &run) override { layout_.add(run.bytes(), run.code_page(), style_); }
    void style_changed(const CharStyle &style) override { style_ = style; }
    void hard_space() override { layout_.add_hard_space(style_); }
    void hard_hyphen() override { layout_.add_hard_hyphen(style_); }
    void paragraph_align(Align align) override { layout_.set_align(align); }
    void dot_command(const DotCommand &command) override {
        if (showMarkup_) layout_.add(command.text, style_, LineRun::Kind::Markup);
    }

protected:
    virtual void blank_line() {}
    virtual void new_page() {}

    LineLayout layout_;
    ParagraphFlow flow_;
    CharStyle style_;
    bool showMarkup_;
};
using LineHandler = BasicLineHandler<>;

// ---------------------------------------------------------------------
// Page furniture: the header and footer each page shows
// ---------------------------------------------------------------------

enum class FurnitureKind : uint8_t { Header, Footer };
inline FurnitureKind kind_of(const HeaderFooter &hf) { return hf.footer ? FurnitureKind::Footer : FurnitureKind::Header; }

// In a header's or footer's text this stands for the number of the page
// it is printed on.
inline constexpr char32_t kPageNumberMark = U'#';
// `text` with every mark replaced by `page`'s number.
std::u32string with_page_number(std::u32string_view text, uint64_t page);

// Which header and which footer a page shows, as the document defines
// them; every paged output (and the viewer) asks this one rule.
// Odd and even pages differ only once the document has given both an
// odd-pages and an even-pages one of a kind; one given for either side
// alone, or for all pages, stands on every page. An empty one (no runs)
// is in force like any other: it shows nothing.
//
// Formats differ only in which definition counts when a kind is given
// more than once:
//   Latest  each takes effect where it stands and holds until the next;
//           one for all pages ends odd/even pages (RTF, the viewer).
//   First   the first of each selector holds for the whole document:
//           formats that write one page style for the whole document
//           (ODT, DOCX) and the PDF, whose pages take it too.
class PageFurniture {
public:
    enum class Takes : uint8_t { Latest, First };
    explicit PageFurniture(Takes takes = Takes::Latest) : takes_(takes) {}

    // Returns whether what some page shows changed.
    bool define(const HeaderFooter &hf);

    // What page `page` (from 1) shows of `kind`: nullptr when none is defined.
    const HeaderFooter *on_page(FurnitureKind kind, uint64_t page) const {
        return page % 2 == 0 ? even(kind) : odd(kind);
    }
    // What odd pages (every page, unless facing) and even pages show.
    const HeaderFooter *odd(FurnitureKind kind) const;
    const HeaderFooter *even(FurnitureKind kind) const;
    // Odd and even pages show different ones of `kind`.
    bool facing(FurnitureKind kind) const;
    bool facing() const { return facing(FurnitureKind::Header) || facing(FurnitureKind::Footer); }
    // What the definitions hold outside this object.
    std::size_t heap_bytes() const;

private:
    struct Given {
        std::optional<HeaderFooter> any, odd, even; // the one in force for all pages; per side
    };
    const Given &given(FurnitureKind kind) const { return given_[kind == FurnitureKind::Footer ? 1 : 0]; }
    Takes takes_;
    Given given_[2];
};

// ---------------------------------------------------------------------
// Printed pages: one pagination for every paged output
// ---------------------------------------------------------------------

// Lines of body text a printed page holds: six to the inch between
// one-inch margins on US Letter.
inline constexpr uint32_t kLinesPerPage = 54;

// The document as printed pages, laid out once for the PDF, the HTML
// pages, the text output's page furniture and the viewer. A page holds
// kLinesPerPage lines (text or empty); it ends when full, at the
// document's page breaks and at the end.
//
// When furniture takes effect, in every paged format: a page begins with
// its first text (or empty line). A header or footer defined before that
// is the page's own; one defined after it takes effect from the next page.
// Each page shows what is in force for it, with the document's latest
// definition of each kind and the odd/even rule of PageFurniture.
//
// The state is a value: copy it to come back to a point of the document.
class Pagination {
public:
    struct Page {
        uint64_t number = 1;
        std::shared_ptr<const PageFurniture> furniture; // in force on it
        // What the page shows: nullptr for nothing (none, or an empty one).
        const HeaderFooter *header() const { return shown(FurnitureKind::Header); }
        const HeaderFooter *footer() const { return shown(FurnitureKind::Footer); }
        const HeaderFooter *shown(FurnitureKind kind) const;
    };
    // Told of each page as it opens (before its first line) and closes.
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual void page_open(const Page &page) = 0;
        virtual void page_close(const Page &page) = 0;
    };

    explicit Pagination(uint32_t linesPerPage = kLinesPerPage);

    void define(const HeaderFooter &hf);
    // The page's text begins (opens it if it is not open).
    void begin(Sink &sink);
    // A line (text or empty) goes on the page: opens one, or a new one
    // when the page is full. Returns its row on the page, from 1.
    uint32_t line(Sink &sink);
    // The document breaks the page: it closes (an empty one too).
    void page_break(Sink &sink);
    // The document ends: the last page closes (an empty document, or one
    // that ends in a page break, ends on an empty page).
    void finish(Sink &sink);

    // The page the next line goes on, and whether its text has begun.
    uint64_t page() const { return page_.number; }
    bool begun() const { return open_; }
    uint32_t rows() const { return row_; } // lines on the page so far
    const Page &current() const { return page_; }
    // The latest definitions: what the next page to begin shows.
    const std::shared_ptr<const PageFurniture> &latest() const { return furniture_; }

private:
    void open(Sink &sink);
    void close(Sink &sink);
    uint32_t linesPerPage_;
    uint32_t row_ = 0;
    bool open_ = false;
    std::shared_ptr<const PageFurniture> furniture_; // the latest definitions
    Page page_;
};

// A BasicLineHandler that sets its lines on printed pages (Pagination):
// the derived class takes each page's opening and closing, and the lines
// and empty lines on it. Call finish_pages() at the document's end.
template <class Base = DocumentHandler>
class BasicPageHandler : public BasicLineHandler<Base>, protected Pagination::Sink {
    using Lines = BasicLineHandler<Base>;

public:
    explicit BasicPageHandler(LayoutOptions options = {}, bool showMarkup = false) : Lines(options, showMarkup) {}

    void text(const TextRun &run) override {
        pages_.begin(*this);
        Lines::text(run);
    }
    void hard_space() override {
        pages_.begin(*this);
        Lines::hard_space();
    }
    void hard_hyphen() override {
        pages_.begin(*this);
        Lines::hard_hyphen();
    }
    void header_footer(const HeaderFooter &hf) override { pages_.define(hf); }

protected:
    virtual void page_line(const Line &line, uint32_t row) { (void)line, (void)row; }
    virtual void page_blank(uint32_t row) { (void)row; }
    void page_open(const Pagination::Page &page) override { (void)page; }
    void page_close(const Pagination::Page &page) override { (void)page; }
    void finish_pages() {
        if (!done_) pages_.finish(*this);
        done_ = true;
    }
    const Pagination &pages() const { return pages_; }

    void line(const Line &line) override {
        if (!continuing_) row_ = pages_.line(*this);
        continuing_ = line.continues;
        page_line(line, row_);
    }
    void blank_line() override { page_blank(pages_.line(*this)); }
    void new_page() override { pages_.page_break(*this); }

    Pagination pages_;

private:
    uint32_t row_ = 0;
    bool continuing_ = false;
    bool done_ = false;
};

// ---------------------------------------------------------------------
// Generators and the registry
// ---------------------------------------------------------------------

// Where a generator writes. Write errors are the Output's to raise (throw
// to stop the conversion).
class Output {
public:
    virtual ~Output() = default;
    virtual void write(std::string_view bytes) = 0;
    void put(char c) { write(std::string_view(&c, 1)); }
};

class StringOutput final : public Output {
public:
    void write(std::string_view bytes) override { text.append(bytes); }
    std::string text;
};

// FormFeed, Blank and None for text; Rule and Comment for Markdown (a
// thematic break, an HTML comment), which shows FormFeed as Rule.
enum class PageBreakStyle : uint8_t { FormFeed, Blank, None, Rule, Comment };

// Headers and footers in text and Markdown: left out, each written once
// where it takes effect, or at every printed page with its number.
// Default: Omit for text, Once for Markdown.
enum class FurnitureMode : uint8_t { Default, Omit, Once, Pages };

// Options of all generators; each format takes the ones its entry lists.
struct RenderOptions {
    CodePage codePage;            // encoding
    bool wrap = true;             // wrap: margins (true) or none
    int32_t columns = 0;          // columns: wrap at N columns (0: margins)
    PageBreakStyle pageBreak = PageBreakStyle::FormFeed; // page-break
    bool showMarkup = false;      // show-markup
    FurnitureMode furniture = FurnitureMode::Default; // furniture (text, markdown)
    std::string title;            // title: of HTML, ODT, DOCX and PDF; made printable
    // Options of the markdown, odt, docx and pdf generators.
    std::string font;             // font: the face of ODT, DOCX and PDF ("": monospaced default)
    bool pdfA = false;            // pdf-a: the PDF as PDF/A-2b
    // trailing: append (true) the bytes after the end mark, in a section
    // of their own after the document, or omit them (false).
    bool appendTrailing = false;
    // The document's date (seconds since the epoch, UTC) for the metadata
    // of HTML, ODT, DOCX and PDF: the source file's modification time.
    std::optional<std::int64_t> date;
};

// A generator: a document handler that writes one format. A generator of
// the module's calls themselves (the trace) also gives a call sink, which
// render() then drives directly instead of the event stream. It writes in
// blocks as it goes; what it holds goes out at document_end() (or
// finish()), so a document handed over event by event ends with one.
class Generator : public DocumentHandler {
public:
    virtual Sink *call_sink() { return nullptr; }
    // A handler that must see the whole document before it is written (the
    // PDF's pitch comes from its widest line): render() runs the document
    // through it first, then through the generator.
    virtual DocumentHandler *prescan() { return nullptr; }
};

// A format's option: each format lists its own, so two formats may give
// one name different values and help ("page-break").
struct OptionInfo {
    std::string_view name;                  // "wrap", "columns", ...
    std::string_view help;
    std::span<const std::string_view> values; // allowed values; empty: any; "" among them: a switch
    // Stores `value` in `options`: one of `values` as listed there (case
    // folded), else the text given. Throws UnknownOption for a bad value.
    void (*apply)(RenderOptions &options, std::string_view value) = nullptr;
};

using GeneratorFactory = std::unique_ptr<Generator> (*)(Output &out, const RenderOptions &options);

struct FormatInfo {
    std::string_view name;        // lower case: "text", "html", ...
    std::string_view extension;   // with the dot: ".txt"
    std::string_view description;
    bool binary = false;          // bytes that are not text (ODT, DOCX, PDF)
    std::span<const std::string_view> aliases;  // other names ("txt")
    std::span<const OptionInfo> options;        // the options it takes
    // ODT, DOCX and PDF: a factory that opens the plugin holding the
    // generator, beside this library, the first time it is called, so that
    // their libraries load with them alone.
    GeneratorFactory make = nullptr;
};

// Every format once. Lookups ignore case.
class Registry {
public:
    // The formats of this library.
    static Registry &builtin();

    std::span<const FormatInfo> formats() const;
    const FormatInfo *find(std::string_view name) const;
    // By extension, with or without the dot ("html", ".HTML").
    const FormatInfo *find_by_extension(std::string_view extension) const;
    // Throws UnknownFormat naming the known formats.
    const FormatInfo &get(std::string_view name) const;
    // Throws vw3::Error for a name or alias already taken, or an option
    // without `apply`.
    void add(const FormatInfo &format);

    // Set option `name` of `options` from text ("wrap", "none"), checking
    // it against `format`'s own entry. Throws UnknownOption listing the
    // names (or that entry's values) it knows.
    static void set_option(const FormatInfo &format, RenderOptions &options, std::string_view name,
                           std::string_view value);

private:
    std::vector<FormatInfo> formats_;
};

// ---------------------------------------------------------------------
// Facts about a document
// ---------------------------------------------------------------------

// What a document holds, for a report to its user.
struct DocumentFacts {
    uint64_t size = 0;            // bytes
    uint64_t layoutLines = 0;     // rulers (layout lines with a margin marker)
    uint32_t marginEntries = 0;   // entries the module's prescan committed
    uint64_t paragraphs = 0;      // those that hold text (not only spaces)
    uint64_t pageBreaks = 0;
    uint64_t headerLines = 0;
    uint64_t footerLines = 0;
    StyleSet styles;              // the attributes the text uses
    std::array<bool, 5> variants{}; // [1..4]: the variants selected
    // Bytes the format gives no effect (tab, form feed, ...) before the end
    // mark: how many of each value, in increasing order, only those present.
    std::vector<std::pair<uint8_t, uint64_t>> ignoredBytes;
    // Bytes after the end mark (0x1A 0x1A 'L'), which the text never reaches.
    uint64_t afterEndMark = 0;
    // All bytes without effect: those above and those after the end mark.
    uint64_t ignored_total() const;
};

// A name for a byte without effect: "tab", "form feed", ... or "".
std::string_view ignored_byte_name(uint8_t byte);

// Collects the facts that document events show. A handler of its own, so
// that a host running a Reader for another purpose can feed it too.
class FactsHandler : public DocumentHandler {
public:
    explicit FactsHandler(DocumentFacts &facts) : facts_(facts) {}
    void paragraph_start(const ParagraphStyle &style) override;
    void paragraph_end(ParagraphEnd how) override;
    void text(const TextRun &run) override;
    void hard_space() override;
    void hard_hyphen() override;
    void style_changed(const CharStyle &style) override;
    void page_break() override;
    void ruler(const Ruler &ruler) override;
    void header_footer(const HeaderFooter &hf) override;

private:
    void note(const CharStyle &style);
    DocumentFacts &facts_;
    bool textInParagraph_ = false;
};

// Counts what only the raw bytes show: the size and the bytes without
// effect. Feed it the whole document in order, in pieces of any size.
class ByteFacts {
public:
    explicit ByteFacts(DocumentFacts &facts) : facts_(facts) {}
    void add(std::span<const std::byte> bytes);
    // Writes the counts into the facts.
    void finish();

private:
    DocumentFacts &facts_;
    std::array<uint64_t, 256> counts_{};
    int endMatched_ = 0; // bytes of the end mark seen in a row
    bool ended_ = false;
};

// The facts of the whole document in `source`: one pass over its bytes
// and one through the module. Throws vw3::Error (a read error included).
DocumentFacts document_facts(const Module &module, Source &source, const ReaderOptions &options = {});

// render() of `format` into `out` that gathers the facts its document
// events show into `facts` in the same pass through the module (a second
// pass only for the trace or with show-markup, whose events differ). The
// byte counts (size, bytes without effect) are left to the caller, who
// feeds a ByteFacts from the reads it makes anyway.
void render_with_facts(const Module &module, Source &source, const FormatInfo &format,
                       const RenderOptions &options, Output &out, DocumentFacts &facts);

// One format of a render_many() call, written into `out`.
struct RenderTarget {
    const FormatInfo *format = nullptr;
    RenderOptions options;
    Output *out = nullptr;
};

// Several formats of one document: every generator whose events agree
// (one code page, show-markup alike) is fed from one pass through the
// module; the trace, and the others, take a pass each. With `facts`, the
// document events' facts as render_with_facts() gathers them. Each
// generator is finished in turn; the first failure throws.
void render_many(const Module &module, Source &source, std::span<const RenderTarget> targets,
                 DocumentFacts *facts = nullptr);

// Convert a whole document to `format` (an entry of a registry) into `out`.
void render(const Module &module, Source &source, const FormatInfo &format, const RenderOptions &options,
            Output &out);
std::string render_to_string(const Module &module, Source &source, const FormatInfo &format,
                             const RenderOptions &options);
// The same by name, the format of that name in Registry::builtin().
void render(const Module &module, Source &source, std::string_view format, const RenderOptions &options,
            Output &out);
std::string render_to_string(const Module &module, Source &source, std::string_view format,
                             const RenderOptions &options);
// The same through the installed filter module (Module::load(), loaded
// once).
void render(Source &source, std::string_view format, const RenderOptions &options, Output &out);
std::string render_to_string(Source &source, std::string_view format, const RenderOptions &options);

} // namespace vw3

#endif
