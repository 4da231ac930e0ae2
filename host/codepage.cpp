#include "codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vw3conv {
namespace {

// Characters (UTF-32) that `bytes` decode to from the initial state; -1
// when a byte is incomplete (the lead of a longer sequence), -2 when the
// bytes cannot be decoded.
long decoded_length(iconv_t cd, const std::string &bytes) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string in = bytes;
    char out[256];
    char *inp = in.data();
    size_t inLeft = in.size();
    char *outp = out;
    size_t outLeft = sizeof out;
    if (iconv(cd, &inp, &inLeft, &outp, &outLeft) == static_cast<size_t>(-1)) return errno == EINVAL ? -1 : -2;
    if (iconv(cd, nullptr, nullptr, &outp, &outLeft) == static_cast<size_t>(-1)) return -2;
    return static_cast<long>((sizeof out - outLeft) / 4);
}

// A code page decodes each byte alone, to at most one character, and no
// byte changes how the next ones decode (no shift state, no escapes): each
// byte followed by "AA" decodes to its own result and two characters more.
bool is_single_byte(iconv_t cd) {
    for (unsigned b = 0; b < 256; ++b) {
        const std::string one(1, static_cast<char>(static_cast<unsigned char>(b)));
        const long alone = decoded_length(cd, one);
        if (alone == -1 || alone > 1) return false;
        if (alone == -2) continue; // a byte without a meaning: U+FFFD
        if (decoded_length(cd, one + "AA") != alone + 2) return false;
    }
    return true;
}

} // namespace

CodePageTable make_code_page(const std::string &encoding) {
    const std::string refused = "encoding '" + encoding + "' is no code page: it does not map each byte to one character";
    // "" is the locale's encoding and "//" starts iconv's suffixes.
    if (encoding.empty() || encoding.find('/') != std::string::npos) throw UnknownEncoding(refused);
    iconv_t cd = iconv_open("UTF-32LE", encoding.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw UnknownEncoding("unknown encoding '" + encoding + "' (iconv --list shows the names)");
    if (!is_single_byte(cd)) {
        iconv_close(cd);
        throw UnknownEncoding(refused);
    }
    CodePageTable table{};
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
