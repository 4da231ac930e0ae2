// Document facts from the module's output calls, the bytes the format
// ignores, and the report's checksum.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "facts.h"
#include "sha256.h"
#include "vw3filter.hpp"

namespace {

using vw3conv::DocumentFacts;

// The span only borrows the string's bytes. A temporary passed straight into a call lives until
// that call's full expression ends.
std::span<const unsigned char> bytes_of(const std::string &s) {
    return std::span(reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

// Joins two separate counts: the sink gathers its facts from the calls made during conversion,
// while ignoredBytes comes from a second pass over the raw document. The module is static, so it
// is loaded once and shared by all cases.
DocumentFacts facts_of(const std::string &doc) {
    static const vw3::Module module = vw3::Module::load(VW3_MODULE_PATH);
    vw3conv::FactsSink sink;
    vw3::Document d(module, vw3::MemorySource(doc), sink, vw3::Chunking::Whole);
    d.convert_all();
    DocumentFacts f = sink.facts();
    vw3conv::IgnoredBytes ignored;
    ignored.feed(bytes_of(doc));
    f.ignoredBytes = ignored.count();
    return f;
}

struct Case {
    const char *name;
    std::string doc;
    DocumentFacts want;
};

TEST(Facts, CountsWhatTheDocumentHolds) {
    // The expected numbers stand in the order paragraphs, pages, headers, footers, ignored bytes.
    // Pages start at 1 even for an empty document, so two page lines give 3. The end mark itself
    // is not counted as ignored: after it, "junk" and 0x01 make 5.
    const std::vector<Case> cases = {
        {"empty", "", {0, 1, 0, 0, 0}},
        {"one line", "Hello\r\n", {1, 1, 0, 0, 0}},
        {"lines joined, empty line between", "One\r\nline\r\n\r\nTwo\r\n", {2, 1, 0, 0, 0}},
        {"paragraph end bytes", "A\x14\r\nB\x14\r\nC\r\n", {3, 1, 0, 0, 0}},
        {"page breaks", "A\r\n..PAGE\r\nB\r\n\r\n..page\r\nC\r\n", {3, 3, 0, 0, 0}},
        // A dot line's text runs on into the lines after it, as the module
        // joins lines: one paragraph.
        {"headers and footers", "..HEAD1OC Title\r\n..FOOT1OR Page #\r\n..head2ec Other\r\nText\r\n", {1, 1, 2, 1, 0}},
        {"headers are counted once each", "..HEAD1OC A\r\n\r\n..HEAD2EC B\r\n\r\nText\r\n", {3, 1, 2, 0, 0}},
        {"layout keyword line is no paragraph", "..LAYOUT001\r\n\r\nText\r\n", {1, 1, 0, 0, 0}},
        {"ignored control bytes", "A\x01\x02\x09 B\x1b\x1e\r\n", {1, 1, 0, 0, 5}},
        {"bytes after the end mark", "Text\r\n\x1a\x1aLjunk\x01", {1, 1, 0, 0, 5}},
        {"a third 0x1A before the mark", "Text\r\n\x1a\x1a\x1aLxy", {1, 1, 0, 0, 2}},
    };
    for (const Case &c : cases) {
        // Names the failing case in the output; the EXPECT checks then let the remaining fields
        // and cases run on.
        SCOPED_TRACE(c.name);
        const DocumentFacts got = facts_of(c.doc);
        EXPECT_EQ(got.paragraphs, c.want.paragraphs);
        EXPECT_EQ(got.pages, c.want.pages);
        EXPECT_EQ(got.headers, c.want.headers);
        EXPECT_EQ(got.footers, c.want.footers);
        EXPECT_EQ(got.ignoredBytes, c.want.ignoredBytes);
    }
}

TEST(Facts, ForwardsEveryCallToTheNextSink) {
    // Adds up calls of every kind in one number, which is all the comparison of totals below
    // needs.
    struct Counter : vw3::Sink {
        int calls = 0;
        void character(int32_t) override { ++calls; }
        void markup(int32_t, int32_t) override { ++calls; }
        void special(int32_t) override { ++calls; }
        void attribute(int32_t, bool) override { ++calls; }
        void alignment(int32_t) override { ++calls; }
        void indents(int32_t, int32_t, int32_t) override { ++calls; }
        void text_bounds(int32_t, int32_t) override { ++calls; }
        void paragraph_break() override { ++calls; }
        void end_of_text() override { ++calls; }
        void section(int32_t) override { ++calls; }
        void variant(int32_t) override { ++calls; }
    };
    const vw3::Module module = vw3::Module::load(VW3_MODULE_PATH);
    // The literal is split after \x12 because the B of Bold is a hex digit and would be read as
    // part of the escape.
    const std::string doc = "..HEAD1OC T\r\n\x12" "Bold\x12 \x07" "x\x03\x14\r\n..PAGE\r\nEnd\r\n";
    Counter direct, behind;
    {
        vw3::Document d(module, vw3::MemorySource(doc), direct, vw3::Chunking::Whole);
        d.convert_all();
    }
    // The tee keeps a pointer to behind, which is declared earlier and therefore outlives it.
    vw3conv::FactsSink tee(&behind);
    {
        vw3::Document d(module, vw3::MemorySource(doc), tee, vw3::Chunking::Whole);
        d.convert_all();
    }
    // Without this floor, two counters left at zero would compare equal and pass.
    EXPECT_GT(direct.calls, 20);
    EXPECT_EQ(behind.calls, direct.calls);
}

TEST(IgnoredBytes, SameCountWhateverThePieces) {
    const std::string doc = "A\x01 B\x0b\r\nC\x1a\x1a\x1aLtail\x02";
    vw3conv::IgnoredBytes whole;
    whole.feed(bytes_of(doc));
    // The 2 are 0x01 and 0x0B before the end mark; the 5 are the four letters of "tail" and the
    // 0x02 after it.
    EXPECT_EQ(whole.count(), 2u + 5u);
    vw3conv::IgnoredBytes pieces;
    // One byte per call splits the end mark over several calls, so the counter has to carry its
    // place in the mark from one feed to the next.
    for (size_t i = 0; i < doc.size(); ++i) pieces.feed(bytes_of(doc.substr(i, 1)));
    EXPECT_EQ(pieces.count(), whole.count());
}

TEST(Sha256, KnownDigests) {
    struct Vector {
        std::string input;
        const char *digest;
    };
    // The lengths exercise the padding. The empty input is padding alone; 56 bytes leave no room
    // for the end bit and the 8-byte length in a 64-byte block, forcing a second one; a million
    // bytes fill exactly 15625 blocks, so the padding gets its own.
    const std::vector<Vector> vectors = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Vector &v : vectors) {
        // Cut to 20 characters so that the million-byte input does not flood a failure message.
        SCOPED_TRACE(v.input.substr(0, 20));
        vw3conv::Sha256 whole;
        whole.update(bytes_of(v.input));
        EXPECT_EQ(whole.hex_digest(), v.digest);
        // Fed in uneven pieces, across block boundaries.
        vw3conv::Sha256 pieces;
        // The position moves by the old step before the next is worked out: steps run 1, 14, 27,
        // 40, so pieces start at 0, 1, 15 and 42, and the fourth crosses byte 64. The remainder
        // keeps later steps between 13 and 109. substr shortens the last piece, and empty input
        // gets no update at all.
        for (size_t at = 0, step = 1; at < v.input.size(); at += step, step = step % 97 + 13)
            pieces.update(bytes_of(v.input.substr(at, step)));
        EXPECT_EQ(pieces.hex_digest(), v.digest);
    }
}

} // namespace
