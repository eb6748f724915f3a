#pragma once
// The last step of an account's removal, after its messages are gone from the store: what the
// account left outside its messages (its remaining store records, its password item, the Microsoft
// and Google grants with the stored sign-in identities) and finally the removal marker. Every step
// is safe to repeat; the removal worker runs the whole again after any failure, and the marker goes
// only when everything else succeeded.

#include <expected>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/identity.hpp"
#include "quorvane/core/account_manager.hpp"
#include "quorvane/core/core_error.hpp"

namespace quorvane::core::account_removal {

// Holds the manager's outer_lock, then inner_lock, for the whole call. In order: the Microsoft grant
// (while the identity that names it is still stored: it goes with the account's row), then, under
// the account's lane, the store records, the password item and the attempt entry, then the Google
// grant and identity, and last the marker. Store and keychain work runs on the blocking pool. A
// Google grant is deleted under the runtime's token state lock when the runtime has the identity's
// client, otherwise under the key computed from the identity.
[[nodiscard]] asio::awaitable<std::expected<void, CoreError>> remove_credentials(
    accounts::AccountManager accounts, contracts::LocalId account);

// Deletes the account's Microsoft grant from the keychain while its stored identity still names it.
// The identity row goes with the account's row when the store's removal completes, so the removal
// worker calls this before the message batches; without an identity it does nothing.
[[nodiscard]] asio::awaitable<std::expected<void, CoreError>> remove_microsoft_grant(
    accounts::AccountManager accounts, contracts::LocalId account);

}  // namespace quorvane::core::account_removal
