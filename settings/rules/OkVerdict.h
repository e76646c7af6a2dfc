#pragma once
// What a configuration dialog's OK decided: everything was written and the dialog closes, or it
// stays open with the user's input and a message box tells why.

#include <string>
#include <utility>

struct OkVerdict {
    static OkVerdict Close() { return {true, {}, false}; }
    static OkVerdict Stay(std::string message, bool bRetypeInterval = false)
    {
        return {false, std::move(message), bRetypeInterval};
    }

    bool bClose = false;
    std::string strMessage;  // the message box's text when the dialog stays open
    // The interval field did not hold an integer: the focus goes back into it, its text selected.
    bool bRetypeInterval = false;

    bool operator==(const OkVerdict&) const = default;
};
