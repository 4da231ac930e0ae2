// DocumentFacts over small documents: counts of layout lines, margin
// entries, paragraphs, page breaks, headers and footers, the attributes
// and variants used, and the bytes the format ignores.
#include <gtest/gtest.h>

#include <string>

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

TEST(DocumentFacts, IgnoredBytesHaveNamesWhereTheyHaveOne) {
    EXPECT_EQ(vw3::ignored_byte_name(0x09), "tab");
    EXPECT_EQ(vw3::ignored_byte_name(0x0C), "form feed");
    EXPECT_EQ(vw3::ignored_byte_name(0x41), "");
}

} // namespace
