#pragma once
// A small attendance database for tests and benchmarks: the three tables the SQLite scanner
// reads, with devices, employees and punches, and the line a client receives for a punch.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

struct sqlite3;

namespace testkit {

struct Device {
    int machineId;
    int doorId;
    std::string name;
    std::string ipAddress;
};

struct Employee {
    int enrollId;
    std::string name;
};

struct Punch {
    int id;
    int deviceId;
    int enrollId;
    std::string punchTime = "2020-03-14 08:01:02";
};

class AttendanceDb {
public:
    // Opens the file, creating it when missing; the tables come with CreateTables.
    explicit AttendanceDb(const std::filesystem::path& file);
    ~AttendanceDb();
    AttendanceDb(const AttendanceDb&) = delete;
    AttendanceDb& operator=(const AttendanceDb&) = delete;

    // DeviceLogRegister carries a DoorID of its own (always kLogDoorId), as some installations'
    // tables do: the device's DoorID must win over it.
    static constexpr int kLogDoorId = 99;
    // RowId: ID is the table's row id, so a plain scan meets rows in ID order. Plain: ID is an
    // ordinary column, and a plain scan meets rows in the order they were inserted.
    enum class IdColumn { RowId, Plain };
    void CreateTables(IdColumn idColumn = IdColumn::RowId);
    void AddDevice(const Device& device);
    void AddEmployee(const Employee& employee);
    // Inserts the punches in the order given and commits them in one transaction; inside a
    // transaction opened with Execute("begin") they join that one instead.
    void AddPunches(const std::vector<Punch>& punches);
    // Runs statements; throws std::runtime_error with the library's text on failure.
    void Execute(const std::string& sql);

    // Queries that never return, as on a database that stops answering. DeviceLogRegister becomes
    // a view of rows without end: its max(ID) never returns.
    void MakeLogEndless();
    // EmployeeMaster becomes a view whose EmployeeName for enrollId never comes: the join returns
    // the rows before that employee's first punch, then none.
    void MakeNameEndless(int enrollId);

    // The bytes a client receives for the punch; empty when it joins no device or no employee.
    std::string LineFor(const Punch& punch) const;
    // The "<MachineID>_<DoorID>" route of the punch's device; empty when the device is unknown.
    std::string RouteOf(const Punch& punch) const;

private:
    void InsertPunches(const std::vector<Punch>& punches);

    sqlite3* m_pDb = nullptr;
    std::map<int, Device> m_devices;
    std::map<int, Employee> m_employees;
};

} // namespace testkit
