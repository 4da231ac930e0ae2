// The viewer's key table: every key reaches one action, and the help and
// the manual list each row.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "pager.hpp"

namespace {

TEST(ViewerKeys, EachCodeBelongsToOneRow) {
    // A code in two rows would leave the later row's action dead.
    std::map<uint32_t, std::string> owner;
    for (const vw3view::Key &key : vw3view::Pager::keys()) {
        ASSERT_FALSE(key.names.empty());
        EXPECT_FALSE(key.help.empty()) << key.names[0];
        EXPECT_FALSE(key.codes.empty()) << key.names[0];
        EXPECT_NE(key.act, nullptr) << key.names[0];
        for (uint32_t code : key.codes) {
            EXPECT_FALSE(code >= U'0' && code <= U'9') << key.names[0] << ": digits are the count";
            const auto [it, fresh] = owner.emplace(code, std::string(key.names[0]));
            EXPECT_TRUE(fresh) << "code " << code << " of " << key.names[0] << " is already " << it->second << "'s";
        }
    }
}

TEST(ViewerKeys, HelpFitsTheScreenAndNamesEveryKey) {
    const auto lines = vw3view::key_help(80);
    std::string all;
    for (const std::string &line : lines) {
        EXPECT_LE(line.size(), 80u) << line;
        all += line + "\n";
    }
    // The help screen adds a title, a blank line and two at the end.
    EXPECT_LE(lines.size() + 4, 24u);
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
    EXPECT_NE(manual.find("\\fBq\\fR, \\fBQ\\fR\nQuit.\n"), std::string::npos) << manual;
}

} // namespace
