#pragma once
// Small records a provider keeps for its account between calls (markers that make a write happen at
// most once, remembered ids, checkpoints), as JSON values under text keys the provider chooses. The
// sign-in context of the account implements it over the local store, each provider under its own
// key prefix, so that the provider needs neither the store nor the sign-in's component.
//
// Implementations are shared (std::shared_ptr) and may be called by several requests at once.

#include <optional>
#include <string>

#include "quorvane/contracts/async.hpp"
#include "quorvane/json/value.hpp"

namespace quorvane::contracts {

class StateStore {
  public:
    virtual ~StateStore() = default;

    // The record under `key`, or nothing when there is none.
    [[nodiscard]] virtual Async<std::optional<json::Value>> get(std::string key) = 0;
    // Stores the record, replacing one under the same key.
    [[nodiscard]] virtual Async<void> put(std::string key, json::Value value) = 0;
    // Stores the record only when `key` is free: true when it was stored, false when the key was
    // taken. Of two reservations of one key, only one answers true.
    [[nodiscard]] virtual Async<bool> reserve(std::string key, json::Value value) = 0;
};

}  // namespace quorvane::contracts
