/*
 * Shared ends of a scanner's Start: the settings are read first, and the worker is launched last,
 * once the derived class has opened its database.
 */
#include "scanners/DBBase.h"

#include "base/LogChannel.h"
#include "base/LogTexts.h"
#include "scanners/ScanWorker.h"
#include "settings/Profile.h"

bool CDBBase::ReadScanSettings(ILogChannel* pLogWnd, std::string& strDbName)
{
    // Stored before dbname is checked, so the interval is updated even when Start then fails.
    m_nScanInterval.store(profile::GetInt("database", "scan_interval", 5), std::memory_order_relaxed);
    strDbName = profile::GetString("database", "dbname", "");
    if (strDbName.empty()) {
        PostLog(pLogWnd, logtext::kDatabaseNotConfigured);
        return false;
    }
    return true;
}

int CDBBase::StartWorker(ILogChannel* pLogWnd, CScanWorker& worker, std::function<void()> body)
{
    if (!worker.Start(std::move(body))) {
        PostLog(pLogWnd, logtext::kScanThreadNotStarted);
        return 0;
    }
    PostLog(pLogWnd, logtext::kDatabaseConnected);
    return 1;
}
