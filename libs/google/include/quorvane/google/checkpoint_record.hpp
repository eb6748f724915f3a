#pragma once
// The values behind checkpoint cursors: the cursor of a value, the Gmail synchronisation state as a
// record, and the id sets the calendar, contacts and tasks synchronisations keep.

#include "quorvane/google/readers.hpp"

#include <quorvane/json/record.hpp>
#include <quorvane/text/instant.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>

namespace quorvane::google {

inline constexpr std::string_view invalid_checkpoint = "Invalid Google checkpoint";

// The cursor of a checkpoint value; Invalid "Invalid Google checkpoint" for one that has no JSON text.
[[nodiscard]] std::expected<std::string, ProviderError> checkpoint_cursor(const json::Value& checkpoint);

// A JSON array of texts as an ordered set; Invalid "Invalid Google checkpoint" otherwise.
[[nodiscard]] std::expected<std::set<std::string>, ProviderError> read_id_set(const json::Value& value);

// The Gmail synchronisation state of one folder. Written with its members in ascending name order,
// which the cursor depends on.
struct Checkpoint {
    std::optional<std::int64_t> after;
    std::optional<text::Instant> cutoff;
    std::string folder;
    std::string history;
    std::set<std::string> ids;
    std::set<std::string> old_ids;
    std::optional<std::string> page;
    bool scanning = false;
    std::optional<std::uint16_t> window;
    friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

}  // namespace quorvane::google

template <>
struct quorvane::json::Codec<quorvane::google::Checkpoint> : RecordCodec<quorvane::google::Checkpoint> {
    using T = quorvane::google::Checkpoint;
    static constexpr std::string_view name = "Checkpoint";
    static constexpr auto fields =
        std::tuple{field("after", &T::after),   field("cutoff", &T::cutoff),
                   field("folder", &T::folder), field("history", &T::history),
                   field("ids", &T::ids),       field("old_ids", &T::old_ids, {.default_if_missing = true}),
                   field("page", &T::page),     field("scanning", &T::scanning, {.default_if_missing = true}),
                   field("window", &T::window)};
};
