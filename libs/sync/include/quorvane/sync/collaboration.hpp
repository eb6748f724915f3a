#pragma once
// The contacts and tasks phases of a pass: the server's address books (task lists) with the changes of
// each since its stored sync token are gathered under the account's outbound lease and handed to the
// store in one call, which writes them all or nothing. Nothing is written unless every collection was
// fetched; a failed phase leaves every token as it was, so the next pass asks for the same changes.

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/store/collaboration_sync.hpp>
#include <quorvane/store/collections.hpp>
#include <quorvane/sync/context.hpp>
#include <quorvane/sync/error.hpp>

#include <asio/awaitable.hpp>

#include <expected>
#include <string_view>

namespace quorvane::sync::collaboration {

[[nodiscard]] asio::awaitable<std::expected<void, SyncError>> refresh_contacts(SyncContext context);
[[nodiscard]] asio::awaitable<std::expected<void, SyncError>> refresh_tasks(SyncContext context);

// The readers the store applies to the server's bodies: a vCard into a contact row's fields, a VTODO
// resource into a task row's fields. Their errors are the format readers' own.
[[nodiscard]] std::expected<store::collections::ContactInput, contracts::ProviderError> read_contact(
    std::string_view vcard);
[[nodiscard]] std::expected<store::collaboration::TaskInput, contracts::ProviderError> read_task(
    std::string_view vtodo);

}  // namespace quorvane::sync::collaboration
