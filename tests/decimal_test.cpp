/*
 * Runs DecimalToInt over a table of texts: leading white space and one sign are accepted, digits
 * count up to the first other character, and values beyond int stop at INT_MAX or INT_MIN.
 */
#include "base/DecimalText.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

struct DecimalCase {
    std::string text;
    int expected;
};

TEST(DecimalText, ReadsLikeTheCRuntime)
{
    // No digit directly after the sign gives 0. The last text's explicit length keeps its embedded
    // null, which ends the number at 12.
    const DecimalCase cases[] = {
        {"8000", 8000},
        {"8000abc", 8000},
        {"  42", 42},
        {"\t\r\n\v\f 7", 7},
        {"-1", -1},
        {"+15", 15},
        {"007", 7},
        {"12 34", 12},
        {"1.5", 1},
        {"0x10", 0},
        {"", 0},
        {"abc", 0},
        {"-", 0},
        {" - 5", 0},
        {"--5", 0},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"99999999999999999999999999", INT_MAX},
        {"-99999999999999999999999999", INT_MIN},
        {std::string("12\0" "34", 5), 12},
    };
    for (const DecimalCase& c : cases) {
        EXPECT_EQ(DecimalToInt(c.text), c.expected) << "text \"" << c.text << "\"";
    }
}

} // namespace
