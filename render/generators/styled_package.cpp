// styled_package.cpp - the body stream shared by the ODT and DOCX generators.
#include "styled_package.hpp"
#include "generators.h"

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vw3::generators {

StyledPackage::StyledPackage(Output &out, const RenderOptions &options)
    : options_(options), font_(font_name(options)), zip_(out) {}

void StyledPackage::document_start(const DocumentInfo &) { body_start(body_.out()); }

int StyledPackage::paragraph_style(const ParagraphKey &key) {
    auto [it, added] = paragraphIndex_.try_emplace(key, static_cast<int>(paragraphs_.size()) + 1);
    if (added) paragraphs_.push_back(key);
    return it->second;
}

int StyledPackage::char_style(const CharKey &key) {
    if (key.plain()) return 0;
    auto [it, added] = charIndex_.try_emplace(key, static_cast<int>(chars_.size()) + 1);
    if (added) chars_.push_back(key);
    return it->second;
}

namespace {
// What a page style shows, as a key: equal keys make one page style.
std::u32string furniture_key(const PageFurniture &f) {
    std::u32string key;
    for (const FurnitureKind kind : {FurnitureKind::Header, FurnitureKind::Footer})
        for (const HeaderFooter *hf : {f.odd(kind), f.facing(kind) ? f.even(kind) : nullptr}) {
            key += U'|';
            if (!hf) continue;
            key += static_cast<char32_t>(hf->align);
            for (const HeaderRun &r : hf->runs) {
                key += static_cast<char32_t>(0x110000 + r.style.styles.bits() * 8 + r.style.shown_variant());
                key += r.text;
            }
        }
    return key;
}
} // namespace

// A paragraph that starts a page (the first, or one after a break) takes
// the headers and footers defined so far: a page style of its own when
// they changed. One defined once the page's first paragraph is open waits
// for the next page.
void StyledPackage::open(int paragraphStyle, bool breakBefore) {
    int pageStyle = -1;
    if (!anyParagraph_ || breakBefore) {
        if (furnitureChanged_ || pageStyle_ < 0) {
            const std::u32string key = furniture_key(latest_);
            const auto at = std::find(pageStyleKeys_.begin(), pageStyleKeys_.end(), key);
            const int style = static_cast<int>(at - pageStyleKeys_.begin());
            if (at == pageStyleKeys_.end()) {
                pageStyleKeys_.push_back(key);
                pageStyles_.push_back(latest_);
            }
            if (style != pageStyle_) pageStyle = style;
            pageStyle_ = style;
            furnitureChanged_ = false;
        }
    }
    open_paragraph(body_.out(), paragraphStyle, breakBefore, pageStyle);
    anyParagraph_ = true;
}

// Every page break begins a page: breaks before the first paragraph (or
// several in a row) get empty paragraphs of their own, so that a break
// first or last in the document still makes its empty page. The last
// break waits for the paragraph that starts its page.
void StyledPackage::empty_pages() {
    std::string &out = body_.out();
    if (pendingBreaks_ > 0 && !anyParagraph_) {
        open(paragraph_style(ParagraphKey{}), false);
        close_paragraph(out);
    }
    for (; pendingBreaks_ > 1; --pendingBreaks_) {
        open(paragraph_style(ParagraphKey{}), true);
        close_paragraph(out);
        body_.flush_if_full();
    }
}

void StyledPackage::begin(const ParagraphKey &key) {
    empty_pages();
    open(paragraph_style(key), pendingBreaks_ == 1);
    pendingBreaks_ = 0;
    anyParagraph_ = true;
    atStart_ = true;
    lastSpace_ = false;
    pendingSpaces_ = 0;
}

void StyledPackage::end() {
    std::string &out = body_.out();
    flush_spaces();
    if (openSpan_ >= 0) close_span(out);
    openSpan_ = -1;
    close_paragraph(out);
    body_.flush_if_full();
}

// The paragraph element opens at its first content, so that an alignment
// that comes before any text still counts.
void StyledPackage::paragraph_start(const ParagraphStyle &style) {
    key_ = paragraph_key(style);
    rightColumn_ = style.right_column();
    flow_.start();
    opened_ = false;
    holdsText_ = false;
}

void StyledPackage::open_if_needed() {
    if (opened_) return;
    begin(key_);
    opened_ = true;
}

// Centring that comes after text applies from the next line: the
// paragraph goes on as a new one in the new alignment.
void StyledPackage::paragraph_align(Align align) {
    if (!flow_.open()) return;
    key_.align = align;
    if (!opened_) return;
    end();
    begin(key_);
}

// ParagraphFlow's empty lines as empty paragraphs; a paragraph of spaces
// alone is its own empty line.
void StyledPackage::paragraph_end(ParagraphEnd how) {
    if (!flow_.open()) return;
    if (opened_) end();
    const ParagraphFlow::End e = flow_.end(holdsText_, how);
    if (e.blankLine && (holdsText_ || !opened_)) {
        begin(holdsText_ ? ParagraphKey{} : key_);
        end();
    }
    pendingBreaks_ += e.pageBreaks;
    opened_ = false;
}

void StyledPackage::style_changed(const CharStyle &style) {
    want_ = CharKey{style.styles.bits(), style.shown_variant()};
}

void StyledPackage::sync_span() {
    const int wanted = char_style(want_);
    if (wanted == openSpan_) return;
    flush_spaces();
    std::string &out = body_.out();
    if (openSpan_ >= 0) close_span(out);
    open_span(out, wanted);
    openSpan_ = wanted;
}

void StyledPackage::flush_spaces() {
    if (pendingSpaces_ == 0) return;
    spaces(body_.out(), pendingSpaces_, atStart_);
    pendingSpaces_ = 0;
    atStart_ = false;
}

// Made once per code page, as they are asked of every byte: the runs of a
// document come from its one page, and another page with the same table
// keeps them.
const StyledPackage::ByteForms &StyledPackage::forms_for(const CodePage &page) {
    if (&page == formsPage_) return byteForms_;
    const bool same = formsPage_ != nullptr && page.table() == byteForms_.table;
    formsPage_ = &page;
    if (same) return byteForms_;
    ByteForms &f = byteForms_;
    f.table = page.table();
    std::string form;
    for (unsigned b = 0; b < 256; ++b) {
        const char32_t cp = f.table[b];
        form.clear();
        append_xml_char(form, cp);
        // Code points that stand for themselves in XML text, one byte each.
        const bool plain = cp == b && cp > U' ' && cp < 0x7F && cp != U'&' && cp != U'<' && cp != U'>' && cp != U'"';
        f.kind[b] = cp == U' ' ? ByteKind::Space : plain ? ByteKind::Plain : ByteKind::Other;
        f.length[b] = static_cast<uint8_t>(form.size());
        std::copy(form.begin(), form.end(), f.form[b].begin());
    }
    f.asciiItself = true;
    for (unsigned b = U' '; b < 0x7F; ++b) f.asciiItself = f.asciiItself && f.table[b] == b;
    return f;
}

namespace {
#if defined(__SSE2__)
// How many of the 16 bytes at `p` go on a plain run where ASCII stands
// for itself: plain characters, and spaces before one (p[16] is read).
unsigned plain_prefix16(const unsigned char *p) {
    const auto is = [](__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
    // Bytes compare as signed: those from 0x80 are below the space.
    const auto plain = [&](__m128i x) {
        const __m128i printable =
            _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(' ')), _mm_cmplt_epi8(x, _mm_set1_epi8(0x7F)));
        const __m128i markup = _mm_or_si128(_mm_or_si128(is(x, '&'), is(x, '<')), _mm_or_si128(is(x, '>'), is(x, '"')));
        return _mm_andnot_si128(markup, printable);
    };
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 1));
    const __m128i ok = _mm_or_si128(plain(v), _mm_and_si128(is(v, ' '), plain(next)));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(ok));
    return mask == 0xFFFFu ? 16u : static_cast<unsigned>(__builtin_ctz(~mask));
}
#endif
} // namespace

// Spaces are held as a count, so that a run of them becomes one element.
// Runs of plain ASCII are copied from the document's bytes at once, with
// the single spaces between their words (each format writes one space
// after text as itself): most text is nothing else.
void StyledPackage::put(std::string_view bytes) {
    std::string &out = body_.out();
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *const end = p + bytes.size();
    const auto &kind = byteForms_.kind;
    while (p < end) {
        const ByteKind k = kind[*p];
        if (k == ByteKind::Space) {
            const unsigned char *q = p + 1;
            while (q < end && kind[*q] == ByteKind::Space) ++q;
            pendingSpaces_ += static_cast<std::size_t>(q - p);
            p = q;
            continue;
        }
        flush_spaces();
        atStart_ = false;
        if (k == ByteKind::Other) {
            out.append(byteForms_.form[*p].data(), byteForms_.length[*p]);
            ++p;
            continue;
        }
        const unsigned char *q = p + 1;
        for (;; ++q) {
#if defined(__SSE2__)
            if (byteForms_.asciiItself)
                while (end - q > 16) {
                    const unsigned n = plain_prefix16(q);
                    q += n;
                    if (n < 16) break;
                }
#endif
            if (q == end) break;
            const ByteKind n = kind[*q];
            if (n == ByteKind::Plain) continue;
            // A single space between words, where the byte is the space itself.
            if (*q == ' ' && n == ByteKind::Space && q + 1 < end && kind[q[1]] == ByteKind::Plain) continue;
            break;
        }
        out.append(reinterpret_cast<const char *>(p), static_cast<std::size_t>(q - p));
        p = q;
    }
    body_.flush_if_full();
}

// One character's XML form, as put() writes a character that is neither
// plain nor a space.
void StyledPackage::put_form(std::string_view form) {
    flush_spaces();
    atStart_ = false;
    body_.out() += form;
    body_.flush_if_full();
}

void StyledPackage::text(const TextRun &run) {
    if (!flow_.open()) return; // markup lines outside paragraphs show nothing
    open_if_needed();
    sync_span();
    const ByteForms &f = forms_for(run.code_page());
    const std::string_view bytes = run.bytes();
    if (!holdsText_ && std::any_of(bytes.begin(), bytes.end(), [&](char c) {
            return f.kind[static_cast<unsigned char>(c)] != ByteKind::Space;
        })) {
        holdsText_ = true;
        widest_ = std::max<int64_t>(widest_, rightColumn_);
    }
    put(bytes);
}

void StyledPackage::hard_space() {
    if (!flow_.open()) return;
    open_if_needed();
    holdsText_ = true;
    sync_span();
    put_form("\u00A0"); // as UTF-8: a no-break space is no markup in either format
}

void StyledPackage::hard_hyphen() {
    if (!flow_.open()) return;
    open_if_needed();
    holdsText_ = true;
    sync_span();
    flush_spaces();
    hard_hyphen_markup(body_.out());
    atStart_ = false;
}

void StyledPackage::page_break() {
    if (flow_.page_break()) ++pendingBreaks_;
}

// The empty pages of the breaks before it keep what held on them.
void StyledPackage::header_footer(const HeaderFooter &hf) {
    if (!flow_.open()) empty_pages();
    latest_.define(hf);
    furnitureChanged_ = true;
}

void StyledPackage::furniture_runs(std::string &out, const HeaderFooter &hf) {
    for (const HeaderRun &run : hf.runs) {
        const int style = char_style(CharKey{run.style.styles.bits(), run.style.shown_variant()});
        open_span(out, style);
        std::u32string_view t = run.text;
        std::size_t spaceRun = 0;
        bool start = &run == &hf.runs.front();
        auto flush = [&] {
            if (spaceRun) spaces(out, spaceRun, start);
            spaceRun = 0;
            start = false;
        };
        for (char32_t c : t) {
            if (c == U' ') {
                ++spaceRun;
                continue;
            }
            flush();
            if (c == kPageNumberMark) page_number(out, style);
            else if (c == 0x2011) hard_hyphen_markup(out);
            else append_xml_char(out, c);
        }
        flush();
        close_span(out);
    }
}

ParagraphKey StyledPackage::at_pitch(const ParagraphKey &key) const {
    const Pitch p = pitch();
    const int64_t width = p.text_width();
    const int64_t left = std::clamp<int64_t>(p.scale(key.left), 0, width - p.column);
    const int64_t right = std::clamp<int64_t>(p.scale(int64_t{kTextRight} - key.right), left + p.column, width);
    const int64_t first = std::clamp<int64_t>(left + p.scale(key.firstLine), 0, right - p.column);
    ParagraphKey k = key;
    k.left = static_cast<int32_t>(left);
    k.right = static_cast<int32_t>(width - right);
    k.firstLine = static_cast<int32_t>(first - left);
    return k;
}

// Three quarters of the size, raised or lowered by so little that the
// line keeps its height: its ascent and descent cover the shifted glyphs.
StyledPackage::ScriptForm StyledPackage::script_form(bool raised) const {
    const int base = pitch().half_points();
    const int size = std::max(1, (base * 3 + 2) / 4);
    return {size, (100 * base + size / 2) / size, raised ? (base * 3 + 10) / 20 : -((base + 8) / 16)};
}

std::string StyledPackage::title() const { return document_title(options_); }

void StyledPackage::finish() {
    if (flow_.open()) paragraph_end(ParagraphEnd::EndOfText);
    if (pendingBreaks_ > 0 || !anyParagraph_) {
        begin(ParagraphKey{});
        end();
    }
    body_end(body_.out());
    write_package(zip_, body_);
    zip_.finish();
}

} // namespace vw3::generators
