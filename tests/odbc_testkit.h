#pragma once
// Helpers for the tests that run the SQL Server scanner against real ODBC drivers: a driver
// list of the tests' own, a VEvent database in a SQLite file, the relay around the scanner,
// and a listener that plays the first steps of a SQL Server login.

#include "app/RunController.h"
#include "tests/TestKit.h"

#include <memory>
#include <optional>
#include <string>
#include <thread>

struct sqlite3;

namespace odbctest {

// Points unixODBC at an odbcinst.ini of the tests' own that registers SQLite3, FreeTDS and
// PostgreSQL Unicode, so no system file is needed. Call before the first ODBC call.
void RegisterDrivers();

// One VEvent row; the defaults are the documented example event.
struct TestEvent {
    int eventId = 1001;
    std::optional<std::string> eventTime = "2020-03-14 08:01:02";
    int controlId = 2;
    std::optional<std::string> name = "Ctrl-2";
    int doorId = 1;
    std::optional<std::string> doorName = "Main";
    int employeeId = 15;
    std::optional<std::string> employeeCode = "E015";
    std::optional<std::string> employeeName = "Guest";
    std::optional<std::string> englishName;
    int sex = 1;
    int deptId = 3;
    int jobId = 4;
    std::optional<std::string> cardNo = "815";
    int eventType = 0;
    std::optional<std::string> event = "Card OK";
    int level = 0;
};

// The event line of the documented example, as clients receive it.
inline const std::string kExampleLine =
    "EventID : 1001 EventTime : 2020-03-14 08:01:02.000 ControlID : 2 Name : Ctrl-2 DoorID : 1 "
    "DoorName : Main EmployeeID : 15 EmployeeCode : E015 EmployeeName : Guest EnglishName : NULL "
    "Sex : 1 DeptID : 3 JobID : 4 CardNo : 815 EventType : 0 Event : Card OK Level : 0";

// The table behind the view and one insert into it, in SQL that SQLite and PostgreSQL share.
std::string CreateEventsSql(const std::string& timeType);
std::string InsertSql(const TestEvent& event);

// A SQLite file with the table Events and the view VEvent over it, written through SQLite itself.
class CEventFile {
public:
    explicit CEventFile(const std::filesystem::path& path);
    ~CEventFile();
    CEventFile(const CEventFile&) = delete;
    CEventFile& operator=(const CEventFile&) = delete;
    void Exec(const std::string& sql);
    void Insert(const TestEvent& event) { Exec(InsertSql(event)); }
    // dbname for the relay: the SQLite ODBC driver on this file.
    std::string ConnectionString() const;

private:
    std::filesystem::path m_path;
    sqlite3* m_db = nullptr;
};

// The relay as the run controller builds it, in a scratch directory whose settings route
// controller 2, door 1 to one port.
class CRelay {
public:
    CRelay(const std::string& dbname, int scanInterval);
    ~CRelay();
    testkit::RecordingLog& log() { return m_log; }
    CRunController& controller() { return *m_run; }
    int port() const { return m_port; }
    // A client on the routed port, once the server has filed it.
    testkit::Client Connect();
    // Inserts unrouted rows (ids from nextId on) until the scanner sends one, which proves that
    // its first probe is behind it; returns the next free id.
    int WaitUntilScanning(const std::function<void(const TestEvent&)>& insert, int nextId);
    // Every log line so far, joined, for messages on failure.
    std::string LogText() const;

private:
    testkit::ScopedWorkDir m_dir;
    testkit::RecordingLog m_log;
    int m_port;
    std::unique_ptr<CRunController> m_run;
};

// Accepts one connection on 127.0.0.1 and answers a TDS pre-login with "no encryption", then
// records the login packet that follows and closes.
class CFakeTdsServer {
public:
    CFakeTdsServer();
    ~CFakeTdsServer();
    int port() const { return m_port; }
    // The login packet's bytes, once it came (empty after the timeout).
    std::string WaitForLogin(std::chrono::milliseconds timeout);

private:
    void Serve();

    int m_listenFd = -1;
    int m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_login;
    bool m_done = false;
    std::thread m_thread;
};

// text in UTF-16LE, as TDS login packets carry names.
std::string Utf16Le(const std::string& ascii);

} // namespace odbctest
