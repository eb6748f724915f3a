#pragma once
// The plan of one calendar transfer job: the events to copy or move into one destination
// calendar, and how far each has come. The store writes it as JSON text into the options of its
// transfer job and the calendar transfer engine reads it back from a parsed value; both accept
// exactly the forms declared here.
//
// As with the mail plan, reading (json::from_text / from_value) and the usability rules
// (check_usable) are separate stages, because callers report the two failures differently.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quorvane/contracts/event.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/json/enumeration.hpp"
#include "quorvane/json/record.hpp"

namespace quorvane::contracts {

// The first five are the stages an item passes through, in order; `skipped` leaves the item out
// of the transfer. JSON names are lower case.
enum class TransferStep : std::uint8_t { staged, imported, verified, source_deleted, done, skipped };

struct EventTransferItem {
    Event source;  // the source event as it was planned
    TransferStep step = TransferStep::staged;
    std::optional<RemoteRef> target;   // the destination copy, once written
    std::optional<std::string> error;  // text of the last failure
    std::uint32_t attempts = 0;
    friend bool operator==(const EventTransferItem&, const EventTransferItem&) = default;
};

struct EventTransferPlan {
    std::uint8_t version = 0;
    Calendar target;                         // the destination calendar
    std::vector<EventTransferItem> sources;  // in job order
    friend bool operator==(const EventTransferPlan&, const EventTransferPlan&) = default;
};

inline constexpr std::uint8_t event_transfer_plan_version = 1;
// The most events one job may hold.
inline constexpr std::size_t max_event_transfer_sources = 256;
inline constexpr std::string_view unsupported_calendar_transfer = "Unsupported calendar transfer";

// A readable plan of another layout version, or with a source count outside 1..256, is not one
// this build runs. The error is the fixed text above; callers wrap it in their own error type.
[[nodiscard]] std::expected<void, std::string_view> check_usable(const EventTransferPlan& plan);

}  // namespace quorvane::contracts

template <>
struct quorvane::json::Codec<quorvane::contracts::TransferStep>
    : EnumCodec<quorvane::contracts::TransferStep> {
    using E = quorvane::contracts::TransferStep;
    static constexpr EnumCase<E> cases[] = {{E::staged, "staged"},     {E::imported, "imported"},
                                            {E::verified, "verified"}, {E::source_deleted, "source_deleted"},
                                            {E::done, "done"},         {E::skipped, "skipped"}};
};

template <>
struct quorvane::json::Codec<quorvane::contracts::EventTransferItem>
    : RecordCodec<quorvane::contracts::EventTransferItem> {
    using T = quorvane::contracts::EventTransferItem;
    static constexpr std::string_view name = "EventTransferItem";
    static constexpr auto fields =
        std::tuple{field("source", &T::source), field("step", &T::step), field("target", &T::target),
                   field("error", &T::error), field("attempts", &T::attempts)};
};

// The plan is the whole options value of its job: a key it does not know means the options were
// written by something else, so it is refused rather than skipped.
template <>
struct quorvane::json::Codec<quorvane::contracts::EventTransferPlan>
    : RecordCodec<quorvane::contracts::EventTransferPlan> {
    using T = quorvane::contracts::EventTransferPlan;
    static constexpr std::string_view name = "EventTransferPlan";
    static constexpr auto fields =
        std::tuple{field("version", &T::version), field("target", &T::target), field("sources", &T::sources)};
    static constexpr UnknownFields unknown_fields = UnknownFields::refuse;
};
