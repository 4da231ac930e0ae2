// The facts gathered beside a conversion are those of a pass of their own,
// and the conversion is the one render() writes.
#include <gtest/gtest.h>

#include <string>

#include "vw3render.hpp"

namespace {

// Loaded on the first call and kept for the rest of the run, so every pass in the test goes
// through the same module.
const vw3::Module &module() {
    static const vw3::Module m = vw3::Module::load(VW3_MODULE_PATH);
    return m;
}

// Compares field by field with EXPECT, so one run reports every count that differs. A field added
// to DocumentFacts goes unchecked until it gets a line here; size is left out because the caller
// tests it separately.
void expect_same_events(const vw3::DocumentFacts &want, const vw3::DocumentFacts &got) {
    EXPECT_EQ(got.layoutLines, want.layoutLines);
    EXPECT_EQ(got.marginEntries, want.marginEntries);
    EXPECT_EQ(got.paragraphs, want.paragraphs);
    EXPECT_EQ(got.pageBreaks, want.pageBreaks);
    EXPECT_EQ(got.headerLines, want.headerLines);
    EXPECT_EQ(got.footerLines, want.footerLines);
    EXPECT_EQ(got.styles, want.styles);
    EXPECT_EQ(got.variants, want.variants);
}

TEST(RenderWithFacts, OnePassGivesTheFactsAndTheOutputOfTwo) {
    const vw3::Registry &registry = vw3::Registry::builtin();
    for (const char *name : {"letter.vw3", "report.vw3", "trailing.vw3"}) {
        const std::string path = std::string(VW3_SAMPLES_DIR) + "/" + name;
        // Each pass opens its own source, so none depends on how far another has read.
        vw3::FileSource alone(path);
        const vw3::DocumentFacts want = vw3::document_facts(module(), alone);
        // Without this, two passes that both found nothing would compare equal.
        ASSERT_GT(want.paragraphs, 0u) << name;
        // The facts in want were gathered without a format or options, so each combination below
        // must reproduce the same counts.
        for (const char *format : {"text", "html", "trace"}) {
            for (const bool markup : {false, true}) {
                SCOPED_TRACE(std::string(name) + " " + format + (markup ? " show-markup" : ""));
                const vw3::FormatInfo &f = registry.get(format);
                vw3::RenderOptions options;
                // The std::string makes this compare text, not pointers. Trace keeps showMarkup
                // false in both rounds.
                options.showMarkup = markup && format != std::string("trace");
                vw3::FileSource once(path);
                const std::string expected = vw3::render_to_string(module(), once, format, options);
                vw3::FileSource source(path);
                vw3::StringOutput out;
                vw3::DocumentFacts got;
                vw3::render_with_facts(module(), source, f, options, out, got);
                expect_same_events(want, got);
                EXPECT_EQ(got.size, 0u) << "the byte counts are the caller's";
                EXPECT_EQ(out.text, expected);
            }
        }
    }
}

} // namespace
