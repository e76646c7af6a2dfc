#include "scanners/DBScanner.h"

#include "app/LogChannel.h"

// A build without ODBC has no SQL Server client: the scanner refuses to start with the usual line.
CDBScanner::CDBScanner(ILogChannel* pLogWnd, ILineSink* pServer) : m_pLogWnd(pLogWnd), m_pServer(pServer) {}

CDBScanner::~CDBScanner() = default;

int CDBScanner::Start()
{
    if (!ReadScanSettings(m_pLogWnd, m_nScanInterval, m_strDbName)) {
        return 0;
    }
    PostLog(m_pLogWnd, "Failed to connect database:%s", "this build has no ODBC support");
    return 0;
}

void CDBScanner::Stop() { m_thread.Stop(); }
