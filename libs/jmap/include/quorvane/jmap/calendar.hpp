#pragma once
// The calendars of the workspace account over JMAP for Calendars: the bridge between iCalendar text
// and the server's JSCalendar objects (calendar_wire), the canonical form and revision of a server
// object, the event readers shared by synchronisation and writes (calendar), and the calendar
// synchronisation checkpoint (calendar_sync). The provider's calendar operations themselves are
// members of JmapProvider (provider.hpp).

#include "quorvane/jmap/transport.hpp"

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/contracts/remote_records.hpp>
#include <quorvane/json/value.hpp>
#include <quorvane/text/instant.hpp>

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::jmap {

namespace calendar_wire {

// Bounds of one event: the iCalendar text given to from_ical, the compact JSON of an event's
// content and the iCalendar text made by to_ical; each admits exactly this many bytes.
inline constexpr std::size_t max_resource_bytes = 4'194'304;
inline constexpr std::string_view prod_id = "-//Quorvane//JMAP//EN";

// One iCalendar resource (one series) as a JSCalendar "Event" object, TZID parameters next to a
// zone the database knows removed.
[[nodiscard]] std::expected<json::Value, contracts::ProviderError> from_ical(std::string_view text);

// An event object without server-set members as iCalendar text with PRODID prod_id.
[[nodiscard]] std::expected<std::string, contracts::ProviderError> to_ical(const json::Value& event);

// Removes the TZID parameters of "start", "duration" and "recurrenceId" under "iCalendar" →
// "convertedProperties" where the JSCalendar zone of the pair names a zone of the database; walks
// "recurrenceOverrides" with the object's zone as the inherited one.
void strip_tzid_parameters(json::Value& event, const std::optional<std::string>& inherited_zone);

}  // namespace calendar_wire

namespace calendar {

// The two failures the calendar operations share: an answer of the server they cannot use (a
// Protocol error with `text`), and a state that moved under them (Conflict).
[[nodiscard]] std::unexpected<contracts::ProviderError> invalid(std::string_view text);
[[nodiscard]] std::unexpected<contracts::ProviderError> conflict();

// The capability every calendar method call names.
inline constexpr std::string_view capability = "urn:ietf:params:jmap:calendars";
inline constexpr std::string_view revision_prefix = "ical-v2:";

// `value` without the members the server sets ("id", "baseEventId", "calendarIds", "isOrigin",
// "utcStart", "utcEnd", "isDraft"); other values come back unchanged.
[[nodiscard]] json::Value content(json::Value value);

// Brings every object inside `value` into canonical member order (ascending bytes of the keys).
void sort_json(json::Value& value);

// The canonical JSON text of a value: compact, members in ascending byte order at every depth.
[[nodiscard]] std::string canonical_text(const json::Value& value);

// The lower-case hexadecimal SHA-256 of the canonical text: the recorded fingerprint of an event.
[[nodiscard]] std::string fingerprint(const json::Value& value);

// "ical-v2:" and the fingerprint of the whole server object.
[[nodiscard]] std::string revision(const json::Value& value);

// Answer helpers.
[[nodiscard]] std::expected<json::Value::Array, contracts::ProviderError> events_or_invalid(
    const json::Value* list);
[[nodiscard]] std::expected<json::Value::Object, contracts::ProviderError> event_or_invalid(
    const json::Value& event);
// Whether a listed event must be passed over as not the one asked for: the requested revision is
// present, differs from the listed one and, with the lookup on, from the revision recorded for the id.
[[nodiscard]] bool identity_mismatch(const std::optional<std::string>& requested,
                                     const std::optional<std::string>& listed, bool lookup,
                                     const std::map<std::string, std::string, std::less<>>& recorded,
                                     std::string_view id);

// Limits of the readers.
inline constexpr std::size_t max_calendars = 1000;
inline constexpr std::size_t max_ids_per_get = 50;
inline constexpr std::uint64_t max_batch_bytes = 67'108'864;

// The default colour of a calendar without one.
inline constexpr std::string_view default_colour = "#2f6db5";

// The catalogue entries of a Calendar/get "list": readable calendars only, in order.
[[nodiscard]] std::expected<std::vector<contracts::RemoteCalendar>, contracts::ProviderError> calendars(
    const json::Value& list, contracts::LocalId account, bool read_only);

using Fingerprints = std::map<std::string, std::string, std::less<>>;

// One batch read twice: the second answer (every property plus "iCalendar") and the fingerprints
// recorded from the first.
[[nodiscard]] asio::awaitable<std::expected<std::pair<json::Value, Fingerprints>, contracts::ProviderError>>
get_events(std::shared_ptr<const transport::Connection> connection, std::vector<std::string> ids);

// Every event of `ids`, batch by batch in order.
[[nodiscard]] asio::awaitable<std::expected<json::Value::Array, contracts::ProviderError>> fetch_events(
    std::shared_ptr<const transport::Connection> connection, std::vector<std::string> ids);

// The id of the event with this UID in the calendar: none or one; two or more are Conflict.
[[nodiscard]] asio::awaitable<std::expected<std::vector<std::string>, contracts::ProviderError>>
event_ids_for_uid(std::shared_ptr<const transport::Connection> connection, std::string calendar_id,
                  std::string uid);

}  // namespace calendar

namespace calendar_sync {

inline constexpr std::uint8_t token_version = 2;
inline constexpr std::size_t max_token_bytes = 4'194'304;
inline constexpr std::size_t max_ids = 10'000;
inline constexpr std::size_t max_change_pages = 1'000;
inline constexpr std::uint64_t changes_per_page = 200;
inline constexpr std::uint64_t query_page = 200;

// The calendar synchronisation checkpoint.
struct Token {
    std::uint8_t version = token_version;
    std::string account;
    std::string calendar;
    text::Instant from;
    text::Instant to;
    std::string state;
    std::set<std::string> ids;
    friend bool operator==(const Token&, const Token&) = default;

    // Compact JSON, members in field order, instants in RFC 3339 UTC, ids ascending.
    [[nodiscard]] std::string encode() const;
    // The object form (any member order, each once, other members skipped) or the array of the
    // seven values; white space around it; nothing after it. nullopt for anything else.
    [[nodiscard]] static std::optional<Token> decode(std::string_view text);
};

[[nodiscard]] std::expected<std::string, contracts::ProviderError> encode_error(
    std::optional<std::string> encoded);

// The ids of the previous checkpoint that are not listed now, ascending.
[[nodiscard]] std::vector<std::string> removed_ids(const std::optional<Token>& previous,
                                                   const std::set<std::string>& current);

}  // namespace calendar_sync

}  // namespace quorvane::jmap
