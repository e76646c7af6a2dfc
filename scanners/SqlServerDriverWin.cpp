/*
 * Chooses the SQL Server driver for the connection string by asking the ODBC driver manager for
 * the installed names and taking the first match in order of preference. The names are listed anew
 * at each call, through a temporary environment that is freed before the choice is made.
 */
#include "scanners/SqlServerDriver.h"

#include "scanners/OdbcApi.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace {

// Best first. The oldest ("SQL Server") comes with every Windows.
constexpr std::array<std::wstring_view, 3> kPreferred{L"ODBC Driver 18 for SQL Server", L"ODBC Driver 17 for SQL Server",
                                                      L"SQL Server"};

// The names of the drivers that Windows' driver manager knows.
std::vector<std::wstring> InstalledDrivers()
{
    std::vector<std::wstring> names;
    SQLHENV env = SQL_NULL_HENV;
    // Without an environment the list stays empty, and the caller then settles for the last
    // preferred name.
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
        return names;
    }
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    std::array<SQLWCHAR, 512> name{};
    std::array<SQLWCHAR, 2048> attributes{};
    SQLSMALLINT nName = 0;
    SQLSMALLINT nAttributes = 0;
    // The first call starts the list and later ones continue it, until the driver manager reports
    // no more data or an error.
    for (SQLUSMALLINT direction = SQL_FETCH_FIRST;
         SQL_SUCCEEDED(SQLDriversW(env, direction, name.data(), static_cast<SQLSMALLINT>(name.size()), &nName,
                                   attributes.data(), static_cast<SQLSMALLINT>(attributes.size()), &nAttributes));
         direction = SQL_FETCH_NEXT) {
        names.emplace_back(name.data());
    }
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return names;
}

// Each wide character is narrowed on its own, which keeps only ASCII intact; the preferred names
// are all ASCII.
std::string Narrow(std::wstring_view ascii) { return std::string(ascii.begin(), ascii.end()); }

} // namespace

SqlServerDriver InstalledSqlServerDriver()
{
    const std::vector<std::wstring> installed = InstalledDrivers();
    std::wstring_view chosen = kPreferred.back();
    for (const std::wstring_view candidate : kPreferred) {
        if (std::find(installed.begin(), installed.end(), candidate) != installed.end()) {
            chosen = candidate;
            // Stopping at the first match keeps the best one: with driver 17 and "SQL Server"
            // installed, 17 is chosen.
            break;
        }
    }
    // ADO's connections were unencrypted unless asked; driver 18 would otherwise insist.
    return {"Driver={" + Narrow(chosen) + "}", false, "Encrypt=yes", "Encrypt=no"};
}
