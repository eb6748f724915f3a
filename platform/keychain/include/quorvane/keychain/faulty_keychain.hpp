#pragma once
// A keychain for tests of rollback paths: it passes every call to another keychain, except the calls
// a test has marked to fail. Calls are counted per operation from 1, failed ones included, so "the
// second put fails" is fail_call(Operation::put, 2) whatever else happens in between.

#include <quorvane/keychain/keychain.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace quorvane::keychain {

class FaultyKeychain final : public Keychain {
  public:
    explicit FaultyKeychain(std::shared_ptr<Keychain> inner) : inner_(std::move(inner)) {}

    [[nodiscard]] std::expected<std::optional<std::string>, KeychainError> get(const ItemId& id) override;
    [[nodiscard]] std::expected<void, KeychainError> put(const ItemId& id, std::string_view secret) override;
    [[nodiscard]] std::expected<void, KeychainError> remove(const ItemId& id) override;

    // Makes the nth call (counted from 1) of `operation` fail with "Injected failure of <operation>
    // call <n>" without reaching the inner keychain. Marking a call that has already been made has
    // no effect.
    void fail_call(Operation operation, std::size_t nth);

    // How many calls of `operation` were made so far, failed ones included.
    [[nodiscard]] std::size_t calls(Operation operation) const;

  private:
    // Counts the call and answers the injected error when it is marked.
    [[nodiscard]] std::optional<KeychainError> next_call(Operation operation);

    std::shared_ptr<Keychain> inner_;
    mutable std::mutex mutex_;
    std::size_t counts_[3] = {};
    std::set<std::pair<Operation, std::size_t>> failing_;
};

}  // namespace quorvane::keychain
