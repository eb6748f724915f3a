#pragma once
// The plan of one mail transfer job (copy or move messages into one destination folder), kept as
// the job's options JSON: the destination and, for every message, the facts about the source
// message as they stood when the job was planned. The transfer steps check staged content
// against `size` and `cached`, and carry `importance`, `categories` and the follow-up over to
// the destination copy.
//
// A plan is read in two stages: the JSON form (json::from_text / from_value), then the
// usability rules (check_usable), because callers report the two failures differently.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quorvane/contracts/identity.hpp"
#include "quorvane/contracts/message.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/json/record.hpp"

namespace quorvane::contracts {

// One message of a mail transfer plan.
struct TransferSource {
    std::string subject;  // may be left out of an object (empty), never null
    LocalId id;
    RemoteRef remote;
    LocalId folder_id;
    std::uint64_t size = 0;
    std::optional<Fingerprint> cached;  // content fingerprint known at planning time
    MessageMeta meta;
    Importance importance = Importance::Normal;
    std::vector<LocalId> categories;
    std::optional<std::int64_t> followup_due;  // carried exactly as the message store keeps it
    bool followup_done = false;
    friend bool operator==(const TransferSource&, const TransferSource&) = default;
};

struct TransferPlan {
    std::uint8_t version = 0;
    RemoteRef target;  // the destination folder
    std::vector<TransferSource> sources;
    friend bool operator==(const TransferPlan&, const TransferPlan&) = default;
};

inline constexpr std::uint8_t transfer_plan_version = 1;
// The most messages one job may hold.
inline constexpr std::size_t max_transfer_sources = 256;
inline constexpr std::string_view unsupported_transfer_plan = "Unsupported transfer plan";

// A plan that reads can still be one this build does not run: another layout version, or a
// source count outside 1..256. The error is the fixed text above; callers wrap it in their own
// error type.
[[nodiscard]] std::expected<void, std::string_view> check_usable(const TransferPlan& plan);

}  // namespace quorvane::contracts

template <>
struct quorvane::json::Codec<quorvane::contracts::TransferSource>
    : RecordCodec<quorvane::contracts::TransferSource> {
    using T = quorvane::contracts::TransferSource;
    static constexpr std::string_view name = "TransferSource";
    static constexpr auto fields = std::tuple{field("subject", &T::subject, {.default_if_missing = true}),
                                              field("id", &T::id),
                                              field("remote", &T::remote),
                                              field("folder_id", &T::folder_id),
                                              field("size", &T::size),
                                              field("cached", &T::cached),
                                              field("meta", &T::meta),
                                              field("importance", &T::importance),
                                              field("categories", &T::categories),
                                              field("followup_due", &T::followup_due),
                                              field("followup_done", &T::followup_done)};
};

// The plan is the whole options value of its job: a key it does not know means the options were
// written by something else, so it is refused rather than skipped.
template <>
struct quorvane::json::Codec<quorvane::contracts::TransferPlan>
    : RecordCodec<quorvane::contracts::TransferPlan> {
    using T = quorvane::contracts::TransferPlan;
    static constexpr std::string_view name = "TransferPlan";
    static constexpr auto fields =
        std::tuple{field("version", &T::version), field("target", &T::target), field("sources", &T::sources)};
    static constexpr UnknownFields unknown_fields = UnknownFields::refuse;
};
