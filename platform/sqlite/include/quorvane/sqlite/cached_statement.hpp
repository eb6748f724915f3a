#pragma once
// Statements a connection keeps prepared by their text (Connection::prepare_cached), and the loan
// through which a caller uses one. Preparing a short statement costs more than running it, so code
// that runs the same fixed statements thousands of times (the migration journal) prepares each once
// per connection. Leaves out statements built from input: the cache holds every text it is given
// for the connection's life, so only the program's fixed texts belong in it.

#include <quorvane/sqlite/error.hpp>
#include <quorvane/sqlite/statement.hpp>

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace quorvane::sqlite {

// One statement on loan from its connection's cache, or, while the cached one of the same text is
// already lent out (a query run inside a loop over the same query), a fresh one of its own. Ending
// the loan resets the statement and clears its bindings: a stepped statement left as it is would
// keep its read transaction open, and a bound BorrowedBlob would outlive the bytes it points at.
class CachedStatement {
  public:
    CachedStatement(CachedStatement&& other) noexcept
        : lent_(std::exchange(other.lent_, nullptr)),
          in_use_(std::exchange(other.in_use_, nullptr)),
          own_(std::exchange(other.own_, std::nullopt)) {}
    CachedStatement& operator=(CachedStatement&&) = delete;
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    ~CachedStatement();

    [[nodiscard]] Statement& statement() { return lent_ != nullptr ? *lent_ : *own_; }
    [[nodiscard]] const Statement& statement() const { return lent_ != nullptr ? *lent_ : *own_; }
    // A loan reads as its statement wherever one is asked for.
    operator Statement&() { return statement(); }
    operator const Statement&() const { return statement(); }

    template <class T>
    std::expected<void, Error> bind(int index, T&& value) {
        return statement().bind(index, std::forward<T>(value));
    }
    [[nodiscard]] std::expected<bool, Error> step() { return statement().step(); }
    [[nodiscard]] std::expected<void, Error> execute() { return statement().execute(); }
    [[nodiscard]] ValueType column_type(int index) const { return statement().column_type(index); }
    [[nodiscard]] std::expected<std::string, Error> blob_string(int index) const {
        return statement().blob_string(index);
    }
    template <class T>
    [[nodiscard]] std::expected<T, Error> get(int index) const {
        return statement().get<T>(index);
    }

  private:
    friend class Connection;
    CachedStatement(Statement* lent, bool* in_use) : lent_(lent), in_use_(in_use) {}
    explicit CachedStatement(Statement own) : own_(std::move(own)) {}

    Statement* lent_ = nullptr;     // the cache's statement, or null for one of its own
    bool* in_use_ = nullptr;        // the cache's mark of the lent statement
    std::optional<Statement> own_;  // only when the cached one was on loan already
};

}  // namespace quorvane::sqlite
