// option_check.cpp - option values that every format can carry. A face
// name lands in XML attributes (ODT, DOCX) and in fontconfig's font lookup
// and the PDF's font names: a control character or broken UTF-8 there makes a
// file that readers refuse.
#include "option_check.hpp"

#include "vw3render.hpp"

namespace vw3 {

void check_option_value(std::string_view name, std::string_view value) {
    // The title is escaped where it lands instead: by default it is the
    // input's file name, and a file name may hold any byte.
    if (name != "font") return;
    // The message names the place, not the value, which may hold anything.
    for (std::size_t at = 0; at < value.size();) {
        char32_t cp = 0;
        const std::size_t n = utf8_sequence(value.substr(at), cp);
        const char *why = nullptr;
        if (n == 0) why = "broken UTF-8";
        else if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) why = "a control character";
        else if (cp == 0xFFFE || cp == 0xFFFF) why = "a noncharacter";
        if (why)
            throw UnknownOption("invalid value for " + std::string(name) + ": " + why + " at byte " +
                                std::to_string(at));
        at += n;
    }
}

void check_options(const RenderOptions &options) { check_option_value("font", options.font); }

} // namespace vw3
