#include <quorvane/sqlite/connection.hpp>

#include <sqlite3.h>

#include <fmt/format.h>

#include <utility>

namespace quorvane::sqlite {

namespace {

Error error_of(sqlite3* db, int code) {
    const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return Error{ErrorKind::sqlite, code, text != nullptr ? text : sqlite3_errstr(code)};
}

}  // namespace

std::expected<Connection, Error> Connection::open(const std::string& path, OpenFlags flags) {
    // SQLite reads the name up to its first NUL; a name with one inside would open another file.
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(Error{ErrorKind::sqlite, SQLITE_MISUSE, "path contains a NUL byte"});
    }
    int mode = flags.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (!flags.read_only && flags.create) mode |= SQLITE_OPEN_CREATE;
    if (flags.uri) mode |= SQLITE_OPEN_URI;
    if (flags.no_mutex) mode |= SQLITE_OPEN_NOMUTEX;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, mode, nullptr);
    if (rc != SQLITE_OK) {
        Error error = error_of(db, db != nullptr ? sqlite3_extended_errcode(db) : rc);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(error));
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cached_(std::move(other.cached_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        cached_.clear();
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        cached_ = std::move(other.cached_);
    }
    return *this;
}

// close_v2 defers the close until the last statement is finalised, so a statement that outlives its
// connection by mistake does not leave a dangling handle.
Connection::~Connection() {
    cached_.clear();
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

std::expected<void, Error> Connection::execute_batch(std::string_view sql) {
    const std::string text(sql);
    const char* rest = text.c_str();
    while (*rest != '\0') {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(db_, rest, -1, &stmt, &tail);
        if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
        rest = tail;
        if (stmt == nullptr) continue;  // only white space or a comment was left
        do {
            rc = sqlite3_step(stmt);
        } while (rc == SQLITE_ROW);
        if (rc != SQLITE_DONE) {
            Error error = last_error(rc);
            sqlite3_finalize(stmt);
            return std::unexpected(std::move(error));
        }
        sqlite3_finalize(stmt);
    }
    return {};
}

std::expected<Statement, Error> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    if (stmt == nullptr) {
        return std::unexpected(Error{ErrorKind::sqlite, SQLITE_MISUSE, "statement text is empty"});
    }
    return Statement(stmt);
}

std::expected<CachedStatement, Error> Connection::prepare_cached(std::string_view sql) {
    auto found = cached_.find(sql);
    if (found == cached_.end()) {
        auto statement = prepare(sql);
        if (!statement) return std::unexpected(std::move(statement.error()));
        found =
            cached_.emplace(std::string(sql), std::make_unique<Cached>(Cached{std::move(*statement)})).first;
    }
    Cached& cached = *found->second;
    if (cached.in_use) {
        auto own = prepare(sql);
        if (!own) return std::unexpected(std::move(own.error()));
        return CachedStatement(std::move(*own));
    }
    cached.in_use = true;
    return CachedStatement(&cached.statement, &cached.in_use);
}

std::size_t Connection::cached_statements() const {
    return cached_.size();
}

CachedStatement::~CachedStatement() {
    Statement* used = lent_ != nullptr ? lent_ : (own_ ? &*own_ : nullptr);
    if (used == nullptr) return;
    used->reset();
    used->clear_bindings();
    if (in_use_ != nullptr) *in_use_ = false;
}

namespace {
int call_busy_handler(void* handler, int attempts) {
    return reinterpret_cast<BusyHandler>(handler)(attempts) ? 1 : 0;
}
}  // namespace

std::expected<void, Error> Connection::set_busy_handler(BusyHandler handler) {
    const int rc = sqlite3_busy_handler(db_, handler != nullptr ? &call_busy_handler : nullptr,
                                        reinterpret_cast<void*>(handler));
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    return {};
}

std::expected<void, Error> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    const int rc = sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    return {};
}

std::expected<void, Error> Connection::set_pragma(std::string_view name, std::int64_t value) {
    return execute_batch(fmt::format("PRAGMA {}={}", name, value));
}

bool Connection::in_transaction() const {
    return sqlite3_get_autocommit(db_) == 0;
}

std::int64_t Connection::changes() const {
    return sqlite3_changes64(db_);
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

std::string Connection::path() const {
    const char* name = sqlite3_db_filename(db_, "main");
    return name != nullptr ? name : "";
}

Error Connection::last_error(int code) const {
    const int extended = sqlite3_extended_errcode(db_);
    // The connection's recorded code belongs to the failure when its primary part agrees.
    return error_of(db_, (extended & 0xff) == (code & 0xff) ? extended : code);
}

}  // namespace quorvane::sqlite
