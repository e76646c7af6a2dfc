#pragma once
// An edit control that takes the digits 0 to 9 only from the user: a typed character or a paste
// (keys, context menu) that is no digit is left out, and no input method composes into it. Text that
// the program sets stays as it is (the "-1" of an unset route entry).

#include <windows.h>

// Subclasses edit for as long as it lives.
void MakeDigitsOnly(HWND edit);
