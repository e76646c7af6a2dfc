#pragma once
// Watches DeviceLogRegister of a SQLite attendance database and sends one punch line per new
// joined row to the line sink (the server).

#include "scanners/DBBase.h"
#include "scanners/FileIdentity.h"
#include "scanners/PunchLine.h"
#include "scanners/ScanWorker.h"

#include <optional>
#include <string>

struct sqlite3;
class ILineSink;

class CSqliteScanner : public CDBBase {
public:
    CSqliteScanner(ILogChannel* pLogWnd, ILineSink* pServer);
    ~CSqliteScanner() override;
    int Start() override;
    void Stop() override;

protected:
    void WakeWorker() override { m_thread.Wake(true); }

private:
    // Opens m_strDbName into m_pDatabase and notes which file it is; logs a failure.
    bool OpenDatabase();
    void ScanThread();
    // One cycle: the probe while it has not succeeded, the max-id query, then the new rows. True
    // when there were new rows.
    bool ScanCycle(bool& bProbed);
    // When the path names another file than the open one, opens that file and probes afresh; a
    // reopening that failed is tried again at each call. False while no database is open.
    bool ReopenIfReplaced(bool& bProbed);
    // Opens m_strDbName after a replacement and logs it; on failure leaves no handle.
    bool Reopen();
    // Lets a read wait for a commit in progress, a few hundred milliseconds at most, ended by a
    // stop request.
    static int BusyHandler(void* pScanner, int nCount);
    // While it lives, a stop request interrupts the statement in progress on the connection.
    CScanWorker::CQuery InterruptibleByStop();
    // Runs sql with the callback; logs the library's error text and returns false on failure.
    bool Execute(const char* sql, int (*callback)(void*, int, char**, char**), void* pContext);
    // Runs the row query and delivers each row as it is read; logs the library's error text.
    void QueryRows(const char* sql);
    // Logs and counts a failed query, unless a stop request ended it.
    void ReportError(const char* pText);
    void DeliverRow(const PunchColumns& columns, std::string& line);
    static int IdCallback(void* pTarget, int nColumns, char** values, char** names);

    ILogChannel* m_pLogWnd;
    ILineSink* m_pServer;
    std::string m_strDbName;
    CScanWorker m_thread;
    // watch_changes (default 1): 0 leaves the scanner to poll at its interval only.
    bool m_bWatchChanges = true;
    sqlite3* m_pDatabase = nullptr;
    std::optional<FileIdentity> m_openFile;
    int m_nCurId = 0;
};
