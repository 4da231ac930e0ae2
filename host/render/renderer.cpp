// Helpers shared by the renderers.
#include "renderer.h"

#include <algorithm>

namespace vw3conv {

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

ShortForm literal_form(std::string_view text) {
    ShortForm f;
    f.size = static_cast<std::uint8_t>(std::min(text.size(), f.bytes.size()));
    std::memcpy(f.bytes.data(), text.data(), f.size);
    return f;
}

ShortForm utf8_form(char32_t cp) {
    std::string s;
    append_utf8(s, cp);
    return literal_form(s);
}

} // namespace vw3conv
