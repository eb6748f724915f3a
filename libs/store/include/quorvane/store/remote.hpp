#pragma once
// Folder counts of one account, the one service of the mail-data modules that the foundation calls
// (store opening recounts the folders of a synchronisation that was interrupted). The rest of the
// remote-state module comes with the mail-data modules.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/error.hpp>

#include <expected>

namespace quorvane::store::remote {

// Recomputes total_count and unread_count of every folder of the account inside the caller's
// transaction. A message counts unless it is pending purge, discarded or being moved to the trash by an
// unfinished job; it counts in its own folder unless it also sits in the account's virtual Outbox, and
// in every folder that lists it in message_folders. Folders without such messages get 0 and 0.
[[nodiscard]] std::expected<void, StoreError> counts(sqlite::Connection& connection,
                                                     contracts::LocalId account);

}  // namespace quorvane::store::remote
