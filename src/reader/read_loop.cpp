// VwStreamRead: one chunk of conversion. Each call re-sends the state that
// the save block carries, then reads byte by byte. The start of every line
// goes through the line-start procedure; every other byte goes through the
// dispatch table to its handler. The call returns only right after a break
// that the host answers with 1.
#include <array>
#include <cstring>

#include "interface/output.h"
#include "interface/vw3_tables.h"
#include "reader/reader.h"

namespace {

enum class Handler : std::uint8_t {
    EndOfText,     // end of the data
    Text,          // 0x20..0xFF: a character, counted
    Nothing,       // no output, not counted (0x0D included)
    Special6,      // 0x00
    Special3,      // 0x16
    Variant,       // 0x03..0x06: variants 1..4
    Centre,        // 0x07
    LineEnd,       // 0x0A
    ParagraphEnd,  // 0x14
    EndMarker,     // 0x1A: possible start of 0x1A 0x1A 'L'
    Toggle2,       // 0x12
    Toggle12,      // 0x1C
    Toggle8,       // 0x1D
    Toggle4,       // 0x1F
    Attr11,        // 0x18: 11 on/off, or 10 off
    Attr10,        // 0x19: 10 on/off, or 11 off
};

// The one map from a fetched value (-1 for the end of the data, then the
// bytes 0..255) to its handler. Index is the value plus one.
constexpr std::array<Handler, 257> make_dispatch() {
    std::array<Handler, 257> table{};
    for (auto &h : table) h = Handler::Nothing;
    for (int b = 0x20; b <= 0xFF; ++b) table[static_cast<std::size_t>(b + 1)] = Handler::Text;
    auto set = [&table](int b, Handler h) { table[static_cast<std::size_t>(b + 1)] = h; };
    set(-1, Handler::EndOfText);
    set(0x00, Handler::Special6);
    for (int b = 0x03; b <= 0x06; ++b) set(b, Handler::Variant);
    set(0x07, Handler::Centre);
    set(0x0A, Handler::LineEnd);
    set(0x0D, Handler::Nothing);
    set(0x12, Handler::Toggle2);
    set(0x14, Handler::ParagraphEnd);
    set(0x16, Handler::Special3);
    set(0x18, Handler::Attr11);
    set(0x19, Handler::Attr10);
    set(0x1A, Handler::EndMarker);
    set(0x1C, Handler::Toggle12);
    set(0x1D, Handler::Toggle8);
    set(0x1F, Handler::Toggle4);
    return table;
}

constexpr std::array<Handler, 257> kDispatch = make_dispatch();

static_assert(kDispatch[0] == Handler::EndOfText);
static_assert(kDispatch[0x0D + 1] == Handler::Nothing && kDispatch[0x1E + 1] == Handler::Nothing);
static_assert(kDispatch[0xFF + 1] == Handler::Text && kDispatch[0xFA + 1] == Handler::Text);

constexpr std::int32_t kSpecialNul = 6;
constexpr std::int32_t kSpecialSyn = 3;
constexpr std::int32_t kAlignLeft = 1;
constexpr std::int32_t kAlignCentre = 3;
constexpr int kEndMarkerLast = 'L';

// Whether the conversion goes on in this call or the chunk has ended.
enum class Step { Go, EndChunk };

// Per-call state: nothing of it survives a return.
struct ReadLoop {
    VwCharFile *cs;
    Vw3Proc *proc;
    int current = 0;         // value to dispatch next
    bool lineStart = true;   // run the line-start procedure first
    bool fetch = true;       // the loop tail reads the next byte
    bool skipFetch = false;  // the loop tail reads nothing, once
    // Only whether the line has passed any character matters at its end;
    // a flag cannot wrap the way a 16-bit count would on a line of 65536
    // characters and turn it into an empty one.
    bool lineHasChars = false;
};

// 0x20..0xFF: the values that the dispatch passes to SOEmitChar.
constexpr bool is_text(int c) { return c >= 0x20; }

constexpr bool text_matches_dispatch() {
    for (int c = -1; c <= 0xFF; ++c)
        if ((kDispatch[static_cast<std::size_t>(c + 1)] == Handler::Text) != is_text(c)) return false;
    return true;
}
static_assert(text_matches_dispatch());

bool is_set(std::uint8_t flag) { return flag != 0; }

// The low 8 bits of a fetched value; the end of the data becomes 0xFF.
char low_byte(int c) { return static_cast<char>(static_cast<unsigned char>(c & 0xFF)); }

// Decimal value of a NUL-terminated field: leading white space, an
// optional sign, digits; 0 without digits.
int decimal_value(const char *text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    while (*p == ' ' || (*p >= 0x09 && *p <= 0x0D)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    int value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + (*p - '0');
    return negative ? -value : value;
}

void chunk_start(const Vw3Proc *proc) {
    const Vw3Save &s = proc->save;
    if (is_set(s.attr2On)) so_set_attr(proc, 2, 1);
    if (is_set(s.attr12On)) so_set_attr(proc, 12, 1);
    if (is_set(s.attr4On)) so_set_attr(proc, 4, 1);
    if (is_set(s.attr11On)) so_set_attr(proc, 11, 1);
    if (is_set(s.attr10On)) so_set_attr(proc, 10, 1);
    if (is_set(s.attr8On)) so_set_attr(proc, 8, 1);
    so_set_text_bounds(proc);
    so_set_indents(proc, margins_in_force(proc));
    so_select_variant(proc, s.variantNum);
}

// A layout keyword line: "..LAYOUT" or "..TWFMT " and a three-byte number
// that selects the margin entry in force. The keyword buffer has been
// matched; the stream stands after it.
Step layout_keyword_line(ReadLoop &r, const char (&keyword)[9]) {
    VwCharFile *cs = r.cs;
    Vw3Proc *proc = r.proc;
    for (int i = 0; i < 8; ++i)
        so_emit_char_kind(proc, static_cast<unsigned char>(keyword[i]), kMarkupKind);
    r.lineStart = true;

    char number[4];
    for (int i = 0; i < 3; ++i) number[i] = low_byte(stream_get(cs));
    number[3] = '\0';
    // Number bytes go out sign-extended to 16 bits: 0x80..0xFF, and the end
    // of the data, arrive as 0xFF80..0xFFFF.
    for (int i = 0; i < 3 && number[i] != '\0'; ++i) {
        const auto extended = static_cast<std::int16_t>(static_cast<std::int8_t>(number[i]));
        so_emit_char_kind(proc, static_cast<std::uint16_t>(extended), kMarkupKind);
    }
    proc->save.curMargins = static_cast<std::int16_t>(decimal_value(number));

    // Spaces after the number, then one byte (the CR of a CR LF ending)
    // taken unexamined.
    while (stream_get(cs) == ' ') {
    }
    int lineEnds = 0;
    int c = stream_get(cs);
    for (; c == 0x0A || c == 0x0D; c = stream_get(cs)) ++lineEnds;
    stream_unget(cs);

    // More than the line's own ending: an empty line follows, which ends
    // the paragraph. If that ends the chunk, the next chunk start sends the
    // new entry's indents.
    if (lineEnds > 2 && so_emit_break(proc, VW_BREAK_PARAGRAPH) == 1) return Step::EndChunk;
    so_set_indents(proc, margins_in_force(proc));
    proc->save.resumePos = stream_tell(cs);
    return Step::Go;
}

// Examine the start of a line: drop its leading spaces, then test for a
// layout keyword line and for a dot line, looking ahead by position and
// returning with an absolute seek. Leaves in r.current the byte to
// dispatch, or sets r.lineStart again after a layout keyword line.
Step line_start(ReadLoop &r) {
    VwCharFile *cs = r.cs;
    Vw3Proc *proc = r.proc;
    r.lineStart = false;
    r.fetch = true;

    int c0 = stream_get(cs);
    while (c0 == ' ') c0 = stream_get(cs);
    r.current = c0;

    // Fast path. With the 7 look-ahead bytes still in the buffer, reading
    // them, seeking back and reading c1 again calls no host routine and
    // leaves count and next as they are now, so the same decision can be
    // taken from the bytes in place (none of them is the end of the data).
    // Where the look-ahead would cross the buffer's end, the full sequence
    // below runs and makes the host calls it always made.
    if (cs->count >= 7) {
        const std::uint8_t *ahead = cs->next;
        // Both keywords and the dot prefix begin with two full stops.
        if (c0 != '.' || ahead[0] != '.') return Step::Go;
        const char *keywords = proc->keywords;
        char keyword[9];
        keyword[0] = '.';
        std::memcpy(keyword + 1, ahead, 7);
        keyword[8] = '\0';
        if (std::strcmp(keyword, keywords + kKeywordLayout) == 0 ||
            std::strcmp(keyword, keywords + kKeywordTwfmt) == 0) {
            cs->count = static_cast<std::int16_t>(cs->count - 7);
            cs->next += 7;
            return layout_keyword_line(r, keyword);
        }
        // A dot line: c1 is taken.
        --cs->count;
        ++cs->next;
        if (dot_command(cs, proc) != 0) proc->save.lineMode = 6;
        r.current = stream_get(cs);
        return Step::Go;
    }

    const std::uint32_t afterFirst = stream_tell(cs);
    char keyword[9];
    keyword[0] = low_byte(c0);
    for (int i = 1; i < 8; ++i) keyword[i] = low_byte(stream_get(cs));
    keyword[8] = '\0';
    const char *keywords = proc->keywords;
    if (std::strcmp(keyword, keywords + kKeywordLayout) == 0 ||
        std::strcmp(keyword, keywords + kKeywordTwfmt) == 0)
        return layout_keyword_line(r, keyword);
    stream_seek_to(cs, afterFirst);

    const std::uint32_t afterFirstAgain = stream_tell(cs);
    char dot[3] = {low_byte(c0), low_byte(stream_get(cs)), '\0'};
    if (std::strcmp(dot, keywords + kKeywordDot) == 0) {
        if (dot_command(cs, proc) != 0) proc->save.lineMode = 6;
        r.current = stream_get(cs);
    } else {
        stream_seek_to(cs, afterFirstAgain);
    }
    return Step::Go;
}

// 0x0A: a line with characters joins the next with a space; a line
// without any ends the paragraph. The next line's start is examined at
// once.
Step line_end(ReadLoop &r) {
    const bool hadChars = r.lineHasChars;
    r.lineHasChars = false;
    if (hadChars)
        so_emit_char(r.proc, ' ');
    else if (so_emit_break(r.proc, VW_BREAK_PARAGRAPH) == 1)
        return Step::EndChunk;
    if (line_start(r) == Step::EndChunk) return Step::EndChunk;
    r.skipFetch = true;
    return Step::Go;
}

// 0x14: ends the paragraph, switches every attribute off and ends
// centring. The two bytes after it (its line ending) are dropped, and the
// next line's leading spaces with them.
Step paragraph_end(ReadLoop &r) {
    VwCharFile *cs = r.cs;
    Vw3Proc *proc = r.proc;
    Vw3Save &s = proc->save;
    r.lineHasChars = false;

    stream_get(cs);
    stream_get(cs);
    while (stream_get(cs) == ' ') {
    }
    stream_unget(cs);

    if (is_set(s.attr2On)) so_set_attr(proc, 2, 0);
    if (is_set(s.attr12On)) so_set_attr(proc, 12, 0);
    if (is_set(s.attr4On)) so_set_attr(proc, 4, 0);
    if (is_set(s.attr11On)) so_set_attr(proc, 11, 0);
    if (is_set(s.attr10On)) so_set_attr(proc, 10, 0);
    if (is_set(s.attr8On)) so_set_attr(proc, 8, 0);
    s.attr2On = s.attr12On = s.attr4On = s.attr11On = s.attr10On = s.attr8On = 0;
    s.lineMode = 1;
    s.dotLineDone = 0;

    const std::int32_t answer = so_emit_break(proc, VW_BREAK_PARAGRAPH);
    if (is_set(s.centerLine)) so_set_align(proc, kAlignLeft);
    s.centerLine = 0;
    if (answer == 1) return Step::EndChunk;

    r.lineStart = true;
    r.fetch = false;
    return Step::Go;
}

// 0x1A: the end-of-text marker is 0x1A 0x1A 'L'. Anything else drops this
// byte and goes on with the one after it.
Step end_marker(ReadLoop &r) {
    VwCharFile *cs = r.cs;
    const std::uint32_t afterFirst = stream_tell(cs);
    if (stream_get(cs) == 0x1A && stream_get(cs) == kEndMarkerLast &&
        so_emit_break(r.proc, VW_BREAK_END) == 1)
        return Step::EndChunk;
    stream_seek_to(cs, afterFirst);
    return Step::Go;
}

void toggle(const Vw3Proc *proc, std::uint8_t &flag, std::int32_t attr) {
    flag = is_set(flag) ? 0 : 1;
    so_set_attr(proc, attr, flag);
}

// 0x18 and 0x19 are mirror images: each switches its own attribute on and
// off, but first switches the other one off if that is on.
void sub_super(const Vw3Proc *proc, std::uint8_t &own, std::int32_t ownAttr,
               std::uint8_t &other, std::int32_t otherAttr) {
    if (is_set(other)) {
        other = 0;
        so_set_attr(proc, otherAttr, 0);
    } else if (is_set(own)) {
        own = 0;
        so_set_attr(proc, ownAttr, 0);
    } else {
        own = 1;
        so_set_attr(proc, ownAttr, 1);
    }
}

Step dispatch(ReadLoop &r) {
    Vw3Proc *proc = r.proc;
    Vw3Save &s = proc->save;
    const int c = r.current;
    switch (kDispatch[static_cast<std::size_t>(c + 1)]) {
    case Handler::Text:
        r.lineHasChars = true;
        so_emit_char(proc, c);
        return Step::Go;
    case Handler::Nothing: return Step::Go;
    case Handler::LineEnd: return line_end(r);
    case Handler::ParagraphEnd: return paragraph_end(r);
    case Handler::EndMarker: return end_marker(r);
    case Handler::EndOfText:
        s.dotLineDone = 0;
        return so_emit_break(proc, VW_BREAK_END) == 1 ? Step::EndChunk : Step::Go;
    case Handler::Special6: so_emit_special(proc, kSpecialNul); return Step::Go;
    case Handler::Special3: so_emit_special(proc, kSpecialSyn); return Step::Go;
    case Handler::Variant:
        s.variantNum = static_cast<std::uint16_t>(c - 2);
        so_select_variant(proc, s.variantNum);
        return Step::Go;
    case Handler::Centre:
        // The one handler that tells the host before it sets its flag.
        so_set_align(proc, kAlignCentre);
        s.centerLine = 1;
        return Step::Go;
    case Handler::Toggle2: toggle(proc, s.attr2On, 2); return Step::Go;
    case Handler::Toggle12: toggle(proc, s.attr12On, 12); return Step::Go;
    case Handler::Toggle8: toggle(proc, s.attr8On, 8); return Step::Go;
    case Handler::Toggle4: toggle(proc, s.attr4On, 4); return Step::Go;
    case Handler::Attr11: sub_super(proc, s.attr11On, 11, s.attr10On, 10); return Step::Go;
    case Handler::Attr10: sub_super(proc, s.attr10On, 10, s.attr11On, 11); return Step::Go;
    }
    return Step::Go;
}

} // namespace

extern "C" VW3_API std::int32_t VwStreamRead(VwCharFile *cs, Vw3Proc *proc) {
    ReadLoop r{cs, proc};
    chunk_start(proc);
    for (;;) {
        while (r.lineStart)
            if (line_start(r) == Step::EndChunk) return 0;
        if (dispatch(r) == Step::EndChunk) return 0;
        if (r.fetch && !r.skipFetch) r.current = stream_get(cs);
        r.skipFetch = false;
        // A run of text characters, without going round the loop for each:
        // with the line-start flag clear and the fetch flag set, dispatching
        // a character emits it and the loop tail fetches the next.
        if (!r.lineStart && r.fetch && is_text(r.current)) {
            r.lineHasChars = true;
            int c = r.current;
            do {
                so_emit_char(proc, c);
                c = stream_get(cs);
            } while (is_text(c));
            r.current = c;
        }
    }
}
