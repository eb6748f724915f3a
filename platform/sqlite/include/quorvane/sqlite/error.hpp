#pragma once
// The one error of the SQLite layer: a failure SQLite reported (with its extended result code and
// message), or a failure of this layer's own checks while reading a row (no row, a column of another
// storage class, an integer out of range, a value that cannot be converted). Callers wrap it unchanged.

#include <string>
#include <string_view>

namespace quorvane::sqlite {

enum class ErrorKind {
    sqlite,                // SQLite returned a failure; `code` is its extended result code
    no_rows,               // a single-row query found no row
    wrong_column_type,     // the column holds another storage class than the reader accepts
    integer_out_of_range,  // an INTEGER that the target type cannot hold
    invalid_column_index,  // a column index beyond the result's columns
    invalid_column_name,   // no column of that name in the result
    invalid_utf8,          // a TEXT value that is not well-formed UTF-8
    conversion,     // a value of the right class that still cannot become the target (digest length, JSON)
    invalid_query,  // a row mapping found a value it refuses
    invalid_parameter,  // a parameter name the statement does not have
};

// SQLite's primary result codes that callers test for; the values are SQLite's own.
inline constexpr int result_error = 1;
inline constexpr int result_busy = 5;
inline constexpr int result_readonly = 8;
inline constexpr int result_constraint = 19;
inline constexpr int result_misuse = 21;

struct Error {
    ErrorKind kind = ErrorKind::sqlite;
    int code = result_error;  // extended result code; SQLITE_ERROR for this layer's own kinds
    std::string message;      // SQLite's message, or this layer's description naming column and value
    int column = -1;          // the column concerned, -1 when none

    [[nodiscard]] int primary_code() const { return code & 0xff; }

    friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace quorvane::sqlite
