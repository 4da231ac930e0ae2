// The globs and rules of --include and --exclude.
#include <gtest/gtest.h>

#include "filter.h"

namespace {

TEST(Glob, MatchesAsRsyncPatternsDo) {
    struct Case {
        const char *pattern, *text;
        bool match;
    };
    const Case cases[] = {
        {"*.VW", "LETTER.VW", true},     {"*.VW", "sub/LETTER.VW", false}, {"*", "a/b", false},
        {"**", "a/b", true},             {"a/**/c", "a/x/y/c", true},      {"**/x*y", "a/x/b/xzy", true},
        {"x*y", "x/y", false},           {"?.txt", "a.txt", true},         {"?", "/", false},
        {"[A-C]*.BAK", "BETTER.BAK", true}, {"[!A-C]*", "BETTER", false},  {"[]x]", "]", true},
        {"\\*.VW", "*.VW", true},        {"\\*.VW", "A.VW", false},        {"[abc", "[abc", true},
        {"", "", true},                  {"", "a", false},                 {"a*", "a", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vw3conv::glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(Glob, FirstMatchingRuleDecides) {
    // True includes and false excludes, so order matters: BACKUP.VW meets "*.VW" before the
    // closing "*" and stays, while keep/notes.txt gets nothing from "keep/", which covers just the
    // directory itself, and falls to "*".
    const vw3conv::PathFilter f({{true, "keep/"}, {true, "*.VW"}, {false, "/BACKUP"}, {false, "old/**"}, {false, "*"}});
    EXPECT_FALSE(f.excluded("keep", true));
    EXPECT_TRUE(f.excluded("keep", false)) << "a trailing slash matches directories only";
    EXPECT_FALSE(f.excluded("keep/LETTER.VW", false));
    EXPECT_TRUE(f.excluded("keep/notes.txt", false));
    EXPECT_TRUE(f.excluded("BACKUP", true));
    EXPECT_FALSE(f.excluded("BACKUP.VW", false));
    EXPECT_TRUE(f.excluded("x/old/y/z.txt", false)) << "unanchored: at any directory";
    // With no rule to match, a path is kept.
    EXPECT_FALSE(vw3conv::PathFilter({}).excluded("anything", false));
}

} // namespace
