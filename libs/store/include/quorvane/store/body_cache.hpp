#pragma once
// Caching a body downloaded for a message that arrived as a header (server_delta.hpp): the MIME bytes
// become a content-addressed blob counted against the cache budget, the message names it, its
// full-text entry is replaced by one with the body text, its attachment list refreshed and its use
// recorded for eviction.
//
// Two phases. Staging reserves the bytes: the budget check, the blob's reference and a staging row in
// one transaction, then the file. Attaching checks, in a second transaction, that the message is still
// the one the download was planned for, and makes it name the blob. A body whose message changed in
// between is refused and its reservation undone; one left by a killed process is undone when the store
// next opens (content_cache_staging.hpp).

#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/message.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/message_rows.hpp>
#include <quorvane/store/mobile_cache.hpp>
#include <quorvane/store/records/message_columns.hpp>
#include <quorvane/store/store.hpp>

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvane::store::remote {

inline constexpr std::string_view message_changed_before_caching =
    "Message changed before body caching completed";
inline constexpr std::string_view canonical_mime_kept = "Canonical MIME cannot be overwritten";

// Stores `body` for `message`, which must still have the planned row's account, remote id and revision
// (and, except for Exchange, Gmail and Graph accounts, whose listed sizes are not the MIME's, its size).
// True when attached now; false when the message already held exactly this body (nothing kept).
// `attachments` absent leaves the stored list alone; `period` present must still be the account's device
// period. CacheLimit{budget} when the body does not fit; Conflict(message_changed_before_caching),
// Conflict(canonical_mime_kept), Conflict(period_changed), Invalid(plan_account_mismatch), NotFound for a
// deleted message. Publishes Messages/Stored for the message after the commit.
[[nodiscard]] std::expected<bool, StoreError> cache_message_body_for_plan(
    const Store& store, contracts::LocalId message, const message_rows::MessageRow& planned,
    std::string_view body, const records::SearchDocument& document,
    const std::optional<std::vector<contracts::AttachmentMeta>>& attachments,
    const std::optional<mobile_cache::MobileMailPeriod>& period);

}  // namespace quorvane::store::remote
