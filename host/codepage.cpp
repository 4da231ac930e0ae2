#include "codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace vw3conv {

CodePage make_code_page(const std::string &encoding) {
    iconv_t cd = iconv_open("UTF-32LE", encoding.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw UnknownEncoding("unknown encoding '" + encoding + "' (iconv --list shows the names)");
    CodePage table{};
    for (size_t b = 0; b < table.size(); ++b) {
        table[b] = static_cast<char32_t>(b);
        if (b < 0x20) continue;
        char in = static_cast<char>(static_cast<unsigned char>(b));
        unsigned char out[16] = {};
        char *inp = &in;
        size_t inLeft = 1;
        char *outp = reinterpret_cast<char *>(out);
        size_t outLeft = sizeof out;
        iconv(cd, nullptr, nullptr, nullptr, nullptr); // a fresh shift state for each byte
        const size_t r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
        // Stateful encodings may need a flush to emit the character.
        if (r != static_cast<size_t>(-1)) iconv(cd, nullptr, nullptr, &outp, &outLeft);
        const size_t produced = sizeof out - outLeft;
        // Exactly one character, or the byte has no single-character meaning.
        if (r == static_cast<size_t>(-1) || inLeft != 0 || produced != 4) {
            table[b] = 0xFFFD;
            continue;
        }
        table[b] = static_cast<char32_t>(out[0]) | static_cast<char32_t>(out[1]) << 8 |
                   static_cast<char32_t>(out[2]) << 16 | static_cast<char32_t>(out[3]) << 24;
    }
    iconv_close(cd);
    return table;
}

} // namespace vw3conv
