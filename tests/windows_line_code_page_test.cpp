// The SQL Server event line in the thread's ANSI code page: a Chinese and a Western one.
#include "scanners/EventLine.h"
#include "scanners/LineCodePage.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

// Runs the test's body with the calling thread in another locale, and back after.
class ThreadLocale {
public:
    explicit ThreadLocale(LCID locale) : m_previous(GetThreadLocale()) { SetThreadLocale(locale); }
    ~ThreadLocale() { SetThreadLocale(m_previous); }

private:
    LCID m_previous;
};

const LCID kChinese = MAKELCID(MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED), SORT_DEFAULT);
const LCID kGerman = MAKELCID(MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), SORT_DEFAULT);

TEST(LineCodePage, ChineseCodePageGivesGbkBytes)
{
    const ThreadLocale chinese(kChinese);
    // 张三 in code page 936; a character it lacks becomes its default character, one for each
    // UTF-16 unit (two for a character beyond the first 65 536).
    EXPECT_EQ(ToLineCodePage("Name : \xE5\xBC\xA0\xE4\xB8\x89"), "Name : \xD5\xC5\xC8\xFD");
    EXPECT_EQ(ToLineCodePage("\xE0\xB8\x81"), "?");
    EXPECT_EQ(ToLineCodePage("\xF0\x9F\x98\x80"), "??");
}

TEST(LineCodePage, WesternCodePageGivesLatinBytes)
{
    const ThreadLocale german(kGerman);
    EXPECT_EQ(ToLineCodePage("M\xC3\xBCller \xE2\x82\xAC"), "M\xFCller \x80");
    EXPECT_EQ(ToLineCodePage("\xE5\xBC\xA0"), "?");
    EXPECT_EQ(ToLineCodePage(""), "");
}

TEST(LineCodePage, LongLineIsCutBeforeConversionNeverInsideADoubleByteCharacter)
{
    const ThreadLocale chinese(kChinese);
    EventColumns columns;
    std::string name;
    for (int i = 0; i < 2000; ++i) {
        name += "\xE5\xBC\xA0";  // 张
    }
    columns.name = name;
    const std::string line = ToLineCodePage(BuildEventLine(columns));
    const std::string head = ToLineCodePage(BuildEventLine(EventColumns{}));
    // Up to the name, the line is ASCII; every character after it is two bytes, whole.
    const std::size_t nameAt = line.find("\xD5\xC5");
    ASSERT_NE(nameAt, std::string::npos);
    EXPECT_EQ((line.size() - nameAt) % 2, 0u);
    EXPECT_EQ(line.substr(line.size() - 2), "\xD5\xC5");
    EXPECT_EQ(nameAt + (line.size() - nameAt) / 2, kMaxEventLineChars) << "1023 characters before conversion";
    EXPECT_LT(head.size(), kMaxEventLineChars);
}

} // namespace
