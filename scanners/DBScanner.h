#pragma once
// Watches the view VEvent of a SQL Server database and sends one event line per new row.

#include "scanners/DBBase.h"
#include "scanners/ScanWorker.h"

#include <memory>
#include <string>

class CTCPServer;

class CDBScanner : public CDBBase {
public:
    CDBScanner(ILogChannel* pLogWnd, CTCPServer* pServer);
    ~CDBScanner() override;
    int Start() override;
    void Stop() override;

private:
    ILogChannel* m_pLogWnd;
    CTCPServer* m_pServer;
    std::string m_strDbName;
    int m_nScanInterval = 5;
    CScanWorker m_thread;
};
