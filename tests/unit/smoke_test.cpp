/*
 * Feeds a small document through a Session and joins the characters of its SOEmitChar calls into
 * one searchable string.
 */
#include <gtest/gtest.h>

#include "test_host.h"

using namespace vw3test;

TEST(Smoke, ConvertsAShortLetter) {
    Session s(unescape("\\xFA\\\\    #                                                           /\\r\\n"
                       "Dear Sir,\\r\\n\\r\\n\\x12Hi\\x12 there\\r\\n"));
    s.open();
    const auto calls = s.read_chunk();
    std::string text;
    for (const Call &c : calls)
        if (c.id == SOEmitChar) text += static_cast<char>(c.args[0]);
    // Fails if the \x12 after Hi is emitted as a character, since it would split the phrase.
    EXPECT_NE(text.find("Hi there"), std::string::npos) << to_string(calls);
}
