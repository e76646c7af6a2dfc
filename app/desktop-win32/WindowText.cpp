#include "app/desktop-win32/WindowText.h"

#include "base/WideText.h"

#include <filesystem>

std::string ControlText(HWND window)
{
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return WideToUtf8(text);
}

void SetControlText(HWND window, std::string_view text)
{
    SetWindowTextW(window, Utf8ToWide(text).c_str());
}

std::wstring ProgramName()
{
    return std::filesystem::path(ProgramFilePath()).stem().wstring();
}

void ShowMessage(HWND owner, std::string_view text)
{
    MessageBoxW(owner, Utf8ToWide(text).c_str(), ProgramName().c_str(), MB_OK);
}
