// The line fill's word rule, sixteen bytes at a step where byte 0x20 is the
// only space, held against the same rule a byte at a time.
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <string>

#include "../../render/line_fill.hpp"

namespace {

std::size_t after_last_slowly(const std::string &b, std::size_t i, std::size_t e, bool want) {
    while (e > i && (b[e - 1] == ' ') != want) --e;
    return e;
}

std::size_t words_end_slowly(const std::string &b, std::size_t i, std::size_t room) {
    std::size_t end = i + std::min(b.size() - i, room);
    if (end < b.size() && b[end] != ' ')
        while (end > i && b[end - 1] != ' ') --end;
    while (end > i && b[end - 1] == ' ') --end;
    return end;
}

TEST(LineFillWords, BlockScansAgreeWithByteScans) {
    const auto space = [](char c) { return c == ' '; };
    std::mt19937 rng(11);
    std::vector<std::string> texts;
    // Every length around the block sizes, spaces thin and thick, and a
    // text with none at all.
    for (std::size_t n = 0; n < 70; ++n)
        for (int density : {0, 1, 3, 8}) {
            std::string s(n, 'w');
            for (char &c : s)
                if (density != 0 && rng() % 16 < static_cast<unsigned>(density)) c = ' ';
            texts.push_back(s);
        }
    for (const std::string &b : texts) {
        for (std::size_t i = 0; i <= b.size(); ++i)
            for (std::size_t e = i; e <= b.size(); ++e)
                for (bool want : {true, false})
                    for (bool blankOnly : {true, false})
                        ASSERT_EQ(vw3::detail::after_last(b.data(), i, e, want, space, blankOnly),
                                  after_last_slowly(b, i, e, want))
                            << '"' << b << "\" " << i << ' ' << e << ' ' << want;
        for (std::size_t i = 0; i < b.size(); ++i)
            for (std::size_t room : {std::size_t{1}, std::size_t{5}, std::size_t{16}, std::size_t{17}, std::size_t{40}, b.size()})
                ASSERT_EQ(vw3::detail::words_end(b.data(), i, b.size(), room, space, true), words_end_slowly(b, i, room))
                    << '"' << b << "\" " << i << ' ' << room;
    }
}

} // namespace
