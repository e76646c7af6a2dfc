#pragma once
// An edit control that takes the digits 0 to 9 only from the user: a typed character, a paste
// (keys, context menu) or an input method's character that is no digit is left out. Text that
// the program sets stays as it is (the "-1" of an unset route entry).

#include <windows.h>

// Subclasses edit for as long as it lives.
void MakeDigitsOnly(HWND edit);
