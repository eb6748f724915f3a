/*
 * Each keychain call first goes through next_call, which counts it and looks for a mark; a marked
 * call returns the injected error, and any other is forwarded to the inner keychain. The counters
 * and marks share one mutex, released before the inner call starts, so a slow backend does not
 * block fail_call or calls.
 */
#include <quorvane/keychain/faulty_keychain.hpp>

#include "item_checks.hpp"

#include <string>

namespace quorvane::keychain {

namespace {

// Relies on the enumerators being 0, 1 and 2; a new operation needs a larger counts_ array.
std::size_t index_of(Operation operation) {
    return static_cast<std::size_t>(operation);
}

}  // namespace

std::expected<std::optional<std::string>, KeychainError> FaultyKeychain::get(const ItemId& id) {
    if (auto injected = next_call(Operation::get)) return std::unexpected(std::move(*injected));
    return inner_->get(id);
}

std::expected<void, KeychainError> FaultyKeychain::put(const ItemId& id, std::string_view secret) {
    if (auto injected = next_call(Operation::put)) return std::unexpected(std::move(*injected));
    return inner_->put(id, secret);
}

std::expected<void, KeychainError> FaultyKeychain::remove(const ItemId& id) {
    if (auto injected = next_call(Operation::remove)) return std::unexpected(std::move(*injected));
    return inner_->remove(id);
}

// Marks form a set, so marking the same call twice gives one failure.
void FaultyKeychain::fail_call(Operation operation, std::size_t nth) {
    std::lock_guard lock(mutex_);
    failing_.emplace(operation, nth);
}

std::size_t FaultyKeychain::calls(Operation operation) const {
    std::lock_guard lock(mutex_);
    return counts_[index_of(operation)];
}

std::optional<KeychainError> FaultyKeychain::next_call(Operation operation) {
    std::lock_guard lock(mutex_);
    const std::size_t nth = ++counts_[index_of(operation)];
    // Erasing tests and uses up the mark in one step. With put 2 marked, the first put erases
    // nothing and passes; the second erases one entry and fails.
    if (failing_.erase({operation, nth}) == 0) return std::nullopt;
    return KeychainError{operation, "Injected failure of " + std::string(detail::operation_name(operation)) +
                                        " call " + std::to_string(nth)};
}

}  // namespace quorvane::keychain
