#include "tests/odbc_testkit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace odbctest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The driver list lives as long as the test process.
struct DriverList {
    // The process id keeps test processes that run side by side from sharing a directory.
    fs::path dir = fs::temp_directory_path() / ("relayvane-odbcinst-" + std::to_string(::getpid()));
    DriverList()
    {
        fs::create_directories(dir);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the environment points to it.
        std::ofstream(dir / "odbcinst.ini") << "[SQLite3]\nDriver=libsqlite3odbc.so\n\n"
                                               "[FreeTDS]\nDriver=libtdsodbc.so\n\n"
                                               "[PostgreSQL Unicode]\nDriver=psqlodbcw.so\n";
        ::setenv("ODBCSYSINI", dir.c_str(), 1);
        ::setenv("ODBCINSTINI", "odbcinst.ini", 1);
    }
    ~DriverList()
    {
        // With an error code, remove_all does not throw for a failed removal, which would end the
        // process if it escaped a destructor.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

// A missing value becomes the bare word NULL, an empty one becomes ''. A quote inside the text is
// doubled, so O'Neil becomes 'O''Neil'.
std::string Quoted(const std::optional<std::string>& text)
{
    if (!text) {
        return "NULL";
    }
    std::string quoted = "'";
    for (const char c : *text) {
        quoted += c;
        if (c == '\'') {
            quoted += '\'';
        }
    }
    return quoted + "'";
}

// Reads one TDS packet (header and body); empty when the peer closed or went quiet.
std::string ReadPacket(int fd)
{
    std::string packet;
    // A TDS header has 8 bytes, and its length field counts the header too.
    std::size_t wanted = 8;
    while (packet.size() < wanted) {
        pollfd p{fd, POLLIN, 0};
        char buffer[4096];
        // The 10 seconds apply to each wait for more bytes, not to the packet as a whole.
        if (::poll(&p, 1, 10000) <= 0) {
            return {};
        }
        // Never asks for more than the packet still lacks, so bytes of the next packet stay in the
        // socket.
        const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, wanted - packet.size()), 0);
        if (got <= 0) {
            return {};
        }
        packet.append(buffer, static_cast<std::size_t>(got));
        if (packet.size() >= 4 && wanted == 8) {
            // The length is in bytes 2 and 3, high byte first: 0x01 and 0x2C give 300. The casts
            // matter because a signed char of 0x80 or more would turn negative. A stated length
            // below 8 counts as a bare header.
            wanted = std::max<std::size_t>(8, (static_cast<unsigned char>(packet[2]) << 8) | static_cast<unsigned char>(packet[3]));
        }
    }
    return packet;
}

} // namespace

// The local static is built on the first call and later calls do nothing, so each relay can call
// this.
void RegisterDrivers() { static const DriverList drivers; }

std::string CreateEventsSql(const std::string& timeType)
{
    return "create table Events (EventID integer, EventTime " + timeType +
           ", ControlID integer, Name varchar(50), DoorID integer, DoorName varchar(50), "
           "EmployeeID integer, EmployeeCode varchar(50), EmployeeName varchar(50), EnglishName varchar(50), "
           "Sex integer, DeptID integer, JobID integer, CardNo varchar(50), EventType integer, "
           "Event varchar(2000), Level integer); "
           "create view VEvent as select * from Events;";
}

std::string InsertSql(const TestEvent& e)
{
    const auto n = [](int value) { return std::to_string(value); };
    // The insert names no columns, so the order of the values must match the create table
    // statement above.
    return "insert into Events values (" + n(e.eventId) + ", " + Quoted(e.eventTime) + ", " + n(e.controlId) + ", " +
           Quoted(e.name) + ", " + n(e.doorId) + ", " + Quoted(e.doorName) + ", " + n(e.employeeId) + ", " +
           Quoted(e.employeeCode) + ", " + Quoted(e.employeeName) + ", " + Quoted(e.englishName) + ", " + n(e.sex) +
           ", " + n(e.deptId) + ", " + n(e.jobId) + ", " + Quoted(e.cardNo) + ", " + n(e.eventType) + ", " +
           Quoted(e.event) + ", " + n(e.level) + ")";
}

CEventFile::CEventFile(const fs::path& path) : m_path(path)
{
    if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK) {
        throw std::runtime_error("cannot open " + path.string());
    }
    // The relay reads the same file, so a write can meet its lock. SQLite then retries for up to
    // 10 seconds instead of failing at once.
    sqlite3_busy_timeout(m_db, 10000);
    // The path must not already hold these tables, or the create fails and the constructor throws.
    Exec(CreateEventsSql("datetime"));
}

CEventFile::~CEventFile() { sqlite3_close(m_db); }

void CEventFile::Exec(const std::string& sql)
{
    char* error = nullptr;
    if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        // Copied first, because the message belongs to SQLite and is freed before the throw.
        const std::string text = error != nullptr ? error : "?";
        sqlite3_free(error);
        throw std::runtime_error(sql + ": " + text);
    }
}

std::string CEventFile::ConnectionString() const { return "Driver=SQLite3;Database=" + m_path.string(); }

CRelay::CRelay(const std::string& dbname, int scanInterval) : m_port(testkit::FreePort())
{
    RegisterDrivers();
    m_dir.WriteFile("Relayvane.ini", "[database]\ndbtype=0\ndbname=" + dbname +
                                         "\nscan_interval=" + std::to_string(scanInterval) +
                                         "\n[network]\ncount=1\nCONTROLID0=2\nDOORID0=1\nLISTEN_PORT0=" +
                                         std::to_string(m_port) + "\n");
    m_run = std::make_unique<CRunController>(&m_log);
}

// The controller holds a pointer to m_log, so it must go first, whatever order the members are
// declared in.
CRelay::~CRelay() { m_run.reset(); }

testkit::Client CRelay::Connect()
{
    testkit::Client client(m_port);
    const std::string filed = "new client, ip = 127.0.0.1, port = " + std::to_string(client.LocalPort());
    // The kernel completes a connection before the server has taken it in, and an event sent in
    // that gap would miss the client. The local port tells this client's line from others. A fatal
    // assertion cannot be used in a function that returns a value.
    EXPECT_TRUE(m_log.WaitForLine(filed)) << LogText();
    return client;
}

// A row written before the first probe counts as old and is never logged, so each try writes a new
// row with the next id and gives it 5 seconds. Starting at 10, if 10 is passed over and 11 is
// logged, the result is 12. After a minute the test is marked failed, but the caller goes on.
int CRelay::WaitUntilScanning(const std::function<void(const TestEvent&)>& insert, int nextId)
{
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        TestEvent canary;
        canary.eventId = nextId++;
        canary.controlId = 9;
        canary.doorId = 9;
        insert(canary);
        const std::string sent = "query result : ID = " + std::to_string(canary.eventId) + ", ControlID = 9, DoorID = 9";
        if (m_log.WaitForLine(sent, 5s)) {
            return nextId;
        }
    }
    ADD_FAILURE() << "the scanner never sent a row\n" << LogText();
    return nextId;
}

std::string CRelay::LogText() const
{
    std::string text;
    for (const auto& line : m_log.Lines()) {
        text += line + "\n";
    }
    return text;
}

CFakeTdsServer::CFakeTdsServer()
{
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listenFd, 4) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("fake TDS listener failed");
    }
    m_port = ntohs(address.sin_port);
    // Started last, once the socket and port that it and the test rely on are ready.
    m_thread = std::thread([this] { Serve(); });
}

CFakeTdsServer::~CFakeTdsServer()
{
    ::shutdown(m_listenFd, SHUT_RDWR);
    // Shutting the socket down wakes Serve if no client ever came, so the join need not sit out
    // its 60 seconds. The descriptor is closed only after the join, while no thread can still use
    // it.
    m_thread.join();
    ::close(m_listenFd);
}

void CFakeTdsServer::Serve()
{
    std::string login;
    pollfd p{m_listenFd, POLLIN, 0};
    const int fd = ::poll(&p, 1, 60000) > 0 ? ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    // Later attempts (other protocol versions) find the port closed rather than hang.
    ::shutdown(m_listenFd, SHUT_RDWR);
    if (fd >= 0) {
        // 0x12 marks a pre-login packet. After anything else, or silence, the login stays empty.
        if (ReadPacket(fd).starts_with('\x12')) {
            // Pre-login answer: version 15.0.2000, encryption not supported.
            static const unsigned char kReply[] = {0x04, 0x01, 0x00, 0x1A, 0x00, 0x00, 0x01, 0x00,
                                                   0x00, 0x00, 0x0B, 0x00, 0x06, 0x01, 0x00, 0x11, 0x00, 0x01, 0xFF,
                                                   0x0F, 0x00, 0x07, 0xD0, 0x00, 0x00, 0x02};
            ::send(fd, kReply, sizeof kReply, MSG_NOSIGNAL);
            login = ReadPacket(fd);
        }
        ::close(fd);
    }
    {
        std::lock_guard lock(m_mutex);
        m_login = std::move(login);
        // Set even when no login came, so that WaitForLogin returns early with an empty string
        // instead of using up its timeout.
        m_done = true;
    }
    m_changed.notify_all();
}

std::string CFakeTdsServer::WaitForLogin(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // The predicate covers both a spurious wake-up and a login that was recorded before the wait
    // began.
    m_changed.wait_for(lock, timeout, [this] { return m_done; });
    return m_login;
}

// Correct for ASCII only, where each character is its own byte followed by a zero: "sa" becomes 73
// 00 61 00 in hex.
std::string Utf16Le(const std::string& ascii)
{
    std::string wide;
    for (const char c : ascii) {
        wide += c;
        wide += '\0';
    }
    return wide;
}

} // namespace odbctest
