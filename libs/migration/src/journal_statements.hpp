#pragma once
// What every journal operation shares: the hand-off to the blocking pool, statements prepared and
// bound by position, the deferred transaction, and the one mapping of SQLite and JSON failures onto
// the migration error.

#include "quorvane/migration/journal.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorvane/json/codec.hpp"
#include "quorvane/runtime/blocking.hpp"
#include "quorvane/sqlite/statement.hpp"

namespace quorvane::migration::journal::detail {

[[nodiscard]] inline Error journal_failure() {
    return Error::Journal{std::string(journal_failure_text)};
}

template <class T>
[[nodiscard]] Result<T> db(std::expected<T, sqlite::Error> value) {
    if (!value) return std::unexpected(from_sqlite(value.error()));
    return std::move(*value);
}

[[nodiscard]] inline Result<void> db(std::expected<void, sqlite::Error> value) {
    if (!value) return std::unexpected(from_sqlite(value.error()));
    return {};
}

// Payloads are octets held in a std::string; SQLite must store them as a BLOB, never as TEXT.
[[nodiscard]] inline sqlite::Blob blob(const contracts::Bytes& bytes) {
    return sqlite::Blob{std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())};
}

[[nodiscard]] inline std::optional<sqlite::Blob> blob(const std::optional<contracts::Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    return blob(*bytes);
}

// A shared payload is bound in place: it outlives the statement and never changes.
[[nodiscard]] inline sqlite::BorrowedBlob blob(const contracts::SharedBytes& bytes) {
    return sqlite::BorrowedBlob{
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.view().data()), bytes.size())};
}

[[nodiscard]] inline std::optional<sqlite::BorrowedBlob> blob(
    const std::optional<contracts::SharedBytes>& bytes) {
    if (!bytes) return std::nullopt;
    return blob(*bytes);
}

// Binds `args` to ?1, ?2, ... in order on the statement the connection keeps for `sql`: the
// journal's statements are fixed texts, run for every item of a run, and preparing one costs more
// than running it. The loan resets the statement when it ends.
template <class... Args>
[[nodiscard]] Result<sqlite::CachedStatement> prepare(sqlite::Connection& connection, std::string_view sql,
                                                      const Args&... args) {
    auto statement = db(connection.prepare_cached(sql));
    if (!statement) return statement;
    int index = 0;
    std::expected<void, sqlite::Error> bound;
    ((bound = bound ? statement->bind(++index, args) : bound), ...);
    if (!bound) return std::unexpected(from_sqlite(bound.error()));
    return statement;
}

template <class... Args>
[[nodiscard]] Result<void> execute(sqlite::Connection& connection, std::string_view sql,
                                   const Args&... args) {
    auto statement = prepare(connection, sql, args...);
    if (!statement) return std::unexpected(statement.error());
    return db(statement->execute());
}

// Runs `body` (answering Result<void>) with commits that SQLite does not sync to disk, then syncs
// again. Only for a write that a power cut may take back without harm, because the step it records
// is simply done again when it is missing: a payload staged from a source that never changes, an
// item's end after its copy was verified. The next synced commit makes it durable with itself: the
// write-ahead log is appended in order and synced as a whole. A process that is killed loses nothing
// either way; the operating system holds what was written.
template <class F>
[[nodiscard]] Result<void> unsynced(sqlite::Connection& connection, F body) {
    if (auto off = execute(connection, "PRAGMA synchronous=NORMAL"); !off) return off;
    Result<void> result = body();
    auto on = execute(connection, "PRAGMA synchronous=FULL");
    if (!result) return result;
    return on;
}

// Steps to the first row; a query that must answer a row and finds none is a journal failure.
[[nodiscard]] inline Result<void> first_row(sqlite::Statement& statement) {
    auto row = db(statement.step());
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(journal_failure());
    return {};
}

template <class T>
[[nodiscard]] Result<T> column(const sqlite::Statement& statement, int index) {
    return db(statement.get<T>(index));
}

// Counters are stored as INTEGER; a negative one cannot be a count and fails like any column of an
// unexpected value.
[[nodiscard]] inline Result<std::uint64_t> count_column(const sqlite::Statement& statement, int index) {
    auto value = column<std::int64_t>(statement, index);
    if (!value) return std::unexpected(value.error());
    if (*value < 0) return std::unexpected(journal_failure());
    return static_cast<std::uint64_t>(*value);
}

// The first column of every row of `sql`, bound to `args`, in the order of the rows.
template <class T, class... Args>
[[nodiscard]] Result<std::vector<T>> first_column(sqlite::Connection& connection, std::string_view sql,
                                                  const Args&... args) {
    auto statement = prepare(connection, sql, args...);
    if (!statement) return std::unexpected(statement.error());
    std::vector<T> values;
    for (;;) {
        auto row = db(statement->step());
        if (!row) return std::unexpected(row.error());
        if (!*row) return values;
        auto value = column<T>(*statement, 0);
        if (!value) return std::unexpected(value.error());
        values.push_back(std::move(*value));
    }
}

template <class T>
[[nodiscard]] Result<T> decode(std::string_view text) {
    auto value = json::from_text<T>(text);
    if (!value) return std::unexpected(from_json(value.error()));
    return std::move(*value);
}

template <class T>
[[nodiscard]] std::string encode(const T& value) {
    return json::to_text(value);
}

// Records `target` (none clears it) as the destination copy of item `key` of `run`.
[[nodiscard]] inline Result<void> write_item_target(sqlite::Connection& connection, const std::string& run,
                                                    const std::string& key,
                                                    const std::optional<contracts::RemoteRef>& target,
                                                    bool present) {
    std::optional<std::string> target_json;
    if (target) target_json = encode(*target);
    return execute(connection, "UPDATE items SET target=?3,present=?4 WHERE run=?1 AND key=?2", run, key,
                   target_json, present);
}

// "BEGIN DEFERRED" ... "COMMIT". Given up without a commit, or after a failed commit, it executes
// "ROLLBACK" while the connection is still inside the transaction and ignores that statement's own
// failure, so the first failure is the one reported.
class DeferredTransaction {
  public:
    [[nodiscard]] static Result<DeferredTransaction> begin(sqlite::Connection& connection) {
        if (auto begun = db(connection.execute_batch("BEGIN DEFERRED")); !begun) {
            return std::unexpected(begun.error());
        }
        return DeferredTransaction(connection);
    }
    DeferredTransaction(DeferredTransaction&& other) noexcept
        : connection_(std::exchange(other.connection_, nullptr)) {}
    DeferredTransaction& operator=(DeferredTransaction&&) = delete;
    DeferredTransaction(const DeferredTransaction&) = delete;
    DeferredTransaction& operator=(const DeferredTransaction&) = delete;
    ~DeferredTransaction() { roll_back(); }

    [[nodiscard]] Result<void> commit() {
        auto committed = db(connection_->execute_batch("COMMIT"));
        roll_back();
        connection_ = nullptr;
        return committed;
    }

  private:
    explicit DeferredTransaction(sqlite::Connection& connection) : connection_(&connection) {}
    void roll_back() {
        if (connection_ != nullptr && connection_->in_transaction()) {
            (void)connection_->execute_batch("ROLLBACK");
        }
    }
    sqlite::Connection* connection_ = nullptr;
};

// Runs `body(Locked&)` on the blocking pool under the journal's lock and awaits it; a lost task is
// WorkerStopped. `body` owns copies of everything it needs.
template <class F>
asio::awaitable<std::invoke_result_t<F&, Locked&>> run(JournalHandle journal, F body) {
    // Named before the co_await: GCC 12 destroys a lambda built inside a co_await expression twice.
    auto work = [journal = std::move(journal), body = std::move(body)]() mutable {
        return journal->with_connection(body);
    };
    co_return co_await rt::blocking_or(std::move(work), worker_stopped());
}

}  // namespace quorvane::migration::journal::detail
