// line_fill.hpp - the line fill, written once: a paragraph filled into
// lines at its margins or a given width, as its text arrives. Greedy
// fill: words go on a line while they fit; a word wider than the line
// stands on a line of its own, handed on in pieces. Runs of spaces inside
// a line are kept (documents align columns with them); at a break they
// go. It holds at most a line of cells, and the spaces after the last
// word only as a count.
//
// The rule is here; what a cell is and where a line goes is the store's.
// LineLayout's store keeps styled characters and hands on vw3::Line; the
// text generator's keeps the line's UTF-8 bytes. A Store gives:
//   void clear()                       an empty line, nothing held
//   std::size_t count() const          cells on the line
//   void push(const Cell &)            a word's cell onto the line
//   void hold(const Space &, uint64_t) spaces after the last cell (counted here)
//   void drop_held()                   the held spaces go: a break
//   void place_held()                  the first held space onto the line
//   std::size_t last_word_end() const  where the line's last word ends, 0: none
//   Rest cut(std::size_t at)           the cells from `at` off the line
//   void replay(const Rest &, LineFill &) the cut cells back, after their
//                                      leading spaces, through space()/cell()
//   void emit(const LinePlace &)       the line (or a piece) on, then clear
#ifndef VW3_RENDER_LINE_FILL_HPP
#define VW3_RENDER_LINE_FILL_HPP

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vw3render.hpp"

namespace vw3::detail {

inline constexpr std::size_t kLinePiece = 4096; // cells of an unwrapped line handed on at once

// Where a line (or a piece of one) goes.
struct LinePlace {
    bool placed = false;  // the line starts a line of output: `column` holds
    int32_t column = 0;   // spaces before its first cell
    bool first = false;   // the paragraph's first line
    bool last = false;    // the paragraph's last line
    bool continues = false; // more of this line follows
};

template <class Store>
class LineFill {
public:
    using Cell = typename Store::Cell;
    using Space = typename Store::Space;

    LineFill(Store &store, LayoutOptions options) : store_(store), options_(options) {}

    void start(const ParagraphStyle &style) {
        style_ = style;
        store_.clear();
        tail_ = 0;
        firstLine_ = true;
        piecesOut_ = longWord_ = any_ = false;
        measure();
    }
    void set_align(Align align) {
        style_.align = align;
        measure();
    }
    bool holds_text() const { return any_; }
    bool wraps() const { return options_.wrap; }
    // The column the line being filled starts at if it stays flush left:
    // a store that writes a line in place puts its indent first, and moves
    // it only when the line is centred or right-aligned after all.
    std::size_t line_column() const {
        if (piecesOut_ || !options_.wrap) return 0;
        return firstLine_ ? firstColumn_ : leftColumn_;
    }

    void space(const Space &s, uint64_t n = 1) {
        store_.hold(s, n);
        tail_ += n;
    }

    void cell(const Cell &c) {
        any_ = true;
        if (!options_.wrap) {
            place_tail();
            if (store_.count() >= kLinePiece) put(false, true);
            store_.push(c);
            return;
        }
        if (longWord_) {
            if (tail_ == 0) {
                if (store_.count() >= lineWidth_) put(false, true);
                store_.push(c);
                return;
            }
            // The long word ended at the spaces: its line is complete.
            drop_tail();
            put(false, false);
            store_.push(c);
            return;
        }
        if (store_.count() + tail_ < lineWidth_) {
            if (store_.count() == 0 && !firstLine_) drop_tail(); // a line after a break starts at a word
            place_tail();
            store_.push(c);
            return;
        }
        // `c` would stand past the line's end: break the line.
        if (tail_ > 0 && store_.count() != 0) {
            drop_tail();
            put(false, false);
            cell(c);
            return;
        }
        if (tail_ > 0) {
            // A first line that starts with a line's width of spaces: they
            // and the word after them make one over-long line.
            longWord_ = true;
            place_tail();
            cell(c);
            return;
        }
        const std::size_t at = store_.last_word_end();
        if (at == 0) {
            // One word (after any leading spaces) fills the line: it goes
            // on in pieces.
            longWord_ = true;
            put(false, true);
            store_.push(c);
            return;
        }
        const auto rest = store_.cut(at);
        put(false, false);
        store_.replay(rest, *this);
        cell(c);
    }

    void end() {
        drop_tail();
        if (store_.count() != 0 || piecesOut_) put(true, false); // or close a line handed on in pieces
    }

    // For a store that places whole words at once. Room::cells: how many
    // cells of words may go on the line as it stands, after Room::spaces
    // of the held spaces; 0 when the next word needs cell(). A store that
    // places words (ending each inside the room, so that cell by cell each
    // would have fitted) calls placed() after them.
    struct Room {
        std::size_t spaces = 0, cells = 0;
    };
    Room room() const {
        if (!options_.wrap || longWord_) return {};
        const std::size_t count = store_.count();
        if (count + tail_ >= lineWidth_) return {};
        const std::size_t spaces = count == 0 && !firstLine_ ? 0 : static_cast<std::size_t>(tail_);
        return {spaces, lineWidth_ - count - spaces};
    }
    void placed() {
        store_.drop_held();
        tail_ = 0;
        any_ = true;
    }
    // A word that does not fit after the line's last word: the line ends
    // there, as cell by cell it would, and the word starts the next. False
    // when the word must go cell by cell.
    bool break_before_word() {
        if (!options_.wrap || longWord_ || store_.count() == 0 || tail_ == 0) return false;
        drop_tail();
        put(false, false);
        return true;
    }

private:
    bool flush_left() const { return style_.align != Align::Right && style_.align != Align::Center; }
    // The columns and widths, kept while the paragraph's style and line stand.
    void measure() {
        const int32_t right = options_.width > 0 ? options_.width : style_.right_column();
        const int32_t left = style_.left_column(), first = style_.first_line_column();
        const auto width_from = [right](int32_t start) { return static_cast<std::size_t>(std::max(1, right - start)); };
        leftColumn_ = static_cast<std::size_t>(left);
        firstColumn_ = static_cast<std::size_t>(first);
        bodyWidth_ = width_from(left);
        if (!options_.wrap) lineWidth_ = kLinePiece;
        else lineWidth_ = firstLine_ && flush_left() ? width_from(first) : bodyWidth_;
    }

    void drop_tail() {
        store_.drop_held();
        tail_ = 0;
    }
    // The held spaces onto the line (a word follows them).
    void place_tail() {
        for (; tail_ > 0; --tail_) {
            if (store_.count() >= lineWidth_ && (longWord_ || !options_.wrap)) put(false, true);
            store_.place_held();
        }
    }

    void put(bool last, bool continues) {
        LinePlace p;
        if (!piecesOut_ && options_.wrap) {
            const std::size_t length = continues || longWord_ ? bodyWidth_ : store_.count();
            std::size_t pad = firstLine_ ? firstColumn_ : leftColumn_;
            if (style_.align == Align::Center) pad = leftColumn_ + (length < bodyWidth_ ? (bodyWidth_ - length) / 2 : 0);
            else if (style_.align == Align::Right) pad = leftColumn_ + (length < bodyWidth_ ? bodyWidth_ - length : 0);
            p.placed = true;
            p.column = static_cast<int32_t>(pad);
        }
        p.first = firstLine_ && !piecesOut_;
        p.last = last && !continues;
        p.continues = continues;
        store_.emit(p);
        if (continues) {
            piecesOut_ = true;
        } else {
            piecesOut_ = false;
            longWord_ = false;
            if (firstLine_) {
                firstLine_ = false;
                measure();
            }
        }
    }

    Store &store_;
    LayoutOptions options_;
    ParagraphStyle style_;
    uint64_t tail_ = 0;      // spaces after the last cell, not yet placed
    bool firstLine_ = true;  // the current line is the paragraph's first
    bool piecesOut_ = false; // pieces of the current line went out already
    bool longWord_ = false;  // the current line is one word wider than the line
    bool any_ = false;       // anything but spaces added
    std::size_t leftColumn_ = 0, firstColumn_ = 0, bodyWidth_ = 1, lineWidth_ = 1;
};

// A space of a styled line, as the stores of styled cells hold it.
struct StyledSpace {
    CharStyle style;
    LineRun::Kind kind;
};

// The spaces a styled store holds after its line's last word (Store::hold),
// as runs of one style and kind: they go onto the line one at a time if a
// word follows (Store::place_held), or all at once at a break.
class HeldSpaces {
public:
    void hold(const StyledSpace &s, uint64_t n) {
        if (runs_.size() > at_ && runs_.back().space.style == s.style && runs_.back().space.kind == s.kind)
            runs_.back().count += n;
        else
            runs_.push_back(Run{s, n});
    }
    void clear() {
        runs_.clear();
        at_ = 0;
    }
    // The first held space, taken off (one is held).
    StyledSpace take() {
        Run &r = runs_[at_];
        const StyledSpace s = r.space;
        if (--r.count == 0) ++at_;
        return s;
    }

private:
    struct Run {
        StyledSpace space;
        uint64_t count;
    };
    std::vector<Run> runs_; // from at_ on
    std::size_t at_ = 0;
};

// The index after the last unit of b[i, e) that is a space (`want`) or is
// none (!`want`); i if there is none. `blankOnly`: the byte 0x20 is the
// code page's only space, and bytes are looked at sixteen at a step.
template <class Unit, class IsSpace>
std::size_t after_last(const Unit *b, std::size_t i, std::size_t e, bool want, IsSpace &&space, bool blankOnly = false) {
#if defined(__SSE2__)
    if constexpr (sizeof(Unit) == 1) {
        if (blankOnly) {
            // From the end; every load stays inside b[i, e) or, for the
            // last short stretch, inside the bytes before e that b holds.
            const __m128i blank = _mm_set1_epi8(' ');
            const unsigned flip = want ? 0u : 0xFFFFu;
            const auto found = [&](std::size_t from) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + from));
                return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, blank))) ^ flip;
            };
            const auto after = [](std::size_t from, unsigned m) { return from + static_cast<std::size_t>(32 - std::countl_zero(m)); };
            for (; e - i >= 16; e -= 16)
                if (const unsigned m = found(e - 16); m != 0) return after(e - 16, m);
            if (e == i) return i;
            if (e >= 16) {
                const unsigned m = found(e - 16) & (0xFFFFu << (16 - (e - i)));
                return m != 0 ? after(e - 16, m) : i;
            }
        }
    }
#else
    (void)blankOnly;
#endif
    while (e > i && static_cast<bool>(space(b[e - 1])) != want) --e;
    return e;
}

// Where the whole words from b[i] (a word's start) on end within `room`
// units: the index after the last of them, the spaces after it not
// counted; i when not even the first ends there. The rule by which every
// store's place_words() places words.
template <class Unit, class IsSpace>
std::size_t words_end(const Unit *b, std::size_t i, std::size_t n, std::size_t room, IsSpace &&space,
                      bool blankOnly = false) {
    std::size_t end = i + std::min(n - i, room);
    // A word that runs past the room is not placed, nor the spaces before it.
    if (end < n && !space(b[end])) end = after_last(b, i, end, true, space, blankOnly);
    if (end > i && space(b[end - 1])) end = after_last(b, i, end - 1, false, space, blankOnly);
    return end;
}

// Text through a fill, a word at a time where the store can place words:
// document bytes, or characters. The store gives, for units `u` of the text:
//   bool space(u) const                the unit is a space
//   Cell cell(u) const                 the cell of any other unit
//   std::size_t place_words(b, i, n, spaces, room) as LineFill::room()
//                                      describes: the index after them
template <class Store, class Unit>
void fill_units(LineFill<Store> &fill, Store &store, const Unit *b, std::size_t n) {
    for (std::size_t i = 0; i < n;) {
        if (store.space(b[i])) {
            std::size_t j = i + 1;
            while (j < n && store.space(b[j])) ++j;
            fill.space(store.held_space(), j - i);
            i = j;
            continue;
        }
        const auto room = fill.room();
        const std::size_t j = room.cells == 0 ? i : store.place_words(b, i, n, room.spaces, room.cells);
        if (j != i) {
            fill.placed();
            i = j;
        } else if (!fill.break_before_word()) {
            fill.cell(store.cell(b[i]));
            ++i;
        }
    }
}
template <class Store>
void fill_bytes(LineFill<Store> &fill, Store &store, std::string_view bytes) {
    fill_units(fill, store, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

} // namespace vw3::detail

#endif
