/*
 * Formats a printf-style message into a new string of the measured length and gives it to the
 * channel, or does nothing when the channel is null.
 */
#include "app/LogChannel.h"

#include <cstdarg>
#include <cstdio>

void PostLog(ILogChannel* log, const char* format, ...)
{
    if (log == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    // Measuring uses up an argument list, so it works on a copy.
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    auto text = std::make_unique<std::string>();
    if (length > 0) {
        text->resize(static_cast<std::size_t>(length));
        std::vsnprintf(text->data(), text->size() + 1, format, args);
    }
    va_end(args);
    log->AddLog(std::move(text));
}
