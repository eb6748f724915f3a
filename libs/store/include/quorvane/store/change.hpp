#pragma once
// StoreChange: the notice a write publishes after it has committed and given back its connection and
// writer turn. A failed or rolled-back write publishes nothing. Notices are not persisted; a receiver
// more than 256 notices behind misses the oldest ones and is told how many.

#include <quorvane/contracts/identity.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvane::store {

enum class ChangeAction : std::uint8_t {
    Changed,  // rows or state changed
    Stored,   // records written together with their content
    Removed,  // records deleted
    Evicted,  // cached content dropped while the records stay
};

enum class ChangeArea : std::uint8_t {
    Folders,
    Messages,
    Events,
    Contacts,
    Tasks,
    Jobs,
    Accounts,
    Outbound,
    SetupProfiles,
};

struct StoreChange {
    std::optional<contracts::LocalId> folder_id;  // the folder concerned, when the writer knows it
    std::vector<contracts::LocalId> ids;          // may be empty: some records of the area changed
    contracts::LocalId account_id = *contracts::LocalId::from_row_id(1);
    ChangeAction action = ChangeAction::Changed;
    ChangeArea area = ChangeArea::Accounts;
    friend bool operator==(const StoreChange&, const StoreChange&) = default;
};

inline constexpr std::size_t change_channel_capacity = 256;

}  // namespace quorvane::store
