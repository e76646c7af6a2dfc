#include "scanners/PunchLine.h"
// stub: to be written
std::string BuildPunchLine(const PunchColumns&) { return {}; }
