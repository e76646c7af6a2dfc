#pragma once
// Texts of windows and controls as the rest of the program keeps them: UTF-8.

#include <windows.h>

#include <string>
#include <string_view>

std::string ControlText(HWND window);
void SetControlText(HWND window, std::string_view text);

// The program file's name without its extension: the caption of the program's message boxes.
std::wstring ProgramName();

// The configuration dialogs' message box: OK only, no icon, captioned with the program's name,
// owned by owner; returns when the user has closed it.
void ShowMessage(HWND owner, std::string_view text);
