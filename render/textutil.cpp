// UTF-8, printable names, JSON strings and case-blind names: one rule each.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "vw3text.hpp"

namespace vw3 {

// Returns the length of the sequence the text starts with, 1 to 4 bytes. On 0, for an empty text
// or a sequence that is malformed or cut short, cp is left as it was, so callers test the length
// first.
std::size_t utf8_sequence(std::string_view text, char32_t &cp) {
    if (text.empty()) return 0;
    const auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    // Continuation bytes after the lead.
    const std::size_t n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // n counts the bytes after the lead, so the text must hold more than n: E2 82 alone gives n =
    // 2 with size 2 and is refused. A stray continuation byte has n = 0.
    if (n == 0 || c > 0xF4 || n >= text.size()) return 0;
    // The mask keeps the lead's own bits, 5, 4 or 3 of them for n = 1, 2 or 3. E2 82 AC starts as
    // 2, becomes 0x82, then 0x20AC.
    std::uint32_t v = c & (0x3Fu >> n);
    for (std::size_t k = 1; k <= n; ++k) {
        const auto d = static_cast<unsigned char>(text[k]);
        if ((d & 0xC0) != 0x80) return 0;
        v = v << 6 | (d & 0x3Fu);
    }
    constexpr std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    // Refuses forms longer than the value needs: C0 80 decodes to 0, below the 0x80 that two bytes
    // must reach.
    if (v < least[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    cp = static_cast<char32_t>(v);
    return n + 1;
}

// An empty text passes. Inside the loop the text is not empty, so a length of 0 can only mean a
// bad sequence.
bool is_utf8(std::string_view text) {
    char32_t cp = 0;
    while (!text.empty()) {
        const std::size_t n = utf8_sequence(text, cp);
        if (n == 0) return false;
        text.remove_prefix(n);
    }
    return true;
}

void append_utf8(std::string &out, char32_t cp) {
    // Surrogates and values past U+10FFFF have no UTF-8 form.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

// The longest result asked for here is a backslash, a u and four digits: 6 characters and the
// terminator fit the 8 bytes, and snprintf would cut anything longer.
void append_hex(std::string &out, const char *format, unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, format, value);
    out += buf;
}

} // namespace

std::string printable_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        // The tests on c below concern ASCII only: the lead of a longer sequence is at least 0xC2,
        // so it matches none of them.
        const auto c = static_cast<unsigned char>(text[0]);
        char32_t cp = 0;
        const std::size_t n = utf8_sequence(text, cp);
        if (n == 0) {
            append_hex(out, "\\x%02x", c); // a byte of no UTF-8 sequence, as it is
            text.remove_prefix(1);
            continue;
        }
        // Doubled, so that a backslash in the name cannot be taken for the start of an escape.
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 7 && c <= 13) {
            out += '\\';
            // The letters stand in code order from 7: a newline is 10, and index 3 is n.
            out += "abtnvfr"[c - 7];
        } else if (c < 0x20 || c == 0x7F) {
            append_hex(out, "\\x%02x", c);
        } else if (cp >= 0x80 && cp < 0xA0) {
            append_hex(out, "\\u%04x", static_cast<unsigned>(cp));
        } else {
            out.append(text.substr(0, n));
        }
        text.remove_prefix(n);
    }
    return out;
}

void append_html_char(std::string &out, char32_t cp) {
    switch (cp) {
    case U'&': out += "&amp;"; break;
    case U'<': out += "&lt;"; break;
    case U'>': out += "&gt;"; break;
    case U'"': out += "&quot;"; break;
    default:
        // Tab and newline are below 0x20 and become U+FFFD too, so line breaks have to be written
        // as markup by the caller.
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0xFFFE || cp == 0xFFFF || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp < 0xE000))
            cp = 0xFFFD;
        append_utf8(out, cp);
    }
}

void append_json_string(std::string &out, std::string_view text) {
    out += '"';
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text[0]);
        char32_t cp = 0;
        const std::size_t n = utf8_sequence(text, cp);
        if (n == 0) {
            // A byte of no UTF-8 sequence, kept as a lone surrogate escape.
            append_hex(out, "\\u%04x", 0xDC00u + c);
            text.remove_prefix(1);
            continue;
        }
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c == 0x7F) append_hex(out, "\\u%04x", c);
        else out.append(text.substr(0, n));
        text.remove_prefix(n);
    }
    out += '"';
}

std::string json_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // The lengths are compared first because std::equal is given no end for b and would read past
    // a shorter one.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

} // namespace vw3
