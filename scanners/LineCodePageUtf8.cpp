#include "scanners/LineCodePage.h"

// Without ANSI code pages the line stays UTF-8.
std::string ToLineCodePage(std::string_view utf8) { return std::string(utf8); }
