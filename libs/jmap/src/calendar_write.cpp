// The writing side of the account's calendars: create or replace one event (idempotent by UID and
// content, guarded by the revision the caller holds and by "ifInState"), imports, the repair of an
// imported event, deletions, and the reads that hand an event out as iCalendar text.
#include "quorvane/jmap/calendar.hpp"
#include "quorvane/jmap/collections.hpp"
#include "quorvane/jmap/mapping.hpp"
#include "quorvane/jmap/provider.hpp"
#include "quorvane/jmap/session.hpp"

#include <quorvane/ical/transfer.hpp>

namespace quorvane::jmap {

using calendar::conflict;
using calendar::invalid;
using contracts::AuthKind;
using contracts::ImportOutcome;
using contracts::ProviderError;
using contracts::RemoteRef;
using session::protocol;

namespace {

bool in_calendar(const json::Value& event, std::string_view calendar_id) {
    const json::Value* ids = event.find("calendarIds");
    const json::Value* member = ids ? ids->find(calendar_id) : nullptr;
    return member != nullptr && member->as_bool() == true;
}

// The replacement of a stored event by `event`: its members, and null for every member of the
// stored content it lacks. Server-set members are never named, so the event stays where it is.
json::Value update_patch(const json::Value& stored, const json::Value& event) {
    json::Value::Object patch = *event.as_object();
    const json::Value current = calendar::content(stored);
    if (const json::Value::Object* members = current.as_object())
        for (const auto& [key, value] : *members)
            if (!patch.contains(key)) patch[key] = json::Value();
    return json::Value(std::move(patch));
}

// The SetError for `id` under the failure member of a /set answer, if there is one.
const json::Value* refusal(const json::Value& answer, std::string_view member, std::string_view id) {
    const json::Value* failures = answer.find(member);
    return failures && failures->is_object() ? failures->find(id) : nullptr;
}

// The arguments of a CalendarEvent/set that creates `event` in the calendar.
json::Value::Object create_arguments(json::Value event, const std::string& calendar_id) {
    (*event.as_object())["calendarIds"] = json::Value::Object{{calendar_id, json::Value(true)}};
    json::Value::Object arguments;
    arguments["create"] = json::Value::Object{{"quorvane", std::move(event)}};
    return arguments;
}

}  // namespace

contracts::Async<RemoteRef> JmapProvider::set_event(std::shared_ptr<const transport::Connection> connection,
                                                    RemoteRef calendar, std::string ical,
                                                    std::optional<RemoteRef> existing,
                                                    bool send_scheduling_messages) {
    auto self = shared_from_this();
    if (auto ok = check(calendar); !ok) co_return std::unexpected(ok.error());
    auto event = calendar_wire::from_ical(ical);
    if (!event) co_return std::unexpected(std::move(event.error()));
    const json::Value* uid = event->find("uid");
    if (uid == nullptr || !uid->is_string()) co_return invalid("JMAP result field is missing");

    json::Value::Object arguments;
    std::optional<std::string> updated_id;
    if (existing) {
        if (!existing->remote_rev) co_return conflict();
        auto current = co_await fetch_calendar_event(connection, *existing, false);
        if (!current) {
            if (!current.error().is<ProviderError::Conflict>())
                co_return std::unexpected(std::move(current.error()));
            // The server no longer holds the caller's revision: fine when it already holds this event.
            RemoteRef unrevised{existing->account_id, existing->remote_id, std::nullopt};
            auto now = co_await fetch_calendar_event(connection, std::move(unrevised), false);
            if (!now) co_return std::unexpected(std::move(now.error()));
            if (!in_calendar(now->first, calendar.remote_id) || calendar::content(now->first) != *event)
                co_return conflict();
            auto converted = calendar_event(std::move(now->first));
            if (!converted) co_return std::unexpected(std::move(converted.error()));
            co_return std::move(converted->remote);
        }
        if (!in_calendar(current->first, calendar.remote_id) || current->first["uid"] != *uid)
            co_return conflict();
        arguments["update"] =
            json::Value::Object{{existing->remote_id, update_patch(current->first, *event)}};
        arguments["ifInState"] = current->second;
        updated_id = existing->remote_id;
    } else {
        std::string uid_text = *uid->as_string();
        auto found =
            co_await calendar::event_ids_for_uid(connection, calendar.remote_id, std::move(uid_text));
        if (!found) co_return std::unexpected(std::move(found.error()));
        if (!found->empty()) {
            auto stored = co_await calendar::fetch_events(connection, *found);
            if (!stored) co_return std::unexpected(std::move(stored.error()));
            if (stored->size() != 1 || calendar::content(stored->front()) != *event) co_return conflict();
            auto converted = calendar_event(std::move(stored->front()));
            if (!converted) co_return std::unexpected(std::move(converted.error()));
            co_return std::move(converted->remote);
        }
        arguments = create_arguments(std::move(*event), calendar.remote_id);
    }
    co_return co_await store_event(std::move(connection), std::move(arguments), std::move(calendar.remote_id),
                                   std::move(updated_id), send_scheduling_messages);
}

contracts::Async<RemoteRef> JmapProvider::store_event(std::shared_ptr<const transport::Connection> connection,
                                                      json::Value::Object arguments, std::string calendar_id,
                                                      std::optional<std::string> updated_id,
                                                      bool send_scheduling_messages) {
    auto self = shared_from_this();
    arguments["sendSchedulingMessages"] = send_scheduling_messages;
    std::vector<std::string> needs{std::string(calendar::capability)};
    json::Value request(std::move(arguments));
    std::string method = "CalendarEvent/set";
    auto answer = co_await connection->call(std::move(method), std::move(request), std::move(needs));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // A calendar deleted meanwhile is NotFound; any other refusal is this event's own failure.
    if (const json::Value* refused = updated_id ? refusal(*answer, "notUpdated", *updated_id)
                                                : refusal(*answer, "notCreated", "quorvane")) {
        auto failed = co_await collections::refusal(connection, collections::Kind::calendar,
                                                    std::move(calendar_id), "event", *refused);
        co_return std::unexpected(std::move(failed));
    }
    std::string stored_id;
    if (updated_id) {
        const json::Value* updated = answer->find("updated");
        if (updated == nullptr || !updated->is_object() || !updated->find(*updated_id))
            co_return invalid("Calendar update was not acknowledged");
        stored_id = *updated_id;
    } else {
        const json::Value* created = answer->find("created");
        const json::Value* entry = created ? created->find("quorvane") : nullptr;
        const json::Value* id = entry ? entry->find("id") : nullptr;
        if (id == nullptr || !id->is_string()) co_return invalid("JMAP result field is missing");
        stored_id = *id->as_string();
    }
    std::vector<std::string> ids{stored_id};
    auto read_back = co_await calendar::fetch_events(connection, std::move(ids));
    if (!read_back) co_return std::unexpected(std::move(read_back.error()));
    if (read_back->size() != 1) co_return conflict();
    auto converted = calendar_event(std::move(read_back->front()));
    if (!converted) co_return std::unexpected(std::move(converted.error()));
    co_return std::move(converted->remote);
}

contracts::Async<RemoteRef> JmapProvider::upsert_event(RemoteRef calendar, std::string ical,
                                                       std::optional<RemoteRef> existing,
                                                       bool send_scheduling_messages) {
    auto self = shared_from_this();
    auto writing = co_await write_lock_.lock();
    if (!writing) co_return std::unexpected(ProviderError::auth(AuthKind::SignInRequired));
    auto connection = co_await writable();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    co_return co_await set_event(std::move(*connection), std::move(calendar), std::move(ical),
                                 std::move(existing), send_scheduling_messages);
}

contracts::Async<ImportOutcome> JmapProvider::import_ical(RemoteRef calendar, std::string ical,
                                                          std::string expected_uid) {
    auto self = shared_from_this();
    if (auto ok = check(calendar); !ok) co_return std::unexpected(ok.error());
    auto event = calendar_wire::from_ical(ical);
    if (!event) co_return std::unexpected(std::move(event.error()));
    const json::Value* uid = event->find("uid");
    if (uid == nullptr || !uid->is_string() || *uid->as_string() != expected_uid)
        co_return invalid("Calendar import UID does not match its resource");

    auto writing = co_await write_lock_.lock();
    if (!writing) co_return std::unexpected(ProviderError::auth(AuthKind::SignInRequired));
    auto connection = co_await writable();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto found = co_await calendar::event_ids_for_uid(*connection, calendar.remote_id, expected_uid);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (found->empty()) {
        // The UID was looked up just now, under the write lock: the event is created at once.
        auto arguments = create_arguments(std::move(*event), calendar.remote_id);
        auto created =
            co_await store_event(*connection, std::move(arguments), calendar.remote_id, std::nullopt, false);
        if (!created) co_return std::unexpected(std::move(created.error()));
        co_return ImportOutcome{contracts::ImportKind::Imported, std::move(*created)};
    }
    // Idempotent by UID alone: differences of content are for the verification and the repair.
    auto stored = co_await calendar::fetch_events(*connection, *found);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (stored->size() != 1 || stored->front()["uid"] != json::Value(expected_uid) ||
        !in_calendar(stored->front(), calendar.remote_id))
        co_return invalid("Calendar UID query returned an unrelated event");
    auto converted = calendar_event(std::move(stored->front()));
    if (!converted) co_return std::unexpected(std::move(converted.error()));
    co_return ImportOutcome{contracts::ImportKind::AlreadyPresent, std::move(converted->remote)};
}

contracts::Async<std::optional<RemoteRef>> JmapProvider::repair_imported_ical(RemoteRef event,
                                                                              std::string source_ical,
                                                                              RemoteRef calendar) {
    auto self = shared_from_this();
    if (auto ok = check(calendar); !ok) co_return std::unexpected(ok.error());
    if (auto ok = check(event); !ok) co_return std::unexpected(ok.error());
    if (!event.remote_rev || !event.remote_rev->starts_with(calendar::revision_prefix)) co_return conflict();
    auto wanted = calendar_wire::from_ical(source_ical);
    if (!wanted) co_return std::unexpected(std::move(wanted.error()));

    auto writing = co_await write_lock_.lock();
    if (!writing) co_return std::unexpected(ProviderError::auth(AuthKind::SignInRequired));
    auto connection = co_await writable();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto current = co_await fetch_calendar_event(*connection, event, false);
    if (current) {
        if (!in_calendar(current->first, calendar.remote_id) || current->first["uid"] != (*wanted)["uid"])
            co_return conflict();
        auto repaired = co_await set_event(*connection, std::move(calendar), std::move(source_ical),
                                           std::move(event), false);
        if (!repaired) co_return std::unexpected(std::move(repaired.error()));
        co_return std::optional<RemoteRef>(std::move(*repaired));
    }
    if (!current.error().is<ProviderError::Conflict>()) co_return std::unexpected(std::move(current.error()));
    // Changed since the import: left alone unless it already carries what the source holds.
    RemoteRef unrevised{event.account_id, event.remote_id, std::nullopt};
    auto now = co_await fetch_calendar_event(*connection, std::move(unrevised), false);
    if (!now) co_return std::unexpected(std::move(now.error()));
    if (!in_calendar(now->first, calendar.remote_id) || now->first["uid"] != (*wanted)["uid"])
        co_return conflict();
    auto converted = calendar_event(std::move(now->first));
    if (!converted) co_return std::unexpected(std::move(converted.error()));
    auto same = ical::transfer::transfer_matches(source_ical, converted->ical);
    if (!same || !*same) co_return conflict();
    co_return std::optional<RemoteRef>(std::move(converted->remote));
}

contracts::Async<void> JmapProvider::delete_event(RemoteRef event, bool send_scheduling_messages) {
    auto self = shared_from_this();
    auto writing = co_await write_lock_.lock();
    if (!writing) co_return std::unexpected(ProviderError::auth(AuthKind::SignInRequired));
    auto connection = co_await writable();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto current = co_await fetch_calendar_event(*connection, event, false);
    if (!current) {
        if (current.error().is<ProviderError::NotFound>()) co_return std::expected<void, ProviderError>{};
        co_return std::unexpected(std::move(current.error()));
    }
    if (!event.remote_rev) co_return conflict();
    std::vector<std::string> needs{std::string(calendar::capability)};
    json::Value arguments(
        json::Value::Object{{"ifInState", json::Value(current->second)},
                            {"destroy", json::Value(json::Value::Array{json::Value(event.remote_id)})},
                            {"sendSchedulingMessages", json::Value(send_scheduling_messages)}});
    std::string method = "CalendarEvent/set";
    auto answer = co_await (*connection)->call(std::move(method), std::move(arguments), std::move(needs));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (const json::Value* refused = refusal(*answer, "notDestroyed", event.remote_id))
        co_return std::unexpected(transport::set_error(*refused, "event"));
    auto destroyed = mapping::strings(*answer, "destroyed");
    if (!destroyed) co_return std::unexpected(std::move(destroyed.error()));
    if (std::find(destroyed->begin(), destroyed->end(), event.remote_id) == destroyed->end())
        co_return invalid("Calendar deletion was not acknowledged");
    co_return std::expected<void, ProviderError>{};
}

contracts::Async<std::string> JmapProvider::fetch_event_ical(RemoteRef event) {
    auto self = shared_from_this();
    auto connection = co_await session();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    auto current = co_await fetch_calendar_event(*connection, std::move(event), true);
    if (!current) co_return std::unexpected(std::move(current.error()));
    auto converted = calendar_event(std::move(current->first));
    if (!converted) co_return std::unexpected(std::move(converted.error()));
    co_return std::move(converted->ical);
}

contracts::Async<std::string> JmapProvider::export_ical(RemoteRef event) {
    co_return co_await fetch_event_ical(std::move(event));
}

contracts::Async<void> JmapProvider::respond(RemoteRef, contracts::ParticipationStatus,
                                             std::optional<std::string>) {
    co_return std::unexpected(ProviderError::unsupported("Calendar invitation replies"));
}

contracts::Async<std::vector<contracts::FreeBusy>> JmapProvider::freebusy(std::vector<std::string>,
                                                                          contracts::DateRange) {
    co_return std::unexpected(ProviderError::unsupported("Calendar availability"));
}

}  // namespace quorvane::jmap
