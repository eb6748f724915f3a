#pragma once
// A keychain in memory for tests: it behaves as the Secret Service does (absent items, replacing
// puts, idempotent deletion, the same refusals of ids and secrets that cannot be stored) and lets a
// test see which items exist.

#include <quorvane/keychain/keychain.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quorvane::keychain {

class MemoryKeychain final : public Keychain {
  public:
    [[nodiscard]] std::expected<std::optional<std::string>, KeychainError> get(const ItemId& id) override;
    [[nodiscard]] std::expected<void, KeychainError> put(const ItemId& id, std::string_view secret) override;
    [[nodiscard]] std::expected<void, KeychainError> remove(const ItemId& id) override;

    // The ids of every stored item, in order; the secrets stay behind get().
    [[nodiscard]] std::vector<ItemId> items() const;

  private:
    mutable std::mutex mutex_;
    std::map<ItemId, std::string> items_;
};

}  // namespace quorvane::keychain
