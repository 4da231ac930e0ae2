// Styled line layout: a paragraph filled into lines at its margins or a
// given width, as its text arrives. Greedy fill: words go on a line while
// they fit; a word wider than the line stands on a line of its own, handed
// on in pieces. Runs of spaces inside a line are kept (documents align
// columns with them); at a break they go. The layout holds at most a line
// of cells, and the spaces after the last word only as a count.
#include <algorithm>

#include "vw3render.hpp"

namespace vw3 {

std::size_t Line::width() const {
    std::size_t n = 0;
    for (const LineRun &r : runs) n += r.text.size();
    return n;
}

namespace {

struct Cell {
    char32_t ch;
    CharStyle style;
    LineRun::Kind kind;
    bool space; // a place to break the line
};

// Spaces not yet placed: they go on the line only if a word follows.
struct SpaceRun {
    CharStyle style;
    LineRun::Kind kind;
    uint64_t count;
};

constexpr std::size_t kPiece = 4096; // cells of an unwrapped line handed on at once

} // namespace

struct LineLayout::Impl {
    Impl(LineSink &s, LayoutOptions o) : sink(s), options(o) {}
    LineSink &sink;
    LayoutOptions options;
    ParagraphStyle style;
    std::vector<Cell> cells;     // the current line (or the rest of a long one)
    std::vector<SpaceRun> tail;  // spaces after the last cell
    uint64_t tailCount = 0;
    bool open = false;
    bool firstLine = true;  // the current line is the paragraph's first
    bool piecesOut = false; // pieces of the current line went out already
    bool longWord = false;  // the current line is one word wider than the line
    bool any = false;       // anything but spaces added

    int32_t right_column() const { return options.width > 0 ? options.width : style.right_column(); }
    bool flush_left() const { return style.align != Align::Right && style.align != Align::Center; }
    std::size_t width_from(int32_t start) const {
        return static_cast<std::size_t>(std::max(1, right_column() - start));
    }
    std::size_t body_width() const { return width_from(style.left_column()); }
    // The width of the current line.
    std::size_t line_width() const {
        if (!options.wrap) return kPiece;
        return firstLine && flush_left() ? width_from(style.first_line_column()) : body_width();
    }

    // Hand on cells as a line or a piece of one. `length` is the whole
    // line's length when known (for centring), else more than the width.
    void put(bool last, bool continues) {
        Line line;
        if (!piecesOut && options.wrap) {
            const std::size_t length = continues || longWord ? body_width() : cells.size();
            const std::size_t bodyWidth = body_width();
            const auto leftCol = static_cast<std::size_t>(style.left_column());
            std::size_t pad = firstLine ? static_cast<std::size_t>(style.first_line_column()) : leftCol;
            if (style.align == Align::Center) pad = leftCol + (length < bodyWidth ? (bodyWidth - length) / 2 : 0);
            else if (style.align == Align::Right) pad = leftCol + (length < bodyWidth ? bodyWidth - length : 0);
            line.column = static_cast<int32_t>(pad);
        }
        line.firstOfParagraph = firstLine && !piecesOut;
        line.lastOfParagraph = last && !continues;
        line.continues = continues;
        for (const Cell &c : cells) {
            if (line.runs.empty() || !(line.runs.back().style == c.style) || line.runs.back().kind != c.kind)
                line.runs.push_back(LineRun{c.kind, c.style, {}});
            line.runs.back().text.push_back(c.ch);
        }
        cells.clear();
        sink.line(line);
        if (continues) {
            piecesOut = true;
        } else {
            piecesOut = false;
            longWord = false;
            firstLine = false;
        }
    }
    void drop_tail() {
        tail.clear();
        tailCount = 0;
    }
    // The held spaces onto the line (a word follows them).
    void place_tail() {
        for (const SpaceRun &r : tail)
            for (uint64_t i = 0; i < r.count; ++i) {
                if (cells.size() >= line_width() && (longWord || !options.wrap)) put(false, true);
                cells.push_back(Cell{U' ', r.style, r.kind, true});
            }
        drop_tail();
    }

    void add_space(const CharStyle &st, LineRun::Kind kind, uint64_t n = 1) {
        if (!tail.empty() && tail.back().style == st && tail.back().kind == kind) tail.back().count += n;
        else tail.push_back(SpaceRun{st, kind, n});
        tailCount += n;
    }

    void add_word_cell(const Cell &c) {
        any = true;
        if (!options.wrap) {
            place_tail();
            if (cells.size() >= kPiece) put(false, true);
            cells.push_back(c);
            return;
        }
        if (longWord) {
            if (tailCount == 0) {
                if (cells.size() >= line_width()) put(false, true);
                cells.push_back(c);
                return;
            }
            // The long word ended at the spaces: its line is complete.
            drop_tail();
            put(false, false);
            cells.push_back(c);
            return;
        }
        const std::size_t width = line_width();
        if (cells.size() + tailCount < width) {
            if (cells.empty() && !firstLine) drop_tail(); // a line after a break starts at a word
            place_tail();
            cells.push_back(c);
            return;
        }
        // `c` would stand past the line's end: break the line.
        if (tailCount > 0 && !cells.empty()) {
            drop_tail();
            put(false, false);
            add_word_cell(c);
            return;
        }
        if (tailCount > 0) {
            // A first line that starts with a line's width of spaces: they
            // and the word after them make one over-long line.
            longWord = true;
            place_tail();
            add_word_cell(c);
            return;
        }
        // The last word end on the line, if any.
        std::size_t i = cells.size();
        while (i > 0 && !(cells[i - 1].space == false && i < cells.size() && cells[i].space)) --i;
        if (i == 0) {
            // One word (after any leading spaces) fills the line: it goes
            // on in pieces.
            longWord = true;
            put(false, true);
            cells.push_back(c);
            return;
        }
        std::vector<Cell> rest(cells.begin() + static_cast<std::ptrdiff_t>(i), cells.end());
        cells.resize(i);
        put(false, false);
        std::size_t j = 0;
        while (j < rest.size() && rest[j].space) ++j;
        for (; j < rest.size(); ++j) add_cell(rest[j]);
        add_word_cell(c);
    }
    void add_cell(const Cell &c) {
        if (c.space) add_space(c.style, c.kind);
        else add_word_cell(c);
    }

    void end() {
        drop_tail();
        if (!cells.empty()) put(true, false);
        else if (piecesOut) put(true, false); // close a line handed on in pieces
        cells.clear();
        open = false;
    }
};

LineLayout::LineLayout(LineSink &sink, LayoutOptions options) : impl_(std::make_unique<Impl>(sink, options)) {}
LineLayout::~LineLayout() = default;

void LineLayout::start(const ParagraphStyle &style) {
    Impl &m = *impl_;
    m.style = style;
    m.cells.clear();
    m.drop_tail();
    m.open = true;
    m.firstLine = true;
    m.piecesOut = m.longWord = m.any = false;
}

void LineLayout::add(std::u32string_view text, const CharStyle &style, LineRun::Kind kind) {
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == U' ') {
            std::size_t j = i;
            while (j < text.size() && text[j] == U' ') ++j;
            impl_->add_space(style, kind, j - i);
            i = j;
            continue;
        }
        impl_->add_word_cell(Cell{text[i], style, kind, false});
        ++i;
    }
}
void LineLayout::add_hard_space(const CharStyle &style) {
    impl_->add_word_cell(Cell{0x00A0, style, LineRun::Kind::Text, false});
}
void LineLayout::add_hard_hyphen(const CharStyle &style) {
    impl_->add_word_cell(Cell{U'-', style, LineRun::Kind::Text, false});
}

void LineLayout::end() { impl_->end(); }

void LineLayout::set_align(Align align) { impl_->style.align = align; }
bool LineLayout::holds_text() const { return impl_->any; }

} // namespace vw3
