// Names in messages and reports are bytes; these helpers tell where they
// hold well-formed UTF-8.
#ifndef VW3CONV_UTF8_H
#define VW3CONV_UTF8_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vw3conv {

// The length of the well-formed UTF-8 sequence of two to four bytes that
// starts at text[i], with its value in `cp`; 0 where none starts there (an
// ASCII byte, a lone or cut-short sequence, an overlong form, a surrogate,
// a value past U+10FFFF).
inline std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t &cp) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (n == 0 || c > 0xF4 || i + n >= text.size()) return 0;
    std::uint32_t v = c & (0x3Fu >> n);
    for (std::size_t k = 1; k <= n; ++k) {
        const auto d = static_cast<unsigned char>(text[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        v = v << 6 | (d & 0x3Fu);
    }
    constexpr std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (v < least[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    cp = static_cast<char32_t>(v);
    return n + 1;
}

} // namespace vw3conv

#endif
