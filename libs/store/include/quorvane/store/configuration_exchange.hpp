#pragma once
// What the core needs of the configuration exchange: switching it on or off, its state, the local
// accounts that another device removed (they carry a tombstone), and the hand-over of an account's
// credential. Every credential step carries the generation the caller read first, so a hand-over
// that started before the exchange was switched off or reconfigured is refused. None of these
// publishes a change notice.

#include <quorvane/contracts/account.hpp>
#include <quorvane/contracts/identity.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/store.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::store::configuration {

struct ConfigurationState {
    std::string device;
    bool enabled = false;
    std::optional<std::string> directory;
    std::int64_t generation = 0;
    std::string state;  // "off" or "waiting"
    std::optional<std::int64_t> last_exchange_at;
    std::optional<std::string> detail;
    friend bool operator==(const ConfigurationState&, const ConfigurationState&) = default;
};

struct ConfigurationAccount {
    std::string uuid;
    contracts::AccountSettings settings;
    std::int32_t credential_sync_pending = -1;  // -1 never set, 1 to publish, 0 published or received
    friend bool operator==(const ConfigurationAccount&, const ConfigurationAccount&) = default;
};

// Switches the exchange and raises the generation by 1, even when nothing else changes. A directory
// that is not given keeps the stored one.
[[nodiscard]] std::expected<void, StoreError> configure_sync(const Store& store, bool enabled,
                                                             std::optional<std::string> directory);
[[nodiscard]] std::expected<ConfigurationState, StoreError> configuration_state(const Store& store);
// Existing local accounts that carry a tombstone, ascending.
[[nodiscard]] std::expected<std::vector<contracts::LocalId>, StoreError> configuration_pending_removals(
    const Store& store);
// Nothing for an account without a UUID (Local Folders), with a tombstone, or without a row.
[[nodiscard]] std::expected<std::optional<ConfigurationAccount>, StoreError> configuration_credential_account(
    const Store& store, contracts::LocalId account);
// Records the local credential key and that the credential was exchanged, under `generation`.
[[nodiscard]] std::expected<void, StoreError> configuration_credential_saved(const Store& store,
                                                                             contracts::LocalId account,
                                                                             std::string credential_ref,
                                                                             std::int64_t generation);

}  // namespace quorvane::store::configuration
