// Dot commands: a line that begins with two full stops. The command bytes
// reach the host as markup (kind 6); a page command becomes a special
// character and a header or footer with an alignment option sets the
// alignment.
#include "interface/output.h"
#include "reader/reader.h"

namespace {

// Command bytes are held as signed 8-bit values, so bytes 0x80..0xFF and
// the end of the data reach the host negative (0xE9 as -23, 0xFF as -1).
std::int32_t command_byte(VwCharFile *cs) {
    return static_cast<std::int8_t>(static_cast<std::uint8_t>(stream_get(cs) & 0xFF));
}

constexpr bool is_letter(std::int32_t c, char upper) {
    return c == upper || c == upper + ('a' - 'A');
}

void emit_markup(const Vw3Proc *proc, std::int32_t c) { so_emit_char_kind(proc, c, VW_KIND_MARKUP); }

// Match the rest of a command word, each letter in either case. A byte
// that does not match is consumed and not passed.
bool match_word(VwCharFile *cs, const Vw3Proc *proc, const char *rest) {
    for (; *rest != '\0'; ++rest) {
        const std::int32_t c = command_byte(cs);
        if (!is_letter(c, *rest)) return false;
        emit_markup(proc, c);
    }
    return true;
}

// After HEAD or FOOT: an optional page number run, then a selector (O or
// E, odd or even pages) and an alignment letter.
std::int32_t header_footer_tail(VwCharFile *cs, Vw3Proc *proc) {
    std::int32_t c = command_byte(cs);
    while (c >= '0' && c <= '9') {
        emit_markup(proc, c);
        c = command_byte(cs);
    }
    emit_markup(proc, c);
    if (is_letter(c, 'O') || is_letter(c, 'E')) {
        const std::uint32_t afterSelector = VwCharTell(cs);
        const std::int32_t option = command_byte(cs);
        const bool accepted = is_letter(option, 'L') || is_letter(option, 'R') ||
                              is_letter(option, 'C') || is_letter(option, 'A') ||
                              is_letter(option, 'M');
        if (accepted)
            emit_markup(proc, option);
        else
            VwCharSeek(cs, afterSelector, 0); // the caller reads it again
        so_set_align(proc, is_letter(option, 'R')   ? VW_ALIGN_RIGHT
                           : is_letter(option, 'C') ? VW_ALIGN_CENTER
                                                    : VW_ALIGN_LEFT);
    }
    proc->save.dotLineDone = 1;
    return 0;
}

} // namespace

std::int32_t dot_command(VwCharFile *cs, Vw3Proc *proc) {
    emit_markup(proc, '.');
    emit_markup(proc, '.');

    const std::int32_t c = command_byte(cs);
    if (c == '.') {
        emit_markup(proc, c);
        proc->save.dotLineDone = 1;
        return 0;
    }
    emit_markup(proc, c);
    if (is_letter(c, 'P')) {
        if (match_word(cs, proc, "AGE")) so_emit_special(proc, VW_SPECIAL_PAGE_BREAK);
        return 1;
    }
    if (is_letter(c, 'F') || is_letter(c, 'H')) {
        if (!match_word(cs, proc, is_letter(c, 'F') ? "OOT" : "EAD")) return 1;
        return header_footer_tail(cs, proc);
    }
    return 1;
}
