// The document's code page: a table of 256 characters, built once per name
// with iconv, from a name that is a single-byte code page. The default,
// CP437, is held here, so a document in it never starts iconv.
#include <iconv.h>

#include <cerrno>
#include <optional>
#include <string>

#include "vw3render.hpp"

namespace vw3 {
namespace {

class Converter {
public:
    explicit Converter(const std::string &encoding) : cd_(iconv_open("UTF-32LE", encoding.c_str())) {}
    ~Converter() {
        if (ok()) iconv_close(cd_);
    }
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // What `bytes` decode to from the initial shift state.
    enum class Result { Decoded, Incomplete, Invalid };
    Result decode(std::string bytes, std::u32string &chars) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        unsigned char out[64];
        char *inp = bytes.data();
        std::size_t inLeft = bytes.size();
        char *outp = reinterpret_cast<char *>(out);
        std::size_t outLeft = sizeof out;
        if (iconv(cd_, &inp, &inLeft, &outp, &outLeft) == static_cast<std::size_t>(-1))
            return errno == EINVAL ? Result::Incomplete : Result::Invalid;
        // A stateful encoding may hold a character back until the flush.
        if (iconv(cd_, nullptr, nullptr, &outp, &outLeft) == static_cast<std::size_t>(-1)) return Result::Invalid;
        chars.clear();
        for (const unsigned char *p = out; p < reinterpret_cast<unsigned char *>(outp); p += 4)
            chars.push_back(static_cast<char32_t>(p[0]) | static_cast<char32_t>(p[1]) << 8 |
                            static_cast<char32_t>(p[2]) << 16 | static_cast<char32_t>(p[3]) << 24);
        return Result::Decoded;
    }

private:
    iconv_t cd_;
};

// What iconv makes of the bytes 0x80..0xFF in CP437; below that it is ASCII.
constexpr char32_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The entry of byte `b` when the encoding decodes it alone to `decoded`
// (nothing: it has no meaning of its own). Bytes below 0x20 stand for
// themselves: the module never sends them as characters.
char32_t table_entry(unsigned b, std::optional<char32_t> decoded) {
    if (b < 0x20) return static_cast<char32_t>(b);
    return decoded.value_or(U'\uFFFD');
}

} // namespace

CodePage::CodePage() : CodePage(0) {
    name_ = "CP437";
    for (unsigned b = 0; b < 256; ++b)
        table_[b] = table_entry(b, b < 0x80 ? static_cast<char32_t>(b) : kCp437High[b - 0x80]);
}

// A code page decodes each byte alone, to at most one character, and no
// byte changes how the next ones decode (no shift state, no escapes): each
// byte followed by "AA" decodes to its own result and that of "AA". A
// byte that decodes to nothing alone has no meaning of its own: U+FFFD.
CodePage CodePage::from_name(const std::string &encoding) {
    const std::string refused = "encoding '" + encoding + "' is no code page: it does not map each byte to one character";
    // "" is the locale's encoding and "//" starts iconv's suffixes.
    if (encoding.empty() || encoding.find('/') != std::string::npos) throw UnknownEncoding(refused);
    Converter converter(encoding);
    if (!converter.ok()) throw UnknownEncoding("unknown encoding '" + encoding + "' (iconv --list shows the names)");
    CodePage page(0);
    page.name_ = encoding;
    std::u32string alone, followed, tail;
    if (converter.decode("AA", tail) != Converter::Result::Decoded || tail.size() != 2) throw UnknownEncoding(refused);
    for (unsigned b = 0; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        const Converter::Result r = converter.decode(byte, alone);
        if (r == Converter::Result::Incomplete) throw UnknownEncoding(refused);
        if (r == Converter::Result::Decoded) {
            if (alone.size() > 1 || converter.decode(byte + "AA", followed) != Converter::Result::Decoded ||
                followed != alone + tail)
                throw UnknownEncoding(refused);
        }
        page.table_[b] = table_entry(b, r == Converter::Result::Decoded && alone.size() == 1
                                            ? std::optional<char32_t>(alone[0])
                                            : std::nullopt);
    }
    return page;
}

CodePage CodePage::from_table(const std::array<char32_t, 256> &table, std::string name) {
    CodePage page(0);
    page.table_ = table;
    page.name_ = std::move(name);
    return page;
}

void CodePage::decode(std::string_view bytes, std::u32string &out) const {
    const std::size_t at = out.size();
    out.resize(at + bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) out[at + i] = table_[static_cast<unsigned char>(bytes[i])];
}

void CodePage::decode_utf8(std::string_view bytes, std::string &out) const {
    for (char c : bytes) append_utf8(out, table_[static_cast<unsigned char>(c)]);
}

} // namespace vw3
