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

struct StyledCell {
    char32_t ch;
    CharStyle style;
    LineRun::Kind kind;
    bool space; // a place to break the line
};

class StyledStore {
public:
    using Cell = StyledCell;
    using Space = detail::StyledSpace;
    using Fill = detail::LineFill<StyledStore>;

    explicit StyledStore(LineSink &sink) : sink_(sink) {}

    // What fill_units() adds next: its style and kind, its code page.
    void set_text(const CharStyle &style, LineRun::Kind kind, const CodePage *page) {
        style_ = style;
        kind_ = kind;
        page_ = page;
    }
    char32_t char_of(unsigned char b) const { return (*page_)[b]; }
    static char32_t char_of(char32_t c) { return c; }
    template <class Unit> bool space(Unit u) const { return char_of(u) == U' '; }
    Space held_space() const { return {style_, kind_}; }
    template <class Unit> Cell cell(Unit u) const { return {char_of(u), style_, kind_, false}; }
    // Whole words from b[i] on after `spaces` held ones, as far as they end
    // within `room` cells (LineFill::room()).
    template <class Unit>
    std::size_t place_words(const Unit *b, std::size_t i, std::size_t n, std::size_t spaces, std::size_t room) {
        const std::size_t end = detail::words_end(b, i, n, room, [&](Unit u) { return space(u); });
        if (end == i) return i;
        for (std::size_t k = 0; k < spaces; ++k) place_held();
        for (std::size_t k = i; k < end; ++k) {
            const char32_t c = char_of(b[k]);
            cells_.push_back(Cell{c, style_, kind_, c == U' '});
        }
        return end;
    }

    void clear() {
        cells_.clear();
        drop_held();
    }
    std::size_t count() const { return cells_.size(); }
    void push(const Cell &c) { cells_.push_back(c); }
    void hold(const Space &s, uint64_t n) { held_.hold(s, n); }
    void drop_held() { held_.clear(); }
    void place_held() {
        const Space r = held_.take();
        cells_.push_back(Cell{U' ', r.style, r.kind, true});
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
        // The runs of the last line go back to the spares, their text kept
        // for its room.
        while (!line_.runs.empty()) {
            spare_.push_back(std::move(line_.runs.back()));
            line_.runs.pop_back();
        }
        line_.column = p.placed ? p.column : 0;
        line_.firstOfParagraph = p.first;
        line_.lastOfParagraph = p.last;
        line_.continues = p.continues;
        for (std::size_t i = 0; i < cells_.size();) {
            const Cell &first = cells_[i];
            std::size_t j = i + 1;
            while (j < cells_.size() && cells_[j].style == first.style && cells_[j].kind == first.kind) ++j;
            if (spare_.empty()) spare_.emplace_back();
            LineRun &run = line_.runs.emplace_back(std::move(spare_.back()));
            spare_.pop_back();
            run.kind = first.kind;
            run.style = first.style;
            run.text.resize(j - i);
            for (std::size_t k = i; k < j; ++k) run.text[k - i] = cells_[k].ch;
            i = j;
        }
        cells_.clear();
        sink_.line(line_);
    }

private:
    LineSink &sink_;
    std::vector<Cell> cells_;    // the current line (or the rest of a long one)
    detail::HeldSpaces held_; // spaces after the last cell
    Line line_;
    std::vector<LineRun> spare_; // runs of earlier lines, for their room
    CharStyle style_;            // of the text being added
    LineRun::Kind kind_ = LineRun::Kind::Text;
    const CodePage *page_ = nullptr;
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
    impl_->store.set_text(style, kind, nullptr);
    detail::fill_units(impl_->fill, impl_->store, text.data(), text.size());
}
void LineLayout::add(std::string_view bytes, const CodePage &page, const CharStyle &style) {
    impl_->store.set_text(style, LineRun::Kind::Text, &page);
    detail::fill_bytes(impl_->fill, impl_->store, bytes);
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
