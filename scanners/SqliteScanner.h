#pragma once
// Watches DeviceLogRegister of a SQLite attendance database and sends one punch line per new
// joined row to the server.

#include "scanners/DBBase.h"
#include "scanners/ScanWorker.h"

#include <string>

struct sqlite3;
class CTCPServer;

class CSqliteScanner : public CDBBase {
public:
    CSqliteScanner(ILogChannel* pLogWnd, CTCPServer* pServer);
    ~CSqliteScanner() override;
    int Start() override;
    void Stop() override;

private:
    void ScanThread();
    // (implementation details are the scanner's own)

    ILogChannel* m_pLogWnd;
    CTCPServer* m_pServer;
    std::string m_strDbName;
    CScanWorker m_thread;
    int m_nScanInterval = 5;
    sqlite3* m_pDatabase = nullptr;
    int m_nCurId = 0;
};
