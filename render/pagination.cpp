// The printed pages: one pagination for every paged output.
#include "vw3render.hpp"

namespace vw3 {

const HeaderFooter *Pagination::Page::shown(FurnitureKind kind) const {
    const HeaderFooter *hf = furniture ? furniture->on_page(kind, number) : nullptr;
    return hf && !hf->runs.empty() ? hf : nullptr;
}

Pagination::Pagination(uint32_t linesPerPage)
    : linesPerPage_(linesPerPage == 0 ? 1 : linesPerPage), furniture_(std::make_shared<PageFurniture>()) {
    page_.furniture = furniture_;
}


void Pagination::define(const HeaderFooter &hf) {
    // Copies the furniture rather than changing it in place: page_ may share the old object, so a
    // page already open keeps the headers and footers it began with.
    auto next = std::make_shared<PageFurniture>(*furniture_);
    next->define(hf);
    furniture_ = std::move(next);
    if (!open_) page_.furniture = furniture_; // the page has not begun: it is its own
}

void Pagination::open(Sink &sink) {
    open_ = true;
    row_ = 0;
    page_.furniture = furniture_;
    sink.page_open(page_);
}

void Pagination::close(Sink &sink) {
    // Closing with no page open opens one first, so two breaks in a row give a blank page and
    // finish() on an empty document still gives one.
    if (!open_) open(sink);
    sink.page_close(page_);
    open_ = false;
    row_ = 0;
    ++page_.number;
    page_.furniture = furniture_;
}

void Pagination::begin(Sink &sink) {
    if (!open_) open(sink);
}

uint32_t Pagination::line(Sink &sink) {
    if (!open_) open(sink);
    else if (row_ >= linesPerPage_) {
        close(sink);
        open(sink);
    }
    // With two lines per page the rows run 1, 2, 1: the third line turns the page, so a full page
    // opens no next one by itself.
    return ++row_;
}

void Pagination::page_break(Sink &sink) { close(sink); }

void Pagination::finish(Sink &sink) { close(sink); }

} // namespace vw3
