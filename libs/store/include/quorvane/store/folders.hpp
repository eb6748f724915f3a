#pragma once
// Local Folders: the one store-only account of a profile (kind 'local'), made the first time the core
// starts, with its default folders, calendar and address book, and from then on only found. The list
// of all accounts, Local Folders last, is account_rows::list_accounts.

#include <quorvane/contracts/capabilities.hpp>
#include <quorvane/contracts/identity.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/store.hpp>

#include <array>
#include <expected>
#include <string_view>

namespace quorvane::store::folders {

inline constexpr std::string_view local_account_name = "Local Folders";
inline constexpr std::string_view local_account_colour = "#185b94";

struct DefaultFolder {
    std::string_view name;  // also the full path
    std::string_view role;  // also the remote id
};

// In insertion order. There is no Junk folder: nothing delivers mail to a store-only account.
inline constexpr std::array<DefaultFolder, 6> local_default_folders{{
    {"Inbox", "inbox"},
    {"Drafts", "drafts"},
    {"Sent", "sent"},
    {"Trash", "trash"},
    {"Archive", "archive"},
    {"Outbox", "outbox"},
}};

// The id of the Local Folders account. The first call creates it (status connected, `capabilities`
// stored as given) with the six default folders, a default calendar and a default address book in one
// transaction and publishes one Accounts/Changed notice; later calls write nothing and return the
// existing account unchanged, whatever happened to its folders since.
[[nodiscard]] std::expected<contracts::LocalId, StoreError> ensure_local_account(
    const Store& store, contracts::CapabilitySet capabilities);

}  // namespace quorvane::store::folders
