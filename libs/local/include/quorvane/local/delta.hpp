#pragma once
// Synchronisation tokens of a store-only account. There is no server to issue them, so a token names a
// snapshot of one collection taken when the token was issued: every item's key with the SHA-256 of its
// JSON text. A later call with the token learns which items were added, changed and removed since.
//
// The settings table keeps, under a prefix P that names the collection, the snapshot of each recent
// token (P ":" token) and the recent tokens themselves (P ":history", oldest first, at most two). A
// third distinct snapshot evicts the oldest token, so a collection never holds more than three rows,
// however often it is synchronised. The whole step (reading the caller's snapshot, storing the new one,
// updating the history, evicting) is one write transaction: two synchronisations of one collection at
// once are ordered by the store's writer queue, and neither overwrites the history the other wrote.

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/contracts/remote_records.hpp>
#include <quorvane/store/store.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::local {

// The most tokens a collection keeps usable: the newest and the one before it.
inline constexpr std::size_t history_length = 2;

// One item of the collection as listed now: its key and its compact JSON text, whose SHA-256 is the
// item's fingerprint.
struct DeltaItem {
    std::string key;
    std::string json;
};

// What changed since the caller's token. Indexes point into the items given, in their listing order.
struct Delta {
    std::vector<std::size_t> added;
    std::vector<std::size_t> changed;
    std::vector<std::string> removed;  // keys, ascending by byte
    std::string token;                 // 64 lower-case hexadecimal digits
    friend bool operator==(const Delta&, const Delta&) = default;
};

// Blocking. Without a token every item is added. A token whose snapshot is not stored under `prefix`
// (evicted, of another collection, made up) is Conflict and writes nothing; a stored snapshot or
// history that does not read is Invalid "Local storage operation failed".
[[nodiscard]] std::expected<Delta, contracts::ProviderError> delta(const store::Store& store,
                                                                   std::string_view prefix,
                                                                   const std::vector<DeltaItem>& items,
                                                                   const std::optional<std::string>& token);

// The settings prefixes of a mail folder's, a calendar's and an address book's tokens. A calendar's
// prefix names the calendar alone, not the range asked for: a caller whose range moves with the clock
// then keeps replacing the same few rows instead of leaving a family of rows behind for every range,
// and a token presented with another range answers what entered and left the window since.
[[nodiscard]] std::string mail_prefix(contracts::LocalId folder);
[[nodiscard]] std::string calendar_prefix(contracts::LocalId calendar);
[[nodiscard]] std::string addressbook_prefix(contracts::LocalId addressbook);

// The JSON text whose SHA-256 is the fingerprint of an event or a contact: "remote", "uid" and the
// text under "ical" or "vcard".
[[nodiscard]] std::string item_json(const contracts::RemoteEvent& event);
[[nodiscard]] std::string item_json(const contracts::RemoteContact& contact);

}  // namespace quorvane::local
