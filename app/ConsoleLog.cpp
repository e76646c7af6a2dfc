#include "app/ConsoleLog.h"
// stub: to be written
struct CConsoleLog::Impl {};
CConsoleLog::CConsoleLog(std::ostream&) {}
CConsoleLog::~CConsoleLog() = default;
void CConsoleLog::AddLog(std::unique_ptr<std::string>) {}
void CConsoleLog::ClearLog() {}
