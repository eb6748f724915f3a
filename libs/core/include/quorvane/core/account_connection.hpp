#pragma once
// The account operations of the core that do not build providers: the account list, the refusal of
// an account that another device is removing, signing an existing account in again with a new
// password, and starting or resuming account runners. In a migration core accounts never run in the
// background, so start_account and resume_accounts answer success at once.

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "quorvane/contracts/account.hpp"
#include "quorvane/contracts/credentials.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/core/account_manager.hpp"
#include "quorvane/core/core.hpp"
#include "quorvane/core/core_error.hpp"

namespace quorvane::core {

// The text of an account that another device removed (code "Conflict", not retryable).
inline constexpr std::string_view removed_on_another_device =
    "Removed on another device. Mail synchronization is paused. Local drafts, unfinished changes or active "
    "transfers are protected. Resolve them or confirm removal on this device.";

// Every stored account, in the store's order. A lost task: storage_worker_stopped.
[[nodiscard]] asio::awaitable<std::expected<std::vector<contracts::Account>, CoreError>> list_accounts(
    Core core);

// The account's stored settings, read on the blocking pool (`lost_task` when the task is lost, which
// callers name after their own work; the store's not-found for an unknown account or one being removed). The
// Local Folders account stores no settings of its own; it answers its kind with the name and colour it is
// listed with, so that every caller refuses it by its kind like any other unusable account.
[[nodiscard]] asio::awaitable<std::expected<contracts::AccountSettings, CoreError>> stored_settings(
    Core core, contracts::LocalId account, std::string_view lost_task = storage_worker_stopped);

// Success, or the removed_on_another_device conflict for an account pending removal from another
// device.
[[nodiscard]] asio::awaitable<std::expected<void, CoreError>> check_remote_removal(
    Core core, contracts::LocalId account);

// Signs an existing account in again: removal check, stored settings, the connection check with the
// given credentials (nothing is written before it passed), then the new password is stored and the
// account started. Answers the account as stored afterwards.
[[nodiscard]] asio::awaitable<std::expected<contracts::Account, CoreError>> connect_account(
    Core core, contracts::LocalId account, contracts::Credentials credentials);

// Stores a new password credential for an existing account under the account's lane and answers its
// record. Credentials without a password: "Enter a username and password"; a lost task:
// credential_worker_stopped.
[[nodiscard]] asio::awaitable<std::expected<contracts::Account, CoreError>> update_credential(
    accounts::AccountManager accounts, contracts::LocalId account, contracts::Credentials credentials);

// Migration core: success at once. Desktop core: hands the account to the scheduler.
[[nodiscard]] asio::awaitable<std::expected<void, CoreError>> start_account(Core core,
                                                                            contracts::LocalId account);

// Migration core: success at once. Desktop core: ensures a runner for every account (or the one
// given) that is not Local Folders and not pending removal.
[[nodiscard]] asio::awaitable<std::expected<void, CoreError>> resume_accounts(
    Core core, std::optional<contracts::LocalId> account);

}  // namespace quorvane::core
