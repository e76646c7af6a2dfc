#include "scanners/SqliteScanner.h"

#include "app/LogChannel.h"
#include "server/LineSink.h"
#include "settings/DecimalText.h"

#include <sqlite3.h>

#include <cstdio>

namespace {

constexpr const char* kMaxIdQuery = "select max(ID) from DeviceLogRegister";
// Ordered by ID so that the current id ends at the highest row handled and no row comes twice.
constexpr const char* kRowQuery =
    "select a.*, b.MachineID, b.DoorID, b.DeviceName, b.IPAddress, c.EmployeeName "
    "from DeviceLogRegister a, DeviceMaster b, EmployeeMaster c "
    "where a.DeviceID = b.MachineID and a.EnrollID = c.EnrollID and a.ID > %d order by a.ID";

} // namespace

CSqliteScanner::CSqliteScanner(ILogChannel* pLogWnd, ILineSink* pServer)
    : m_pLogWnd(pLogWnd), m_pServer(pServer)
{
}

CSqliteScanner::~CSqliteScanner() { Stop(); }

int CSqliteScanner::Start()
{
    if (!ReadScanSettings(m_pLogWnd, m_nScanInterval, m_strDbName)) {
        return 0;
    }
    if (sqlite3_open(m_strDbName.c_str(), &m_pDatabase) != SQLITE_OK) {
        PostLog(m_pLogWnd, "Failed to connect database:%s", sqlite3_errmsg(m_pDatabase));
        return 0;
    }
    return StartWorker(m_pLogWnd, m_thread, [this] { ScanThread(); });
}

void CSqliteScanner::Stop()
{
    m_thread.Stop();
    sqlite3_close(m_pDatabase);
    m_pDatabase = nullptr;
}

void CSqliteScanner::ScanThread()
{
    m_nCurId = 0;
    bool bProbed = false;
    do {
        ScanCycle(bProbed);
    } while (m_thread.Wait(m_nScanInterval));
}

void CSqliteScanner::ScanCycle(bool& bProbed)
{
    int nMaxId = 0;
    if (!bProbed) {
        if (!Execute(kMaxIdQuery, &IdCallback, &m_nCurId)) {
            return;
        }
        bProbed = true;
    }
    if (!Execute(kMaxIdQuery, &IdCallback, &nMaxId) || nMaxId <= m_nCurId) {
        return;
    }
    PostLog(m_pLogWnd, "Begin query, curid = %d, maxid = %d", m_nCurId, nMaxId);
    char szSql[1024];
    std::snprintf(szSql, sizeof szSql, kRowQuery, m_nCurId);
    RowQuery query(this);
    Execute(szSql, &RowCallback, &query);
}

bool CSqliteScanner::Execute(const char* sql, int (*callback)(void*, int, char**, char**), void* pContext)
{
    char* pError = nullptr;
    const int nResult = sqlite3_exec(m_pDatabase, sql, callback, pContext, &pError);
    if (nResult != SQLITE_OK) {
        PostLog(m_pLogWnd, "Scan Thread execute sql error:%s", pError != nullptr ? pError : "");
    }
    sqlite3_free(pError);
    return nResult == SQLITE_OK;
}

int CSqliteScanner::IdCallback(void* pTarget, int nColumns, char** values, char** /*names*/)
{
    if (nColumns > 0 && values[0] != nullptr) {
        *static_cast<int*>(pTarget) = DecimalToInt(values[0]);
    }
    return 0;
}

int CSqliteScanner::RowCallback(void* pQuery, int nColumns, char** values, char** names)
{
    auto& query = *static_cast<RowQuery*>(pQuery);
    try {
        // Every row of one query has the same columns: find them once.
        if (!query.bColumnsFound) {
            query.positions = FindPunchColumns(nColumns, names);
            query.bColumnsFound = true;
        }
        query.pScanner->DeliverRow(TakePunchColumns(query.positions, values), query.line);
    } catch (...) {
        // No exception may cross the library; the query ends with an error that is logged.
        return 1;
    }
    return 0;
}

void CSqliteScanner::DeliverRow(const PunchColumns& columns, std::string& line)
{
    BuildPunchLine(columns, line);
    m_pServer->Send(DecimalToInt(columns.machineId), DecimalToInt(columns.doorId), line.data(), line.size());
    m_nCurId = DecimalToInt(columns.id);
    PostLog(m_pLogWnd, "query result : ID = %.*s, MachineID = %.*s, DoorID = %.*s",
            static_cast<int>(columns.id.size()), columns.id.data(), static_cast<int>(columns.machineId.size()),
            columns.machineId.data(), static_cast<int>(columns.doorId.size()), columns.doorId.data());
}
