#pragma once
// A query's rows as one text, for tests that compare what a database holds. Header only, so that
// every test can use it without linking the test support library.

#include <string>
#include <string_view>

#include "quorvane/sqlite/connection.hpp"

namespace quorvane::testing {

// The SQL text of a string literal, for statements that tests write themselves.
inline std::string sql_literal(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// How a BLOB column is written: its size ("<5 bytes>") or "blob:" and its bytes.
enum class BlobForm { size, bytes };

// Every row of `sql` as its columns joined by '|', rows joined by '\n'; NULL is written "NULL". A
// failure is returned as "error: <message>".
inline std::string sqlite_rows(sqlite::Connection& connection, std::string_view sql,
                               BlobForm blobs = BlobForm::size) {
    auto statement = connection.prepare(sql);
    if (!statement) return "error: " + statement.error().message;
    std::string out;
    for (;;) {
        auto row = statement->step();
        if (!row) return "error: " + row.error().message;
        if (!*row) return out;
        if (!out.empty()) out += '\n';
        for (int i = 0; i < statement->column_count(); ++i) {
            if (i > 0) out += '|';
            switch (statement->column_type(i)) {
                case sqlite::ValueType::null:
                    out += "NULL";
                    break;
                case sqlite::ValueType::integer:
                    out += std::to_string(*statement->int64(i));
                    break;
                case sqlite::ValueType::blob: {
                    const auto bytes = *statement->bytes(i);
                    out += blobs == BlobForm::size ? "<" + std::to_string(bytes.size()) + " bytes>"
                                                   : "blob:" + std::string(bytes.begin(), bytes.end());
                    break;
                }
                default:
                    out += statement->text(i).value_or("<not text>");
            }
        }
    }
}

}  // namespace quorvane::testing
