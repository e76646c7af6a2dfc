#include "scanners/DBScanner.h"

#include "base/LogChannel.h"
#include "base/LogTexts.h"

// A build without ODBC has no SQL Server client: the scanner refuses to start with the usual line.
CDBScanner::CDBScanner(ILogChannel* pLogWnd, ILineSink* pServer) : m_pLogWnd(pLogWnd), m_pServer(pServer) {}

CDBScanner::~CDBScanner() = default;

int CDBScanner::Start()
{
    if (!ReadScanSettings(m_pLogWnd, m_strDbName)) {
        return 0;
    }
    PostLog(m_pLogWnd, logtext::kConnectFailed, logtext::kNoOdbcSupport);
    return 0;
}

void CDBScanner::Stop() { m_thread.Stop(); }

bool CDBScanner::LoginsLeftBehind() noexcept { return false; }
