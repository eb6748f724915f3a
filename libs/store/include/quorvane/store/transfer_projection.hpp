#pragma once
// The outcome of one mail transfer item in the local message cache. Once the destination holds the
// imported message (the journal item at imported or verified), project_transfer_target shows it in the
// destination folder at once, its cached body the staged source MIME, with the source's categories,
// follow-up and importance and a full-text entry, instead of waiting for a synchronisation; a cached row
// of that destination message is completed rather than duplicated. Once a move's source is deleted at
// the server (the item at source_deleted), project_transfer_cleanup takes the source row out of the
// cache, or moves it into the destination folder when the server kept the message's identity.
//
// Both first hold the journal item, the caller's data and the stored rows against each other; neither
// changes the journal (transfers.hpp records the steps). Both are blocking, each write one transaction,
// the notice published after the commit.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/message.hpp>
#include <quorvane/contracts/remote_records.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/records/message_columns.hpp>
#include <quorvane/store/store.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorvane::store::transfer_projection {

// The staged source message as the transfer engine holds it.
struct StagedMessage {
    contracts::MessageMeta meta;
    std::string mime;                    // the staged source MIME bytes
    contracts::Fingerprint fingerprint;  // of `mime`
};

inline constexpr std::string_view no_active_import = "Destination has no active import receipt";
inline constexpr std::string_view missing_receipt = "Missing destination receipt";
inline constexpr std::string_view missing_staged_mime = "Missing staged MIME";
inline constexpr std::string_view staged_source_mismatch =
    "Destination MIME does not match the staged source";
inline constexpr std::string_view missing_destination_folder = "Missing destination folder";
inline constexpr std::string_view receipt_in_another_folder = "Destination receipt belongs to another folder";
inline constexpr std::string_view cleanup_not_confirmed = "Source cleanup has not been confirmed";
inline constexpr std::string_view missing_target_folder = "Missing target folder";
inline constexpr std::string_view source_identity_changed = "Source identity changed before cleanup";
inline constexpr std::string_view missing_source_index = "Missing source search index";

// The local id of the destination row, new or completed. The staged bytes are stored as a blob whose
// reference the row keeps only when it takes the blob as its content; otherwise it is given back,
// failures included. `destination` is the destination message as the server reported it after the
// import (its revision is not compared), `search` the staged MIME's full-text texts.
[[nodiscard]] std::expected<contracts::LocalId, StoreError> project_transfer_target(
    const Store& store, contracts::LocalId job, std::uint32_t seq, const StagedMessage& staged,
    const contracts::RemoteEnvelope& destination, const records::SearchDocument& search);

// Removes the source row of a move whose source the server has deleted (or moves it into the destination
// folder when the destination kept its account and remote id). A source row already gone is success
// without a notice.
[[nodiscard]] std::expected<void, StoreError> project_transfer_cleanup(const Store& store,
                                                                       contracts::LocalId job,
                                                                       std::uint32_t seq);

}  // namespace quorvane::store::transfer_projection
