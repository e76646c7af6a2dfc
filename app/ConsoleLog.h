#pragma once
// The log channel without windows: one consumer thread writes each line to an output stream as
// "[HH:MM:SS] text", stamped with the local time at which it is handled, and flushes as soon as
// nothing more is waiting. Lines that pile up while it writes go out together, many per flush.
// Clearing erases nothing: what a console has shown stays shown, and later lines follow it.
// AddLog only takes a short queue lock; it never waits for the output. While the output does not
// keep up (a reader of standard output that stalls), at most kMaxWaitingLines lines, and
// kMaxWaitingBytes of their text, wait to be written; lines beyond are dropped and counted, and the
// count is written ("N log lines dropped") once the waiting lines have been taken for writing.
// Given a tail, the consumer also keeps the last lines written there, stamped as written.

#include "base/LogChannel.h"

#include <cstddef>
#include <iosfwd>

class CLogTail;

class CConsoleLog : public ILogChannel {
public:
    static constexpr std::size_t kMaxWaitingLines = 65536;
    static constexpr std::size_t kMaxWaitingBytes = 8 * 1024 * 1024;

    explicit CConsoleLog(std::ostream& out, CLogTail* pTail = nullptr);  // pTail outlives the log
    ~CConsoleLog() override;  // writes every line added before it, then ends the consumer
    CConsoleLog(const CConsoleLog&) = delete;
    CConsoleLog& operator=(const CConsoleLog&) = delete;
    void AddLog(std::unique_ptr<std::string> text) override;
    void ClearLog() override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};
