// The structure layer: the module's output calls turned into document
// events.
//
// - A paragraph starts at its first shown content with the indents then in
//   force; indents that arrive later apply from the next paragraph.
// - Spaces are held back until more text follows, so that a paragraph never
//   ends in the space of its last line end; a paragraph that ended that way
//   was followed by an empty line.
// - A layout line reaches the host as text: byte 0xFA at the start of a
//   paragraph or after a space begins a ruler word, which runs to the next
//   space. If it holds a margin marker (\ / #) it is a ruler (dropped with
//   that space, reported as the margins it sets), else ordinary text. With
//   markup shown it is always text.
// - Consecutive kind-6 bytes are one dot command or layout keyword. The
//   text after a header or footer command, up to the end of its line, is
//   that header's or footer's; the line end is the space the module sends
//   for byte 0x0A, told from a typed space through line_join().
// - A paragraph that received no call at all is an empty line of the
//   document; one whose content was all hidden gives no paragraph events.
// - A handler that takes split runs gets each stretch of plain text as a
//   run over the caller's bytes, with the spaces held before it where they
//   stand there; other handlers get the text gathered into runs.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <variant>

#include "vw3render.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vw3 {
namespace {

constexpr unsigned char kLayoutMarker = VW3_LAYOUT_MARKER;
constexpr std::size_t kRunLimit = 16 * 1024; // text handed on at least this often
// Held spaces for a handler that takes split runs, handed on from here.
constexpr std::array<char, 256> kSpaces = [] {
    std::array<char, 256> a{};
    a.fill(' ');
    return a;
}();

// Bytes that may end a stretch of plain text: control bytes, and the layout
// marker (which does after a space).
constexpr std::array<bool, 256> kStop = [] {
    std::array<bool, 256> t{};
    for (std::size_t c = 0; c < 32; ++c) t[c] = true;
    t[kLayoutMarker] = true;
    return t;
}();

bool same_letters(std::string_view bytes, std::string_view word) {
    if (bytes.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        const char upper = (b >= 'a' && b <= 'z') ? static_cast<char>(b - 32) : static_cast<char>(b);
        if (upper != word[i]) return false;
    }
    return true;
}

char upper(unsigned char b) { return (b >= 'a' && b <= 'z') ? static_cast<char>(b - 32) : static_cast<char>(b); }

DotKind classify(std::string_view b) {
    if (same_letters(b, "...")) return DotKind::Comment;
    if (same_letters(b, "..PAGE")) return DotKind::Page;
    if (same_letters(b, "..HEAD")) return DotKind::Header;
    if (same_letters(b, "..FOOT")) return DotKind::Footer;
    if (same_letters(b, "..LAYOUT") || same_letters(b, "..TWFMT ")) return DotKind::LayoutKeyword;
    return DotKind::Other;
}

int32_t twips_of_column(uint64_t column) {
    const uint64_t t = column * VW3_TWIPS_PER_COLUMN;
    return t > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                          : static_cast<int32_t>(t);
}

constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHighs = 0x8080808080808080u;

uint64_t load8(const char *p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
// The high bit of each of the eight bytes that may be a control byte or
// the layout marker: never clear where one is, and the lowest bit set is
// exact (a false one only follows a true one, by its borrow).
uint64_t stop_bits(uint64_t w) {
    const uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;
    const uint64_t x = w ^ (kOnes * kLayoutMarker);
    const uint64_t marker = (x - kOnes) & ~x & kHighs;
    return control | marker;
}

// The first of b[j, n) that may end a stretch (kStop), or n.
std::size_t find_stop(const char *b, std::size_t j, std::size_t n) {
#if defined(__SSE2__)
    const __m128i top = _mm_set1_epi8(0x1F);
    const __m128i marker = _mm_set1_epi8(static_cast<char>(kLayoutMarker));
    const auto stops = [&](const char *p) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i m = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, top), v), _mm_cmpeq_epi8(v, marker));
        return static_cast<unsigned>(_mm_movemask_epi8(m));
    };
    for (; j + 16 <= n; j += 16)
        if (const unsigned m = stops(b + j); m != 0) return j + static_cast<std::size_t>(std::countr_zero(m));
    if (j == n) return n;
    if (n >= 16) {
        // The last bytes by the sixteen that end the buffer.
        const unsigned m = stops(b + n - 16) >> (16 - (n - j));
        return m != 0 ? j + static_cast<std::size_t>(std::countr_zero(m)) : n;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        const auto at = [&](std::size_t from, uint64_t m) { return from + static_cast<std::size_t>(std::countr_zero(m)) / 8; };
        for (; j + 8 <= n; j += 8)
            if (const uint64_t m = stop_bits(load8(b + j)); m != 0) return at(j, m);
        if (j < n && n >= 8) {
            // The last bytes by the eight that end the buffer, the bytes
            // before j shifted out (and no borrow of theirs left).
            const std::size_t left = n - j;
            const uint64_t m = stop_bits(load8(b + n - 8) >> (8 * (8 - left))) & ((uint64_t{1} << (8 * left)) - 1);
            return m != 0 ? at(j, m) : n;
        }
    }
    while (j < n && !kStop[static_cast<unsigned char>(b[j])]) ++j;
    return j;
}

} // namespace

struct EventBuilder::State {
    State(EventBuilder &o, DocumentHandler &handler, const ReaderOptions &options)
        : owner(o), h(handler), opt(options) {}

    EventBuilder &owner;
    DocumentHandler &h;
    ReaderOptions opt;
    const bool split = h.takes_split_runs(); // stretches go on as they stand

    CharStyle style;     // in force
    CharStyle announced; // as the last style_changed said
    Align align = Align::Left;
    Indents current, next;
    bool pageBreak = false, nextPageBreak = false;
    bool touched = false;  // any character, markup or special call
    bool visible = false;  // paragraph_start delivered
    bool textSeen = false; // text delivered: the indents are fixed
    bool trailingSpace = false;
    bool atWordStart = true;
    uint64_t pendingSpaces = 0;
    bool started = false, ended = false;

    // A ruler candidate: its characters are held only until a marker shows.
    bool rulerActive = false, rulerMarker = false;
    // Its characters while no marker has shown, as runs of one byte: a
    // ruler line is mostly the same byte over and over.
    std::vector<std::pair<char, uint64_t>> rulerChars;
    Ruler ruler;
    void ruler_keep(char c) {
        if (!rulerChars.empty() && rulerChars.back().first == c) ++rulerChars.back().second;
        else rulerChars.emplace_back(c, 1);
    }

    std::string run; // text waiting for its TextRun
    // Shown markup waits for the paragraph's first text, which fixes its
    // indents (a layout keyword line sends them after its markup).
    std::vector<std::variant<DotCommand, HeaderFooter>> held;
    bool shown() const { return visible || !held.empty(); }

    bool inMarkup = false;
    DotCommand dot;

    // Header or footer: the command was read, its text is being collected.
    bool inHeader = false;
    bool headerPending = false; // the command is complete, its text follows
    HeaderFooter hf;

    // -- text runs ------------------------------------------------------
    void flush_run() {
        if (run.empty()) return;
        h.text(TextRun(run, opt.codePage, announced));
        run.clear();
    }
    void open_paragraph() {
        if (visible) return;
        visible = true;
        ParagraphStyle ps;
        ps.indents = current;
        ps.align = align;
        ps.pageBreakBefore = pageBreak;
        h.paragraph_start(ps);
        for (auto &e : held) {
            if (const auto *d = std::get_if<DotCommand>(&e)) h.dot_command(*d);
            else h.header_footer(std::get<HeaderFooter>(e));
        }
        held.clear();
    }
    void announce() {
        if (style == announced) return;
        flush_run();
        announced = style;
        h.style_changed(announced);
    }
    void emit_text(char c) {
        textSeen = true;
        open_paragraph();
        if (!(style == announced)) announce();
        run.push_back(c);
        if (run.size() >= kRunLimit) flush_run();
    }
    void text(char c) {
        // Lines lose their leading spaces in the module; spaces before the
        // first thing shown follow hidden markup, and go with it.
        if (!shown()) pendingSpaces = 0;
        emit_spaces();
        emit_text(c);
    }
    // Text b[i, end) that starts with no space, with the bytes `before` it
    // in the same buffer spaces, handed on as it stands: the spaces held
    // before it go with it where they are those bytes.
    void stretch(const char *b, std::size_t i, std::size_t end, std::size_t before) {
        if (!shown()) pendingSpaces = 0;
        textSeen = true;
        open_paragraph();
        if (!(style == announced)) announce();
        if (pendingSpaces <= before) {
            i -= static_cast<std::size_t>(pendingSpaces);
            pendingSpaces = 0;
        } else {
            emit_spaces();
        }
        flush_run();
        for (; i < end; i += kRunLimit)
            h.text(TextRun(std::string_view(b + i, std::min(end - i, kRunLimit)), opt.codePage, announced));
    }
    void emit_spaces() {
        if (pendingSpaces == 0) return;
        textSeen = true;
        open_paragraph();
        if (!(style == announced)) announce();
        if (split) {
            flush_run();
            while (pendingSpaces > 0) {
                const auto n = static_cast<std::size_t>(std::min<uint64_t>(pendingSpaces, kSpaces.size()));
                h.text(TextRun(std::string_view(kSpaces.data(), n), opt.codePage, announced));
                pendingSpaces -= n;
            }
            return;
        }
        while (pendingSpaces > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(pendingSpaces, kRunLimit - run.size()));
            run.append(n, ' ');
            pendingSpaces -= n;
            if (run.size() >= kRunLimit) flush_run();
        }
    }

    // -- rulers ---------------------------------------------------------
    void ruler_char(unsigned char c) {
        ++ruler.length;
        const uint64_t column = ruler.length - 2; // columns count after the 0xFA
        if (c == '\\') ruler.left = twips_of_column(column);
        else if (c == '/') ruler.right = twips_of_column(column);
        else if (c == '#') ruler.indent = twips_of_column(column);
        else if (!rulerMarker) {
            ruler_keep(static_cast<char>(c));
            return;
        }
        if (!rulerMarker) {
            rulerMarker = true;
            rulerChars.clear();
            rulerChars.shrink_to_fit();
        }
    }
    // A ruler candidate ends: reported if it is one, else written as text.
    void end_ruler() {
        rulerActive = false;
        if (rulerMarker) {
            flush_run();
            h.ruler(ruler);
            return;
        }
        std::vector<std::pair<char, uint64_t>> kept;
        kept.swap(rulerChars);
        for (const auto &[c, n] : kept)
            for (uint64_t i = 0; i < n; ++i) text(c);
    }
    void flush_held() {
        if (rulerActive) {
            if (rulerMarker) {
                // Cut off by other output: not a ruler line. Its characters
                // are gone; it was one by every sign the text gives.
                end_ruler();
            } else {
                end_ruler();
            }
        }
        if (!shown()) pendingSpaces = 0;
        emit_spaces();
    }

    // -- characters -----------------------------------------------------
    void character(unsigned char c) {
        touched = true;
        if (inMarkup) end_markup();
        if (headerPending) begin_header_text();
        if (inHeader) {
            header_char(c);
            return;
        }
        if (c < 32) return;
        if (rulerActive) {
            if (c != ' ') {
                ruler_char(c);
                return;
            }
            const bool dropped = rulerMarker;
            end_ruler();
            trailingSpace = true;
            atWordStart = true;
            if (!dropped) ++pendingSpaces; // the line join after a ruler goes with it
            return;
        }
        if (c == ' ') {
            ++pendingSpaces;
            trailingSpace = true;
            atWordStart = true;
            return;
        }
        trailingSpace = false;
        if (c == kLayoutMarker && atWordStart && !opt.showMarkup) {
            rulerActive = true;
            rulerMarker = false;
            rulerChars.clear();
            ruler_keep(static_cast<char>(c));
            ruler = Ruler{};
            ruler.length = 1;
            atWordStart = false;
            return;
        }
        atWordStart = false;
        text(static_cast<char>(c));
    }

    // -- markup ---------------------------------------------------------
    void markup(int32_t ch) {
        touched = true;
        trailingSpace = false;
        if (headerPending) begin_header_text();
        if (inHeader) end_header();
        if (!inMarkup) {
            inMarkup = true;
            dot = DotCommand{};
        }
        // Dot commands pass bytes as signed 8-bit values: 0xE9 comes as -23;
        // -1 is also the end of the data, which is no byte.
        if (ch < 0) ch += 256;
        if (ch < 0 || ch > 254) return;
        dot.bytes.push_back(static_cast<char>(ch));
        // Characters after this are handed on in runs: ask for the line end
        // now, before the header's text goes by.
        if (dot.bytes.size() == 6 && (classify(dot.bytes) == DotKind::Header || classify(dot.bytes) == DotKind::Footer))
            owner.want_line_joins(true);
    }
    void end_markup() {
        inMarkup = false;
        dot.kind = classify(dot.bytes);
        for (char c : dot.bytes)
            if (static_cast<unsigned char>(c) >= 32) dot.text.push_back(opt.codePage[static_cast<uint8_t>(c)]);
        if (opt.showMarkup && !visible) {
            flush_held();
            held.emplace_back(dot);
        } else {
            if (opt.showMarkup) flush_held();
            flush_run();
            h.dot_command(dot);
        }
        if (dot.kind == DotKind::Header || dot.kind == DotKind::Footer) parse_header();
    }
    // ..HEADnnSx: the digits, the byte after them (a selector O/E, or
    // anything else, which ends the command), the option letter.
    void parse_header() {
        hf = HeaderFooter{};
        hf.footer = dot.kind == DotKind::Footer;
        const std::string_view b = dot.bytes;
        std::size_t i = 6;
        while (i < b.size() && b[i] >= '0' && b[i] <= '9') {
            const uint32_t digit = static_cast<uint32_t>(b[i] - '0');
            const uint32_t n = hf.number.value_or(0);
            hf.number = n > (std::numeric_limits<uint32_t>::max() - digit) / 10 ? std::numeric_limits<uint32_t>::max()
                                                                                : n * 10 + digit;
            ++i;
        }
        if (i < b.size()) {
            const char sel = upper(static_cast<unsigned char>(b[i]));
            if (sel == 'O' || sel == 'E') {
                hf.selector = sel == 'O' ? PageSelector::Odd : PageSelector::Even;
                if (i + 1 < b.size()) hf.option = upper(static_cast<unsigned char>(b[i + 1]));
            } else if (b[i] == '\n') {
                // The command took the line end: nothing follows it.
                owner.want_line_joins(false);
                if (!held.empty()) held.emplace_back(hf);
                else h.header_footer(hf);
                return;
            }
        }
        headerPending = true;
    }

    // -- headers and footers -------------------------------------------
    void begin_header_text() {
        headerPending = false;
        inHeader = true;
        owner.want_line_joins(true);
    }
    CharStyle headerStyle;
    void header_put(char32_t cp) {
        if (hf.runs.empty() || !(hf.runs.back().style == style)) {
            if (hf.runs.empty() && cp == U' ') return; // the space after the command
            hf.runs.push_back(HeaderRun{style, {}});
        }
        hf.runs.back().text.push_back(cp);
    }
    void header_char(unsigned char c) {
        if (c < 32) return;
        if (c == ' ' && (hf.runs.empty() || (hf.runs.size() == 1 && hf.runs[0].text.empty()))) return;
        header_put(opt.codePage[c]);
    }
    void end_header() {
        if (headerPending) headerPending = false;
        owner.want_line_joins(false);
        if (!inHeader) return;
        inHeader = false;
        owner.want_line_joins(false);
        // Spaces typed before the line end are not the header's.
        while (!hf.runs.empty()) {
            std::u32string &t = hf.runs.back().text;
            while (!t.empty() && t.back() == U' ') t.pop_back();
            if (!t.empty()) break;
            hf.runs.pop_back();
        }
        flush_run();
        if (!held.empty()) held.emplace_back(hf);
        else h.header_footer(hf);
    }

    // -- the other calls ------------------------------------------------
    void before_other() {
        if (inMarkup) end_markup();
    }
    void special(Special code) {
        touched = true;
        trailingSpace = false;
        atWordStart = false;
        if (inMarkup) end_markup();
        if (headerPending) begin_header_text();
        if (inHeader) {
            if (code == Special::HardSpace) header_put(0x00A0);
            else if (code == Special::HardHyphen) header_put(0x2011);
            else end_header();
            if (code == Special::HardSpace || code == Special::HardHyphen) return;
        }
        if (code == Special::PageBreak) {
            flush_held();
            if (!held.empty()) open_paragraph(); // the shown page command's paragraph
            if (textSeen) nextPageBreak = true;
            else pageBreak = true;
            flush_run();
            h.page_break();
            return;
        }
        if (code != Special::HardSpace && code != Special::HardHyphen) return;
        flush_held();
        textSeen = true;
        open_paragraph();
        announce();
        flush_run();
        if (code == Special::HardSpace) h.hard_space();
        else h.hard_hyphen();
    }
    // The style of each attribute code below 16, -1 for none.
    const std::array<int8_t, 16> styleOf = [] {
        std::array<int8_t, 16> t;
        t.fill(-1);
        for (const StyleInfo &i : kStyles) t[static_cast<std::size_t>(i.attribute)] = static_cast<int8_t>(i.style);
        return t;
    }();
    void attribute(Attribute attr, bool on) {
        if (inMarkup) end_markup();
        const auto code = static_cast<uint32_t>(attr);
        if (code >= styleOf.size() || styleOf[code] < 0) return;
        const auto s = static_cast<Style>(styleOf[code]);
        if (style.styles.has(s) == on) return;
        // Held spaces and a ruler candidate belong to the text before the switch.
        if (!inHeader && (rulerActive || pendingSpaces != 0)) flush_held();
        style.styles.set(s, on);
    }
    void variant(int32_t v) {
        if (inMarkup) end_markup();
        const auto raw = static_cast<uint8_t>(v >= VW_VARIANT_NONE && v <= VW_VARIANT_MAX ? v : VW_VARIANT_NONE);
        CharStyle want = style;
        want.variant = raw;
        if (want.shown_variant() == style.shown_variant()) {
            style.variant = raw;
            if (style.shown_variant() == announced.shown_variant()) announced.variant = raw;
            return;
        }
        if (!inHeader) flush_held();
        style.variant = raw;
    }
    void alignment(Align a) {
        // A code without a name aligns left, as the module's own normal.
        const Align al = a == Align::Right || a == Align::Center ? a : Align::Left;
        // The option letter of a header or footer command aligns that.
        if (inMarkup && (classify(dot.bytes) == DotKind::Header || classify(dot.bytes) == DotKind::Footer)) {
            end_markup();
            hf.align = al;
            return;
        }
        if (inMarkup) end_markup();
        if (al == align) return;
        align = al;
        if (visible && textSeen) {
            flush_run();
            h.paragraph_align(al);
        }
    }
    void indents(int32_t left, int32_t right, int32_t firstLine) {
        next = {left, right, firstLine};
        if (!textSeen && !visible) current = next;
        if (inMarkup) end_markup();
    }
    void end_paragraph(bool atBreak) {
        if (inMarkup) end_markup();
        if (headerPending || inHeader) {
            if (headerPending) begin_header_text();
            end_header();
        }
        if (rulerActive) end_ruler();
        pendingSpaces = 0;
        if (!touched || shown()) {
            open_paragraph();
            flush_run();
            ParagraphEnd how = ParagraphEnd::EndOfText;
            if (atBreak) how = (trailingSpace || !touched) ? ParagraphEnd::EmptyLine : ParagraphEnd::ParagraphMark;
            h.paragraph_end(how);
            pageBreak = false;
        }
        pageBreak = pageBreak || nextPageBreak;
        nextPageBreak = false;
        current = next;
        touched = visible = textSeen = false;
        trailingSpace = false;
        atWordStart = true;
    }
};

EventBuilder::EventBuilder(DocumentHandler &handler, const ReaderOptions &options)
    : s_(std::make_unique<State>(*this, handler, options)) {}
EventBuilder::~EventBuilder() = default;

void EventBuilder::start(const VwFileInfo &info) {
    if (s_->started) return;
    s_->started = true;
    DocumentHandler::DocumentInfo di;
    di.codePage = &s_->opt.codePage;
    di.fileInfo = info;
    s_->h.document_start(di);
}

void EventBuilder::finish() {
    if (s_->ended) return;
    if (s_->touched || s_->inMarkup || s_->inHeader || s_->headerPending) s_->end_paragraph(false);
    s_->flush_run();
    s_->ended = true;
    s_->h.document_end();
}

void EventBuilder::character(int32_t ch) {
    if (ch < 0 || ch > 255) {
        s_->touched = true;
        return;
    }
    s_->character(static_cast<unsigned char>(ch));
}
void EventBuilder::characters(std::string_view bytes) {
    State &s = *s_;
    const std::size_t n = bytes.size();
    const char *b = bytes.data();
    std::size_t spacesFrom = 0; // b[spacesFrom, i) are spaces
    for (std::size_t i = 0; i < n;) {
        const bool plain = !s.inMarkup && !s.headerPending && !s.inHeader && !s.rulerActive;
        const auto c = static_cast<unsigned char>(b[i]);
        // Runs of spaces in the text are counted at once.
        if (plain && c == ' ') {
            std::size_t j = i;
            while (j < n && b[j] == ' ') ++j;
            s.touched = s.trailingSpace = s.atWordStart = true;
            s.pendingSpaces += j - i;
            i = j;
            continue;
        }
        if (!plain || c < 32 || (c == kLayoutMarker && s.atWordStart && !s.opt.showMarkup)) {
            s.character(c);
            spacesFrom = ++i;
            continue;
        }
        // Text up to a byte that needs a look of its own (a control byte, a
        // layout marker after a space) goes on the run at once; the spaces
        // at its end wait, as one at a time would.
        std::size_t j = i + 1;
        for (; (j = find_stop(b, j, n)) < n; ++j) {
            const auto d = static_cast<unsigned char>(b[j]);
            if (d < 32 || (b[j - 1] == ' ' && !s.opt.showMarkup)) break;
        }
        std::size_t end = j;
        while (b[end - 1] == ' ') --end;
        s.touched = true;
        if (s.split) {
            s.stretch(b, i, end, i - spacesFrom);
        } else {
            s.text(static_cast<char>(c));
            for (std::size_t k = i + 1; k < end;) {
                const std::size_t take = std::min(end - k, kRunLimit - s.run.size());
                s.run.append(b + k, take);
                k += take;
                if (s.run.size() >= kRunLimit) s.flush_run();
            }
        }
        s.trailingSpace = s.atWordStart = end < j;
        s.pendingSpaces += j - end;
        spacesFrom = end;
        i = j;
    }
}
void EventBuilder::line_join() {
    State &s = *s_;
    if (s.headerPending) s.begin_header_text();
    if (s.inHeader) {
        s.touched = true;
        s.end_header();
        return;
    }
    s.character(' ');
}
void EventBuilder::markup(int32_t ch, CharKind) { s_->markup(ch); }
void EventBuilder::special(Special code) { s_->special(code); }
void EventBuilder::attribute(Attribute attr, bool on) { s_->attribute(attr, on); }
void EventBuilder::alignment(Align align) { s_->alignment(align); }
void EventBuilder::indents(int32_t left, int32_t right, int32_t firstLine) { s_->indents(left, right, firstLine); }
void EventBuilder::paragraph_break() { s_->end_paragraph(true); }
void EventBuilder::end_of_text() {
    if (s_->touched || s_->inMarkup || s_->inHeader || s_->headerPending) s_->end_paragraph(false);
}
void EventBuilder::variant(int32_t v) { s_->variant(v); }

void EventBuilder::save(ReaderPoint &point) const {
    point.align = s_->align;
    point.pageBreakPending = s_->pageBreak;
    point.announced = s_->announced;
}
void EventBuilder::restore(const ReaderPoint &point) {
    State &s = *s_;
    s.flush_run();
    s.align = point.align;
    s.pageBreak = point.pageBreakPending;
    s.nextPageBreak = false;
    s.touched = s.visible = s.textSeen = false;
    s.trailingSpace = false;
    s.atWordStart = true;
    s.pendingSpaces = 0;
    s.rulerActive = false;
    s.inMarkup = s.inHeader = s.headerPending = false;
    s.held.clear();
    want_line_joins(false);
    // The module sends the attributes that are on again at the chunk start.
    s.style = CharStyle{};
    s.announced = point.announced;
    s.ended = false;
}

} // namespace vw3
