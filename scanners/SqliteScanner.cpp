#include "scanners/SqliteScanner.h"

#include "base/DecimalText.h"
#include "base/LineSink.h"
#include "base/LogChannel.h"
#include "base/LogTextPool.h"
#include "base/LogTexts.h"
#include "scanners/FileWatch.h"
#include "scanners/LookSchedule.h"
#include "settings/Profile.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kMaxIdQuery = "select max(ID) from DeviceLogRegister";
// Ordered by ID so that the current id ends at the highest row handled and no row comes twice.
constexpr const char* kRowQuery =
    "select a.*, b.MachineID, b.DoorID, b.DeviceName, b.IPAddress, c.EmployeeName "
    "from DeviceLogRegister a, DeviceMaster b, EmployeeMaster c "
    "where a.DeviceID = b.MachineID and a.EnrollID = c.EnrollID and a.ID > %d order by a.ID";
// Where a resume starts when its backlog is cut, and how many rows the cut skips.
constexpr const char* kNthFromEndQuery =
    "select ID from DeviceLogRegister where ID > %d order by ID desc limit 1 offset %d";
constexpr const char* kCountQuery = "select count(*) from DeviceLogRegister where ID > %d and ID <= %d";

// A query of a resume failed; it has been logged.
struct QueryFailed {};

// A read waits for a writer's lock about 300 ms at most: long enough for an ordinary commit,
// short enough that a lock held for longer is reported without delaying the relay much. It
// retries every millisecond: a writer committing back to back frees the lock only for moments,
// which retries at growing intervals keep missing.
constexpr int kBusyRetries = 300;
constexpr std::chrono::milliseconds kBusyRetryPause{1};

} // namespace

CSqliteScanner::CSqliteScanner(ILogChannel* pLogWnd, ILineSink* pServer)
    : m_pLogWnd(pLogWnd), m_pServer(pServer)
{
}

CSqliteScanner::~CSqliteScanner() { Stop(); }

int CSqliteScanner::Start()
{
    if (!ReadScanSettings(m_pLogWnd, m_strDbName)) {
        return 0;
    }
    m_bWatchChanges = profile::GetInt("database", "watch_changes", 1) != 0;
    if (!OpenDatabase()) {
        return 0;
    }
    return StartWorker(m_pLogWnd, m_thread, [this] { ScanThread(); });
}

bool CSqliteScanner::OpenDatabase()
{
    m_openFile.reset();
    if (sqlite3_open(m_strDbName.c_str(), &m_pDatabase) != SQLITE_OK) {
        PostLog(m_pLogWnd, logtext::kConnectFailed, sqlite3_errmsg(m_pDatabase));
        Stats().NoteError(sqlite3_errmsg(m_pDatabase));
        return false;
    }
    m_openFile = IdentityOf(m_strDbName);
    sqlite3_busy_handler(m_pDatabase, &BusyHandler, this);
    return true;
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
    std::optional<CFileWatch> watch;
    if (m_bWatchChanges) {
        watch.emplace(m_strDbName, [this](bool bCommitEnded) { m_thread.Wake(bCommitEnded); });
    }
    CLookSchedule schedule(ScanInterval());
    while (true) {
        bool bFound = false;
        {
            CScanCycle cycle(Stats());
            bFound = ScanCycle(bProbed);
            if (m_thread.StopRequested()) {
                cycle.EndedByStop();  // the stop may have ended one of its queries
            }
        }
        if (bFound) {
            schedule.FoundRows();
        }
        schedule.SetInterval(ScanInterval());
        const CScanWorker::WaitEnd end = m_thread.WaitFor(schedule.NextWait());
        if (end == CScanWorker::WaitEnd::Stopped) {
            return;
        }
        if (end == CScanWorker::WaitEnd::Woken) {
            schedule.Woken();
        }
    }
}

bool CSqliteScanner::ScanCycle(bool& bProbed)
{
    if (!ReopenIfReplaced(bProbed)) {
        return false;
    }
    int nMaxId = 0;
    if (!bProbed) {
        int nHighest = m_nCurId;
        if (!Execute(kMaxIdQuery, &IdCallback, &nHighest)) {
            return false;
        }
        try {
            m_nCurId = StartingId(m_pLogWnd, nHighest, MakeResumeQueries());
        } catch (const QueryFailed&) {
            return false;
        }
        bProbed = true;
    }
    if (!Execute(kMaxIdQuery, &IdCallback, &nMaxId) || nMaxId <= m_nCurId) {
        return false;
    }
    PostLog(m_pLogWnd, logtext::kPunchBeginQuery, m_nCurId, nMaxId);
    char szSql[1024];
    std::snprintf(szSql, sizeof szSql, kRowQuery, m_nCurId);
    QueryRows(szSql);
    return true;
}

CDBBase::ResumeQueries CSqliteScanner::MakeResumeQueries()
{
    const auto run = [this](const char* sql, int (*callback)(void*, int, char**, char**), void* pTarget) {
        if (!Execute(sql, callback, pTarget)) {
            throw QueryFailed{};
        }
    };
    return {[run](int nAfter, int n) {
                char szSql[256];
                std::snprintf(szSql, sizeof szSql, kNthFromEndQuery, nAfter, n - 1);
                std::optional<int> id;
                run(szSql, &FoundIdCallback, &id);
                return id;
            },
            [run](int nAfter, int nUpTo) {
                char szSql[256];
                std::snprintf(szSql, sizeof szSql, kCountQuery, nAfter, nUpTo);
                int nCount = 0;
                run(szSql, &IdCallback, &nCount);
                return static_cast<long long>(nCount);
            }};
}

bool CSqliteScanner::ReopenIfReplaced(bool& bProbed)
{
    const std::optional<FileIdentity> named = IdentityOf(m_strDbName);
    if (m_pDatabase == nullptr) {
        // The reopening of a replaced file failed: tried again each cycle, once a file is there
        // (opening a missing one would create it), until the file can be opened.
        return named && Reopen();
    }
    // A path that names no file (deleted, not yet created again) keeps the open file.
    if (!named || named == m_openFile) {
        return true;
    }
    PostLog(m_pLogWnd, logtext::kDatabaseReplaced, m_strDbName.c_str());
    // The companions at the path belong to the new file now: closing the old one must not
    // checkpoint into them or delete them.
    sqlite3_db_config(m_pDatabase, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close(m_pDatabase);
    m_pDatabase = nullptr;
    bProbed = false;
    m_nCurId = 0;
    return Reopen();
}

bool CSqliteScanner::Reopen()
{
    if (OpenDatabase()) {
        PostLog(m_pLogWnd, logtext::kDatabaseConnected);
        return true;
    }
    sqlite3_close(m_pDatabase);  // a failed open leaves a handle that no query can use
    m_pDatabase = nullptr;
    return false;
}

int CSqliteScanner::BusyHandler(void* pScanner, int nCount)
{
    if (nCount >= kBusyRetries) {
        return 0;
    }
    return static_cast<CSqliteScanner*>(pScanner)->m_thread.Pause(kBusyRetryPause) ? 1 : 0;
}

CScanWorker::CQuery CSqliteScanner::InterruptibleByStop()
{
    return {m_thread, [pDatabase = m_pDatabase] { sqlite3_interrupt(pDatabase); }};
}

bool CSqliteScanner::Execute(const char* sql, int (*callback)(void*, int, char**, char**), void* pContext)
{
    const CScanWorker::CQuery query = InterruptibleByStop();
    char* pError = nullptr;
    const int nResult = sqlite3_exec(m_pDatabase, sql, callback, pContext, &pError);
    if (nResult != SQLITE_OK) {
        ReportError(pError != nullptr ? pError : "");
    }
    sqlite3_free(pError);
    return nResult == SQLITE_OK;
}

void CSqliteScanner::ReportError(const char* pText)
{
    // Interrupted, or its wait for a lock ended, by our own stop: the database did not fail.
    if (m_thread.StopRequested()) {
        return;
    }
    PostLog(m_pLogWnd, logtext::kPunchScanError, pText);
    Stats().NoteError(pText);
}

// Stepped rather than run with a callback: the library then gives each text with its length, and
// a backlog of rows is read without measuring every text again.
void CSqliteScanner::QueryRows(const char* sql)
{
    const CScanWorker::CQuery query = InterruptibleByStop();
    sqlite3_stmt* pStatement = nullptr;
    int nResult = sqlite3_prepare_v2(m_pDatabase, sql, -1, &pStatement, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(pStatement, &sqlite3_finalize);
    if (nResult == SQLITE_OK) {
        const int nColumns = sqlite3_column_count(pStatement);
        std::vector<const char*> names(static_cast<std::size_t>(nColumns));
        for (int column = 0; column < nColumns; ++column) {
            names[static_cast<std::size_t>(column)] = sqlite3_column_name(pStatement, column);
        }
        // Every row of the query has the same columns: find them once.
        const PunchColumnPositions positions = FindPunchColumns(nColumns, names.data());
        // A text ends at its first zero byte, as the C strings of a callback query do: software
        // that stores its terminator or pads with zeros must not put NULs into the line.
        const auto textAt = [pStatement](int column) -> std::string_view {
            const auto* pText = reinterpret_cast<const char*>(sqlite3_column_text(pStatement, column));
            if (pText == nullptr) {
                return {};
            }
            const std::string_view text{pText, static_cast<std::size_t>(sqlite3_column_bytes(pStatement, column))};
            return text.substr(0, text.find('\0'));
        };
        std::string line;
        while ((nResult = sqlite3_step(pStatement)) == SQLITE_ROW) {
            try {
                DeliverRow(TakePunchColumns(positions, textAt), line);
            } catch (...) {
                // Nothing may be thrown past the scanner: the query ends, logged as the library
                // words an ended query.
                ReportError(sqlite3_errstr(SQLITE_ABORT));
                return;
            }
        }
    }
    if (nResult != SQLITE_DONE) {
        ReportError(sqlite3_errmsg(m_pDatabase));
    }
}

int CSqliteScanner::IdCallback(void* pTarget, int nColumns, char** values, char** /*names*/)
{
    if (nColumns > 0 && values[0] != nullptr) {
        *static_cast<int*>(pTarget) = DecimalToInt(values[0]);
    }
    return 0;
}

int CSqliteScanner::FoundIdCallback(void* pTarget, int nColumns, char** values, char** /*names*/)
{
    if (nColumns > 0 && values[0] != nullptr) {
        *static_cast<std::optional<int>*>(pTarget) = DecimalToInt(values[0]);
    }
    return 0;
}

void CSqliteScanner::DeliverRow(const PunchColumns& columns, std::string& line)
{
    BuildPunchLine(columns, line);
    m_pServer->Send(DecimalToInt(columns.machineId), DecimalToInt(columns.doorId), line.data(), line.size());
    m_nCurId = DecimalToInt(columns.id);
    SetPosition(m_nCurId);
    Stats().RowRead(m_nCurId);
    if (m_pLogWnd != nullptr) {
        std::unique_ptr<std::string> text = TakeLogText();
        BuildPunchResult(columns, *text);
        m_pLogWnd->AddLog(std::move(text));
    }
}
