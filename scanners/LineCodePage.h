#pragma once
// The narrow text that the SQL Server event line leaves in. Existing clients read those bytes: on
// Windows the calling thread's ANSI code page, where a character the code page lacks becomes its
// default character; elsewhere UTF-8, as built.

#include <string>
#include <string_view>

// The UTF-8 line in the line code page. Whole characters are converted, so a line cut before
// never ends in half of a double-byte character.
std::string ToLineCodePage(std::string_view utf8);
