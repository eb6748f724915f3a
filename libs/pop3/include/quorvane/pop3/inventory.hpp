#pragma once
// What a POP3 mailbox holds and how its walk is remembered: the inventory from UIDL and LIST (each
// held against the other and bounded), its signature, the synchronisation checkpoint and migration
// cursor texts, the envelope of one message from its header block, and the delivery date read from
// the Received headers. Pure apart from inventory() and fetch_header(), which run the exchanges.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/remote_records.hpp>
#include <quorvane/pop3/stream.hpp>
#include <quorvane/text/instant.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::pop3 {

inline constexpr std::size_t max_inventory = 100'000;
inline constexpr std::size_t max_uidl_length = 70;
inline constexpr std::size_t max_checkpoint_text = 4096;
// The one folder of a POP3 mailbox.
inline constexpr std::string_view inbox = "INBOX";

struct InventoryEntry {
    std::uint32_t number = 0;  // the message number of this session
    std::uint64_t size = 0;    // as LIST gave it
    friend bool operator==(const InventoryEntry&, const InventoryEntry&) = default;
};

// UIDL value -> entry, ordered by the bytes of the UIDL value.
using Pop3Inventory = std::map<std::string, InventoryEntry>;

// Both listings as the server sent them (dot-unstuffed bodies), checked against each other.
[[nodiscard]] Result<Pop3Inventory> parse_inventory(std::string_view uidl_body, std::string_view list_body);

// UIDL, then LIST, on a signed-in session.
[[nodiscard]] asio::awaitable<Result<Pop3Inventory>> inventory(Pop3Stream& stream);

// Lower-case hexadecimal SHA-256 of the compact JSON array of the UIDL values in order.
[[nodiscard]] std::string inventory_signature(const Pop3Inventory& inventory);
// The same over the values up to and including `last` only: what a migration cursor signs, so that
// a message added after the paged part does not invalidate the pages already handed out.
[[nodiscard]] std::string inventory_signature_through(const Pop3Inventory& inventory, std::string_view last);

// The synchronisation checkpoint.
struct Checkpoint {
    std::string folder;
    std::string signature;
    std::optional<std::string> after;
    std::optional<std::uint16_t> days;
    std::optional<text::Instant> cutoff;
    friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// nullopt for a text that is not a checkpoint (longer than 4,096 bytes, not JSON of that shape, a
// repeated key, a wrong type, folder or signature missing).
[[nodiscard]] std::optional<Checkpoint> read_checkpoint(std::string_view text);
[[nodiscard]] std::string write_checkpoint(const Checkpoint& checkpoint);
// True when a stored checkpoint does not fit a request of `days` and `cutoff`.
[[nodiscard]] bool checkpoint_mismatch(const std::optional<Checkpoint>& stored,
                                       std::optional<std::uint16_t> days,
                                       std::optional<text::Instant> cutoff);

// The migration cursor: ["INBOX", signature, last UID of the page].
struct Cursor {
    std::string folder;
    std::string signature;
    std::string after;
    friend bool operator==(const Cursor&, const Cursor&) = default;
};
// Invalid "Invalid POP3 cursor" for anything but an array of exactly three strings.
[[nodiscard]] Result<Cursor> read_cursor(std::string_view text);
[[nodiscard]] std::string write_cursor(const Cursor& cursor);

// The date of the first Received header (unfolded, compared without regard to case) whose text after
// its last ";" reads as an RFC 2822 date-time, in UTC.
[[nodiscard]] std::optional<text::Instant> received_date(std::string_view header_text);

// The envelope of a message from its header block (TOP n 0), as `uid` in `folder` of `size` bytes;
// received at the first Received date, else the Date header, else `now`.
[[nodiscard]] Result<contracts::RemoteEnvelope> header_envelope(std::string header_block,
                                                                const contracts::RemoteRef& folder,
                                                                const std::string& uid, std::uint64_t size,
                                                                text::Instant now);

// "TOP {number} 0" and header_envelope.
[[nodiscard]] asio::awaitable<Result<contracts::RemoteEnvelope>> fetch_header(Pop3Stream& stream,
                                                                              contracts::RemoteRef folder,
                                                                              std::string uid,
                                                                              InventoryEntry entry,
                                                                              text::Instant now);

}  // namespace quorvane::pop3
