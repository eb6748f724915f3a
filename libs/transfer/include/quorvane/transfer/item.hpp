#pragma once
// One message of a mail transfer job carried through its durable steps: pending, staged (the source MIME
// kept as a blob, its fingerprint recorded), imported (the destination's receipt recorded), verified (the
// destination copy read back and proved identical, and shown in the local store), source_deleted (moves
// only), done. Each step is recorded in the journal before the next server write, and each later step
// works on the item as read again from the store, so a run stopped anywhere resumes the item from its
// last recorded step. A source is removed only after its destination copy passed every check.
//
// The step never records a failure on the item itself: every error goes back to the run (run.hpp),
// which decides between retrying, pausing the job and failing the item. Between steps it asks whether
// the job is still queued or running and returns quietly when it is not.
//
// Every store operation runs as one task on the blocking pool; a task lost on the way is
// TransferError::WorkerLost.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/parsed_message.hpp>
#include <quorvane/contracts/provider.hpp>
#include <quorvane/contracts/remote_records.hpp>
#include <quorvane/store/records/message_columns.hpp>
#include <quorvane/store/store.hpp>
#include <quorvane/store/transfers.hpp>
#include <quorvane/transfer/error.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

namespace quorvane::transfer {

// The largest message the engine stages, imports, reads back or parses.
inline constexpr std::uint64_t mime_limit = 104'857'600;

inline constexpr std::string_view mail_transfer_feature = "Mail transfer";
inline constexpr std::string_view missing_staged_mime = "Missing staged MIME";
inline constexpr std::string_view missing_receipt = "Missing destination receipt";
inline constexpr std::string_view microsoft_identity_changed = "Microsoft move changed immutable identity";
inline constexpr std::string_view ownership_mismatch = "Destination ownership or membership mismatch";
inline constexpr std::string_view unexpected_move_identity = "Move returned an unexpected identity";

// A message as read with the MIME parser, with the texts its full-text entry is made of.
struct ParsedCopy {
    contracts::ParsedMessage message;
    store::records::SearchDocument search;
};

// The metadata an envelope carries: received time, flags and keywords.
[[nodiscard]] contracts::MessageMeta meta(const contracts::RemoteEnvelope& envelope);

// Parses `mime` (at most mime_limit bytes, else TooLarge) as a message of `folder` on the blocking pool.
[[nodiscard]] asio::awaitable<std::expected<ParsedCopy, TransferError>> parse_message(
    contracts::RemoteRef folder, contracts::MessageMeta meta, contracts::SharedBytes mime);

// Records one forward step of the item (store::transfers::checkpoint_transfer_item).
[[nodiscard]] asio::awaitable<std::expected<void, TransferError>> checkpoint(
    store::Store store, contracts::LocalId job, std::uint32_t seq, store::transfers::TransferItemStep from,
    store::transfers::TransferItemStep to, std::optional<contracts::RemoteRef> receipt);

// The item with `seq` as the journal holds it now; StoreError::NotFound when the journal has none.
[[nodiscard]] asio::awaitable<std::expected<store::transfers::TransferItem, TransferError>> load_item(
    store::Store store, contracts::LocalId job, std::uint32_t seq);

// Finishes the items that only wait for the local cleanup of a deleted source, then closes the job when
// nothing is left: a cancelled job is settled (true), a paused, failed or done one left alone (true), a
// queued or running one finished once every item is settled (true) and otherwise left to a run (false).
[[nodiscard]] asio::awaitable<std::expected<bool, TransferError>> settle(store::Store store,
                                                                         contracts::LocalId job);

// Whether the job is still queued or running. A cancelled job is settled first, then answered false.
[[nodiscard]] asio::awaitable<std::expected<bool, TransferError>> job_active(store::Store store,
                                                                             contracts::LocalId job);

// Carries the item from its recorded step as far as it goes: to done, or until the job stops or a step
// fails. `destination_folder` is the plan's target; `move` is set for a move job.
[[nodiscard]] asio::awaitable<std::expected<void, TransferError>> transfer_item(
    store::Store store, contracts::LocalId job, store::transfers::TransferItem item,
    std::shared_ptr<contracts::Provider> source, std::shared_ptr<contracts::Provider> destination,
    contracts::RemoteRef destination_folder, bool move);

}  // namespace quorvane::transfer
