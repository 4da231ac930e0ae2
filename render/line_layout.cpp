// Styled line layout: a paragraph filled into lines at its margins or a
// given width. Greedy fill: words go on a line while they fit; a word
// wider than the line stands on a line of its own. Runs of spaces inside a
// line are kept (documents align columns with them); at a break they go.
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

} // namespace

struct LineLayout::Impl {
    Impl(LineSink &s, LayoutOptions o) : sink(s), options(o) {}
    LineSink &sink;
    LayoutOptions options;
    ParagraphStyle style;
    std::vector<Cell> cells;
    bool open = false;

    void put(std::size_t pad, std::size_t begin, std::size_t end, bool first, bool last) {
        Line line;
        line.column = static_cast<int32_t>(pad);
        line.firstOfParagraph = first;
        line.lastOfParagraph = last;
        for (std::size_t i = begin; i < end; ++i) {
            const Cell &c = cells[i];
            if (line.runs.empty() || !(line.runs.back().style == c.style) || line.runs.back().kind != c.kind)
                line.runs.push_back(LineRun{c.kind, c.style, {}});
            line.runs.back().text.push_back(c.ch);
        }
        sink.line(line);
    }

    // The end of a line that starts at `begin`: the last word end at or
    // before `limit`, else the end of its first word however long.
    std::size_t fill_line(std::size_t begin, std::size_t limit, std::size_t end) const {
        if (limit == end) return end;
        for (std::size_t i = limit; i > begin; --i)
            if (cells[i].space && !cells[i - 1].space) return i;
        std::size_t i = begin;
        while (cells[i].space) ++i;
        while (i < end && !cells[i].space) ++i;
        return i;
    }

    void layout(std::size_t end) {
        if (!options.wrap) {
            put(0, 0, end, true, true);
            return;
        }
        const int32_t leftCol = style.left_column();
        const int32_t firstCol = style.first_line_column();
        const int32_t rightCol = options.width > 0 ? options.width : style.right_column();
        const bool flushLeft = style.align != Align::Right && style.align != Align::Center;
        const auto width_of = [&](int32_t start) { return static_cast<std::size_t>(std::max(1, rightCol - start)); };
        const std::size_t bodyWidth = width_of(leftCol);
        const std::size_t firstWidth = flushLeft ? width_of(firstCol) : bodyWidth;

        bool first = true;
        std::size_t lineBegin = 0; // the first line keeps any leading spaces
        for (;;) {
            const std::size_t lineEnd =
                fill_line(lineBegin, std::min(end, lineBegin + (first ? firstWidth : bodyWidth)), end);
            const std::size_t length = lineEnd - lineBegin;
            std::size_t pad = static_cast<std::size_t>(first ? firstCol : leftCol);
            if (style.align == Align::Center)
                pad = static_cast<std::size_t>(leftCol) + (length < bodyWidth ? (bodyWidth - length) / 2 : 0);
            else if (style.align == Align::Right)
                pad = static_cast<std::size_t>(leftCol) + (length < bodyWidth ? bodyWidth - length : 0);
            put(pad, lineBegin, lineEnd, first, lineEnd == end);
            if (lineEnd == end) return;
            first = false;
            lineBegin = lineEnd;
            while (cells[lineBegin].space) ++lineBegin;
        }
    }
};

LineLayout::LineLayout(LineSink &sink, LayoutOptions options) : impl_(std::make_unique<Impl>(sink, options)) {}
LineLayout::~LineLayout() = default;

void LineLayout::start(const ParagraphStyle &style) {
    impl_->style = style;
    impl_->cells.clear();
    impl_->open = true;
}

void LineLayout::add(std::u32string_view text, const CharStyle &style, LineRun::Kind kind) {
    for (char32_t c : text) impl_->cells.push_back(Cell{c, style, kind, c == U' '});
}
void LineLayout::add_hard_space(const CharStyle &style) {
    impl_->cells.push_back(Cell{0x00A0, style, LineRun::Kind::Text, false});
}
void LineLayout::add_hard_hyphen(const CharStyle &style) {
    impl_->cells.push_back(Cell{U'-', style, LineRun::Kind::Text, false});
}

void LineLayout::end() {
    Impl &m = *impl_;
    std::size_t end = m.cells.size();
    while (end > 0 && m.cells[end - 1].space) --end;
    if (end > 0) m.layout(end);
    m.cells.clear();
    m.open = false;
}

void LineLayout::set_align(Align align) { impl_->style.align = align; }
bool LineLayout::holds_text() const {
    for (const Cell &c : impl_->cells)
        if (!c.space) return true;
    return false;
}

// ---------------------------------------------------------------------

LineHandler::LineHandler(LineSink &sink, LayoutOptions options, bool showMarkup)
    : layout_(sink, options), showMarkup_(showMarkup) {}

void LineHandler::paragraph_start(const ParagraphStyle &style) { layout_.start(style); }
void LineHandler::paragraph_end(ParagraphEnd) { layout_.end(); }
void LineHandler::text(const TextRun &run) { layout_.add(run.text(), style_); }
void LineHandler::style_changed(const CharStyle &style) { style_ = style; }
void LineHandler::hard_space() { layout_.add_hard_space(style_); }
void LineHandler::hard_hyphen() { layout_.add_hard_hyphen(style_); }
void LineHandler::paragraph_align(Align align) { layout_.set_align(align); }
void LineHandler::dot_command(const DotCommand &command) {
    if (showMarkup_) layout_.add(command.text, style_, LineRun::Kind::Markup);
}

} // namespace vw3
