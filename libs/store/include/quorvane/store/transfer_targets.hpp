#pragma once
// Projection of a verified mail transfer into the local cache: after the destination server has the
// message, the destination account shows it as if it had been synchronised, a message row in the
// destination folder carrying the canonical MIME blob, its full-text entry, and the categories, follow-up
// and importance of the source message. One write transaction; a message that another operation holds
// (another job, a draft, a queued send) is refused rather than overwritten.
//
// The caller stored the canonical MIME bytes as a blob first (one reference). It keeps that reference
// only when `attached_mime` says the row took it over, and gives it back in every other case, failure
// included.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/message.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/records/message_columns.hpp>
#include <quorvane/store/store.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::store::transfer_projection {

inline constexpr std::string_view destination_busy = "Destination message has another active operation";
inline constexpr std::string_view canonical_mime_fixed = "Destination canonical MIME cannot be overwritten";
inline constexpr std::string_view search_index_missing = "Missing destination search index";

struct ProjectedTarget {
    contracts::RemoteRef target;           // the destination message as the destination server reported it
    contracts::LocalId job_id;             // the transfer job doing the projection
    contracts::Fingerprint fingerprint;    // of the canonical MIME bytes, already stored as a blob
    contracts::LocalId folder_id;          // the destination folder
    contracts::LocalId folder_account_id;  // the destination folder's account
    records::SearchDocument search_document;
    std::optional<std::string> revision;  // the destination revision from the imported envelope
    contracts::Importance importance = contracts::Importance::Normal;
    std::vector<contracts::LocalId> categories;  // of the source message, in this order
    std::optional<std::int64_t> followup_due;    // of the source message
    bool followup_done = false;
};

struct Projection {
    contracts::LocalId message_id;
    bool attached_mime = false;  // the row now references the blob (new row, or canonical MIME filled in)
    friend bool operator==(const Projection&, const Projection&) = default;
};

// Inserts the new destination row in the caller's transaction from the imported message's metadata and
// envelope, with its search document and server reference, and answers its local id. The mail-data
// module's message insertion, passed in because the projection knows only the destination's identity.
using InsertMessage = std::function<std::expected<contracts::LocalId, StoreError>(sqlite::Connection&)>;

// The stored importance: -1 low, 0 normal, 1 high.
[[nodiscard]] std::int64_t importance_value(contracts::Importance importance);

[[nodiscard]] std::expected<Projection, StoreError> write_projected_target(
    const Store& store, const ProjectedTarget& input, const InsertMessage& insert_message);

}  // namespace quorvane::store::transfer_projection
