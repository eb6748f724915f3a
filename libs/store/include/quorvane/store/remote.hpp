#pragma once
// Where the store meets the state servers report: an account's stored settings, which the core reads to
// connect the account; the folder counts of one account, which every write that adds, removes or moves
// messages recomputes (and store opening after an interrupted synchronisation); the rule every server
// reference must pass; the search document a cached message keeps. The folder list a server reports is
// in remote_folders.hpp, message deltas in server_delta.hpp, downloaded bodies in body_cache.hpp.

#include <quorvane/contracts/account.hpp>
#include <quorvane/contracts/identity.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/records/message_columns.hpp>
#include <quorvane/store/store.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace quorvane::store::remote {

inline constexpr std::string_view invalid_remote_reference =
    "Remote reference crosses an account boundary or is invalid";
inline constexpr std::string_view local_folders_not_synchronised =
    "Server sync cannot overwrite Local Folders";
inline constexpr std::string_view search_terms_need_reconciliation =
    "Cached search terms need reconciliation before deletion";

// Longest server identifier the store keeps, in bytes.
inline constexpr std::size_t max_remote_id_bytes = 4096;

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
// The statement counts runs, with the account as ?1 (benchmarks run it beside the store's path).
[[nodiscard]] const std::string& counts_statement();

// A code point below U+0020 or from U+007F to U+009F; bytes that are not UTF-8 are no code point of
// either range.
[[nodiscard]] bool holds_control_character(std::string_view text);

// A server identifier the store accepts: 1 to 4096 bytes, no code point below U+0020 and none from U+007F
// to U+009F. Control characters would end up in paths, logs and statements of other components.
[[nodiscard]] bool valid_remote_id(std::string_view remote_id);

// The reference belongs to `account` and its remote_id is valid; the revision is not examined.
// Invalid("Remote reference crosses an account boundary or is invalid") otherwise.
[[nodiscard]] std::expected<void, StoreError> check_remote_ref(contracts::LocalId account,
                                                               const contracts::RemoteRef& reference);

// Inside the caller's transaction: the account exists (NotFound) and is not Local Folders, whose content
// no server owns (Invalid "Server sync cannot overwrite Local Folders").
[[nodiscard]] std::expected<void, StoreError> ensure_server_account(sqlite::Connection& connection,
                                                                    contracts::LocalId account);

// The search document stored with the message, which a body download needs before it replaces the
// message's full-text entry. Conflict("Cached search terms need reconciliation before deletion") when
// the sidecar keeps none; a missing message is the statement layer's no-rows failure.
[[nodiscard]] std::expected<records::SearchDocument, StoreError> remote_search_document(
    const Store& store, contracts::LocalId message);

}  // namespace quorvane::store::remote
