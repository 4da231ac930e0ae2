// DocumentFacts over small documents: counts of layout lines, margin
// entries, paragraphs, page breaks, headers and footers, the attributes
// and variants used, and the bytes the format ignores.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "test_host.h"
#include "vw3render.hpp"

namespace {

vw3::DocumentFacts facts_of(const std::string &escaped) {
    const vw3::Module module = vw3::Module::linked();
    vw3::MemorySource source(vw3test::unescape(escaped));
    return vw3::document_facts(module, source);
}

TEST(DocumentFacts, CountsWhatTheDocumentHolds) {
    const std::string doc =
        "\\xFA\\\\--#------/\\r\\n"      // a layout line: margin entry
        "\\xFA--------\\r\\n"            // no marker: no entry, no ruler
        "..HEAD1OC Title\\r\\n"
        "..FOOT Page #\\r\\n"
        "..FOOT2 x\\r\\n"
        "One \\x12bold\\x12 and\\tone\\r\\n\\r\\n"
        "..PAGE\\r\\n"
        "\\x04Two\\x0C\\x1Fu\\x1F\\t\\r\\n";
    const vw3::DocumentFacts f = facts_of(doc);
    EXPECT_EQ(f.size, vw3test::unescape(doc).size());
    EXPECT_EQ(f.layoutLines, 1u);
    EXPECT_EQ(f.marginEntries, 1u);
    EXPECT_EQ(f.paragraphs, 2u);
    EXPECT_EQ(f.pageBreaks, 1u);
    EXPECT_EQ(f.headerLines, 1u);
    EXPECT_EQ(f.footerLines, 2u);
    EXPECT_TRUE(f.styles.has(vw3::Style::Bold));
    EXPECT_TRUE(f.styles.has(vw3::Style::Underline));
    EXPECT_FALSE(f.styles.has(vw3::Style::Strike));
    EXPECT_FALSE(f.variants[1]);
    EXPECT_TRUE(f.variants[2]);
    const std::vector<std::pair<uint8_t, uint64_t>> ignored{{0x09, 2}, {0x0C, 1}};
    EXPECT_EQ(f.ignoredBytes, ignored);
}

TEST(DocumentFacts, AnEmptyDocumentHasNone) {
    const vw3::DocumentFacts f = facts_of("");
    EXPECT_EQ(f.size, 0u);
    EXPECT_EQ(f.paragraphs, 0u);
    EXPECT_EQ(f.marginEntries, 0u);
    EXPECT_TRUE(f.styles.empty());
    EXPECT_TRUE(f.ignoredBytes.empty());
}

// What an archive report counts, in small documents: paragraphs that hold
// text, page breaks, header and footer commands, and the bytes without
// effect, those after the end mark included.
TEST(DocumentFacts, CountsWhatAReportNeeds) {
    struct Case {
        const char *name;
        std::string doc;
        uint64_t paragraphs, pageBreaks, headers, footers, ignored, afterEnd;
    };
    const std::vector<Case> cases = {
        {"empty", "", 0, 0, 0, 0, 0, 0},
        {"one line", "Hello\r\n", 1, 0, 0, 0, 0, 0},
        {"lines joined, empty line between", "One\r\nline\r\n\r\nTwo\r\n", 2, 0, 0, 0, 0, 0},
        {"paragraph end bytes", "A\x14\r\nB\x14\r\nC\r\n", 3, 0, 0, 0, 0, 0},
        {"page breaks", "A\r\n..PAGE\r\nB\r\n\r\n..page\r\nC\r\n", 3, 2, 0, 0, 0, 0},
        // A dot line's text runs on into the lines after it, as the module
        // joins lines: one paragraph.
        {"headers and footers", "..HEAD1OC Title\r\n..FOOT1OR Page #\r\n..head2ec Other\r\nText\r\n", 1, 0, 2, 1, 0,
         0},
        // Header and footer text is page furniture, no paragraph.
        {"headers are counted once each", "..HEAD1OC A\r\n\r\n..HEAD2EC B\r\n\r\nText\r\n", 1, 0, 2, 0, 0, 0},
        {"layout keyword line is no paragraph", "..LAYOUT001\r\n\r\nText\r\n", 1, 0, 0, 0, 0, 0},
        {"ignored control bytes", "A\x01\x02\x09 B\x1b\x1e\r\n", 1, 0, 0, 0, 5, 0},
        {"bytes after the end mark", "Text\r\n\x1a\x1aLjunk\x01", 1, 0, 0, 0, 5, 5},
        {"a third 0x1A before the mark", "Text\r\n\x1a\x1a\x1aLxy", 1, 0, 0, 0, 2, 2},
    };
    const vw3::Module module = vw3::Module::linked();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vw3::MemorySource source(c.doc);
        const vw3::DocumentFacts f = vw3::document_facts(module, source);
        EXPECT_EQ(f.paragraphs, c.paragraphs);
        EXPECT_EQ(f.pageBreaks, c.pageBreaks);
        EXPECT_EQ(f.headerLines, c.headers);
        EXPECT_EQ(f.footerLines, c.footers);
        EXPECT_EQ(f.ignored_total(), c.ignored);
        EXPECT_EQ(f.afterEndMark, c.afterEnd);
        EXPECT_EQ(f.size, c.doc.size());
    }
}

// The byte counts do not depend on how the bytes are handed over.
TEST(DocumentFacts, ByteFactsTheSameWhateverThePieces) {
    const std::string doc = "A\x01 B\x0b\r\nC\x1a\x1a\x1aLtail\x02";
    const auto bytes = std::as_bytes(std::span(doc.data(), doc.size()));
    vw3::DocumentFacts whole;
    {
        vw3::ByteFacts b(whole);
        b.add(bytes);
        b.finish();
    }
    EXPECT_EQ(whole.ignored_total(), 2u + 5u);
    EXPECT_EQ(whole.afterEndMark, 5u);
    vw3::DocumentFacts pieces;
    {
        vw3::ByteFacts b(pieces);
        for (size_t i = 0; i < bytes.size(); ++i) b.add(bytes.subspan(i, 1));
        b.finish();
    }
    EXPECT_EQ(pieces.ignoredBytes, whole.ignoredBytes);
    EXPECT_EQ(pieces.afterEndMark, whole.afterEndMark);
    EXPECT_EQ(pieces.size, whole.size);
}

TEST(DocumentFacts, IgnoredBytesHaveNamesWhereTheyHaveOne) {
    EXPECT_EQ(vw3::ignored_byte_name(0x09), "tab");
    EXPECT_EQ(vw3::ignored_byte_name(0x0C), "form feed");
    EXPECT_EQ(vw3::ignored_byte_name(0x41), "");
}

} // namespace

// Output held back until a paragraph ends goes to a file past 64 KiB and
// comes back whole and in order, again and again.
#include "../../render/generators/held_bytes.hpp"

TEST(HeldBytes, SpillsPastMemoryAndGivesEverythingBackInOrder) {
    for (const size_t total : {size_t{0}, size_t{100}, size_t{64 * 1024}, size_t{64 * 1024 + 1}, size_t{3u << 20}}) {
        vw3::generators::HeldBytes held;
        for (int round = 0; round < 2; ++round) {
            std::string expected;
            for (size_t i = 0; expected.size() < total; ++i) {
                std::string piece(std::min<size_t>(1 + i % 5000, total - expected.size()),
                                  static_cast<char>('a' + (i + static_cast<size_t>(round)) % 26));
                expected += piece;
                held.append(piece);
            }
            EXPECT_EQ(held.empty(), total == 0);
            vw3::StringOutput out;
            held.write_to(out);
            EXPECT_TRUE(held.empty());
            EXPECT_EQ(out.text.size(), expected.size()) << total;
            EXPECT_TRUE(out.text == expected) << total << " round " << round;
        }
    }
}
