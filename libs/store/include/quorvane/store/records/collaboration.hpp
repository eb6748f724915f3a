#pragma once
// Work that outlives one transaction: CollaborationOperation, the payload of a queued change to a
// calendar event, contact or task; the stored form of the calendar transfer plan (the
// `options_json` of a CopyEvents or MoveEvents job); and the list of collection ids a server
// listed, bound as one JSON array parameter and expanded in SQL with json_each.

#include "quorvane/contracts/event_transfer_plan.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/json/record.hpp"
#include "quorvane/json/value.hpp"
#include "quorvane/store/records/calendar.hpp"
#include "quorvane/store/records/conventions.hpp"
#include "quorvane/store/records/enumerations.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

namespace quorvane::store::records {

// A contact operation has both `tasks` and `events` false. The replay checks the combination
// against the row's kind; the reader checks only the form.
struct CollaborationOperation {
    std::uint8_t version = 0;  // 2 when scheduling messages are sent, else 1
    contracts::LocalId item;   // the local event, contact or task
    bool tasks = false;
    bool events = false;
    bool send_scheduling_messages = false;
    bool delete_item = false;  // stored as "delete"
    contracts::RemoteRef collection;
    std::optional<contracts::RemoteRef> existing;  // the item on the server before the change
    contracts::Fingerprint blob;                   // kept referenced while the change is queued
    friend bool operator==(const CollaborationOperation&, const CollaborationOperation&) = default;
};

// The kind a collaboration operation must be queued under, from its flags; nullopt for the
// impossible combination of tasks and events together.
[[nodiscard]] std::optional<LocalOpKind> collaboration_kind(const CollaborationOperation& operation);

// Declaration order, for reading; the stored text is assembled as a generic value (below).
struct CollaborationOperationRecord
    : json::RecordCodec<CollaborationOperation, CollaborationOperationRecord> {
    using T = CollaborationOperation;
    static constexpr std::string_view name = "CollaborationOperation";
    static constexpr auto fields = std::tuple{
        json::field("version", &T::version),
        json::field("item", &T::item),
        json::field("tasks", &T::tasks),
        json::field("events", &T::events, {.default_if_missing = true}),
        json::field("send_scheduling_messages", &T::send_scheduling_messages, {.default_if_missing = true}),
        json::field("delete", &T::delete_item),
        json::field("collection", &T::collection),
        json::field("existing", &T::existing),
        json::field("blob", &T::blob)};
    static constexpr json::UnknownFields unknown_fields = json::UnknownFields::refuse;
};

// The operation is built as a generic value before it is stored, so its text lists the members
// in byte order of their names: "blob" first, "version" last. SQL reads `item` (decimal text),
// `tasks` and `events` (booleans, a missing `events` being false) by path.
template <>
struct StoredForm<CollaborationOperation> {
    using codec = AssembledAsValue<CollaborationOperation, CollaborationOperationRecord>;
};

struct StoredEventTransferItemCodec
    : json::RecordCodec<contracts::EventTransferItem, StoredEventTransferItemCodec> {
    using T = contracts::EventTransferItem;
    static constexpr std::string_view name = "EventTransferItem";
    static constexpr auto fields =
        std::tuple{json::field_via<StoredEventCodec>("source", &T::source), json::field("step", &T::step),
                   json::field("target", &T::target), json::field("error", &T::error),
                   json::field("attempts", &T::attempts)};
};

using StoredEventTransferItemsCodec = SequenceVia<contracts::EventTransferItem, StoredEventTransferItemCodec>;

// A plan is the whole options value of its job: a member it does not know means the options were
// written by something else, so it is refused rather than skipped.
struct StoredEventTransferPlanCodec
    : json::RecordCodec<contracts::EventTransferPlan, StoredEventTransferPlanCodec> {
    using T = contracts::EventTransferPlan;
    static constexpr std::string_view name = "EventTransferPlan";
    static constexpr auto fields =
        std::tuple{json::field("version", &T::version), json::field("target", &T::target),
                   json::field_via<StoredEventTransferItemsCodec>("sources", &T::sources)};
    static constexpr json::UnknownFields unknown_fields = json::UnknownFields::refuse;
};

template <>
struct StoredForm<contracts::EventTransferItem> {
    using codec = StoredEventTransferItemCodec;
};
template <>
struct StoredForm<std::vector<contracts::EventTransferItem>> {
    using codec = StoredEventTransferItemsCodec;
};
template <>
struct StoredForm<contracts::EventTransferPlan> {
    using codec = StoredEventTransferPlanCodec;
};

// The `state` a saved plan gives an item's `job_items` row: 'failed' when the item has an error,
// whatever its step; else the step's name.
[[nodiscard]] std::string_view job_item_state(const contracts::EventTransferItem& item);

}  // namespace quorvane::store::records
