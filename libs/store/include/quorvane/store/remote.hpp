#pragma once
// Where the store meets the state servers report: an account's stored settings, which the core reads to
// connect the account, and the folder counts of one account, which store opening recomputes after an
// interrupted synchronisation. The rest of the remote-state module comes with the mail-data modules.

#include <quorvane/contracts/account.hpp>
#include <quorvane/contracts/identity.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/store.hpp>

#include <expected>

namespace quorvane::store::remote {

// The settings the account was created with, read on a read connection. NotFound for an unknown
// account and for one being removed (its removal marker exists): a removal under way must not start a
// new connection. Json when the stored text is not readable as settings.
[[nodiscard]] std::expected<contracts::AccountSettings, StoreError> account_settings(
    const Store& store, contracts::LocalId account);

// Recomputes total_count and unread_count of every folder of the account inside the caller's
// transaction. A message counts unless it is pending purge, discarded or being moved to the trash by an
// unfinished job; it counts in its own folder unless it also sits in the account's virtual Outbox, and
// in every folder that lists it in message_folders. Folders without such messages get 0 and 0.
[[nodiscard]] std::expected<void, StoreError> counts(sqlite::Connection& connection,
                                                     contracts::LocalId account);

}  // namespace quorvane::store::remote
