/*
 * Polls VEvent from a worker thread and sends the rows above the highest EventID seen so far.
 * Start opens the connection on the caller's thread; from then on the worker alone uses it,
 * without a lock, until Stop has ended the worker. The first successful probe sets the starting
 * id, so rows already present are not sent. An exception in a poll leads to reconnecting, after
 * which polling resumes from the same id.
 */
#include "scanners/DBScanner.h"

#include "base/LineSink.h"
#include "base/LogChannel.h"
#include "base/LogTexts.h"
#include "scanners/ConnectionString.h"
#include "scanners/EventLine.h"
#include "scanners/LineCodePage.h"
#include "scanners/OdbcConnection.h"
#include "scanners/OdbcLogin.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace {

// The client defaults that keep an unreachable server from holding Run or Stop for ever.
constexpr int kLoginTimeoutSeconds = 15;
constexpr int kQueryTimeoutSeconds = 30;

constexpr const char* kMaxIdQuery = "select max(EventID) as id from VEvent";
// Ordered, so that the current id only grows and no row is sent twice.
constexpr const char* kRowQuery = "select * from VEvent where EventID > %d order by EventID";

// The columns of one VEvent row, picked by name once per result.
class CEventReader {
public:
    // Build it after Execute and before the first Fetch, as DeliverNewRows does; the statement
    // must outlive the reader.
    explicit CEventReader(COdbcStatement& rows)
        : m_rows(rows),
          m_event(Text("Event")), m_cardNo(Text("CardNo")), m_englishName(Text("EnglishName")),
          m_employeeName(Text("EmployeeName")), m_employeeCode(Text("EmployeeCode")),
          m_doorName(Text("DoorName")), m_name(Text("Name")), m_level(Int("Level")),
          m_eventType(Int("EventType")), m_jobId(Int("JobID")), m_deptId(Int("DeptID")), m_sex(Int("Sex")),
          m_employeeId(Int("EmployeeID")), m_doorId(Int("DoorID")), m_controlId(Int("ControlID")),
          m_eventId(Int("EventID")), m_eventTime(m_rows.Want("EventTime", COdbcStatement::Kind::Timestamp))
    {
    }

    // The current row; an integer or a time that is NULL reads as 0.
    EventColumns Read() const
    {
        EventColumns c;
        c.event = m_rows.Text(m_event);
        c.cardNo = m_rows.Text(m_cardNo);
        c.englishName = m_rows.Text(m_englishName);
        c.employeeName = m_rows.Text(m_employeeName);
        c.employeeCode = m_rows.Text(m_employeeCode);
        c.doorName = m_rows.Text(m_doorName);
        c.name = m_rows.Text(m_name);
        c.level = m_rows.Int(m_level).value_or(0);
        c.eventType = m_rows.Int(m_eventType).value_or(0);
        c.jobId = m_rows.Int(m_jobId).value_or(0);
        c.deptId = m_rows.Int(m_deptId).value_or(0);
        c.sex = m_rows.Int(m_sex).value_or(0);
        c.employeeId = m_rows.Int(m_employeeId).value_or(0);
        c.doorId = m_rows.Int(m_doorId).value_or(0);
        c.controlId = m_rows.Int(m_controlId).value_or(0);
        c.eventId = m_rows.Int(m_eventId).value_or(0);
        // For a NULL time the field keeps its default, kNullEventTime (1899-12-30 00:00:00).
        if (const auto t = m_rows.Timestamp(m_eventTime)) {
            c.eventTime = {t->year, t->month, t->day, t->hour, t->minute, t->second, static_cast<long>(t->fraction)};
        }
        return c;
    }

private:
    std::size_t Text(const char* name) { return m_rows.Want(name, COdbcStatement::Kind::Text); }
    std::size_t Int(const char* name) { return m_rows.Want(name, COdbcStatement::Kind::Int); }

    // Declared before the column indexes, because their initialisers already call Want through it.
    COdbcStatement& m_rows;
    std::size_t m_event, m_cardNo, m_englishName, m_employeeName, m_employeeCode, m_doorName, m_name;
    std::size_t m_level, m_eventType, m_jobId, m_deptId, m_sex, m_employeeId, m_doorId, m_controlId, m_eventId;
    std::size_t m_eventTime;
};

} // namespace

CDBScanner::CDBScanner(ILogChannel* pLogWnd, ILineSink* pServer) : m_pLogWnd(pLogWnd), m_pServer(pServer) {}

CDBScanner::~CDBScanner() = default;

int CDBScanner::Start()
{
    if (!ReadScanSettings(m_pLogWnd, m_strDbName)) {
        return 0;
    }
    // No worker runs yet, so the abandon token has to end a login that hangs here; Reconnect
    // passes the worker's own token instead.
    if (!Connect(Abandon())) {
        return 0;
    }
    return StartWorker(m_pLogWnd, m_thread, [this] { ScanThread(); });
}

bool CDBScanner::LoginsLeftBehind() noexcept
{
    // The leading :: picks the free function; without it this member would call itself without
    // end.
    return ::LoginsLeftBehind();
}

void CDBScanner::Stop()
{
    // The worker uses m_pConnection until it ends, so resetting first would pull the connection
    // from under a running query.
    m_thread.Stop();
    m_pConnection.reset();
}

bool CDBScanner::Connect(const std::stop_token& stop)
{
    if (!m_pConnection) {
        m_pConnection = COdbcConnection::Create();
    }
    if (!m_pConnection) {
        PostLog(m_pLogWnd, logtext::kAdoCreateInstanceFailed);
        return false;
    }
    try {
        // Left behind when stopped: nothing failed, so nothing is logged.
        return OpenUnlessStopped(m_pConnection, TranslateConnectionString(m_strDbName), kLoginTimeoutSeconds, stop);
    } catch (const COdbcError& e) {
        // A driver's message can quote the connection string, so the log and the statistics both
        // get the masked text.
        const std::string text = HideSecrets(e.what(), m_strDbName);
        PostLog(m_pLogWnd, logtext::kConnectFailed, text.c_str());
        Stats().NoteError(text);
        return false;
    }
}

bool CDBScanner::Reconnect()
{
    // At least a second between attempts, so that an interval of 0 does not flood the log.
    const int nRetrySeconds = std::max(ScanInterval(), 1);
    for (;;) {
        if (!m_thread.Wait(nRetrySeconds)) {
            return false;
        }
        CScanCycle attempt(Stats());
        if (Connect(m_thread.StopToken())) {
            return true;
        }
        // Connect returns false for a failed login and for a stopped one alike; this check tells
        // them apart, so a stop ends the loop and a failure leads to another wait.
        if (m_thread.StopRequested()) {
            attempt.EndedByStop();
            return false;
        }
    }
}

void CDBScanner::ScanThread()
{
    int nCurId = 0;
    bool bProbed = false;
    for (;;) {
        try {
            for (;;) {
                {
                    const CScanCycle cycle(Stats());
                    // Set only after QueryMaxId returns: a first probe that throws is repeated
                    // after the reconnect. With a highest id of 100 at that moment, 101 is the
                    // first row that can be sent.
                    if (!bProbed) {
                        nCurId = QueryMaxId();
                        bProbed = true;
                    }
                    if (QueryMaxId() > nCurId) {
                        DeliverNewRows(nCurId);
                    }
                }
                // The cycle object's block has closed by now, so the pause is not part of the
                // cycle.
                if (!m_thread.Wait(ScanInterval())) {
                    return;
                }
            }
        } catch (const std::exception& e) {
            // Cancelled by our own stop: the database did not fail.
            if (m_thread.StopRequested()) {
                return;
            }
            const std::string text = HideSecrets(e.what(), m_strDbName);
            PostLog(m_pLogWnd, logtext::kEventScanError, text.c_str());
            Stats().NoteError(text);
        }
        // Events written while the database is away are sent once it is back: the current id
        // stays, and no new probe skips them.
        if (!Reconnect()) {
            return;
        }
    }
}

CScanWorker::CQuery CDBScanner::CancellableByStop(COdbcStatement& statement)
{
    // Holds the statement by reference. Callers declare the returned object after the statement,
    // so it is destroyed first and no cancel reaches a statement that is gone.
    return {m_thread, [&statement] { statement.Cancel(); }};
}

int CDBScanner::QueryMaxId()
{
    COdbcStatement result = m_pConnection->NewStatement(kQueryTimeoutSeconds);
    const CScanWorker::CQuery query = CancellableByStop(result);
    result.Execute(kMaxIdQuery);
    const std::size_t id = result.Want("id", COdbcStatement::Kind::Int);
    // max over an empty view yields one row holding NULL, which becomes 0; rows that arrive later
    // with ids from 1 up then all count as new.
    return result.Fetch() ? result.Int(id).value_or(0) : 0;
}

// nCurId is the caller's variable, so progress survives an exception: if rows 101 and 102 went out
// and the next Fetch throws, the query after the reconnect asks for ids above 102.
void CDBScanner::DeliverNewRows(int& nCurId)
{
    char sql[1024];
    std::snprintf(sql, sizeof sql, kRowQuery, nCurId);
    COdbcStatement rows = m_pConnection->NewStatement(kQueryTimeoutSeconds);
    const CScanWorker::CQuery query = CancellableByStop(rows);
    rows.Execute(sql);
    const CEventReader reader(rows);
    while (rows.Fetch()) {
        const EventColumns event = reader.Read();
        const std::string line = ToLineCodePage(BuildEventLine(event));
        m_pServer->Send(event.controlId, event.doorId, line.data(), line.size());
        // Moved only after Send returns; an exception while reading, building or sending a row
        // leaves the id below it, and the row is selected again.
        nCurId = event.eventId;
        Stats().RowRead(nCurId);
        PostLog(m_pLogWnd, logtext::kEventQueryResult, event.eventId, event.controlId, event.doorId);
    }
}
