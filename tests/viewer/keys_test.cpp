// The viewer's key table: every key reaches one action, and the help and
// the manual list each row.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "pager.hpp"

namespace {

TEST(ViewerKeys, EachCodeBelongsToOneRowInEachView) {
    // A code in two rows of one view would leave the later row's action
    // dead; a list's own row may take a code from a row of both views.
    std::map<std::pair<int, uint32_t>, std::string> owner;
    for (const vw3view::Key &key : vw3view::Pager::keys()) {
        ASSERT_FALSE(key.names.empty());
        EXPECT_FALSE(key.help.empty()) << key.names[0];
        EXPECT_FALSE(key.codes.empty()) << key.names[0];
        EXPECT_NE(key.act, nullptr) << key.names[0];
        for (uint32_t code : key.codes) {
            EXPECT_FALSE(code >= U'0' && code <= U'9') << key.names[0] << ": digits are the count";
            EXPECT_NE(code, 27u) << key.names[0] << ": ESC starts ESC-( and ESC-)";
            const auto [it, fresh] = owner.emplace(std::pair(static_cast<int>(key.where), code), std::string(key.names[0]));
            EXPECT_TRUE(fresh) << "code " << code << " of " << key.names[0] << " is already " << it->second << "'s";
        }
    }
    // Each view finds its own row before a shared one.
    const vw3view::Key *enter = vw3view::find_key(U'\r', vw3view::KeyWhere::List);
    ASSERT_NE(enter, nullptr);
    EXPECT_EQ(enter->where, vw3view::KeyWhere::List);
    const vw3view::Key *down = vw3view::find_key(U'\r', vw3view::KeyWhere::Document);
    ASSERT_NE(down, nullptr);
    EXPECT_EQ(down->where, vw3view::KeyWhere::Both);
    EXPECT_EQ(vw3view::find_key(U's', vw3view::KeyWhere::Document), nullptr);
    EXPECT_EQ(vw3view::find_key(U'w', vw3view::KeyWhere::List), nullptr);
}

TEST(ViewerKeys, HelpFitsTheScreenAndNamesEveryKey) {
    const auto lines = vw3view::key_help(80);
    std::string all;
    for (const std::string &line : lines) {
        EXPECT_LE(line.size(), 80u) << line;
        all += line + "\n";
    }
    // The list's keys come under their heading, after the others.
    const std::size_t heading = all.find("In a folder list:");
    ASSERT_NE(heading, std::string::npos) << all;
    EXPECT_GT(all.find("sort by name / by date"), heading);
    EXPECT_LT(all.find("scroll right half a screen"), heading);
    for (const vw3view::Key &key : vw3view::Pager::keys())
        EXPECT_NE(all.find(std::string(key.help)), std::string::npos) << key.help;
    EXPECT_NE(all.find("/PATTERN"), std::string::npos) << all;

    // Narrow, one key a line: each line ends with its key's help.
    const auto narrow = vw3view::key_help(40);
    for (const vw3view::Key &key : vw3view::Pager::keys()) {
        bool alone = false;
        for (const std::string &line : narrow) alone = alone || line.ends_with(key.help);
        EXPECT_TRUE(alone) << key.help;
    }
}

TEST(ViewerKeys, ManualHasAnEntryPerRow) {
    const std::string manual = vw3view::key_manual();
    std::size_t entries = 0;
    for (std::size_t at = manual.find(".TP\n"); at != std::string::npos; at = manual.find(".TP\n", at + 1)) ++entries;
    EXPECT_EQ(entries, vw3view::Pager::keys().size());
    EXPECT_NE(manual.find("\\fB/\\fIpattern\\fB\\fR\nSearch forward.\n"), std::string::npos) << manual;
    EXPECT_NE(manual.find("\\fBq\\fR, \\fBQ\\fR\nQuit; from a folder list's entry, back to the list.\n"), std::string::npos) << manual;
    EXPECT_NE(manual.find(".PP\nIn a folder list:\n.TP\n"), std::string::npos) << manual;
}

} // namespace
