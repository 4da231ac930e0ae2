// Golden outputs of the converter for the sample documents. Run with
// VW3_UPDATE_GOLDEN=1 to write the expected files anew (then read the diff).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "process.h"

namespace {

struct GoldenCase {
    const char *sample;              // samples/<sample>.vw3
    std::vector<std::string> options;
    const char *expected;            // tests/cli/expected/<expected>
};

// Each expected file name also becomes the test's name, so the names must stay distinct once their
// dots are replaced.
const GoldenCase kCases[] = {
    {"letter", {}, "letter.txt"},
    {"report", {}, "report.txt"},
    {"trailing", {}, "trailing.txt"},
    {"letter", {"-t", "trace"}, "letter.jsonl"},
    {"report", {"-t", "trace"}, "report.jsonl"},
    {"trailing", {"-t", "trace"}, "trailing.jsonl"},
    // The text options that change the layout.
    {"letter", {"--wrap=none"}, "letter.nowrap.txt"},
    {"report", {"--show-markup", "--page-break=blank"}, "report.markup.txt"},
    {"report", {"--page-break=none", "--wrap=none"}, "report.nowrap.txt"},
};

class CliGolden : public testing::TestWithParam<GoldenCase> {};

TEST_P(CliGolden, MatchesExpectedFile) {
    const GoldenCase &c = GetParam();
    std::vector<std::string> args = c.options;
    args.push_back(std::string(VW3_SAMPLES_DIR) + "/" + c.sample + ".vw3");
    const Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string path = std::string(VW3_EXPECTED_DIR) + "/" + c.expected;
    const char *update = std::getenv("VW3_UPDATE_GOLDEN");
    // Only the exact value "1" rewrites the file, and the asserted exit status comes first, so a
    // failed conversion cannot replace an expected output.
    if (update != nullptr && std::string(update) == "1") {
        write_file(path, r.out);
        // The skip returns from the test, so the file just written is not compared with itself and
        // the run shows as skipped, not passed.
        GTEST_SKIP() << "wrote " << path;
    }
    EXPECT_EQ(r.out, read_file(path)) << "vw3conv output differs from " << path;
}

// GoogleTest allows only letters, digits and underscores in these names: letter.nowrap.txt becomes
// letter_nowrap_txt.
std::string case_name(const testing::TestParamInfo<GoldenCase> &info) {
    std::string name = info.param.expected;
    for (char &ch : name)
        if (ch == '.') ch = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Samples, CliGolden, testing::ValuesIn(kCases), case_name);

} // namespace
