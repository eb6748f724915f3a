#pragma once
// One SQLite connection: opening with explicit flags, batches, prepared statements, the busy handler
// and the transaction state. A connection is used by one thread at a time (it is opened without
// SQLite's per-connection mutex); pools hand connections between threads.

#include <quorvane/sqlite/cached_statement.hpp>
#include <quorvane/sqlite/error.hpp>
#include <quorvane/sqlite/statement.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;

namespace quorvane::sqlite {

struct OpenFlags {
    bool read_only = false;  // otherwise read-write
    bool create = true;      // create the file when missing (read-write only)
    bool uri = true;         // accept "file:" URI names
    bool no_mutex = true;    // no per-connection mutex: the caller keeps a connection on one thread at a time
    friend bool operator==(const OpenFlags&, const OpenFlags&) = default;
};

// Called by SQLite when a lock is held elsewhere; `attempts` counts the earlier calls for the same
// conflict. Returning true retries, false gives up with SQLITE_BUSY.
using BusyHandler = bool (*)(int attempts);

class Connection {
  public:
    [[nodiscard]] static std::expected<Connection, Error> open(const std::string& path, OpenFlags flags = {});

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs every statement of `sql` in turn; rows they return are ignored. The first failure stops it.
    [[nodiscard]] std::expected<void, Error> execute_batch(std::string_view sql);
    [[nodiscard]] std::expected<Statement, Error> prepare(std::string_view sql);
    // `sql` prepared on its first use and kept until the connection closes, lent out until the
    // returned loan ends (cached_statement.hpp). Only for fixed texts of the program.
    [[nodiscard]] std::expected<CachedStatement, Error> prepare_cached(std::string_view sql);
    // How many statements prepare_cached keeps.
    [[nodiscard]] std::size_t cached_statements() const;

    // Replaces SQLite's time-out handler (and any busy time-out) with `handler`.
    [[nodiscard]] std::expected<void, Error> set_busy_handler(BusyHandler handler);
    [[nodiscard]] std::expected<void, Error> set_busy_timeout(std::chrono::milliseconds timeout);

    // "PRAGMA <name>=<value>" as one batch. `name` must be a fixed identifier, never outside input.
    [[nodiscard]] std::expected<void, Error> set_pragma(std::string_view name, std::int64_t value);

    // True between BEGIN and the COMMIT or ROLLBACK that ends it (SQLite's autocommit flag is off).
    [[nodiscard]] bool in_transaction() const;
    [[nodiscard]] std::int64_t changes() const;
    [[nodiscard]] std::int64_t last_insert_rowid() const;
    [[nodiscard]] std::string path() const;

    // The error SQLite recorded last on this connection, for callers of the C interface.
    [[nodiscard]] Error last_error(int code) const;

    // For the rare call this layer does not wrap (tests, benchmarks of the bare library).
    [[nodiscard]] sqlite3* handle() const { return db_; }

  private:
    explicit Connection(sqlite3* db) : db_(db) {}
    struct Cached {
        Statement statement;
        bool in_use = false;
    };
    sqlite3* db_ = nullptr;
    // Finalised before the connection closes. Held by pointer so that a loan's statement keeps its
    // address when the map grows or the connection moves.
    std::map<std::string, std::unique_ptr<Cached>, std::less<>> cached_;
};

}  // namespace quorvane::sqlite
