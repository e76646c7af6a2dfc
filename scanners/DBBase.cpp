#include "scanners/DBBase.h"

#include "base/LogChannel.h"
#include "scanners/ScanWorker.h"
#include "settings/Profile.h"

bool CDBBase::ReadScanSettings(ILogChannel* pLogWnd, int& nScanInterval, std::string& strDbName)
{
    nScanInterval = profile::GetInt("database", "scan_interval", 5);
    strDbName = profile::GetString("database", "dbname", "");
    if (strDbName.empty()) {
        PostLog(pLogWnd, "Configuration of database cannot be empty");
        return false;
    }
    return true;
}

int CDBBase::StartWorker(ILogChannel* pLogWnd, CScanWorker& worker, std::function<void()> body)
{
    if (!worker.Start(std::move(body))) {
        PostLog(pLogWnd, "Failed to start the scan thread");
        return 0;
    }
    PostLog(pLogWnd, "connect to database successed");
    return 1;
}
