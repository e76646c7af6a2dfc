#include "base/EventLogWin.h"

#include "base/WideText.h"

#include <windows.h>

#include <string>

namespace eventlog {

namespace {

// The message of this id in the program's message table is "%1": the event's text as it stands.
constexpr DWORD kTextEventId = 1;

} // namespace

void Report(Kind kind, std::string_view text)
{
    HANDLE source = RegisterEventSourceW(nullptr, kSource);
    if (source == nullptr) {
        return;
    }
    const WORD type = kind == Kind::Error     ? EVENTLOG_ERROR_TYPE
                      : kind == Kind::Warning ? EVENTLOG_WARNING_TYPE
                                              : EVENTLOG_INFORMATION_TYPE;
    const std::wstring wide = Utf8ToWide(text);
    LPCWSTR strings[] = {wide.c_str()};
    ReportEventW(source, type, 0, kTextEventId, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

} // namespace eventlog
