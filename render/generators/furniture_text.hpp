// furniture_text.hpp - headers and footers for the formats without pages
// (text, Markdown): the document's events are set on printed pages (the
// pagination, at the document's margins) beside the format's own output,
// and the format is handed each header and footer where it is due.
//
// Only where the lines break matters here, so the lines are those of the
// line fill over a store that counts cells and keeps no characters: the
// same breaks as LineLayout's at a fraction of its work per character.
#ifndef VW3_GENERATORS_FURNITURE_TEXT_HPP
#define VW3_GENERATORS_FURNITURE_TEXT_HPP

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "../line_fill.hpp"
#include "vw3render.hpp"

namespace vw3::generators {

// A line of the fill as its count of cells and where its last words lie:
// all that breaking it needs. The lines as they come go to `Emit`, called
// with each one's LinePlace.
template <class Emit>
class BasicCellCount {
public:
    struct Cell {};
    struct Space {};
    using Fill = detail::LineFill<BasicCellCount>;

    explicit BasicCellCount(Emit emit) : emit_(std::move(emit)) {}

    void clear() { count_ = wordEnd_ = afterSpace_ = 0, lastSpace_ = false; }
    std::size_t count() const { return count_; }
    void push(const Cell &) { ++count_, lastSpace_ = false; }
    void hold(Space, uint64_t) {}
    void drop_held() {}
    void place_held() {
        if (count_ != 0 && !lastSpace_) wordEnd_ = count_;
        afterSpace_ = ++count_;
        lastSpace_ = true;
    }
    // After the last cell that is no space and stands before one that is;
    // after it come spaces up to afterSpace_, then the last word's cells.
    std::size_t last_word_end() const { return wordEnd_; }
    std::size_t cut(std::size_t at) {
        const std::size_t cells = count_ - afterSpace_; // the spaces before them go at the break
        count_ = at;
        return cells;
    }
    void replay(std::size_t cells, Fill &fill) {
        for (std::size_t k = 0; k < cells; ++k) fill.cell(Cell{});
    }
    void emit(const detail::LinePlace &p) {
        emit_(p);
        clear();
    }

    // For fill_bytes().
    void set_code_page(const CodePage &page) {
        page_ = &page;
        blankOnly_ = true;
        for (std::size_t b = 0; b < 256; ++b) {
            spaces_[b] = page[static_cast<uint8_t>(b)] == U' ';
            if (spaces_[b] != (b == 0x20)) blankOnly_ = false;
        }
    }
    const CodePage *code_page() const { return page_; }
    bool space(unsigned char b) const { return spaces_[b]; }
    Space held_space() const { return {}; }
    Cell cell(unsigned char) const { return {}; }
    std::size_t place_words(const unsigned char *b, std::size_t i, std::size_t n, std::size_t spaces, std::size_t room) {
        const auto space = [this](unsigned char u) { return spaces_[u]; };
        const std::size_t end = detail::words_end(b, i, n, room, space, blankOnly_);
        if (end == i) return i;
        const std::size_t at = count_ + spaces; // b[i]'s cell
        if (spaces != 0) {
            if (count_ != 0 && !lastSpace_) wordEnd_ = count_;
            afterSpace_ = at;
        }
        // Where the last word placed begins matters only when more of it
        // may follow (a later run, a cell) and the line be cut there. Words
        // that end before a space of the run are past that: the space is
        // held, and what comes after it places spaces (setting both marks
        // again) or breaks the line.
        if (end == n) {
            // The last spaces among the words placed (b[i] and b[end - 1] are none).
            const std::size_t afterSpaces = detail::after_last(b, i + 1, end, true, space, blankOnly_);
            if (afterSpaces > i + 1) {
                afterSpace_ = at + (afterSpaces - i);
                wordEnd_ = at + (detail::after_last(b, i, afterSpaces - 1, false, space, blankOnly_) - i);
            }
        }
        count_ = at + (end - i);
        lastSpace_ = false;
        return end;
    }

private:
    Emit emit_;
    std::size_t count_ = 0;
    std::size_t wordEnd_ = 0;    // last_word_end()
    std::size_t afterSpace_ = 0; // after the line's last space
    bool lastSpace_ = false;     // the line ends in a space
    const CodePage *page_ = nullptr;
    std::array<bool, 256> spaces_{};
    bool blankOnly_ = false; // byte 0x20 is the code page's only space
};
using CellCount = BasicCellCount<std::function<void(const detail::LinePlace &)>>;

class FurnitureText final : public DocumentHandler, private Pagination::Sink {
public:
    // `page` is the page it is written at; `numbered`: the mark stands for
    // that page's number (Pages), else it is the definition as given.
    using Write = std::function<void(const HeaderFooter &hf, uint64_t page, bool numbered)>;
    FurnitureText(FurnitureMode mode, Write write)
        : mode_(mode), write_(std::move(write)), store_(ToLine{this}), fill_(store_, LayoutOptions{0, true}) {}
    FurnitureText(const FurnitureText &) = delete;
    FurnitureText &operator=(const FurnitureText &) = delete;

    void paragraph_start(const ParagraphStyle &style) override {
        fill_.start(style);
        flow_.start();
    }
    void paragraph_end(ParagraphEnd how) override {
        const bool held = fill_.holds_text();
        fill_.end();
        const ParagraphFlow::End e = flow_.end(held, how);
        if (e.blankLine) pages_.line(*this);
        for (uint64_t i = 0; i < e.pageBreaks; ++i) pages_.page_break(*this);
    }
    void page_break() override {
        if (flow_.page_break()) pages_.page_break(*this);
    }
    void text(const TextRun &run) override {
        pages_.begin(*this);
        if (store_.code_page() != &run.code_page()) store_.set_code_page(run.code_page());
        detail::fill_bytes(fill_, store_, run.bytes());
    }
    void hard_space() override {
        pages_.begin(*this);
        fill_.cell(Store::Cell{});
    }
    void hard_hyphen() override {
        pages_.begin(*this);
        fill_.cell(Store::Cell{});
    }
    void paragraph_align(Align align) override { fill_.set_align(align); }
    void header_footer(const HeaderFooter &hf) override { pages_.define(hf); }
    void document_end() override {
        if (!done_) pages_.finish(*this);
        done_ = true;
    }

private:
    struct ToLine {
        FurnitureText *to;
        void operator()(const detail::LinePlace &p) const { to->line(p); }
    };
    using Store = BasicCellCount<ToLine>;

    // A line (not a further piece of one) goes on the page.
    void line(const detail::LinePlace &p) {
        if (!continuing_) pages_.line(*this);
        continuing_ = p.continues;
    }
    // Once: what a page shows of a kind, written when it differs from what
    // was written last (both sides, when odd and even pages differ).
    void page_open(const Pagination::Page &page) override {
        if (mode_ == FurnitureMode::Pages) {
            if (const HeaderFooter *h = page.header()) write_(*h, page.number, true);
            return;
        }
        // Definitions are never changed once made: a page under those of
        // the page before (held here, so not freed and made again) shows
        // what was written for that one.
        if (page.furniture == seen_) return;
        seen_ = page.furniture;
        for (const FurnitureKind kind : {FurnitureKind::Header, FurnitureKind::Footer}) {
            const HeaderFooter *odd = page.furniture->odd(kind);
            const HeaderFooter *even = page.furniture->facing(kind) ? page.furniture->even(kind) : nullptr;
            std::u32string key;
            for (const HeaderFooter *hf : {odd, even})
                if (hf) key += hf->plain_text() + static_cast<char32_t>(hf->align) + U'\n';
            std::u32string &last = written_[kind == FurnitureKind::Footer ? 1 : 0];
            if (key == last) continue;
            last = std::move(key);
            for (const HeaderFooter *hf : {odd, even})
                if (hf && !hf->runs.empty()) write_(*hf, page.number, false);
        }
    }
    void page_close(const Pagination::Page &page) override {
        if (mode_ != FurnitureMode::Pages) return;
        if (const HeaderFooter *f = page.footer()) write_(*f, page.number, true);
    }

    FurnitureMode mode_;
    Write write_;
    Store store_;
    Store::Fill fill_;
    ParagraphFlow flow_;
    Pagination pages_;
    bool continuing_ = false;
    bool done_ = false;
    std::u32string written_[2];
    std::shared_ptr<const PageFurniture> seen_; // the definitions written_ was last made from
};

} // namespace vw3::generators

#endif
