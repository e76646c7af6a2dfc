#pragma once
// The log channel: every component reports through it, from any thread.

#include <memory>
#include <string>

class ILogChannel {
public:
    virtual ~ILogChannel() = default;

    // Takes ownership of one line (UTF-8, no line ending). A null text is ignored.
    // Never blocks the caller; lines are handled in the order they were added.
    virtual void AddLog(std::unique_ptr<std::string> text) = 0;

    // Empties the log; ordered with respect to AddLog.
    virtual void ClearLog() = 0;
};

// Formats a line printf-style and hands it to the channel. A null channel drops it. The C++ library
// of mingw-w64 formats as the GNU one does (%zu, %lld), not as Microsoft's printf, which the plain
// printf check would hold it to.
#if defined(__MINGW32__)
void PostLog(ILogChannel* log, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
#else
void PostLog(ILogChannel* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
#endif
