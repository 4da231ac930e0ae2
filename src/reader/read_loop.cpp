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
    HardSpace,     // 0x00
    HardHyphen,    // 0x16
    Variant,       // 0x03..0x06: variants 1..4
    Centre,        // 0x07
    LineEnd,       // 0x0A
    ParagraphEnd,  // 0x14
    EndMarker,     // 0x1A: possible start of 0x1A 0x1A 'L'
    Toggle,        // 0x12, 0x1C, 0x1D, 0x1F: an attribute on or off (kToggles)
    Superscript,   // 0x18: superscript on/off, or subscript off
    Subscript,     // 0x19: subscript on/off, or superscript off
};

// The bytes that switch one attribute on and off, with its code.
struct ToggleByte {
    int byte;
    std::int32_t attr;
};
constexpr std::array<ToggleByte, 4> kToggleBytes{{
    {0x12, VW_ATTR_BOLD},
    {0x1C, VW_ATTR_STRIKE},
    {0x1D, VW_ATTR_DOUBLE_UNDERLINE},
    {0x1F, VW_ATTR_UNDERLINE},
}};

// By byte 0x00..0x1F: the attribute a toggle byte switches and its flag
// in the save block.
struct Toggled {
    std::uint8_t flag;
    std::int32_t attr;
};
constexpr std::array<Toggled, 0x20> make_toggles() {
    std::array<Toggled, 0x20> table{};
    for (const ToggleByte &t : kToggleBytes)
        table[static_cast<std::size_t>(t.byte)] = {static_cast<std::uint8_t>(saved_attr_index(t.attr)), t.attr};
    return table;
}
constexpr std::array<Toggled, 0x20> kToggles = make_toggles();

static_assert(kToggles[0x12].attr == VW_ATTR_BOLD && kToggles[0x1F].attr == VW_ATTR_UNDERLINE);
static_assert(kToggles[0x1D].flag == saved_attr_index(VW_ATTR_DOUBLE_UNDERLINE));

// The one map from a fetched value (-1 for the end of the data, then the
// bytes 0..255) to its handler. Index is the value plus one.
constexpr std::array<Handler, 257> make_dispatch() {
    std::array<Handler, 257> table{};
    for (auto &h : table) h = Handler::Nothing;
    for (int b = 0x20; b <= 0xFF; ++b) table[static_cast<std::size_t>(b + 1)] = Handler::Text;
    auto set = [&table](int b, Handler h) { table[static_cast<std::size_t>(b + 1)] = h; };
    set(-1, Handler::EndOfText);
    set(0x00, Handler::HardSpace);
    for (int b = 0x03; b <= 0x06; ++b) set(b, Handler::Variant);
    set(0x07, Handler::Centre);
    set(0x0A, Handler::LineEnd);
    set(0x0D, Handler::Nothing);
    for (const ToggleByte &t : kToggleBytes) set(t.byte, Handler::Toggle);
    set(0x14, Handler::ParagraphEnd);
    set(0x16, Handler::HardHyphen);
    set(0x18, Handler::Superscript);
    set(0x19, Handler::Subscript);
    set(0x1A, Handler::EndMarker);
    return table;
}

constexpr std::array<Handler, 257> kDispatch = make_dispatch();

static_assert(kDispatch[0] == Handler::EndOfText);
static_assert(kDispatch[0x0D + 1] == Handler::Nothing && kDispatch[0x1E + 1] == Handler::Nothing);
static_assert(kDispatch[0xFF + 1] == Handler::Text && kDispatch[0xFA + 1] == Handler::Text);

constexpr int kEndMarkerLast = 'L';

// The bytes after the first that the line start reads ahead to test for a
// layout keyword: the keywords are 8 bytes long.
constexpr int kLineStartLookahead = 7;

// Whether the conversion goes on in this call or the chunk has ended.
enum class Step { Go, EndChunk };

// Per-call state: nothing of it survives a return. Which byte is taken
// next is told by the control flow of convert(): after 0x0A the byte that
// the line start left is dispatched without a fetch, and after 0x14 the
// line start reads the next line itself.
struct ReadLoop {
    VwCharFile *cs;
    Vw3Proc *proc;
    int current = 0;         // value to dispatch next
    bool lineStart = true;   // run the line-start procedure first
    // Only whether the line has passed any character matters at its end:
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
    for (int i = 0; i < VW_ATTR_COUNT; ++i)
        if (is_set(s.attrOn[i])) so_set_attr(proc, kSavedAttrs[i], VW_ATTR_ON);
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
        so_emit_char_kind(proc, static_cast<unsigned char>(keyword[i]), VW_KIND_MARKUP);
    r.lineStart = true;

    char number[4];
    for (int i = 0; i < 3; ++i) number[i] = low_byte(stream_get(cs));
    number[3] = '\0';
    // Number bytes go out sign-extended to 16 bits: 0x80..0xFF, and the end
    // of the data, arrive as 0xFF80..0xFFFF.
    for (int i = 0; i < 3 && number[i] != '\0'; ++i) {
        const auto extended = static_cast<std::int16_t>(static_cast<std::int8_t>(number[i]));
        so_emit_char_kind(proc, static_cast<std::uint16_t>(extended), VW_KIND_MARKUP);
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
    if (lineEnds > 2 && so_emit_break(proc, VW_BREAK_PARAGRAPH) == VW_BREAK_END_CHUNK) return Step::EndChunk;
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

    int c0 = stream_get(cs);
    while (c0 == ' ') c0 = stream_get(cs);
    r.current = c0;

    // Fast path. With the look-ahead bytes still in the buffer, reading
    // them, seeking back and reading c1 again calls no host routine and
    // leaves count and next as they are now, so the same decision can be
    // taken from the bytes in place (none of them is the end of the data).
    // Where the look-ahead would cross the buffer's end, the full sequence
    // below runs and makes the host calls it always made.
    if (cs->count >= kLineStartLookahead) {
        const std::uint8_t *ahead = cs->next;
        // Both keywords and the dot prefix begin with two full stops.
        if (c0 != '.' || ahead[0] != '.') return Step::Go;
        const char *keywords = proc->keywords;
        char keyword[9];
        keyword[0] = '.';
        std::memcpy(keyword + 1, ahead, kLineStartLookahead);
        keyword[8] = '\0';
        if (std::strcmp(keyword, keywords + kKeywordLayout) == 0 ||
            std::strcmp(keyword, keywords + kKeywordTwfmt) == 0) {
            cs->count = static_cast<std::int16_t>(cs->count - kLineStartLookahead);
            cs->next += kLineStartLookahead;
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
// once, and what it leaves in r.current is dispatched without a fetch.
[[gnu::noinline]] Step line_end(ReadLoop &r) {
    const bool hadChars = r.lineHasChars;
    r.lineHasChars = false;
    if (hadChars)
        so_emit_char(r.proc, ' ');
    else if (so_emit_break(r.proc, VW_BREAK_PARAGRAPH) == VW_BREAK_END_CHUNK)
        return Step::EndChunk;
    return line_start(r);
}

// 0x14: ends the paragraph, switches every attribute off and ends
// centring. The two bytes after it (its line ending) are dropped, and the
// next line's leading spaces with them; the line start then reads the
// next line from the byte pushed back.
[[gnu::noinline]] Step paragraph_end(ReadLoop &r) {
    VwCharFile *cs = r.cs;
    Vw3Proc *proc = r.proc;
    Vw3Save &s = proc->save;
    r.lineHasChars = false;

    stream_get(cs);
    stream_get(cs);
    while (stream_get(cs) == ' ') {
    }
    stream_unget(cs);

    for (int i = 0; i < VW_ATTR_COUNT; ++i)
        if (is_set(s.attrOn[i])) so_set_attr(proc, kSavedAttrs[i], VW_ATTR_OFF);
    for (std::uint8_t &flag : s.attrOn) flag = 0;
    s.lineMode = 1;
    s.dotLineDone = 0;

    const std::int32_t answer = so_emit_break(proc, VW_BREAK_PARAGRAPH);
    if (is_set(s.centerLine)) so_set_align(proc, VW_ALIGN_LEFT);
    s.centerLine = 0;
    if (answer == VW_BREAK_END_CHUNK) return Step::EndChunk;

    r.lineStart = true;
    return Step::Go;
}

// 0x1A: the end-of-text marker is 0x1A 0x1A 'L'. Anything else drops this
// byte and goes on with the one after it.
[[gnu::noinline]] Step end_marker(ReadLoop &r) {
    VwCharFile *cs = r.cs;
    const std::uint32_t afterFirst = stream_tell(cs);
    if (stream_get(cs) == 0x1A && stream_get(cs) == kEndMarkerLast &&
        so_emit_break(r.proc, VW_BREAK_END) == VW_BREAK_END_CHUNK)
        return Step::EndChunk;
    stream_seek_to(cs, afterFirst);
    return Step::Go;
}

// A toggle byte (0x12, 0x1C, 0x1D, 0x1F): its flag flips, then the host
// is told.
void toggle(Vw3Proc *proc, int c) {
    const Toggled &t = kToggles[static_cast<std::size_t>(c)];
    std::uint8_t &flag = proc->save.attrOn[t.flag];
    flag = is_set(flag) ? VW_ATTR_OFF : VW_ATTR_ON;
    so_set_attr(proc, t.attr, flag);
}

// 0x18 and 0x19 are mirror images: each switches its own attribute on and
// off, but first switches the other one off if that is on.
void sub_super(Vw3Proc *proc, std::int32_t ownAttr, std::int32_t otherAttr) {
    std::uint8_t &own = attr_flag(proc->save, ownAttr);
    std::uint8_t &other = attr_flag(proc->save, otherAttr);
    if (is_set(other)) {
        other = VW_ATTR_OFF;
        so_set_attr(proc, otherAttr, VW_ATTR_OFF);
    } else if (is_set(own)) {
        own = VW_ATTR_OFF;
        so_set_attr(proc, ownAttr, VW_ATTR_OFF);
    } else {
        own = VW_ATTR_ON;
        so_set_attr(proc, ownAttr, VW_ATTR_ON);
    }
}

// The end of the data: the end-of-document break, sent again on every
// fetch that finds no more data until the host answers 1.
[[gnu::noinline]] Step end_of_text(Vw3Proc *proc) {
    proc->save.dotLineDone = 0;
    return so_emit_break(proc, VW_BREAK_END) == VW_BREAK_END_CHUNK ? Step::EndChunk : Step::Go;
}

// The rarer bytes whose handlers take only the byte itself and leave the
// stream alone: variants, centring, special characters, raised and
// lowered text.
[[gnu::noinline]] void in_line_control(Vw3Proc *proc, int c) {
    Vw3Save &s = proc->save;
    switch (kDispatch[static_cast<std::size_t>(c + 1)]) {
    case Handler::HardSpace: so_emit_special(proc, VW_SPECIAL_HARD_SPACE); return;
    case Handler::HardHyphen: so_emit_special(proc, VW_SPECIAL_HARD_HYPHEN); return;
    case Handler::Variant:
        s.variantNum = static_cast<std::uint16_t>(c - 2);
        so_select_variant(proc, s.variantNum);
        return;
    case Handler::Centre:
        // The one handler that tells the host before it sets its flag.
        so_set_align(proc, VW_ALIGN_CENTER);
        s.centerLine = 1;
        return;
    case Handler::Superscript: sub_super(proc, VW_ATTR_SUPERSCRIPT, VW_ATTR_SUBSCRIPT); return;
    case Handler::Subscript: sub_super(proc, VW_ATTR_SUBSCRIPT, VW_ATTR_SUPERSCRIPT); return;
    case Handler::Nothing:
    case Handler::Toggle:
    case Handler::Text:
    case Handler::EndOfText:
    case Handler::LineEnd:
    case Handler::ParagraphEnd:
    case Handler::EndMarker: return;
    }
}

// Dispatch r.current and every byte after it, until a line start is due
// (after 0x14 or a layout keyword line) or the chunk ends. Text bytes cost
// one call and a few register steps each: the place in the buffer and the
// bytes left stay in registers, and the record is written as each byte is
// taken, so that a host that asks for the position (VwCharTell) during a
// call sees it where the in-line fetch would have left it. Nothing is read
// back after a call: an output routine may look at the stream but not
// move it, as with any other call into the instance while it reads.
// Handlers that move the stream reload the two from the record. The rest
// of the state is reached through r, so that the registers go to the loop.
[[gnu::always_inline]] inline Step convert(ReadLoop &r) {
    VwCharFile *const cs = r.cs;
    const auto emit = so_routine<SOEmitCharRtn>(r.proc, SOEmitChar);
    const intptr_t user0 = r.proc->userData[0];
    const intptr_t user1 = r.proc->userData[1];
    std::uint8_t *p = cs->next;
    int left = cs->count;
    // The in-line fetch on the two registers, the record written with them.
    const auto take = [&]() -> int {
        if (--left >= 0) [[likely]] {
            const int b = *p;
            ++p;
            cs->next = p;
            cs->count = static_cast<std::int16_t>(left);
            return b;
        }
        const int b = stream_get(cs); // the buffer is used up: a refill
        p = cs->next;
        left = cs->count;
        return b;
    };
    // After a handler that read or moved the stream.
    const auto reload = [&] {
        p = cs->next;
        left = cs->count;
    };
    int c = r.current;
    for (;;) {
        if (is_text(c)) {
            r.lineHasChars = true;
            do {
                emit(c, user0, user1);
                c = take();
            } while (is_text(c));
        }
        const Handler h = kDispatch[static_cast<std::size_t>(c + 1)];
        if (h == Handler::LineEnd) {
            // The common line end: a line with characters, and a next line
            // that starts with neither a space nor a full stop, with the
            // line start's look-ahead in the buffer. The line start would
            // take that first byte and find nothing to examine; it is
            // taken here, without the calls.
            if (r.lineHasChars && left > kLineStartLookahead && *p != ' ' && *p != '.') {
                r.lineHasChars = false;
                emit(' ', user0, user1);
                c = take();
                continue; // dispatched without a fetch
            }
            if (line_end(r) == Step::EndChunk) return Step::EndChunk;
            if (r.lineStart) return Step::Go;
            reload();
            c = r.current; // dispatched without a fetch
            continue;
        }
        if (h == Handler::Toggle) {
            toggle(r.proc, c);
        } else if (h != Handler::Nothing) {
            switch (h) {
            case Handler::ParagraphEnd: return paragraph_end(r);
            case Handler::EndMarker:
                if (end_marker(r) == Step::EndChunk) return Step::EndChunk;
                reload();
                break;
            case Handler::EndOfText:
                if (end_of_text(r.proc) == Step::EndChunk) return Step::EndChunk;
                break;
            default: in_line_control(r.proc, c); break;
            }
        }
        c = take();
    }
}

} // namespace

extern "C" VW3_API std::int32_t VwStreamRead(VwCharFile *cs, Vw3Proc *proc) {
    ReadLoop r{cs, proc};
    chunk_start(proc);
    for (;;) {
        while (r.lineStart)
            if (line_start(r) == Step::EndChunk) return 0;
        if (convert(r) == Step::EndChunk) return 0;
    }
}
