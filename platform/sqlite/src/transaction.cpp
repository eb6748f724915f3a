#include <quorvane/sqlite/transaction.hpp>

#include <utility>

namespace quorvane::sqlite {

std::expected<Transaction, Error> Transaction::begin_immediate(Connection& connection) {
    if (auto begun = connection.execute_batch("BEGIN IMMEDIATE"); !begun) {
        return std::unexpected(std::move(begun.error()));
    }
    return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(other.connection_), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() {
    if (open_) rollback();
}

std::expected<void, Error> Transaction::commit() {
    open_ = false;
    auto committed = connection_->execute_batch("COMMIT");
    // A COMMIT that fails with SQLITE_BUSY, or after a deferred constraint, leaves the transaction open.
    if (connection_->in_transaction()) (void)connection_->execute_batch("ROLLBACK");
    return committed;
}

void Transaction::rollback() {
    open_ = false;
    if (connection_->in_transaction()) (void)connection_->execute_batch("ROLLBACK");
}

}  // namespace quorvane::sqlite
