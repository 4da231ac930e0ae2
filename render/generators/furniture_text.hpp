// furniture_text.hpp - headers and footers for the formats without pages
// (text, Markdown): the document's events are set on printed pages (the
// pagination, at the document's margins) beside the format's own output,
// and the format is handed each header and footer where it is due.
#ifndef VW3_GENERATORS_FURNITURE_TEXT_HPP
#define VW3_GENERATORS_FURNITURE_TEXT_HPP

#include <functional>
#include <string>

#include "vw3render.hpp"

namespace vw3::generators {

class FurnitureText final : public BasicPageHandler<> {
public:
    // `page` is the page it is written at; `numbered`: the mark stands for
    // that page's number (Pages), else it is the definition as given.
    using Write = std::function<void(const HeaderFooter &hf, uint64_t page, bool numbered)>;
    FurnitureText(FurnitureMode mode, Write write)
        : BasicPageHandler(LayoutOptions{0, true}), mode_(mode), write_(std::move(write)) {}
    void document_end() override { finish_pages(); }

private:
    // Once: what a page shows of a kind, written when it differs from what
    // was written last (both sides, when odd and even pages differ).
    void page_open(const Pagination::Page &page) override {
        if (mode_ == FurnitureMode::Pages) {
            if (const HeaderFooter *h = page.header()) write_(*h, page.number, true);
            return;
        }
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
    std::u32string written_[2];
};

} // namespace vw3::generators

#endif
