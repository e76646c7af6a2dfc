#include "base/LogChannel.h"

#include "base/LogTextPool.h"

#include <array>
#include <cstdarg>
#include <cstdio>

void PostLog(ILogChannel* log, const char* format, ...)
{
    if (log == nullptr) {
        return;
    }
    // Log lines are short: one formatting pass into a stack buffer, a second only when it is too small.
    std::array<char, 256> buffer;
    va_list args;
    va_start(args, format);
    va_list retry;
    va_copy(retry, args);
    const int length = std::vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    std::unique_ptr<std::string> text = TakeLogText();
    if (length > 0 && static_cast<std::size_t>(length) < buffer.size()) {
        text->assign(buffer.data(), static_cast<std::size_t>(length));
    } else if (length > 0) {
        text->resize(static_cast<std::size_t>(length));
        std::vsnprintf(text->data(), text->size() + 1, format, retry);
    }
    va_end(retry);
    log->AddLog(std::move(text));
}
