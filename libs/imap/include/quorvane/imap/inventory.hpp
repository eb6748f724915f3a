#pragma once
// The IMAP inventory behind sync_folder and sync_folder_bounded: one UID SEARCH gives every UID of
// the window, the checkpoint says which of them the caller knows, new messages come back as
// envelopes (headers only), known ones as flag updates, vanished ones as removed references, and a
// new checkpoint records what was found. Any disagreement between server, checkpoint and request
// ends the run with Conflict rather than with a guessed result.

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/imap/response.hpp>
#include <quorvane/text/instant.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::imap::mail {

// UIDs one UID FETCH of the inventory asks for.
inline constexpr std::size_t inventory_chunk = 100;

// What the answers to one chunk may take in all, tied to the chunk rather than to the command
// runner's general bound: per UID asked for, a new message's header section with its flags, date
// and size, or a known message's flags and date (real header sections are a few KiB, tens with long
// Received chains; flags a few hundred bytes), plus room for the updates any command may meet.
inline constexpr std::uint64_t header_answer_bound = 1024 * 1024;
inline constexpr std::uint64_t flags_answer_bound = 64 * 1024;
inline constexpr std::uint64_t chunk_updates_bound = 1024 * 1024;
[[nodiscard]] constexpr std::uint64_t chunk_untagged_bound(std::size_t uids, bool headers) {
    return chunk_updates_bound + uids * (headers ? header_answer_bound : flags_answer_bound);
}

// The search criterion for an anchor: SINCE the day before its UTC date ("SINCE 29-Feb-2024"), or
// ALL without one. Invalid "Invalid mail cutoff" when that day does not exist.
[[nodiscard]] std::expected<std::string, contracts::ProviderError> inventory_criterion(
    const std::optional<text::Instant>& anchor);

// The start (00:00:00 UTC) of the UTC day of `now` minus `days` days.
[[nodiscard]] std::optional<text::Instant> day_window_cutoff(text::Instant now, std::uint16_t days);

// The FETCH answers of one chunk, one per UID of `chunk` that came back, in the order their UIDs
// first arrived. A server may send FETCH answers it was not asked for at any time (RFC 3501 7.4.2),
// such as the flags another client just changed: answers for UIDs outside the chunk, and answers
// without UID that carry only FLAGS, are dropped; several answers for one UID are merged, FLAGS
// taken from the last that has them. Invalid "IMAP server omitted UID" for an answer without UID
// that carries anything else.
[[nodiscard]] std::expected<std::vector<protocol::data::Fetch>, contracts::ProviderError> merge_chunk(
    std::vector<protocol::Response>& responses, const std::vector<std::uint32_t>& chunk);

}  // namespace quorvane::imap::mail
