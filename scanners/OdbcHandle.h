#pragma once
// The owner of one ODBC handle, and the error that carries a failed call's diagnostics.

#include "scanners/OdbcApi.h"

#include <stdexcept>
#include <string>
#include <utility>

// A failed ODBC call; what() is the driver's diagnostic text (UTF-8), empty when it gave none.
class COdbcError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class COdbcHandle {
public:
    COdbcHandle() = default;
    // Allocates a handle of this type under parent; empty when the driver manager refuses.
    COdbcHandle(SQLSMALLINT type, SQLHANDLE parent);
    ~COdbcHandle();
    COdbcHandle(COdbcHandle&& other) noexcept
        : m_type(other.m_type), m_handle(std::exchange(other.m_handle, nullptr)) {}
    COdbcHandle& operator=(COdbcHandle&& other) noexcept;
    COdbcHandle(const COdbcHandle&) = delete;
    COdbcHandle& operator=(const COdbcHandle&) = delete;

    explicit operator bool() const noexcept { return m_handle != nullptr; }
    SQLHANDLE get() const noexcept { return m_handle; }

    // The diagnostic records of the last call on this handle, joined with "; ".
    std::string Diagnostics() const;
    // Throws COdbcError with the diagnostics when rc is neither success nor success with info.
    void Check(SQLRETURN rc) const;

private:
    SQLSMALLINT m_type = 0;
    SQLHANDLE m_handle = nullptr;
};
