#pragma once
// How much mail the local store holds for one account and how far its folders are synchronised, read
// in one snapshot on a pooled read connection (it may run while a writer holds the turn).

#include <quorvane/contracts/identity.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/store.hpp>

#include <cstdint>
#include <expected>
#include <optional>

namespace quorvane::store::account_statistics {

// A live message is one of the account that is not pending purge and not discarded.
struct AccountStatistics {
    std::int64_t message_count = 0;
    std::int64_t unread_messages = 0;
    std::int64_t cached_messages = 0;
    std::int64_t total_size = 0;
    std::int64_t cached_size = 0;
    std::int64_t folder_count = 0;         // real folders: not virtual, not pending purge
    std::int64_t synced_folder_count = 0;  // of those, the ones with a sync token
    // The oldest last synchronisation, only when every real folder has a token and a time.
    std::optional<std::int64_t> oldest_sync_at;
    friend bool operator==(const AccountStatistics&, const AccountStatistics&) = default;
};

// NotFound for an unknown account (the counts alone would answer zeros).
[[nodiscard]] std::expected<AccountStatistics, StoreError> account_statistics(const Store& store,
                                                                              contracts::LocalId account);

}  // namespace quorvane::store::account_statistics
