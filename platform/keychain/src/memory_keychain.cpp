/*
 * Keeps secrets in an ordered map behind one mutex. Ids and secrets are checked before the lock is
 * taken, since the checks touch no shared state, and results are copied out while it is held.
 */
#include <quorvane/keychain/memory_keychain.hpp>

#include "item_checks.hpp"

namespace quorvane::keychain {

std::expected<std::optional<std::string>, KeychainError> MemoryKeychain::get(const ItemId& id) {
    if (auto refused = detail::check_id(Operation::get, id)) return std::unexpected(std::move(*refused));
    std::lock_guard lock(mutex_);
    const auto found = items_.find(id);
    if (found == items_.end()) return std::nullopt;
    return found->second;
}

std::expected<void, KeychainError> MemoryKeychain::put(const ItemId& id, std::string_view secret) {
    // The id is checked first, so when both are bad the error is about the id.
    if (auto refused = detail::check_id(Operation::put, id)) return std::unexpected(std::move(*refused));
    if (auto refused = detail::check_secret(Operation::put, secret))
        return std::unexpected(std::move(*refused));
    std::lock_guard lock(mutex_);
    // A plain insert would keep the old secret for an existing id.
    items_.insert_or_assign(id, std::string(secret));
    return {};
}

std::expected<void, KeychainError> MemoryKeychain::remove(const ItemId& id) {
    if (auto refused = detail::check_id(Operation::remove, id)) return std::unexpected(std::move(*refused));
    std::lock_guard lock(mutex_);
    // The erased count is ignored, which makes removing an absent item succeed.
    items_.erase(id);
    return {};
}

// Returns a snapshot sorted by service, then key.
std::vector<ItemId> MemoryKeychain::items() const {
    std::lock_guard lock(mutex_);
    std::vector<ItemId> ids;
    ids.reserve(items_.size());
    for (const auto& [id, secret] : items_)
        ids.push_back(id);
    return ids;
}

}  // namespace quorvane::keychain
