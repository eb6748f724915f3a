#pragma once
// Reading rows into records: a statement is stepped row by row, each row goes through a fixed mapping,
// and the records come back in statement order; the first failing column ends the read. The column
// conversions of the SQLite layer (sqlite::Statement) apply, plus the store's own value types: a LocalId
// must be 1 or more, a digest exactly 32 bytes. Every failure here is a SQLite-layer error, so it
// reaches callers as StoreError::Sql, except the id collection, which is Invalid.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/sqlite/error.hpp>
#include <quorvane/sqlite/statement.hpp>
#include <quorvane/store/error.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvane::store {

// INTEGER of 1 or more; 0 or less is the integer-out-of-range error with the column index and value.
[[nodiscard]] std::expected<contracts::LocalId, sqlite::Error> local_id(const sqlite::Statement& row,
                                                                        int index);
[[nodiscard]] std::expected<std::optional<contracts::LocalId>, sqlite::Error> optional_local_id(
    const sqlite::Statement& row, int index);
// BLOB of exactly 32 bytes; another length is a conversion error.
[[nodiscard]] std::expected<contracts::Fingerprint, sqlite::Error> fingerprint(const sqlite::Statement& row,
                                                                               int index);
[[nodiscard]] std::expected<std::optional<contracts::Fingerprint>, sqlite::Error> optional_fingerprint(
    const sqlite::Statement& row, int index);
// A server reference of `account`: remote_id as text, remote_rev as optional text.
[[nodiscard]] std::expected<contracts::RemoteRef, sqlite::Error> remote_ref(const sqlite::Statement& row,
                                                                            contracts::LocalId account,
                                                                            int remote_id_index,
                                                                            int remote_rev_index);

// Steps `statement` to its end, mapping every row with `map(const sqlite::Statement&)`, which returns
// std::expected<R, sqlite::Error>. The first error is returned and the records so far discarded.
template <class Map>
[[nodiscard]] auto read_rows(sqlite::Statement& statement, Map map)
    -> std::expected<std::vector<typename std::invoke_result_t<Map, const sqlite::Statement&>::value_type>,
                     sqlite::Error> {
    using Record = typename std::invoke_result_t<Map, const sqlite::Statement&>::value_type;
    std::vector<Record> records;
    for (;;) {
        auto row = statement.step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return records;
        auto record = map(std::as_const(statement));
        if (!record) {
            statement.reset();
            return std::unexpected(std::move(record.error()));
        }
        records.push_back(std::move(*record));
    }
}

// The LocalId of a row id; 0 or less fails with Invalid("ID must be a positive SQLite row ID").
[[nodiscard]] std::expected<contracts::LocalId, StoreError> positive_local_id(std::int64_t row_id);

// Ascending LocalIds from a sorted set of row ids; the first id of 0 or less fails with
// Invalid("ID must be a positive SQLite row ID").
[[nodiscard]] std::expected<std::vector<contracts::LocalId>, StoreError> collect_local_ids(
    const std::set<std::int64_t>& row_ids);

// The full-text phrases of a search text: split at Unicode white space, empty words skipped, each word's
// double quotes doubled and the word enclosed in double quotes, so that no word is read as FTS5 syntax.
[[nodiscard]] std::vector<std::string> search_terms(std::string_view text);

}  // namespace quorvane::store
