// Styled line layout: LineFill over styled characters, each line handed on
// as a vw3::Line of runs.
#include "line_fill.hpp"

#include <algorithm>
#include <vector>

namespace vw3 {

std::size_t Line::width() const {
    std::size_t n = 0;
    for (const LineRun &r : runs) n += r.text.size();
    return n;
}

namespace {

// Spaces not yet placed: they go on the line only if a word follows.
struct SpaceRun {
    CharStyle style;
    LineRun::Kind kind;
    uint64_t count;
};

struct StyledCell {
    char32_t ch;
    CharStyle style;
    LineRun::Kind kind;
    bool space; // a place to break the line
};

class StyledStore {
public:
    using Cell = StyledCell;
    struct Space {
        CharStyle style;
        LineRun::Kind kind;
    };
    using Fill = detail::LineFill<StyledStore>;

    explicit StyledStore(LineSink &sink) : sink_(sink) {}

    void clear() {
        cells_.clear();
        drop_held();
    }
    std::size_t count() const { return cells_.size(); }
    void push(const Cell &c) { cells_.push_back(c); }
    void hold(const Space &s, uint64_t n) {
        if (held_.size() > heldAt_ && held_.back().style == s.style && held_.back().kind == s.kind) held_.back().count += n;
        else held_.push_back(SpaceRun{s.style, s.kind, n});
    }
    void drop_held() {
        held_.clear();
        heldAt_ = 0;
    }
    void place_held() {
        SpaceRun &r = held_[heldAt_];
        cells_.push_back(Cell{U' ', r.style, r.kind, true});
        if (--r.count == 0) ++heldAt_;
    }
    // After the last cell that is no space and stands before one that is.
    std::size_t last_word_end() const {
        std::size_t i = cells_.size();
        while (i > 0 && !(!cells_[i - 1].space && i < cells_.size() && cells_[i].space)) --i;
        return i;
    }
    std::vector<Cell> cut(std::size_t at) {
        std::vector<Cell> rest(cells_.begin() + static_cast<std::ptrdiff_t>(at), cells_.end());
        cells_.resize(at);
        return rest;
    }
    void replay(const std::vector<Cell> &rest, Fill &fill) {
        std::size_t j = 0;
        while (j < rest.size() && rest[j].space) ++j;
        for (; j < rest.size(); ++j) {
            if (rest[j].space) fill.space(Space{rest[j].style, rest[j].kind});
            else fill.cell(rest[j]);
        }
    }
    void emit(const detail::LinePlace &p) {
        line_.runs.clear();
        line_.column = p.placed ? p.column : 0;
        line_.firstOfParagraph = p.first;
        line_.lastOfParagraph = p.last;
        line_.continues = p.continues;
        for (const Cell &c : cells_) {
            if (line_.runs.empty() || !(line_.runs.back().style == c.style) || line_.runs.back().kind != c.kind)
                line_.runs.push_back(LineRun{c.kind, c.style, {}});
            line_.runs.back().text.push_back(c.ch);
        }
        cells_.clear();
        sink_.line(line_);
    }

private:
    LineSink &sink_;
    std::vector<Cell> cells_;    // the current line (or the rest of a long one)
    std::vector<SpaceRun> held_; // spaces after the last cell, from heldAt_ on
    std::size_t heldAt_ = 0;
    Line line_;
};

} // namespace

struct LineLayout::Impl {
    Impl(LineSink &sink, LayoutOptions options) : store(sink), fill(store, options) {}
    StyledStore store;
    StyledStore::Fill fill;
};

LineLayout::LineLayout(LineSink &sink, LayoutOptions options) : impl_(std::make_unique<Impl>(sink, options)) {}
LineLayout::~LineLayout() = default;

void LineLayout::start(const ParagraphStyle &style) { impl_->fill.start(style); }

void LineLayout::add(std::u32string_view text, const CharStyle &style, LineRun::Kind kind) {
    StyledStore::Fill &fill = impl_->fill;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == U' ') {
            std::size_t j = i;
            while (j < text.size() && text[j] == U' ') ++j;
            fill.space(StyledStore::Space{style, kind}, j - i);
            i = j;
            continue;
        }
        fill.cell(StyledCell{text[i], style, kind, false});
        ++i;
    }
}
void LineLayout::add_hard_space(const CharStyle &style) {
    impl_->fill.cell(StyledCell{0x00A0, style, LineRun::Kind::Text, false});
}
void LineLayout::add_hard_hyphen(const CharStyle &style) {
    impl_->fill.cell(StyledCell{U'-', style, LineRun::Kind::Text, false});
}

void LineLayout::end() { impl_->fill.end(); }

void LineLayout::set_align(Align align) { impl_->fill.set_align(align); }

int32_t widest_column(const ParagraphStyle &style, LayoutOptions options) {
    // The fill gives a line at least one column from where it starts.
    const int32_t right = options.width > 0 ? options.width : style.right_column();
    return std::max({right, style.left_column() + 1, style.first_line_column() + 1});
}

Pitch pitch_for(int32_t widestColumn, int32_t areaTwips) {
    const double inches = std::max(1, areaTwips) / 1440.0;
    for (const double perInch : {10.0, 12.0, 17.0})
        if (widestColumn <= static_cast<int64_t>(inches * perInch + 1e-9)) return Pitch{perInch};
    return Pitch{widestColumn / inches};
}
bool LineLayout::holds_text() const { return impl_->fill.holds_text(); }

} // namespace vw3
