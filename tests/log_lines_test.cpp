// The log windows' packed line store: lines read back whole across block ends, the longest line
// reported, and a clear that starts over.

#include "app/LogLines.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LogLines, KeepsEveryLineWholeAcrossBlockEnds)
{
    CLogLines lines;
    // Lines of 1000 bytes do not divide a block of 1 MiB: some end a block, the next starts one;
    // one line of 3 MiB gets a block of its own.
    const std::string huge(3 << 20, 'h');
    std::vector<std::string> expected;
    for (int n = 0; n < 3000; ++n) {
        const std::string text = std::to_string(n) + std::string(990, static_cast<char>('a' + n % 26));
        if (n == 1500) {
            lines.Append("[00:00:00] ", huge);
            expected.push_back("[00:00:00] " + huge);
        }
        lines.Append("[12:34:56] ", text);
        expected.push_back("[12:34:56] " + text);
    }
    ASSERT_EQ(lines.Count(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(lines.Line(i), expected[i]) << "line " << i;
    }
}

TEST(LogLines, ReportsEachLineLongerThanAllBeforeUntilCleared)
{
    CLogLines lines;
    struct Step {
        const char* text;
        bool longest;
    };
    const Step steps[] = {{"", false}, {"ab", true}, {"cd", false}, {"e", false}, {"fgh", true}};
    for (const Step& step : steps) {
        EXPECT_EQ(lines.Append("", step.text), step.longest) << step.text;
    }
    lines.Clear();
    EXPECT_EQ(lines.Count(), 0u);
    EXPECT_TRUE(lines.Append("[", "x"));
    EXPECT_EQ(lines.Count(), 1u);
    EXPECT_EQ(lines.Line(0), "[x");
}

} // namespace
