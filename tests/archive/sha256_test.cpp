// The report's checksum.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sha256.h"

namespace {

// The view does not own its bytes; a temporary passed in lives until the end of the full
// expression, long enough for one update call.
std::span<const unsigned char> bytes_of(const std::string &s) {
    return std::span(reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

TEST(Sha256, KnownDigests) {
    struct Vector {
        std::string input;
        const char *digest;
    };
    // The 56-byte input leaves no room in its 64-byte block for the padding byte and the 8-byte
    // length, so padding takes a second block.
    const std::vector<Vector> vectors = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // Both engines (Best is the portable one too where the processor has
    // no SHA instructions).
    for (const auto engine : {vw3conv::Sha256::Engine::Best, vw3conv::Sha256::Engine::Portable})
    for (const Vector &v : vectors) {
        SCOPED_TRACE(v.input.substr(0, 20) + (engine == vw3conv::Sha256::Engine::Best ? " best" : " portable"));
        vw3conv::Sha256 whole(engine);
        whole.update(bytes_of(v.input));
        EXPECT_EQ(whole.hex_digest(), v.digest);
        // Fed in uneven pieces, across block boundaries.
        vw3conv::Sha256 pieces(engine);
        // Pieces of 1, 14, 27, 40 and on to 105, then 21; after the first they stay within 13 to
        // 109. Empty input gets no update at all, and its digest must still be right.
        for (size_t at = 0, step = 1; at < v.input.size(); at += step, step = step % 97 + 13)
            pieces.update(bytes_of(v.input.substr(at, step)));
        EXPECT_EQ(pieces.hex_digest(), v.digest);
    }
}

} // namespace
