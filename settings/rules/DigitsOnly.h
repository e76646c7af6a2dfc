#pragma once
// What a digits-only field takes from the user (typed, pasted, dropped): the digits 0 to 9 and
// nothing else. Text that the program sets stays as it is.

#include <string>
#include <string_view>

template <class Char>
std::basic_string<Char> DigitsOf(std::basic_string_view<Char> text)
{
    std::basic_string<Char> digits;
    for (const Char c : text) {
        if (c >= Char('0') && c <= Char('9')) {
            digits.push_back(c);
        }
    }
    return digits;
}
