#pragma once
// The log channel without windows: one consumer thread writes each line to an output stream as
// "[HH:MM:SS] text", stamped with the local time at which it is handled, flushed line by line.

#include "app/LogChannel.h"

#include <iosfwd>

class CConsoleLog : public ILogChannel {
public:
    explicit CConsoleLog(std::ostream& out);
    ~CConsoleLog() override;  // writes every line added before it, then ends the consumer
    void AddLog(std::unique_ptr<std::string> text) override;
    void ClearLog() override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
};
