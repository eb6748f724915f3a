#pragma once
// An immediate transaction: BEGIN IMMEDIATE takes the write lock at once (the busy handler waits while
// another connection holds it), so a writer never finds out at its first write that it must start over.
// A failed COMMIT is followed by ROLLBACK, and a transaction given up without commit is rolled back, so
// the connection never stays inside a half-done transaction.

#include <quorvane/sqlite/connection.hpp>
#include <quorvane/sqlite/error.hpp>

#include <expected>

namespace quorvane::sqlite {

class Transaction {
  public:
    [[nodiscard]] static std::expected<Transaction, Error> begin_immediate(Connection& connection);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    // Rolls back when neither commit() nor rollback() ended it; a failing ROLLBACK is ignored.
    ~Transaction();

    // COMMIT; when the connection is still inside the transaction afterwards (the commit failed),
    // ROLLBACK follows, its own failure ignored, and the commit's failure is returned.
    [[nodiscard]] std::expected<void, Error> commit();
    void rollback();

    [[nodiscard]] Connection& connection() const { return *connection_; }

  private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}
    Connection* connection_ = nullptr;
    bool open_ = true;
};

}  // namespace quorvane::sqlite
