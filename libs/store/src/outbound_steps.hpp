#pragma once
// Statements that several replay settle steps share, run inside the step's own transaction.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/change.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/outbound_operations.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace quorvane::store::outbound::detail {

// The guarded settle: moves the row from in flight with the claim's attempts to `state` with
// `last_error`; the number of rows changed (1, or 0 when the row moved on meanwhile).
[[nodiscard]] std::expected<std::int64_t, StoreError> settle_row(
    sqlite::Connection& connection, contracts::LocalId operation, contracts::LocalId account,
    std::uint32_t attempts, std::string_view state, std::optional<std::string_view> last_error);

// Every folder of a non-EWS account is read again at the next synchronisation. EWS folders keep their
// tokens: its synchronisation state reports the change by itself.
[[nodiscard]] std::expected<void, StoreError> clear_sync_tokens_unless_ews(sqlite::Connection& connection,
                                                                           contracts::LocalId account);

// One reference of `hash` given back; Conflict(text) unless exactly one row changed.
[[nodiscard]] std::expected<void, StoreError> release_exactly_one(sqlite::Connection& connection,
                                                                  const contracts::Fingerprint& hash,
                                                                  std::string_view text);

// Deletes the thread when no message names it any more.
[[nodiscard]] std::expected<void, StoreError> drop_empty_thread(sqlite::Connection& connection,
                                                                contracts::LocalId thread);

[[nodiscard]] StoreChange change_of(ChangeArea area, ChangeAction action, contracts::LocalId account,
                                    std::optional<contracts::LocalId> folder,
                                    std::vector<contracts::LocalId> ids);

// A server id or revision: at most 4096 bytes, no C0 control, DEL or C1 control (read as UTF-8).
[[nodiscard]] bool is_clean_server_text(std::string_view text);

// Records a draft's new server copy; the copy an earlier upload left, replaced by it, is forgotten.
inline constexpr std::string_view map_draft_sql =
    "UPDATE messages SET remote_id=?2,remote_rev=?3,sidecar_json=CASE WHEN "
    "json_type(sidecar_json,'$.draft.earlier') IS NULL THEN sidecar_json ELSE "
    "json_remove(sidecar_json,'$.draft.earlier') END WHERE id=?1";

// The draft's server copy that its next upload replaces: its mapping, else the copy its last upload left
// before the mapping was dropped (marked `earlier`), else none.
[[nodiscard]] std::expected<std::optional<DraftMapping>, StoreError> draft_copy(
    sqlite::Connection& connection, contracts::LocalId draft);

}  // namespace quorvane::store::outbound::detail
