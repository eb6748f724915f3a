#pragma once
// The steps of the trash module that other settle steps share: deleting what a folder action or a
// permanent deletion marked, and the notices that follow each settle. The settle steps themselves are
// methods of the outbound lease (outbound_lease.hpp).

#include <quorvane/contracts/identity.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/store.hpp>

#include <expected>

namespace quorvane::store::trash {

// Inside the caller's write transaction: every message marked with `operation` (its index entry, its
// blob reference, its thread when it was the last there), then every marked folder. A marked message
// whose sidecar keeps no search texts stops the step: its index entry cannot be removed without them.
[[nodiscard]] std::expected<void, StoreError> purge_pending(sqlite::Connection& connection,
                                                            contracts::LocalId operation);

// Folders changed, then messages changed, for the account, without ids.
void notify_mail_changed(const Store& store, contracts::LocalId account);

}  // namespace quorvane::store::trash
