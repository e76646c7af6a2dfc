#pragma once
// The log channel without windows: one consumer thread writes each line to an output stream as
// "[HH:MM:SS] text", stamped with the local time at which it is handled, and flushes as soon as
// nothing more is waiting. Lines that pile up while it writes go out together, many per flush.
// Clearing erases nothing: what a console has shown stays shown, and later lines follow it.
// AddLog only takes a short queue lock; it never waits for the output.

#include "base/LogChannel.h"

#include <iosfwd>

class CConsoleLog : public ILogChannel {
public:
    explicit CConsoleLog(std::ostream& out);
    ~CConsoleLog() override;  // writes every line added before it, then ends the consumer
    CConsoleLog(const CConsoleLog&) = delete;
    CConsoleLog& operator=(const CConsoleLog&) = delete;
    void AddLog(std::unique_ptr<std::string> text) override;
    void ClearLog() override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};
