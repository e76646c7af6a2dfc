/*
 * Runs one SQL statement through ODBC and hands its rows out as typed optional values. Execute
 * must come first, as Want looks names up among the columns it recorded; Fetch then fills one slot
 * per Want, and the getters read those slots. A slot that holds NULL, or a value of another kind
 * than the getter's, reads as empty.
 */
#include "scanners/OdbcStatement.h"

#include "base/TextKit.h"
#include "scanners/OdbcText.h"

#include <algorithm>
#include <array>

namespace {

template <typename T>
std::optional<T> Get(const auto& value)
{
    const T* held = std::get_if<T>(&value);
    return held != nullptr ? std::optional<T>(*held) : std::nullopt;
}

} // namespace

void COdbcStatement::Execute(std::string_view sql)
{
    OdbcWideString text = Utf8ToOdbcWide(sql);
    const SQLRETURN rc = SQLExecDirectW(m_stmt.get(), text.data(), static_cast<SQLINTEGER>(text.size()));
    // SQL_NO_DATA is what an update or delete that touches no row returns, so it is not taken for
    // a failure.
    if (rc != SQL_NO_DATA) {
        m_stmt.Check(rc);
    }
    SQLSMALLINT count = 0;
    m_stmt.Check(SQLNumResultCols(m_stmt.get(), &count));
    for (SQLUSMALLINT column = 1; column <= count; ++column) {
        std::array<SQLWCHAR, 256> name{};
        SQLSMALLINT length = 0;
        SQLSMALLINT type = 0;
        SQLULEN size = 0;
        SQLSMALLINT digits = 0;
        SQLSMALLINT nullable = 0;
        m_stmt.Check(SQLDescribeColW(m_stmt.get(), column, name.data(), static_cast<SQLSMALLINT>(name.size()),
                                     &length, &type, &size, &digits, &nullable));
        // Names are kept in column order, so the index plus one is the ODBC column number that
        // Want computes.
        m_columnNames.push_back(
            OdbcWideToUtf8(name.data(), std::clamp<std::size_t>(length, 0, name.size() - 1)));
    }
}

void COdbcStatement::Cancel() const noexcept { SQLCancel(m_stmt.get()); }

std::size_t COdbcStatement::Want(std::string_view name, Kind kind)
{
    const auto found = std::ranges::find_if(m_columnNames, [&](const std::string& n) { return EqualsNoCase(n, name); });
    if (found == m_columnNames.end()) {
        throw COdbcError("no column named " + std::string(name) + " in the result");
    }
    const auto column = static_cast<SQLUSMALLINT>(found - m_columnNames.begin() + 1);
    const Wanted wanted{column, kind, m_values.size()};
    // Kept sorted by column while slots follow the order of the calls: wanting column 5 and then 2
    // gives slots 0 and 1, but Fetch reads 2 before 5.
    m_wanted.insert(std::ranges::upper_bound(m_wanted, column, {}, &Wanted::column), wanted);
    m_values.emplace_back();
    return wanted.slot;
}

bool COdbcStatement::Fetch()
{
    const SQLRETURN rc = SQLFetch(m_stmt.get());
    if (rc == SQL_NO_DATA) {
        return false;
    }
    m_stmt.Check(rc);
    for (const Wanted& wanted : m_wanted) {
        m_values[wanted.slot] = Read(wanted.column, wanted.kind);
    }
    return true;
}

COdbcStatement::Value COdbcStatement::Read(SQLUSMALLINT column, Kind kind) const
{
    SQLLEN indicator = 0;
    switch (kind) {
    case Kind::Text:
        return ReadText(column);
    case Kind::Int: {
        SQLINTEGER value = 0;
        m_stmt.Check(SQLGetData(m_stmt.get(), column, SQL_C_SLONG, &value, sizeof value, &indicator));
        return indicator == SQL_NULL_DATA ? Value{} : Value{value};
    }
    case Kind::Timestamp: {
        SQL_TIMESTAMP_STRUCT value{};
        m_stmt.Check(SQLGetData(m_stmt.get(), column, SQL_C_TYPE_TIMESTAMP, &value, sizeof value, &indicator));
        return indicator == SQL_NULL_DATA ? Value{} : Value{value};
    }
    }
    return {};
}

// SQLGetData hands a long text over in pieces and reports the bytes that were left before each
// call. With two-byte units, a text of 600 reports 1200 bytes and yields 511 units, then reports
// 178 bytes and yields the last 89. The pieces are joined before conversion, so a surrogate pair
// split between two calls stays whole.
COdbcStatement::Value COdbcStatement::ReadText(SQLUSMALLINT column) const
{
    OdbcWideString text;
    std::array<SQLWCHAR, 512> chunk{};
    constexpr std::size_t kChunkUnits = chunk.size() - 1;  // one unit for the terminator
    for (;;) {
        SQLLEN indicator = 0;
        const SQLRETURN rc = SQLGetData(m_stmt.get(), column, SQL_C_WCHAR, chunk.data(),
                                        static_cast<SQLLEN>(chunk.size() * sizeof(SQLWCHAR)), &indicator);
        if (rc == SQL_NO_DATA) {
            break;
        }
        m_stmt.Check(rc);
        // NULL gives the empty variant, whereas a text of no length gives an empty string.
        if (indicator == SQL_NULL_DATA) {
            return {};
        }
        const bool whole = indicator != SQL_NO_TOTAL && static_cast<std::size_t>(indicator) / sizeof(SQLWCHAR) <= kChunkUnits;
        text.append(chunk.data(), whole ? static_cast<std::size_t>(indicator) / sizeof(SQLWCHAR) : kChunkUnits);
        if (rc == SQL_SUCCESS || whole) {
            break;
        }
    }
    return OdbcWideToUtf8(text.data(), text.size());
}

std::optional<std::string> COdbcStatement::Text(std::size_t slot) const { return Get<std::string>(m_values.at(slot)); }

std::optional<int> COdbcStatement::Int(std::size_t slot) const { return Get<SQLINTEGER>(m_values.at(slot)); }

std::optional<SQL_TIMESTAMP_STRUCT> COdbcStatement::Timestamp(std::size_t slot) const
{
    return Get<SQL_TIMESTAMP_STRUCT>(m_values.at(slot));
}
