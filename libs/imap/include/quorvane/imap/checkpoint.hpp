#pragma once
// The synchronisation checkpoint of one IMAP folder: which UIDs the caller already knows, under
// which UIDVALIDITY, and which history window was in force. Callers keep its text opaque and hand
// it back unchanged. Large UID sets are written compactly: runs of consecutive UIDs, or, when the
// text would pass 64 KiB, LEB128 deltas in Base64.

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/text/instant.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::imap::mail {

// A bounded window keeps the set small; the whole history of a large folder may reach this.
inline constexpr std::size_t max_uids_with_days = 50'000;
inline constexpr std::size_t max_uids_whole_history = 2'000'000;
// Beyond this the run form is rewritten as deltas: scattered UIDs make runs expensive.
inline constexpr std::size_t max_range_text_bytes = 65'536;
// Any checkpoint text, and the delta text in it; also refused unparsed when read.
inline constexpr std::size_t max_checkpoint_bytes = 8'388'608;

struct Checkpoint {
    std::uint32_t validity = 0;
    // Ascending, without duplicates (the reader sorts what it is given).
    std::vector<std::uint32_t> uids;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> uid_ranges;  // (first, last), ascending
    std::optional<std::string> uid_deltas;
    std::optional<std::uint16_t> days;  // absent: the whole history
    std::optional<std::string> folder;  // server name; recorded for a day window only
    std::optional<text::Instant> anchor;
    std::optional<text::Instant> cutoff;

    // Reads a text (object with keys in any order, unknown keys skipped, repeated keys refused; or an
    // array of one to eight values in field order). Any failure is Conflict: the stored checkpoint no
    // longer fits and the folder must be synchronised afresh.
    [[nodiscard]] static std::expected<Checkpoint, contracts::ProviderError> parse(std::string_view text);

    // The compact JSON text, fields in order, empty UID forms left out, optional fields null.
    // Writes whatever forms the value holds; encode() is what chooses them.
    [[nodiscard]] std::string to_json() const;

    // Consumes a checkpoint whose UIDs are all in `uids`: runs, or deltas when the run text passes
    // max_range_text_bytes. Invalid "IMAP checkpoint could not be encoded" when the value cannot be
    // written (UIDs already in compact form, a folder that is not UTF-8); Invalid "Mail checkpoint is
    // too large; choose a shorter history period" past max_checkpoint_bytes.
    [[nodiscard]] static std::expected<std::string, contracts::ProviderError> encode(Checkpoint checkpoint);

    // Turns a checkpoint just read into one whose UIDs are all in `uids`, refusing with Conflict every
    // mixed, unordered, overlapping, zero, overflowing, non-minimal or oversized form. The cap is
    // checked before each UID is added, so a hostile text never makes it hold more than the cap.
    // `uid_deltas` is gone afterwards whatever the outcome.
    [[nodiscard]] std::expected<void, contracts::ProviderError> expand_ranges();

    friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

}  // namespace quorvane::imap::mail
