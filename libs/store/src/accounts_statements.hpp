#pragma once
// Statement helpers of the account, profile and configuration modules: prepare a fixed text, bind the
// arguments as ?1, ?2 ... in order, and run it for its changes or its single row.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/sqlite/error.hpp>
#include <quorvane/sqlite/statement.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvane::store::statements {

// The failure of a single-row question that found no row.
[[nodiscard]] inline sqlite::Error no_rows() {
    return sqlite::Error{sqlite::ErrorKind::no_rows, sqlite::result_error, "Query returned no rows", -1};
}

[[nodiscard]] inline std::expected<void, sqlite::Error> bind_one(sqlite::Statement& s, int index,
                                                                 contracts::LocalId id) {
    return s.bind(index, id.value());
}
template <class T>
[[nodiscard]] std::expected<void, sqlite::Error> bind_one(sqlite::Statement& s, int index, const T& value) {
    return s.bind(index, value);
}

template <class... Args>
[[nodiscard]] std::expected<sqlite::Statement, sqlite::Error> prepare(sqlite::Connection& connection,
                                                                      std::string_view sql,
                                                                      const Args&... args) {
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    int index = 0;
    std::expected<void, sqlite::Error> bound;
    ((bound ? (bound = bind_one(*statement, ++index, args), 0) : 0), ...);
    if (!bound) return std::unexpected(std::move(bound.error()));
    return statement;
}

// Runs the statement to its end; the number of rows it changed.
template <class... Args>
[[nodiscard]] std::expected<std::int64_t, sqlite::Error> execute(sqlite::Connection& connection,
                                                                 std::string_view sql, const Args&... args) {
    auto statement = prepare(connection, sql, args...);
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (auto done = statement->execute(); !done) return std::unexpected(std::move(done.error()));
    return connection.changes();
}

// Column 0 of the first row as T; no row is the no-rows failure.
template <class T, class... Args>
[[nodiscard]] std::expected<T, sqlite::Error> query_one(sqlite::Connection& connection, std::string_view sql,
                                                        const Args&... args) {
    auto statement = prepare(connection, sql, args...);
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(no_rows());
    return statement->template get<T>(0);
}

// Column 0 of the first row as T, or nullopt without a row.
template <class T, class... Args>
[[nodiscard]] std::expected<std::optional<T>, sqlite::Error> query_optional(sqlite::Connection& connection,
                                                                            std::string_view sql,
                                                                            const Args&... args) {
    auto statement = prepare(connection, sql, args...);
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<T>();
    auto value = statement->template get<T>(0);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<T>(std::move(*value));
}

// The outcome of a write whose value is nothing.
template <class E>
[[nodiscard]] std::expected<void, E> discard_value(std::expected<std::monostate, E> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return {};
}

}  // namespace quorvane::store::statements
