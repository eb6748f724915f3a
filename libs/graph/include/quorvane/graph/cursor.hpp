#pragma once
// The cursor texts the provider hands its callers and reads back: the next page of a folder's
// inventory and the checkpoint of a folder's synchronisation (Cursor), and the two calendar cursors.
// A text is the compact JSON of its record, nothing around it. Each names the account and Graph user
// it was made for and its container, so that any other provider, user or container refuses it.
//
// Read: one JSON document; members in any order, unknown ones skipped, each required, none twice;
// or an array of the values in member order. `account` is the account id's decimal digits as a
// string; `ids` is a set (duplicates collapse, written in ascending byte order).

#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/json/record.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quorvane::graph {

// The whole text is refused above these sizes, before it is parsed: a mail cursor holds one link; a
// calendar cursor the ids of a window.
inline constexpr std::size_t max_cursor_bytes = 40000;
inline constexpr std::size_t max_calendar_cursor_bytes = 8388608;

struct Cursor {
    contracts::LocalId account;
    std::string user;
    std::string folder;
    std::string url;  // the nextLink or deltaLink to continue from
    friend bool operator==(const Cursor&, const Cursor&) = default;
};

// The cursor of a folder's migration inventory: a Cursor whose link goes on with the listing, and the
// anchor, the id of the message the page before ended with, which the next page looks for. Written as
// the Cursor's object with one member more, which any reader of a Cursor skips; a cursor without the
// anchor (as written before the anchor was kept) still reads, and its link is followed as it stands.
struct InventoryCursor {
    contracts::LocalId account;
    std::string user;
    std::string folder;
    std::string url;
    std::optional<std::string> anchor;
    friend bool operator==(const InventoryCursor&, const InventoryCursor&) = default;
};

struct DeltaCursor {
    contracts::LocalId account;
    std::string user;
    std::string calendar;
    std::string from;  // RFC 3339 texts of the window
    std::string to;
    std::string url;  // the deltaLink
    std::set<std::string> ids;
    friend bool operator==(const DeltaCursor&, const DeltaCursor&) = default;
};

struct CalendarCursor {
    contracts::LocalId account;
    std::string user;
    std::string calendar;
    std::set<std::string> ids;
    std::string from;
    std::string to;
    friend bool operator==(const CalendarCursor&, const CalendarCursor&) = default;
};

[[nodiscard]] std::string write_cursor(const Cursor& cursor);
[[nodiscard]] std::string write_cursor(const InventoryCursor& cursor);
[[nodiscard]] std::string write_cursor(const DeltaCursor& cursor);
[[nodiscard]] std::string write_cursor(const CalendarCursor& cursor);

// Invalid for a text above its size or that is not the record; a delta cursor that does not read is
// a Conflict instead (its caller then synchronises the calendar afresh).
[[nodiscard]] std::expected<Cursor, contracts::ProviderError> read_cursor(std::string_view text);
// Read as a Cursor is (its array form holds the four values only), with the anchor when it has one.
[[nodiscard]] std::expected<InventoryCursor, contracts::ProviderError> read_inventory_cursor(
    std::string_view text);
[[nodiscard]] std::expected<DeltaCursor, contracts::ProviderError> read_delta_cursor(std::string_view text);
[[nodiscard]] std::expected<CalendarCursor, contracts::ProviderError> read_calendar_cursor(
    std::string_view text);

}  // namespace quorvane::graph

template <>
struct quorvane::json::Codec<quorvane::graph::Cursor> : RecordCodec<quorvane::graph::Cursor> {
    using T = quorvane::graph::Cursor;
    static constexpr std::string_view name = "Cursor";
    static constexpr auto fields = std::tuple{field("account", &T::account), field("user", &T::user),
                                              field("folder", &T::folder), field("url", &T::url)};
};

template <>
struct quorvane::json::Codec<quorvane::graph::InventoryCursor>
    : RecordCodec<quorvane::graph::InventoryCursor> {
    using T = quorvane::graph::InventoryCursor;
    static constexpr std::string_view name = "InventoryCursor";
    static constexpr auto fields =
        std::tuple{field("account", &T::account), field("user", &T::user), field("folder", &T::folder),
                   field("url", &T::url),
                   field("anchor", &T::anchor, {.default_if_missing = true, .skip_if_absent = true})};
};

template <>
struct quorvane::json::Codec<quorvane::graph::DeltaCursor> : RecordCodec<quorvane::graph::DeltaCursor> {
    using T = quorvane::graph::DeltaCursor;
    static constexpr std::string_view name = "DeltaCursor";
    static constexpr auto fields =
        std::tuple{field("account", &T::account), field("user", &T::user), field("calendar", &T::calendar),
                   field("from", &T::from),       field("to", &T::to),     field("url", &T::url),
                   field("ids", &T::ids)};
};

template <>
struct quorvane::json::Codec<quorvane::graph::CalendarCursor> : RecordCodec<quorvane::graph::CalendarCursor> {
    using T = quorvane::graph::CalendarCursor;
    static constexpr std::string_view name = "CalendarCursor";
    static constexpr auto fields =
        std::tuple{field("account", &T::account), field("user", &T::user), field("calendar", &T::calendar),
                   field("ids", &T::ids),         field("from", &T::from), field("to", &T::to)};
};
