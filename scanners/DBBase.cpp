#include "scanners/DBBase.h"

#include "app/LogChannel.h"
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
