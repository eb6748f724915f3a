// Calendar writes of a desktop account from iCalendar text: one event created or updated, an
// import once per UID, a deletion and an answer to an invitation.
//
// Graph holds less than iCalendar can say, and sends invitations, updates and cancellations by
// itself whenever a meeting with attendees is written. So every write first checks that the event
// lies within what is written faithfully and that no scheduling message would leave against the
// caller's wish, and refuses anything else by name instead of approximating it. Creation is made
// safe to repeat by a marker in the state store (and Graph's own transaction id); updates and
// deletions are conditional on the event's change key.

#include "quorvane/graph/calendar.hpp"
#include "quorvane/graph/provider.hpp"

#include <quorvane/contracts/identity.hpp>
#include <quorvane/ical/parse.hpp>
#include <quorvane/text/ascii.hpp>

#include <utility>

namespace quorvane::graph {

using contracts::RemoteRef;
using json::Value;

namespace {

ProviderError event_refusal(std::string_view label) {
    return ProviderError::unsupported(std::string(label));
}

// The properties an event text may hold: those the write carries over, and those that carry
// nothing Graph would lose. Anything else (a time zone block, a recurrence, an attachment) is
// refused before the text is even parsed.
bool writable_property(std::string_view name) {
    static constexpr std::string_view names[] = {
        "END",        "UID",        "URL",         "BEGIN",         "DTEND",
        "PRODID",     "STATUS",     "TRANSP",      "ACTION",        "VERSION",
        "DTSTAMP",    "CREATED",    "SUMMARY",     "DTSTART",       "TRIGGER",
        "CALSCALE",   "SEQUENCE",   "LOCATION",    "ATTENDEE",      "ORGANIZER",
        "X-ALT-DESC", "CONFERENCE", "DESCRIPTION", "LAST-MODIFIED", "X-QUORVANE-GRAPH-OCCURRENCE"};
    for (const auto allowed : names)
        if (name == allowed) return true;
    return false;
}

// Every property name of the unfolded text is one the write takes.
bool only_writable_properties(std::string_view text) {
    std::string unfolded;
    unfolded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 2 < text.size() && text[i + 1] == '\n' &&
            (text[i + 2] == ' ' || text[i + 2] == '\t')) {
            i += 2;
            continue;
        }
        unfolded += text[i];
    }
    std::string_view rest = unfolded;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        if (!writable_property(line.substr(0, line.find_first_of(":;")))) return false;
    }
    return true;
}

std::string utc_write_text(text::Instant instant) {
    return text::format_rfc3339(instant).substr(0, 19);
}

Value graph_date_time(text::Instant instant) {
    return Value(Value::Object{{"dateTime", Value(utc_write_text(instant))}, {"timeZone", Value("UTC")}});
}

std::string hex_of(std::string_view text) {
    return contracts::Fingerprint::sha256(text).hex();
}

// What an event write sends: the event's own parts, and on an update the existing "body" and
// "location" objects where the new text says the same (an HTML body stays HTML).
std::expected<Value::Object, ProviderError> event_body(const ical::IcalEvent& event,
                                                       const ical::EventMetadata& metadata,
                                                       const Value* existing) {
    Value::Object body;
    body["subject"] = Value(event.title);
    body["body"] =
        Value(Value::Object{{"contentType", Value("text")}, {"content", Value(event.description)}});
    body["location"] = Value(Value::Object{{"displayName", Value(event.location)}});
    if (existing != nullptr) {
        auto described = calendar::event_description(*existing);
        if (!described) return std::unexpected(described.error());
        if (*described == event.description) body["body"] = (*existing)["body"];
        const std::string* place = (*existing)["location"]["displayName"].as_string();
        if ((place != nullptr ? *place : std::string()) == event.location)
            body["location"] = (*existing)["location"];
    }
    body["start"] = graph_date_time(event.start);
    body["end"] = graph_date_time(event.end);
    body["isAllDay"] = Value(event.all_day);
    Value::Array attendees;
    for (const auto& attendee : metadata.attendees) {
        Value::Object address{{"address", Value(attendee.address.email)},
                              {"name", attendee.address.name ? Value(*attendee.address.name) : Value()}};
        attendees.push_back(Value(Value::Object{
            {"emailAddress", Value(std::move(address))},
            {"type", Value(attendee.role == contracts::AttendeeRole::Optional ? "optional" : "required")}}));
    }
    body["attendees"] = Value(std::move(attendees));
    const char* show_as = metadata.status == contracts::EventStatus::Tentative     ? "tentative"
                          : metadata.transparency == contracts::Transparency::Free ? "free"
                                                                                   : "busy";
    body["showAs"] = Value(show_as);
    body["isReminderOn"] = Value(!metadata.reminders.empty());
    if (!metadata.reminders.empty()) {
        // Graph reminds before the start only, and at most four weeks before it.
        const std::int32_t minutes = metadata.reminders.front().minutes_before;
        if (minutes < 0 || static_cast<std::uint64_t>(minutes) > calendar::max_reminder_minutes)
            return std::unexpected(event_refusal("Microsoft reminder interval"));
        body["reminderMinutesBeforeStart"] = Value(static_cast<std::uint64_t>(minutes));
    }
    return body;
}

// The one event of a text, with its details.
struct ParsedEvent {
    ical::IcalEvent event;
    ical::EventMetadata metadata;
};

std::expected<ParsedEvent, ProviderError> one_event(std::string_view text) {
    auto document = ical::parse(text, ical::TimeZone::utc());
    if (!document) return std::unexpected(document.error());
    if (document->events.size() != 1) return std::unexpected(event_refusal("Microsoft multi-event write"));
    auto& event = document->events.front();
    if (!event.metadata) return std::unexpected(event.metadata.error());
    ical::EventMetadata metadata = std::move(*event.metadata);
    return ParsedEvent{.event = std::move(event), .metadata = std::move(metadata)};
}

// The existing event's meeting link, as the reads write it.
std::optional<std::string> meeting_link(const Value& event) {
    if (const std::string* join = event["onlineMeeting"]["joinUrl"].as_string()) return *join;
    if (const std::string* link = event["onlineMeetingUrl"].as_string()) return *link;
    return std::nullopt;
}

bool has_attendees(const Value& event) {
    const auto* attendees = event["attendees"].as_array();
    return attendees != nullptr && !attendees->empty();
}

std::string quotes_doubled(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out;
}

}  // namespace

contracts::Async<RemoteRef> GraphProvider::upsert_event(RemoteRef calendar, std::string ical,
                                                        std::optional<RemoteRef> existing, bool notify) {
    auto self = shared_from_this();
    if (auto mode = writable(); !mode) co_return std::unexpected(mode.error());
    if (auto own = check(calendar); !own) co_return std::unexpected(own.error());
    if (!only_writable_properties(ical)) co_return std::unexpected(event_refusal("Microsoft event property"));
    const bool creating = !existing.has_value();
    if (creating && ical.find("X-ALT-DESC") != std::string::npos)
        co_return std::unexpected(event_refusal("Microsoft rich-text calendar import"));
    if (creating && ical.find(calendar::occurrence_mark) != std::string::npos)
        co_return std::unexpected(event_refusal("Microsoft recurring occurrence copy"));
    auto parsed = one_event(ical);
    if (!parsed) co_return std::unexpected(parsed.error());
    const auto& event = parsed->event;
    const auto& metadata = parsed->metadata;
    if (metadata.status == contracts::EventStatus::Cancelled || event.cancelled)
        co_return std::unexpected(event_refusal("Use cancellation to remove a Microsoft appointment"));
    constexpr std::string_view unwritable = "Microsoft recurrence, attachment or online meeting changes";
    if (event.recurring || metadata.recurrence || !metadata.attachments.empty() ||
        metadata.reminders.size() > 1)
        co_return std::unexpected(event_refusal(unwritable));
    if (creating && metadata.meet) co_return std::unexpected(event_refusal(unwritable));
    if (!metadata.attendees.empty() && !notify)
        co_return std::unexpected(event_refusal("Microsoft cannot suppress invitations on a meeting write"));

    if (!creating) {
        auto current = co_await read_event(*existing);
        if (!current) co_return std::unexpected(current.error());
        const std::string* change_key = (*current)["changeKey"].as_string();
        if (change_key == nullptr || change_key->empty()) co_return std::unexpected(invalid());
        if (metadata.meet && std::optional(metadata.meet->url) != meeting_link(*current))
            co_return std::unexpected(event_refusal("Microsoft meeting link changes"));
        if (calendar::is_series_master((*current)["type"]) || (*current)["isOrganizer"].as_bool() == false)
            co_return std::unexpected(event_refusal("Microsoft series or attendee-owned event editing"));
        if (!notify && has_attendees(*current))
            co_return std::unexpected(event_refusal("Microsoft cannot suppress meeting updates"));
        if (existing->remote_rev && *existing->remote_rev != *change_key)
            co_return std::unexpected(ProviderError::conflict());
        auto body = event_body(event, metadata, &*current);
        if (!body) co_return std::unexpected(body.error());
        std::vector<std::string> path{"me", "events", existing->remote_id};
        Value patch(std::move(*body));
        std::string condition = *change_key;
        auto written =
            co_await write_request("PATCH", std::move(path), std::move(condition), std::move(patch));
        if (!written) co_return std::unexpected(written.error());
        const std::string* id = (*written)["id"].as_string();
        const std::string* key = (*written)["changeKey"].as_string();
        if (!written->is_object() || id == nullptr || id->empty() || key == nullptr || key->empty())
            co_return std::unexpected(invalid());
        co_return RemoteRef{.account_id = account_, .remote_id = *id, .remote_rev = *key};
    }

    if (metadata.organizer) {
        auto identity = co_await me();
        if (!identity) co_return std::unexpected(identity.error());
        if (!text::equals_ignoring_ascii_case(metadata.organizer->email, identity->address))
            co_return std::unexpected(event_refusal("Microsoft cannot preserve a different event organizer"));
    }
    auto body = event_body(event, metadata, nullptr);
    if (!body) co_return std::unexpected(body.error());
    if (!state_) co_return std::unexpected(invalid());

    const std::string key = "calendar-create:" + hex_of(calendar.remote_id + ":" + event.uid);
    const std::string hash = hex_of(ical);
    auto record = co_await state_->get(key);
    if (!record) co_return std::unexpected(record.error());
    if (*record) {
        const std::string* recorded_hash = (**record)["hash"].as_string();
        if (recorded_hash == nullptr || *recorded_hash != hash)
            co_return std::unexpected(ProviderError::conflict());
        const std::string* id = (**record)["id"].as_string();
        // Reserved but never completed: the event may exist; nothing is sent a second time.
        if (id == nullptr)
            co_return std::unexpected(ProviderError::invalid(
                "Microsoft appointment creation was not confirmed. Check your calendar before retrying"));
        const std::string* revision = (**record)["revision"].as_string();
        co_return RemoteRef{.account_id = account_,
                            .remote_id = *id,
                            .remote_rev = revision != nullptr ? std::optional(*revision) : std::nullopt};
    }
    Value pending(Value::Object{{"hash", Value(hash)}, {"pending", Value(true)}});
    auto reserved = co_await state_->reserve(key, std::move(pending));
    if (!reserved) co_return std::unexpected(reserved.error());
    if (!*reserved) co_return std::unexpected(ProviderError::conflict());

    // Graph itself recognises a repeated creation by its transaction id.
    (*body)["transactionId"] = Value(hex_of(user_ + ":" + calendar.remote_id + ":" + event.uid));
    Value::Object uid_property{{"id", Value(calendar::uid_property_id)}, {"value", Value(event.uid)}};
    (*body)["singleValueExtendedProperties"] = Value(Value::Array{Value(std::move(uid_property))});
    std::vector<std::string> path{"me", "calendars", calendar.remote_id, "events"};
    Value post(std::move(*body));
    auto created = co_await write_request("POST", std::move(path), std::nullopt, std::move(post));
    if (!created) co_return std::unexpected(created.error());
    const std::string* id = (*created)["id"].as_string();
    const std::string* change_key = (*created)["changeKey"].as_string();
    if (!created->is_object() || id == nullptr || id->empty() || change_key == nullptr || change_key->empty())
        co_return std::unexpected(invalid());
    const std::string new_id = *id;
    const std::string revision = *change_key;
    // The delta query cannot expand the UID property: the synchronisation finds it here.
    std::string uid_key = calendar::uid_state_key(new_id);
    Value uid_value(event.uid);
    auto uid_stored = co_await state_->put(std::move(uid_key), std::move(uid_value));
    if (!uid_stored) co_return std::unexpected(uid_stored.error());
    Value done(Value::Object{{"hash", Value(hash)}, {"id", Value(new_id)}, {"revision", Value(revision)}});
    auto completed = co_await state_->put(key, std::move(done));
    if (!completed) co_return std::unexpected(completed.error());
    co_return RemoteRef{.account_id = account_, .remote_id = new_id, .remote_rev = revision};
}

contracts::Async<contracts::ImportOutcome> GraphProvider::import_ical(RemoteRef calendar, std::string ical,
                                                                      std::string expected_uid) {
    auto self = shared_from_this();
    if (auto mode = writable(); !mode) co_return std::unexpected(mode.error());
    if (auto own = check(calendar); !own) co_return std::unexpected(own.error());
    auto document = ical::parse(ical, ical::TimeZone::utc());
    if (!document) co_return std::unexpected(document.error());
    if (document->events.size() != 1 || document->events.front().uid != expected_uid)
        co_return std::unexpected(invalid());
    const auto& metadata = document->events.front().metadata;
    if (!metadata) co_return std::unexpected(metadata.error());
    if (!metadata->attendees.empty())
        co_return std::unexpected(event_refusal("Microsoft calendar import cannot suppress invitations"));

    auto lookup = url({"me", "calendars", calendar.remote_id, "events"});
    if (!lookup) co_return std::unexpected(lookup.error());
    lookup->append_query_pair("$filter", "singleValueExtendedProperties/Any(ep: ep/id eq '" +
                                             std::string(calendar::uid_property_id) + "' and ep/value eq '" +
                                             quotes_doubled(expected_uid) + "')");
    lookup->append_query_pair("$select", "id,changeKey");
    auto found = co_await collect_values(std::move(*lookup));
    if (!found) co_return std::unexpected(found.error());
    if (found->size() > 1) co_return std::unexpected(ProviderError::conflict());
    if (found->size() == 1) {
        const Value& match = found->front();
        const std::string* id = match["id"].as_string();
        if (id == nullptr || id->empty()) co_return std::unexpected(invalid());
        const std::string* change_key = match["changeKey"].as_string();
        co_return contracts::ImportOutcome{
            .kind = contracts::ImportKind::AlreadyPresent,
            .target =
                RemoteRef{.account_id = account_,
                          .remote_id = *id,
                          .remote_rev = change_key != nullptr ? std::optional(*change_key) : std::nullopt}};
    }
    auto created = co_await upsert_event(std::move(calendar), std::move(ical), std::nullopt, false);
    if (!created) co_return std::unexpected(created.error());
    co_return contracts::ImportOutcome{.kind = contracts::ImportKind::Imported,
                                       .target = std::move(*created)};
}

contracts::Async<void> GraphProvider::delete_event(RemoteRef event, bool notify) {
    auto self = shared_from_this();
    auto current = co_await read_event(event);
    // Gone already: what the deletion wanted.
    if (!current && current.error().is<ProviderError::NotFound>())
        co_return std::expected<void, ProviderError>{};
    if (!current) co_return std::unexpected(current.error());
    if (change_key_differs(event.remote_rev, *current)) co_return std::unexpected(ProviderError::conflict());
    if (!notify && has_attendees(*current))
        co_return std::unexpected(event_refusal("Microsoft cannot suppress meeting cancellation"));
    const std::string* change_key = (*current)["changeKey"].as_string();
    if (change_key == nullptr || change_key->empty()) co_return std::unexpected(invalid());
    std::vector<std::string> path{"me", "events", event.remote_id};
    std::string condition = *change_key;
    auto deleted = co_await write_request("DELETE", std::move(path), std::move(condition), std::nullopt);
    if (!deleted) co_return std::unexpected(deleted.error());
    co_return std::expected<void, ProviderError>{};
}

contracts::Async<void> GraphProvider::respond(RemoteRef event, contracts::ParticipationStatus answer,
                                              std::optional<std::string> comment) {
    auto self = shared_from_this();
    if (auto mode = writable(); !mode) co_return std::unexpected(mode.error());
    if (auto own = check(event); !own) co_return std::unexpected(own.error());
    std::string action;
    switch (answer) {
        case contracts::ParticipationStatus::Accepted:
            action = "accept";
            break;
        case contracts::ParticipationStatus::Declined:
            action = "decline";
            break;
        case contracts::ParticipationStatus::Tentative:
            action = "tentativelyAccept";
            break;
        case contracts::ParticipationStatus::NeedsAction:
        case contracts::ParticipationStatus::Delegated:
            co_return std::unexpected(event_refusal("Microsoft participation status"));
    }
    std::vector<std::string> path{"me", "events", event.remote_id, std::move(action)};
    Value body(
        Value::Object{{"comment", Value(comment.value_or(std::string()))}, {"sendResponse", Value(true)}});
    auto sent = co_await write_request("POST", std::move(path), std::nullopt, std::move(body));
    if (!sent) co_return std::unexpected(sent.error());
    co_return std::expected<void, ProviderError>{};
}

}  // namespace quorvane::graph
