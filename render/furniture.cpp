// The header and footer each page shows: one rule for every paged output.
#include "vw3render.hpp"

namespace vw3 {

// Puts the decimal page number in place of each mark, however many there are: on page 12 two marks
// give "12" twice. Text without a mark comes back unchanged.
std::u32string with_page_number(std::u32string_view text, uint64_t page) {
    std::u32string number;
    for (char c : std::to_string(page)) number.push_back(static_cast<char32_t>(c));
    std::u32string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c == kPageNumberMark) out += number;
        else out.push_back(c);
    }
    return out;
}

bool PageFurniture::define(const HeaderFooter &hf) {
    Given &g = given_[hf.footer ? 1 : 0];
    // Noted before the change, so that the return value can tell whether the line shown on odd or
    // even pages became another one.
    const HeaderFooter *oddBefore = odd(kind_of(hf)), *evenBefore = even(kind_of(hf));
    if (takes_ == Takes::Latest) {
        g.any = hf;
        // A line for all pages ends any earlier odd and even pair.
        if (hf.selector == PageSelector::All) g.odd.reset(), g.even.reset();
        else if (hf.selector == PageSelector::Odd) g.odd = hf;
        else g.even = hf;
        return true;
    }
    // From here the first definition of each sort wins. Odd then Even returns true twice: the
    // second completes the pair, and both pages switch from any to their own lines.
    if (!g.any) g.any = hf;
    if (hf.selector == PageSelector::Odd && !g.odd) g.odd = hf;
    if (hf.selector == PageSelector::Even && !g.even) g.even = hf;
    return odd(kind_of(hf)) != oddBefore || even(kind_of(hf)) != evenBefore;
}

// The pair applies only when both halves exist; a lone odd line shows on every page through any.
const HeaderFooter *PageFurniture::odd(FurnitureKind kind) const {
    const Given &g = given(kind);
    if (g.odd && g.even) return &*g.odd;
    return g.any ? &*g.any : nullptr;
}

const HeaderFooter *PageFurniture::even(FurnitureKind kind) const {
    const Given &g = given(kind);
    if (g.odd && g.even) return &*g.even;
    return g.any ? &*g.any : nullptr;
}

bool PageFurniture::facing(FurnitureKind kind) const {
    const Given &g = given(kind);
    return g.odd && g.even;
}

std::size_t PageFurniture::heap_bytes() const {
    std::size_t n = 0;
    for (const Given &g : given_)
        for (const auto *hf : {&g.any, &g.odd, &g.even})
            if (*hf) {
                n += (*hf)->runs.capacity() * sizeof(HeaderRun);
                for (const HeaderRun &r : (*hf)->runs) n += r.text.capacity() * sizeof(char32_t);
            }
    return n;
}

} // namespace vw3
