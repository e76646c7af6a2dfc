/*
 * Sets up an ODBC environment with a connection handle under it, connects with a UTF-8 connection
 * string and hands out statements allocated on that connection. Open begins with Close, which
 * drops the handle of an open connection, so reopening allocates a new one under the same
 * environment. The open flag is set only once the driver has connected.
 */
#include "scanners/OdbcConnection.h"

#include "scanners/OdbcText.h"

#include "scanners/OdbcApi.h"

#include <cstdint>

namespace {

// ODBC takes integer attributes in its pointer parameter: the value itself is cast, not an
// address.
SQLPOINTER IntegerAttribute(std::intptr_t value) { return reinterpret_cast<SQLPOINTER>(value); }

} // namespace

std::unique_ptr<COdbcConnection> COdbcConnection::Create()
{
    auto connection = std::make_unique<COdbcConnection>(Token{});
    connection->m_env = COdbcHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE);
    // The ODBC version must be set before the environment can give a connection handle.
    if (!connection->m_env ||
        !SQL_SUCCEEDED(SQLSetEnvAttr(connection->m_env.get(), SQL_ATTR_ODBC_VERSION,
                                     IntegerAttribute(SQL_OV_ODBC3), 0))) {
        return nullptr;
    }
    connection->m_dbc = COdbcHandle(SQL_HANDLE_DBC, connection->m_env.get());
    if (!connection->m_dbc) {
        return nullptr;
    }
    return connection;
}

void COdbcConnection::Open(std::string_view connectionString, int nLoginTimeout)
{
    Close();
    // Empty after an open connection was closed; after a failed Open the handle is still there and
    // is used again.
    if (!m_dbc) {
        m_dbc = COdbcHandle(SQL_HANDLE_DBC, m_env.get());
        if (!m_dbc) {
            throw COdbcError(m_env.Diagnostics());
        }
    }
    // The login timeout has to be set before connecting to apply to this login.
    m_dbc.Check(SQLSetConnectAttr(m_dbc.get(), SQL_ATTR_LOGIN_TIMEOUT, IntegerAttribute(nLoginTimeout), 0));
    OdbcWideString text = Utf8ToOdbcWide(connectionString);
    SQLSMALLINT outLength = 0;
    m_dbc.Check(SQLDriverConnectW(m_dbc.get(), nullptr, text.data(), static_cast<SQLSMALLINT>(text.size()),
                                  nullptr, 0, &outLength, SQL_DRIVER_NOPROMPT));
    m_bOpen = true;
}

void COdbcConnection::Close() noexcept
{
    if (m_bOpen) {
        SQLDisconnect(m_dbc.get());
        m_bOpen = false;
        // A connection whose link was lost may refuse to disconnect cleanly; a fresh handle
        // keeps the next Open free of that state.
        m_dbc = COdbcHandle();
    }
}

COdbcStatement COdbcConnection::NewStatement(int nQueryTimeout)
{
    // The statement must be destroyed before Close, because SQLDisconnect itself drops the
    // statements of the connection.
    COdbcHandle statement(SQL_HANDLE_STMT, m_dbc.get());
    if (!statement) {
        throw COdbcError(m_dbc.Diagnostics());
    }
    // A driver without query timeouts still runs the query.
    SQLSetStmtAttr(statement.get(), SQL_ATTR_QUERY_TIMEOUT, IntegerAttribute(nQueryTimeout), 0);
    return COdbcStatement(std::move(statement));
}

COdbcStatement COdbcConnection::Execute(std::string_view sql, int nQueryTimeout)
{
    COdbcStatement statement = NewStatement(nQueryTimeout);
    statement.Execute(sql);
    return statement;
}
