#pragma once
// A sign-in provider's small records (markers, remembered ids, checkpoints) in the store's provider
// state table, on the blocking pool. The Gmail provider's context and the Graph provider's state
// store both keep theirs here, each under its own key prefix and with its own failure texts; the
// store's own error is never shown to the provider.

#include <optional>
#include <string>
#include <string_view>

#include "quorvane/contracts/async.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/json/value.hpp"
#include "quorvane/store/store.hpp"

namespace quorvane::core {

struct ProviderStateTexts {
    std::string_view worker_stopped;  // the blocking task was lost
    std::string_view unreadable;      // the store failed to read, or the stored text is not JSON
    std::string_view unsaved;         // the store refused the write (its size limits included)
};

// Immutable; the caller keeps it alive while an operation runs.
class ProviderStateRecords {
  public:
    ProviderStateRecords(store::Store store, contracts::LocalId account, std::string_view prefix,
                         ProviderStateTexts texts)
        : store_(std::move(store)), account_(account), prefix_(prefix), texts_(texts) {}

    // Invalid with one of the texts on failure.
    [[nodiscard]] contracts::Async<std::optional<json::Value>> get(std::string key) const;
    [[nodiscard]] contracts::Async<void> put(std::string key, json::Value value) const;
    // True when the record was created, false when the key already held one (which stays).
    [[nodiscard]] contracts::Async<bool> reserve(std::string key, json::Value value) const;

  private:
    [[nodiscard]] contracts::Async<bool> write(std::string key, json::Value value, bool only_if_absent) const;

    store::Store store_;
    contracts::LocalId account_;
    std::string prefix_;
    ProviderStateTexts texts_;
};

}  // namespace quorvane::core
