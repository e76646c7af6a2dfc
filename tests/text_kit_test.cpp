#include "base/TextKit.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>

namespace {

TEST(TextKit, EqualsNoCaseFoldsAsciiLettersOnly)
{
    EXPECT_TRUE(EqualsNoCase("Database", "dATABASE"));
    EXPECT_TRUE(EqualsNoCase("", ""));
    EXPECT_FALSE(EqualsNoCase("dbname", "dbname "));
    EXPECT_FALSE(EqualsNoCase("[", "{"));  // 'Z' + 1 and 'z' + 1: only letters fold
    EXPECT_FALSE(EqualsNoCase("\xc3\x85", "\xc3\xa5"));  // Å and å stay apart
}

TEST(TextKit, TrimTakesOnlyTheGivenCharactersFromBothEnds)
{
    EXPECT_EQ(Trim(" \t key \t ", " \t"), "key");
    EXPECT_EQ(Trim("\r key \n", " \t"), "\r key \n");
    EXPECT_EQ(Trim("\r key \n", " \t\r\n"), "key");
    EXPECT_EQ(Trim(" \t ", " \t"), "");
    EXPECT_EQ(Trim("a b", " "), "a b");
}

// The two cuts have different rules on purpose: the settings file and the event line count
// characters, the punch line counts bytes. The rows pin each rule on well-formed and broken text.
TEST(TextKit, Utf8CutsKeepTheirOwnRules)
{
    struct Case {
        std::string text;
        std::size_t limit;
        std::size_t byCharacters;
        std::size_t byBytes;
    };
    const Case cases[] = {
        {"abc", 2, 2, 2},
        {"abc", 9, 3, 3},
        {"Zo\xc3\xab", 3, 4, 2},                // ë is two bytes: it fits three characters, not three bytes
        {"\xe5\x8c\x97\xe4\xba\xac", 1, 3, 0},  // 北京
        {"\xe5\x8c\x97\xe4\xba\xac", 4, 6, 3},
        {"\xf0\x9f\x98\x80x", 1, 4, 0},         // a four-byte character
        {"\x80\x80\x80\x80\x80", 2, 2, 2},      // stray continuation bytes: one character each,
        {"a\x80\x80", 2, 2, 0},                 // but the byte cut backs off over up to three
        {"\xe2\x82" "a", 1, 1, 0},              // a sequence cut short is one character
        {"", 3, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf8PrefixOfCharacters(c.text, c.limit), c.byCharacters) << c.text << " / " << c.limit;
        EXPECT_EQ(Utf8PrefixOfBytes(c.text, c.limit), c.byBytes) << c.text << " / " << c.limit;
    }
}

TEST(TextKit, ClockStampIsTheLocalTimeOfDayInBrackets)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string stamp = LocalClockStamp(now);
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\[\d\d:\d\d:\d\d\] )"))) << stamp;
    EXPECT_EQ(std::stoi(stamp.substr(1, 2)), local.tm_hour);
    EXPECT_EQ(std::stoi(stamp.substr(4, 2)), local.tm_min);
    EXPECT_EQ(std::stoi(stamp.substr(7, 2)), local.tm_sec);
}

} // namespace
