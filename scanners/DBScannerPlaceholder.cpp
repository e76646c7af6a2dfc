#include "scanners/DBScanner.h"

#include "app/LogChannel.h"

// Stands in until the SQL Server client is built: refuses to start with the usual line.
CDBScanner::CDBScanner(ILogChannel* pLogWnd, CTCPServer* pServer) : m_pLogWnd(pLogWnd), m_pServer(pServer) {}

CDBScanner::~CDBScanner() = default;

int CDBScanner::Start()
{
    if (!ReadScanSettings(m_pLogWnd, m_nScanInterval, m_strDbName)) {
        return 0;
    }
    PostLog(m_pLogWnd, "Failed to connect database:%s", "SQL Server support is not built yet");
    return 0;
}

void CDBScanner::Stop() { m_thread.Stop(); }
