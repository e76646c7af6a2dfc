#pragma once
// One ODBC connection with its own environment. Every call throws COdbcError on failure.

#include "scanners/OdbcHandle.h"
#include "scanners/OdbcStatement.h"

#include <memory>
#include <string_view>

class COdbcConnection {
    struct Token {};

public:
    // Null when the driver manager cannot give an environment and a connection handle.
    static std::unique_ptr<COdbcConnection> Create();
    explicit COdbcConnection(Token) {}
    ~COdbcConnection() { Close(); }
    COdbcConnection(const COdbcConnection&) = delete;
    COdbcConnection& operator=(const COdbcConnection&) = delete;

    // Connects with an ODBC connection string, giving up after nLoginTimeout seconds.
    void Open(std::string_view connectionString, int nLoginTimeout);
    // Disconnects when connected; the object can be opened again.
    void Close() noexcept;
    bool IsOpen() const noexcept { return m_bOpen; }

    // A new statement, not yet executed; the driver cancels it after nQueryTimeout seconds.
    COdbcStatement NewStatement(int nQueryTimeout);
    // Runs one statement; the driver cancels it after nQueryTimeout seconds.
    COdbcStatement Execute(std::string_view sql, int nQueryTimeout);

private:
    COdbcHandle m_env;
    COdbcHandle m_dbc;
    bool m_bOpen = false;
};
