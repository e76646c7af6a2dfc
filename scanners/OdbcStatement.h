#pragma once
// One statement: executed once, its result read row by row with its columns named.

#include "scanners/OdbcHandle.h"

#include "scanners/OdbcApi.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class COdbcStatement {
public:
    enum class Kind { Text, Int, Timestamp };

    // A statement handle not yet executed.
    explicit COdbcStatement(COdbcHandle statement) : m_stmt(std::move(statement)) {}

    // Runs sql and names the columns of its result. Throws COdbcError on failure.
    void Execute(std::string_view sql);
    // Any thread: asks the driver to end the execution or fetch in progress on this statement,
    // which then fails; nothing happens when none is in progress.
    void Cancel() const noexcept;

    // Picks the result column with this name (ASCII case ignored, as the servers compare
    // names) to be read as kind at every Fetch; returns its slot. Throws when there is none.
    std::size_t Want(std::string_view name, Kind kind);
    // Moves to the next row and reads every wanted column; false past the last row.
    bool Fetch();

    // The values of the current row; empty when NULL. Text is UTF-8.
    std::optional<std::string> Text(std::size_t slot) const;
    std::optional<int> Int(std::size_t slot) const;
    std::optional<SQL_TIMESTAMP_STRUCT> Timestamp(std::size_t slot) const;

private:
    using Value = std::variant<std::monostate, std::string, SQLINTEGER, SQL_TIMESTAMP_STRUCT>;
    struct Wanted {
        SQLUSMALLINT column;
        Kind kind;
        std::size_t slot;
    };

    Value Read(SQLUSMALLINT column, Kind kind) const;
    Value ReadText(SQLUSMALLINT column) const;

    COdbcHandle m_stmt;
    std::vector<std::string> m_columnNames;
    std::vector<Wanted> m_wanted;  // in column order: some drivers read columns only forwards
    std::vector<Value> m_values;   // by slot
};
