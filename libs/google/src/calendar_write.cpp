// Google Calendar: event writes. A create is made retry-safe by looking for the UID first and by a
// reservation per calendar and UID in the state store, taken before the request; an update is
// conditional on the caller's revision and keeps what the iCalendar text cannot carry (attendees'
// answers, reminders other than popups, the organizer).

#include "quorvane/google/calendar.hpp"
#include "quorvane/google/pending.hpp"
#include "quorvane/google/readers.hpp"

#include <quorvane/ical/parse.hpp>
#include <quorvane/text/ascii.hpp>
#include <quorvane/text/sha256.hpp>

namespace quorvane::google {

using transport::ApiService;

namespace {

const json::Value* gcal_member(const json::Value& value, std::string_view name) {
    return value.is_object() ? value.find(name) : nullptr;
}

std::string gcal_send_updates(bool notify) {
    return notify ? "all" : "none";
}

// Each body attendee that the current event already holds (addresses compared without ASCII case)
// becomes the current attendee with the body's members written over it, but for the answer: the
// response an attendee gave lives on Google, and a text that never saw it must not reset it.
void gcal_merge_attendees(json::Value& body, const json::Value& current) {
    json::Value::Array* attendees = body.as_object()->at("attendees").as_array();
    const std::span<const json::Value> known = array(current, "attendees");
    for (auto& attendee : *attendees) {
        const std::string email = text(attendee, "email");
        for (const auto& candidate : known) {
            if (!candidate.is_object() || !text::equals_ignoring_ascii_case(text(candidate, "email"), email))
                continue;
            json::Value merged = candidate;
            const bool answered = candidate.find("responseStatus") != nullptr;
            for (const auto& [name, value] : *attendee.as_object())
                if (!(answered && name == "responseStatus"))
                    merged.as_object()->insert_or_assign(name, value);
            attendee = std::move(merged);
            break;
        }
    }
}

// Leaves the event's reminders as they are when the popups did not change; otherwise sends the new
// popups followed by every current reminder of another method.
void gcal_reconcile_reminders(json::Value& body, const json::Value& current,
                              const std::vector<json::Value>& defaults) {
    const json::Value* reminders = gcal_member(current, "reminders");
    std::vector<json::Value> source;
    if (reminders != nullptr && reminders->find("useDefault") != nullptr &&
        reminders->find("useDefault")->as_bool() == true) {
        source = defaults;
    } else if (reminders != nullptr) {
        const auto overrides = array(*reminders, "overrides");
        source.assign(overrides.begin(), overrides.end());
    }
    json::Value::Array popups;
    std::vector<json::Value> others;
    for (const auto& reminder : source) {
        const json::Value* method = gcal_member(reminder, "method");
        if (method != nullptr && method->as_string() != nullptr && *method->as_string() == "popup")
            popups.push_back(reminder);
        else
            others.push_back(reminder);
    }
    json::Value::Object& members = *body.as_object();
    json::Value::Array& overrides = *members.at("reminders").as_object()->at("overrides").as_array();
    if (overrides == popups) {
        members.erase("reminders");
        return;
    }
    for (auto& other : others)
        overrides.push_back(std::move(other));
}

}  // namespace

contracts::Async<contracts::ImportOutcome> GoogleProvider::import_ical(contracts::RemoteRef calendar,
                                                                       std::string ical,
                                                                       std::string expected_uid) {
    auto self = shared_from_this();
    auto converted = calendar::event_body(ical);
    if (!converted) co_return std::unexpected(std::move(converted.error()));
    if (converted->uid != expected_uid) co_return std::unexpected(invalid("Calendar UID mismatch"));
    co_return co_await write_event(std::move(calendar), std::move(ical), std::nullopt, false, true);
}

contracts::Async<contracts::RemoteRef> GoogleProvider::upsert_event(
    contracts::RemoteRef calendar, std::string ical, std::optional<contracts::RemoteRef> existing,
    bool notify) {
    auto self = shared_from_this();
    auto outcome =
        co_await write_event(std::move(calendar), std::move(ical), std::move(existing), notify, false);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return std::move(outcome->target);
}

contracts::Async<contracts::ImportOutcome> GoogleProvider::write_event(
    contracts::RemoteRef calendar, std::string ical, std::optional<contracts::RemoteRef> existing,
    bool notify, bool import) {
    auto self = std::static_pointer_cast<GoogleProvider>(shared_from_this());
    if (auto checked = check(calendar); !checked) co_return std::unexpected(std::move(checked.error()));
    auto guard = co_await write_lock_.lock();
    if (!guard) co_return std::unexpected(ProviderError::network("Google write was cancelled"));
    const std::string& calendar_id = calendar.remote_id;

    auto converted = calendar::event_body(ical);
    if (!converted) co_return std::unexpected(std::move(converted.error()));
    json::Value body = std::move(converted->body);
    const std::string uid = std::move(converted->uid);
    transport::Query query{{"sendUpdates", gcal_send_updates(notify)}};

    std::optional<json::Value> answer;
    if (!existing) {
        auto document = ical::parse(ical, ical::TimeZone::utc());
        if (!document) co_return std::unexpected(std::move(document.error()));
        const auto& metadata = document->events.front().metadata;
        if (!metadata) co_return std::unexpected(metadata.error());
        if (metadata->meet)
            co_return std::unexpected(
                ProviderError::unsupported("Importing external meeting links into Google Calendar"));

        auto listing = co_await calendar::list_events(self, calendar_id, uid);
        if (!listing) co_return std::unexpected(std::move(listing.error()));
        for (const auto& item : listing->items) {
            if (!item.is_object()) co_return std::unexpected(invalid(incomplete_response));
            const json::Value* master = item.find("recurringEventId");
            if ((master != nullptr && !master->is_null()) || text(item, "status") == "cancelled") continue;
            auto present = calendar::event_ref(*this, calendar_id, item);
            if (!present) co_return std::unexpected(std::move(present.error()));
            co_return contracts::ImportOutcome{.kind = contracts::ImportKind::AlreadyPresent,
                                               .target = std::move(*present)};
        }

        body.as_object()->insert_or_assign("iCalUID", json::Value(uid));
        const std::string marker =
            std::string(calendar::import_prefix) + calendar_id + ":" + text::to_hex_lower(text::sha256(uid));
        auto reserved = co_await reserve_create(state_, marker, api_->now());
        if (!reserved) co_return std::unexpected(std::move(reserved.error()));

        if (import) {
            std::vector<std::string> path{"calendars", calendar_id, "events", "import"};
            std::string method = "POST";
            transport::Query none;
            auto written =
                co_await api_->request_with_body(std::move(method), ApiService::Calendar, std::move(path),
                                                 std::move(none), std::move(body), std::nullopt);
            if (!written) co_return std::unexpected(std::move(written.error()));
            answer = std::move(*written);
        } else {
            body.as_object()->erase("organizer");
            std::vector<std::string> path{"calendars", calendar_id, "events"};
            std::string method = "POST";
            auto written =
                co_await api_->request_with_body(std::move(method), ApiService::Calendar, std::move(path),
                                                 std::move(query), std::move(body), std::nullopt);
            if (!written) co_return std::unexpected(std::move(written.error()));
            answer = std::move(*written);
        }
    } else {
        if (auto checked = check(*existing); !checked) co_return std::unexpected(std::move(checked.error()));
        auto ids = split(existing->remote_id);
        if (!ids) co_return std::unexpected(std::move(ids.error()));
        if (ids->first != calendar_id) co_return std::unexpected(ProviderError::conflict());
        std::vector<std::string> path{"calendars", ids->first, "events", ids->second};
        transport::Query no_query;
        auto current = co_await api_->request_json(ApiService::Calendar, path, std::move(no_query));
        if (!current) co_return std::unexpected(std::move(current.error()));
        if (!current->is_object()) co_return std::unexpected(invalid(incomplete_response));
        auto current_uid = string(*current, "iCalUID");
        if (!current_uid) co_return std::unexpected(std::move(current_uid.error()));
        if (*current_uid != uid) co_return std::unexpected(ProviderError::conflict());

        gcal_merge_attendees(body, *current);
        std::string key = std::string(calendar::defaults_prefix) + calendar_id;
        auto stored = co_await state_->get(std::move(key));
        if (!stored) co_return std::unexpected(std::move(stored.error()));
        std::vector<json::Value> defaults;
        if (*stored && (*stored)->as_array() != nullptr) defaults = *(*stored)->as_array();
        gcal_reconcile_reminders(body, *current, defaults);
        body.as_object()->erase("organizer");
        std::string method = "PATCH";
        auto written =
            co_await api_->request_with_body(std::move(method), ApiService::Calendar, std::move(path),
                                             std::move(query), std::move(body), existing->remote_rev);
        if (!written) co_return std::unexpected(std::move(written.error()));
        answer = std::move(*written);
    }

    auto reference = calendar::event_ref(*this, calendar_id, *answer);
    if (!reference) co_return std::unexpected(std::move(reference.error()));
    std::string source_key = std::string(calendar::source_prefix) + reference->remote_id;
    json::Value source(json::Value::Object{{"ical", json::Value(std::move(ical))}});
    auto put = co_await state_->put(std::move(source_key), std::move(source));
    if (!put) co_return std::unexpected(std::move(put.error()));
    co_return contracts::ImportOutcome{.kind = contracts::ImportKind::Imported,
                                       .target = std::move(*reference)};
}

contracts::Async<void> GoogleProvider::delete_event(contracts::RemoteRef event, bool notify) {
    auto self = shared_from_this();
    if (auto checked = check(event); !checked) co_return std::unexpected(std::move(checked.error()));
    auto ids = split(event.remote_id);
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    std::vector<std::string> path{"calendars", ids->first, "events", ids->second};
    transport::Query query{{"sendUpdates", gcal_send_updates(notify)}};
    std::string method = "DELETE";
    auto removed = co_await api_->request_with_body(std::move(method), ApiService::Calendar, std::move(path),
                                                    std::move(query), std::nullopt, event.remote_rev);
    if (!removed && !std::holds_alternative<ProviderError::NotFound>(removed.error().value()))
        co_return std::unexpected(std::move(removed.error()));
    co_return std::expected<void, ProviderError>{};
}

contracts::Async<void> GoogleProvider::respond(contracts::RemoteRef event,
                                               contracts::ParticipationStatus answer,
                                               std::optional<std::string> comment) {
    auto self = shared_from_this();
    if (auto checked = check(event); !checked) co_return std::unexpected(std::move(checked.error()));
    auto ids = split(event.remote_id);
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    std::vector<std::string> path{"calendars", ids->first, "events", ids->second};
    transport::Query no_query;
    auto current = co_await api_->request_json(ApiService::Calendar, path, std::move(no_query));
    if (!current) co_return std::unexpected(std::move(current.error()));

    const json::Value* own = nullptr;
    for (const auto& attendee : array(*current, "attendees")) {
        const json::Value* self_flag = gcal_member(attendee, "self");
        if (self_flag != nullptr && self_flag->as_bool() == true) {
            own = &attendee;
            break;
        }
    }
    if (own == nullptr) co_return std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied));
    auto email = string(*own, "email");
    if (!email) co_return std::unexpected(std::move(email.error()));

    const char* status = "needsAction";
    switch (answer) {
        case contracts::ParticipationStatus::NeedsAction:
            break;
        case contracts::ParticipationStatus::Accepted:
            status = "accepted";
            break;
        case contracts::ParticipationStatus::Declined:
            status = "declined";
            break;
        case contracts::ParticipationStatus::Tentative:
            status = "tentative";
            break;
        case contracts::ParticipationStatus::Delegated:
            co_return std::unexpected(ProviderError::unsupported("Delegated Google attendance"));
    }
    auto etag = string(*current, "etag");
    if (!etag) co_return std::unexpected(std::move(etag.error()));
    json::Value reply(
        json::Value::Object{{"email", json::Value(*email)},
                            {"responseStatus", json::Value(status)},
                            {"comment", comment ? json::Value(*comment) : json::Value(nullptr)}});
    json::Value body(json::Value::Object{{"attendeesOmitted", json::Value(true)},
                                         {"attendees", json::Value(json::Value::Array{std::move(reply)})}});
    transport::Query query{{"sendUpdates", "all"}};
    std::optional<std::string> revision(*etag);
    std::string method = "PATCH";
    auto patched = co_await api_->request_with_body(std::move(method), ApiService::Calendar, std::move(path),
                                                    std::move(query), std::move(body), std::move(revision));
    if (!patched) co_return std::unexpected(std::move(patched.error()));
    co_return std::expected<void, ProviderError>{};
}

contracts::Async<std::vector<contracts::FreeBusy>> GoogleProvider::freebusy(
    std::vector<std::string> attendees, contracts::DateRange range) {
    (void)attendees;
    (void)range;
    co_return std::unexpected(ProviderError::unsupported("Google free/busy is not enabled"));
}

}  // namespace quorvane::google
