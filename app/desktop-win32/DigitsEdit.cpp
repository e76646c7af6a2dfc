#include "app/desktop-win32/DigitsEdit.h"

#include "settings/rules/DigitsOnly.h"

#include <commctrl.h>
#include <imm.h>

#include <string>

namespace {

constexpr UINT_PTR kSubclassId = 1;

std::wstring ClipboardText(HWND owner)
{
    std::wstring text;
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT) || !OpenClipboard(owner)) {
        return text;
    }
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
            text = chars;
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return text;
}

LRESULT CALLBACK DigitsEditProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR)
{
    switch (message) {
    case WM_CHAR:
    case WM_UNICHAR:
        // Control characters (Backspace, Ctrl+V's 0x16 and the like) are commands, not text.
        if (message == WM_UNICHAR && wParam == UNICODE_NOCHAR) {
            return TRUE;
        }
        if (wParam >= 0x20 && (wParam < L'0' || wParam > L'9')) {
            return 0;
        }
        break;
    case WM_PASTE: {
        const std::wstring digits = DigitsOf<wchar_t>(ClipboardText(edit));
        if (!digits.empty()) {
            SendMessageW(edit, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(digits.c_str()));
        }
        return 0;
    }
    case WM_NCDESTROY:
        RemoveWindowSubclass(edit, DigitsEditProc, kSubclassId);
        break;
    default:
        break;
    }
    return DefSubclassProc(edit, message, wParam, lParam);
}

} // namespace

void MakeDigitsOnly(HWND edit)
{
    SetWindowSubclass(edit, DigitsEditProc, kSubclassId, 0);
    // No input method: digits need none, and a composition's result can reach the text without
    // passing through WM_CHAR.
    ImmAssociateContextEx(edit, nullptr, 0);
}
