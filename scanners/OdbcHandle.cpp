/*
 * Owns one ODBC handle from allocation to release and turns the diagnostic records left on it into
 * the text of a COdbcError. An empty owner holds nullptr: its destructor frees nothing and its
 * diagnostics are empty text.
 */
#include "scanners/OdbcHandle.h"

#include "scanners/OdbcText.h"

#include "scanners/OdbcApi.h"

#include <algorithm>
#include <vector>

COdbcHandle::COdbcHandle(SQLSMALLINT type, SQLHANDLE parent) : m_type(type)
{
    if (!SQL_SUCCEEDED(SQLAllocHandle(type, parent, &m_handle))) {
        m_handle = nullptr;
    }
}

COdbcHandle::~COdbcHandle()
{
    if (m_handle != nullptr) {
        SQLFreeHandle(m_type, m_handle);
    }
}

COdbcHandle& COdbcHandle::operator=(COdbcHandle&& other) noexcept
{
    if (this != &other) {
        // The old handle moves into a local and is freed at the end of this block, after the new
        // one has been taken over.
        COdbcHandle old(std::move(*this));
        m_type = other.m_type;
        m_handle = std::exchange(other.m_handle, nullptr);
    }
    return *this;
}

std::string COdbcHandle::Diagnostics() const
{
    std::vector<std::string> records;
    // Records are numbered from 1; the loop ends at the first number without a record, as
    // SQL_NO_DATA is not a success.
    for (SQLSMALLINT number = 1; m_handle != nullptr; ++number) {
        SQLWCHAR state[6] = {};
        SQLINTEGER nativeError = 0;
        SQLWCHAR message[1024] = {};
        SQLSMALLINT length = 0;
        const SQLRETURN rc = SQLGetDiagRecW(m_type, m_handle, number, state, &nativeError, message,
                                            static_cast<SQLSMALLINT>(std::size(message)), &length);
        if (!SQL_SUCCEEDED(rc)) {
            break;
        }
        // The reported length is that of the whole message even when it was cut: 3000 units in
        // this buffer of 1024 give 1023, a negative length gives 0.
        const auto units = std::min<std::size_t>(length < 0 ? 0 : length, std::size(message) - 1);
        std::string record = OdbcWideToUtf8(message, units);
        // Drivers repeat a record now and then; once is enough for the log.
        if (std::ranges::find(records, record) == records.end()) {
            records.push_back(std::move(record));
        }
    }
    std::string text;
    for (const std::string& record : records) {
        text += (text.empty() ? "" : "; ") + record;
    }
    return text;
}

void COdbcHandle::Check(SQLRETURN rc) const
{
    if (!SQL_SUCCEEDED(rc)) {
        throw COdbcError(Diagnostics());
    }
}
