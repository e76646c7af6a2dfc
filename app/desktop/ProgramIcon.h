#pragma once
// The program's icon (window, tray and desktop entry), in every size it ships.

#include <QIcon>

QIcon ProgramIcon();
