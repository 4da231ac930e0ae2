// vw3text.hpp - the text rules the host side shares: UTF-8, names made fit
// for a terminal, JSON strings, and names compared without regard to case.
// Part of libvw3render; vw3render.hpp includes it.
#ifndef VW3TEXT_HPP
#define VW3TEXT_HPP

#include <cstddef>
#include <string>
#include <string_view>

namespace vw3 {

// ---------------------------------------------------------------------
// UTF-8
// ---------------------------------------------------------------------

// The length (1 to 4) of the well-formed UTF-8 sequence that starts
// `text`, with its value in `cp`; 0 where none does (empty text, a
// continuation byte, a lead cut short, an overlong form, a surrogate, a
// value past U+10FFFF), and `cp` is then left alone.
std::size_t utf8_sequence(std::string_view text, char32_t &cp);
// Whether all of `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);
// Append the UTF-8 form of a code point (U+FFFD for surrogates and values
// beyond U+10FFFF).
void append_utf8(std::string &out, char32_t cp);

// ---------------------------------------------------------------------
// Names in messages
// ---------------------------------------------------------------------

// A name (a file name, an option, a title) fit for a terminal or for
// markup, and unambiguous: the bytes can be read back from it.
//  - well-formed UTF-8 above U+009F stays as it is;
//  - the backslash becomes "\\";
//  - BEL, BS, TAB, LF, VT, FF and CR become \a \b \t \n \v \f \r, the
//    other C0 controls and DEL \xNN (lower-case hex);
//  - C1 controls (U+0080 to U+009F) become \u0080 to \u009f;
//  - each byte of no well-formed sequence becomes \xNN.
// The result is well-formed UTF-8 without control characters.
std::string printable_name(std::string_view text);

// ---------------------------------------------------------------------
// HTML
// ---------------------------------------------------------------------

// One character as HTML text: & < > and " as entities; C0 and C1
// controls, noncharacters U+FFFE/U+FFFF, surrogates and values beyond
// U+10FFFF, which HTML text may not hold, as U+FFFD; anything else as
// UTF-8.
void append_html_char(std::string &out, char32_t cp);

// ---------------------------------------------------------------------
// JSON
// ---------------------------------------------------------------------

// `text` as a JSON string, quotes included: UTF-8 kept; the quote and the
// backslash escaped; \n \t \r, and the other C0 controls and DEL as
// \u00NN; each byte of no well-formed UTF-8 sequence as a lone surrogate
// \udc80 to \udcff (the convention of Python's surrogateescape), so that
// a name read back is the name written.
void append_json_string(std::string &out, std::string_view text);
std::string json_string(std::string_view text);

// ---------------------------------------------------------------------
// Case
// ---------------------------------------------------------------------

// ASCII letters only: names of formats, options, values, commands.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Whether `a` and `b` are the same but for the case of ASCII letters.
bool equal_ignoring_case(std::string_view a, std::string_view b);
// Whether `text` starts with `prefix` but for the case of ASCII letters.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

} // namespace vw3

#endif
