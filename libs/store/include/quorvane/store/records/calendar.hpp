#pragma once
// Calendar, event and task records as the store keeps them: Task (the `data_json` column of
// `tasks`), and the stored form of the shared model's Event, which a calendar transfer plan
// carries for each of its items. Calendar, Address, Attendee, Reminder, MeetLink, Recurrence and
// AttachmentMeta are kept exactly as their contracts write them. The event columns of the
// `events` table (organizer, attendees, reminders, meeting link, attachments, recurrence dates,
// status, transparency, own answer) are read with from_json_column of those types.

#include "quorvane/contracts/event.hpp"
#include "quorvane/contracts/identity.hpp"
#include "quorvane/json/record.hpp"
#include "quorvane/store/records/conventions.hpp"
#include "quorvane/store/records/enumerations.hpp"
#include "quorvane/text/instant.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace quorvane::store::records {

struct Task {
    contracts::LocalId id;
    contracts::LocalId list_id;
    std::string uid;
    contracts::RemoteRef remote;
    contracts::Fingerprint vtodo_blob_ref;  // the stored VTODO text
    std::string title;
    std::string description;
    std::optional<TaskDate> start;
    std::optional<TaskDate> due;
    std::optional<std::string> tz;
    TaskStatus status = TaskStatus::NeedsAction;
    std::uint8_t percent_complete = 0;
    std::uint8_t priority = 0;
    std::optional<text::Instant> completed_at;
    friend bool operator==(const Task&, const Task&) = default;
};

// An event inside a stored plan. Unlike the shared model's reading, the array form must hold all
// 26 values: the plan writer always writes every member, so a shorter array is damage.
struct StoredEventCodec : json::RecordCodec<contracts::Event, StoredEventCodec> {
    using T = contracts::Event;
    static constexpr std::string_view name = "Event";
    static constexpr auto fields = std::tuple{json::field("id", &T::id),
                                              json::field("calendar_id", &T::calendar_id),
                                              json::field("remote", &T::remote),
                                              json::field("uid", &T::uid),
                                              json::field("ical_blob_ref", &T::ical_blob_ref),
                                              json::field("title", &T::title),
                                              json::field("description", &T::description),
                                              json::field("location", &T::location),
                                              json::field("start", &T::start),
                                              json::field("end", &T::end),
                                              json::field("all_day", &T::all_day),
                                              json::field("tz", &T::tz),
                                              json::field("recurrence", &T::recurrence),
                                              json::field("recurrence_id", &T::recurrence_id),
                                              json::field("master_id", &T::master_id),
                                              json::field("organizer", &T::organizer),
                                              json::field("attendees", &T::attendees),
                                              json::field("my_partstat", &T::my_partstat),
                                              json::field("reminders", &T::reminders),
                                              json::field("status", &T::status),
                                              json::field("transparency", &T::transparency),
                                              json::field("meet", &T::meet),
                                              json::field("attachments", &T::attachments),
                                              json::field("etag", &T::etag),
                                              json::field("os_index_state", &T::os_index_state),
                                              json::field("os_index_at", &T::os_index_at)};
};

template <>
struct StoredForm<contracts::Event> {
    using codec = StoredEventCodec;
};

// The `status` column of `tasks`: the same quoted name as the `status` member of `data_json`.
[[nodiscard]] std::string task_status_column_text(TaskStatus status);

}  // namespace quorvane::store::records

template <>
struct quorvane::json::Codec<quorvane::store::records::Task> : RecordCodec<quorvane::store::records::Task> {
    using T = quorvane::store::records::Task;
    static constexpr std::string_view name = "Task";
    static constexpr auto fields = std::tuple{field("id", &T::id),
                                              field("list_id", &T::list_id),
                                              field("uid", &T::uid),
                                              field("remote", &T::remote),
                                              field("vtodo_blob_ref", &T::vtodo_blob_ref),
                                              field("title", &T::title),
                                              field("description", &T::description),
                                              field("start", &T::start),
                                              field("due", &T::due),
                                              field("tz", &T::tz),
                                              field("status", &T::status),
                                              field("percent_complete", &T::percent_complete),
                                              field("priority", &T::priority),
                                              field("completed_at", &T::completed_at)};
};
