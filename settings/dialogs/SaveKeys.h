#pragma once
// The configuration dialogs' save: their keys written to the settings file, and the user told
// when that fails.

#include <string>
#include <utility>
#include <vector>

class QWidget;

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Writes the keys into section in their order. The first write that fails ends the save with a
// message box over owner that gives the system's reason, and false (the keys before it stay
// written).
bool SaveKeys(QWidget* owner, const char* section, const KeyValues& keys);
