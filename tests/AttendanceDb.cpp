#include "tests/AttendanceDb.h"

#include "tests/TestKit.h"

#include <sqlite3.h>

#include <stdexcept>

namespace testkit {

namespace {

// A prepared statement that is finalized however the scope ends.
class Statement {
public:
    Statement(sqlite3* pDb, const char* sql)
    {
        if (sqlite3_prepare_v2(pDb, sql, -1, &m_pStmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(pDb));
        }
    }
    ~Statement() { sqlite3_finalize(m_pStmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Numbers are bound before texts, although the parameters come the other way round, so the SQL
    // must have its integer placeholders first: two numbers and two texts fill placeholders 1 and
    // 2, then 3 and 4.
    void Run(sqlite3* pDb, std::initializer_list<std::string_view> texts, std::initializer_list<int> numbers)
    {
        int index = 1;
        for (const int number : numbers) {
            sqlite3_bind_int(m_pStmt, index++, number);
        }
        for (const std::string_view text : texts) {
            // SQLITE_STATIC makes SQLite keep the pointer without copying, which works because the
            // caller's strings outlive the step below.
            sqlite3_bind_text(m_pStmt, index++, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        }
        if (sqlite3_step(m_pStmt) != SQLITE_DONE) {
            throw std::runtime_error(sqlite3_errmsg(pDb));
        }
        // Puts the statement back to its start, so InsertPunches can run it again with new values.
        sqlite3_reset(m_pStmt);
    }

private:
    sqlite3_stmt* m_pStmt = nullptr;
};

} // namespace

AttendanceDb::AttendanceDb(const std::filesystem::path& file)
{
    // SQLite takes UTF-8 paths on every platform.
    const std::u8string path = file.u8string();
    if (sqlite3_open(reinterpret_cast<const char*>(path.c_str()), &m_pDb) != SQLITE_OK) {
        const std::string error = sqlite3_errmsg(m_pDb);
        sqlite3_close(m_pDb);
        throw std::runtime_error("cannot open " + file.string() + ": " + error);
    }
    // The relay reads while we write; our writes wait for its reads instead of failing.
    sqlite3_busy_timeout(m_pDb, 10000);
}

AttendanceDb::~AttendanceDb() { sqlite3_close(m_pDb); }

void AttendanceDb::Execute(const std::string& sql)
{
    char* pError = nullptr;
    if (sqlite3_exec(m_pDb, sql.c_str(), nullptr, nullptr, &pError) != SQLITE_OK) {
        const std::string error = pError != nullptr ? pError : sqlite3_errmsg(m_pDb);
        sqlite3_free(pError);
        throw std::runtime_error(error + " in: " + sql);
    }
}

void AttendanceDb::MakeLogEndless()
{
    // One transaction, so a reader on another connection finds either the table or the view, not a
    // gap between them.
    Execute("begin; drop table DeviceLogRegister;"
            "create view DeviceLogRegister as " + kEndlessSequence + "select x as ID from n; commit;");
}

void AttendanceDb::MakeNameEndless(int enrollId)
{
    // The case runs the endless select just for this employee: with enrollId 7 the row of 3 yields
    // its name at once, while the name of 7 keeps searching for an x below 0.
    Execute("begin; alter table EmployeeMaster rename to Staff;"
            "create view EmployeeMaster as select EnrollID, case when EnrollID = " + std::to_string(enrollId) +
            " then (" + kEndlessSequence + "select x from n where x < 0) else EmployeeName end as EmployeeName"
            " from Staff; commit;");
}

void AttendanceDb::CreateTables(IdColumn idColumn)
{
    const std::string id = idColumn == IdColumn::RowId ? "ID integer primary key" : "ID integer not null";
    Execute("create table DeviceLogRegister (" + id + ", DeviceID integer, EnrollID integer,"
            " PunchTime text, DoorID integer, VerifyMode integer);"
            "create table DeviceMaster (MachineID integer primary key, DoorID integer, DeviceName text,"
            " IPAddress text);"
            "create table EmployeeMaster (EnrollID integer primary key, EmployeeName text);");
}

void AttendanceDb::AddDevice(const Device& device)
{
    Statement insert(m_pDb, "insert into DeviceMaster values (?, ?, ?, ?)");
    // Inserted before the map is touched: a duplicate MachineID throws here and leaves the earlier
    // entry in place.
    insert.Run(m_pDb, {device.name, device.ipAddress}, {device.machineId, device.doorId});
    m_devices[device.machineId] = device;
}

void AttendanceDb::AddEmployee(const Employee& employee)
{
    Statement insert(m_pDb, "insert into EmployeeMaster values (?, ?)");
    insert.Run(m_pDb, {employee.name}, {employee.enrollId});
    m_employees[employee.enrollId] = employee;
}

void AttendanceDb::AddPunches(const std::vector<Punch>& punches)
{
    // Autocommit is off inside an open transaction, where a second begin would fail. If an insert
    // throws there, ending the transaction is left to whoever opened it.
    if (sqlite3_get_autocommit(m_pDb) == 0) {
        InsertPunches(punches);
        return;
    }
    Execute("begin");
    try {
        InsertPunches(punches);
    } catch (...) {
        Execute("rollback");
        throw;
    }
    Execute("commit");
}

void AttendanceDb::InsertPunches(const std::vector<Punch>& punches)
{
    const std::string sql =
        "insert into DeviceLogRegister values (?, ?, ?, ?, " + std::to_string(kLogDoorId) + ", 1)";
    Statement insert(m_pDb, sql.c_str());
    for (const Punch& punch : punches) {
        insert.Run(m_pDb, {punch.punchTime}, {punch.id, punch.deviceId, punch.enrollId});
    }
}

std::string AttendanceDb::LineFor(const Punch& punch) const
{
    const auto device = m_devices.find(punch.deviceId);
    const auto employee = m_employees.find(punch.enrollId);
    if (device == m_devices.end() || employee == m_employees.end()) {
        return {};
    }
    const Device& d = device->second;
    return "ID : " + std::to_string(punch.id) + " PunchTime : " + punch.punchTime +
           " MachineID : " + std::to_string(d.machineId) + " DeviceName : " + d.name +
           " IPAddress : " + d.ipAddress + " DoorID : " + std::to_string(d.doorId) +
           " EnrollID : " + std::to_string(punch.enrollId) + " EmployeeName : " + employee->second.name;
}

std::string AttendanceDb::RouteOf(const Punch& punch) const
{
    const auto device = m_devices.find(punch.deviceId);
    if (device == m_devices.end()) {
        return {};
    }
    return std::to_string(device->second.machineId) + "_" + std::to_string(device->second.doorId);
}

} // namespace testkit
