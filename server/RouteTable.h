#pragma once
// Route key ("<controller>_<door>", as written in the settings) to listen port. Equal keys are
// all kept, in insertion order (multimap inserts after equal keys); keys compare bytewise.

#include <map>
#include <string>

using RouteTable = std::multimap<std::string, int>;
