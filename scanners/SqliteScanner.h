#pragma once
// Watches DeviceLogRegister of a SQLite attendance database and sends one punch line per new
// joined row to the server.

#include "scanners/DBBase.h"
#include "scanners/PunchLine.h"
#include "scanners/ScanWorker.h"

#include <string>

struct sqlite3;
class ILineSink;

class CSqliteScanner : public CDBBase {
public:
    CSqliteScanner(ILogChannel* pLogWnd, ILineSink* pServer);
    ~CSqliteScanner() override;
    int Start() override;
    void Stop() override;

private:
    // What the row callback keeps over the rows of one row query.
    struct RowQuery {
        explicit RowQuery(CSqliteScanner* pOwner) : pScanner(pOwner) {}
        CSqliteScanner* pScanner;
        bool bColumnsFound = false;
        PunchColumnPositions positions{};
        std::string line;
    };

    void ScanThread();
    // One cycle: the probe while it has not succeeded, the max-id query, then the new rows.
    void ScanCycle(bool& bProbed);
    // Runs sql with the callback; logs the library's error text and returns false on failure.
    bool Execute(const char* sql, int (*callback)(void*, int, char**, char**), void* pContext);
    void DeliverRow(const PunchColumns& columns, std::string& line);
    static int IdCallback(void* pTarget, int nColumns, char** values, char** names);
    static int RowCallback(void* pQuery, int nColumns, char** values, char** names);

    ILogChannel* m_pLogWnd;
    ILineSink* m_pServer;
    std::string m_strDbName;
    CScanWorker m_thread;
    int m_nScanInterval = 5;
    sqlite3* m_pDatabase = nullptr;
    int m_nCurId = 0;
};
