#pragma once
// Synchronisation states kept in the account's state store and handed to callers as short cursor
// texts: "g1:" and the SHA-256 of the state's compact JSON text, so equal states give equal cursors.
// A scope's record ("checkpoints:" and the SHA-256 of the scope) holds the newest state and the one
// it followed, so a caller that lost the newest cursor can still resume from the one before. Saves
// of one scope run one after another, so two saves at once cannot lose a cursor.

#include "quorvane/google/provider.hpp"

#include <quorvane/json/record.hpp>
#include <quorvane/text/instant.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace quorvane::google {

inline constexpr std::string_view invalid_checkpoint = "Invalid Google checkpoint";
inline constexpr std::string_view missing_checkpoint =
    "Google checkpoint is missing; resynchronize this account";

// The checkpoint value stored for `cursor` in `scope`; none without a cursor.
[[nodiscard]] contracts::Async<std::optional<json::Value>> load_checkpoint(
    std::shared_ptr<GoogleProvider> provider, std::string scope, std::optional<std::string> cursor);
// Stores `checkpoint` (keeping the state of `previous`, when given) and returns its cursor.
[[nodiscard]] contracts::Async<std::string> save_checkpoint(std::shared_ptr<GoogleProvider> provider,
                                                            std::string scope, json::Value checkpoint,
                                                            std::optional<std::string> previous);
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
