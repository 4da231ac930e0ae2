// The document's code page: a table of 256 characters, built once per name
// with iconv, from a name that is a single-byte code page.
#include <iconv.h>

#include <cerrno>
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

} // namespace

CodePage::CodePage() : CodePage(0) {
    static const CodePage cp437 = from_name("CP437");
    *this = cp437;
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
        // Bytes below 0x20 stand for themselves: the module never sends
        // them as characters.
        page.table_[b] = b < 0x20 ? static_cast<char32_t>(b) : alone.size() == 1 && r == Converter::Result::Decoded
                                                                   ? alone[0]
                                                                   : U'\uFFFD';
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
