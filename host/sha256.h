// SHA-256 of a byte stream, fed in pieces (FIPS 180-4).
#ifndef VW3CONV_SHA256_H
#define VW3CONV_SHA256_H

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace vw3conv {

class Sha256 {
public:
    // Best: the processor's SHA instructions where it has them (a report
    // of many small files spends a tenth of its time here without them).
    enum class Engine { Best, Portable };
    explicit Sha256(Engine engine = Engine::Best);
    // Whether Best uses the processor's instructions.
    static bool hardware();
    void update(std::span<const unsigned char> bytes);
    // The digest as 64 lower-case hex digits; the object is spent after it.
    std::string hex_digest();

private:
    void blocks(const unsigned char *p, std::size_t count);
    void block(const unsigned char *p);
    bool hardware_;
    std::array<std::uint32_t, 8> h_;
    std::array<unsigned char, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0;
};

} // namespace vw3conv

#endif
