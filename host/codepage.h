// The document's code page as a 256-entry table, built once with iconv.
#ifndef VW3CONV_CODEPAGE_H
#define VW3CONV_CODEPAGE_H

#include <array>
#include <stdexcept>
#include <string>

namespace vw3conv {

// The Unicode character of each byte 0..255.
using CodePageTable = std::array<char32_t, 256>;

class UnknownEncoding : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bytes 0x20-0xFF go through iconv from `encoding`; a byte it cannot map
// becomes U+FFFD. Bytes below 0x20 stand for themselves (the module never
// sends them as characters). Throws UnknownEncoding for a name iconv does
// not know, and for one that is no code page (a byte that does not decode
// alone to at most one character, or that changes how later ones decode).
CodePageTable make_code_page(const std::string &encoding);

} // namespace vw3conv

#endif
