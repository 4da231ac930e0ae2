// option_check.cpp - option values that every format can carry. A face
// name lands in XML attributes (ODT, DOCX) and in pango's font lookup and
// the PDF's font names: a control character or broken UTF-8 there makes a
// file that readers refuse.
#include "option_check.hpp"

#include <algorithm>
#include <cstdio>

#include "vw3render.hpp"

namespace vw3 {

void check_option_value(std::string_view name, std::string_view value) {
    // The title is escaped where it lands instead: by default it is the
    // input's file name, and a file name may hold any byte.
    if (name != "font") return;
    // printable_name() copies valid UTF-8 other than controls unchanged:
    // where its result first differs, the value goes wrong. The message
    // names the place, not the value, which may hold anything.
    const std::string clean = printable_name(value);
    std::size_t at = static_cast<std::size_t>(
        std::mismatch(value.begin(), value.end(), clean.begin(), clean.end()).first - value.begin());
    std::string what;
    if (at < value.size()) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(value[at]));
        what = std::string("byte ") + byte + " (a control character or broken UTF-8)";
    } else {
        at = std::min(value.find("\xEF\xBF\xBE"), value.find("\xEF\xBF\xBF"));
        if (at == value.npos) return;
        what = "a noncharacter (U+FFFE or U+FFFF)";
    }
    throw UnknownOption("invalid value for " + std::string(name) + ": " + what + " at offset " + std::to_string(at));
}

void check_options(const RenderOptions &options) { check_option_value("font", options.font); }

} // namespace vw3
