// Google Calendar: listing calendars, synchronising and reading events. Every synchronisation reads
// the whole calendar (Google's sync tokens skip what a migration must see again after a restart);
// its checkpoint is the sorted set of series ids it handed out, and removals are the difference.

#include "quorvane/google/calendar.hpp"
#include "quorvane/google/listing_checkpoint.hpp"
#include "quorvane/google/readers.hpp"

#include <quorvane/ical/parse.hpp>

#include <algorithm>
#include <map>
#include <set>

namespace quorvane::google {

using transport::ApiService;

namespace {

bool gcal_blank(const std::string& text) {
    return std::ranges::all_of(text, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// The first of the members that is text and not blank; used untrimmed.
std::optional<std::string> gcal_calendar_name(const json::Value& entry) {
    for (const auto member : {"summaryOverride", "summary"}) {
        const json::Value* found = entry.find(member);
        const std::string* name = found != nullptr ? found->as_string() : nullptr;
        if (name != nullptr && !gcal_blank(*name)) return *name;
    }
    return std::nullopt;
}

bool gcal_listed_role(std::string_view role) {
    return role == "owner" || role == "writer" || role == "reader" || role == "writerWithoutPrivateAccess";
}

}  // namespace

namespace calendar {

std::expected<contracts::RemoteRef, ProviderError> event_ref(const GoogleProvider& provider,
                                                             std::string_view calendar_id,
                                                             const json::Value& answer) {
    if (!answer.is_object()) return std::unexpected(invalid(incomplete_response));
    auto id = string(answer, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    return contracts::RemoteRef{.account_id = provider.account(),
                                .remote_id = compound(calendar_id, *id),
                                .remote_rev = text(answer, "etag")};
}

contracts::Async<EventListing> list_events(std::shared_ptr<GoogleProvider> provider, std::string calendar_id,
                                           std::optional<std::string> uid) {
    std::vector<std::string> path{"calendars", calendar_id, "events"};
    transport::Query query{{"maxResults", "2500"}, {"singleEvents", "false"}, {"showDeleted", "true"}};
    if (uid) query.emplace_back("iCalUID", *uid);
    std::string items = "items";
    std::optional<std::string> context = "timeZone";
    auto pages = co_await provider->api()->collect_pages(
        ApiService::Calendar, std::move(path), std::move(query), std::move(items), std::move(context));
    if (!pages) co_return std::unexpected(std::move(pages.error()));
    EventListing listing{.items = std::move(pages->items), .zone = std::nullopt};
    if (pages->context) {
        const std::string* zone = pages->context->as_string();
        if (zone == nullptr) co_return std::unexpected(invalid("Invalid Google calendar timezone"));
        listing.zone = *zone;
    }
    co_return listing;
}

namespace {

// The iCalendar text of one series: the master, then its detached instances in listing order, all
// under the master's UID, checked to read back. Fails with the reader's or converter's refusal.
std::expected<contracts::RemoteEvent, ProviderError> series_event(contracts::RemoteRef reference,
                                                                  const json::Value& master,
                                                                  const std::vector<json::Value>& instances,
                                                                  const std::vector<json::Value>& defaults,
                                                                  const std::optional<std::string>& zone) {
    auto uid = string(master, "iCalUID");
    if (!uid) return std::unexpected(std::move(uid.error()));
    auto lines = event_lines(master, *uid, defaults, zone);
    if (!lines) return std::unexpected(std::move(lines.error()));
    std::string ical = canonical(*lines, "VEVENT");
    if (!instances.empty()) {
        ical.resize(ical.size() - std::string_view("END:VCALENDAR\r\n").size());
        for (const auto& instance : instances) {
            auto instance_lines = event_lines(instance, *uid, defaults, zone);
            if (!instance_lines) return std::unexpected(std::move(instance_lines.error()));
            ical += "BEGIN:VEVENT\r\n";
            for (const auto& line : *instance_lines)
                ical.append(line).append("\r\n");
            ical += "END:VEVENT\r\n";
        }
        ical += "END:VCALENDAR\r\n";
    }
    // Only a text this system can read again is handed out.
    auto readable = ical::parse(ical, ical::TimeZone::utc());
    if (!readable) return std::unexpected(std::move(readable.error()));
    return contracts::RemoteEvent{
        .remote = std::move(reference), .uid = std::string(*uid), .ical = std::move(ical)};
}

}  // namespace

contracts::Async<SeriesReading> read_events(std::shared_ptr<GoogleProvider> provider, std::string calendar_id,
                                            std::vector<json::Value> items, std::optional<std::string> zone) {
    std::string key = std::string(defaults_prefix) + calendar_id;
    auto stored = co_await provider->state_store()->get(std::move(key));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    std::vector<json::Value> defaults;
    if (*stored && (*stored)->as_array() != nullptr) defaults = *(*stored)->as_array();

    std::map<std::string, json::Value> masters;
    std::map<std::string, std::vector<json::Value>> instances;
    for (auto& item : items) {
        if (!item.is_object()) co_return std::unexpected(invalid(incomplete_response));
        if (std::string master = text(item, "recurringEventId"); !master.empty()) {
            instances[master].push_back(std::move(item));
            continue;
        }
        if (text(item, "status") == "cancelled") continue;  // a deleted event or series
        auto id = string(item, "id");
        if (!id) co_return std::unexpected(std::move(id.error()));
        masters.insert_or_assign(std::string(*id), std::move(item));
    }

    static const std::vector<json::Value> no_instances;
    SeriesReading reading;
    reading.events.reserve(masters.size());
    for (const auto& [id, master] : masters) {
        contracts::RemoteRef reference{.account_id = provider->account(),
                                       .remote_id = compound(calendar_id, id),
                                       .remote_rev = text(master, "etag")};
        const auto found = instances.find(id);
        auto event = series_event(reference, master, found != instances.end() ? found->second : no_instances,
                                  defaults, zone);
        if (found != instances.end()) instances.erase(found);
        // A series the converter refuses is named with its refusal, never dropped: the rest of the
        // calendar is read all the same.
        if (!event) {
            reading.refused.push_back(
                contracts::RefusedItem{.remote = std::move(reference), .error = std::move(event.error())});
            continue;
        }
        reading.events.push_back(std::move(*event));
    }
    co_return reading;
}

}  // namespace calendar

contracts::Async<std::vector<contracts::RemoteCalendar>> GoogleProvider::list_calendars() {
    auto self = std::static_pointer_cast<GoogleProvider>(shared_from_this());
    std::vector<std::string> path{"users", "me", "calendarList"};
    transport::Query query{{"maxResults", "250"}, {"showHidden", "true"}};
    std::string items = "items";
    auto entries =
        co_await api_->list_all(ApiService::Calendar, std::move(path), std::move(query), std::move(items));
    if (!entries) co_return std::unexpected(std::move(entries.error()));

    std::vector<contracts::RemoteCalendar> calendars;
    for (const auto& entry : *entries) {
        if (!entry.is_object()) continue;
        if (const json::Value* deleted = entry.find("deleted"); deleted && deleted->as_bool() == true)
            continue;
        const json::Value* role_value = entry.find("accessRole");
        const std::string* role = role_value != nullptr ? role_value->as_string() : nullptr;
        if (role == nullptr || !gcal_listed_role(*role)) continue;
        auto id = string(entry, "id");
        if (!id) co_return std::unexpected(std::move(id.error()));
        const json::Value* colour = entry.find("backgroundColor");
        const json::Value* owner = entry.find("dataOwner");
        const json::Value* primary = entry.find("primary");
        calendars.push_back(contracts::RemoteCalendar{
            .remote =
                contracts::RemoteRef{
                    .account_id = account_, .remote_id = std::string(*id), .remote_rev = text(entry, "etag")},
            .name = gcal_calendar_name(entry).value_or(std::string(*id)),
            .colour = colour != nullptr && colour->as_string() != nullptr
                          ? *colour->as_string()
                          : std::string(calendar::default_colour),
            .owner =
                owner != nullptr && owner->as_string() != nullptr ? *owner->as_string() : std::string(*id),
            .is_default = primary != nullptr && primary->as_bool() == true,
            .writable = *role == "owner" || *role == "writer",
            .shared = *role != "owner"});
        const auto reminders = array(entry, "defaultReminders");
        json::Value defaults(json::Value::Array(reminders.begin(), reminders.end()));
        std::string key = std::string(calendar::defaults_prefix) + std::string(*id);
        auto put = co_await state_->put(std::move(key), std::move(defaults));
        if (!put) co_return std::unexpected(std::move(put.error()));
    }
    co_return calendars;
}

contracts::Async<contracts::CalendarChanges> GoogleProvider::sync_calendar(
    contracts::RemoteRef calendar, std::optional<std::string> checkpoint, contracts::DateRange range) {
    (void)range;  // the whole calendar is read every time
    auto self = std::static_pointer_cast<GoogleProvider>(shared_from_this());
    if (auto checked = check(calendar); !checked) co_return std::unexpected(std::move(checked.error()));
    const std::string& calendar_id = calendar.remote_id;
    const std::string kind = std::string(calendar::checkpoint_prefix) + calendar_id;

    auto before = co_await listed_before(self, kind, checkpoint);
    if (!before) co_return std::unexpected(std::move(before.error()));

    auto listing = co_await calendar::list_events(self, calendar_id, std::nullopt);
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    auto read = co_await calendar::read_events(self, calendar_id, std::move(listing->items), listing->zone);
    if (!read) co_return std::unexpected(std::move(read.error()));

    // A refused series is still in the calendar: it is not reported removed.
    std::set<std::string> current;
    for (const auto& event : read->events)
        current.insert(event.remote.remote_id);
    for (const auto& refused : read->refused)
        current.insert(refused.remote.remote_id);
    contracts::CalendarChanges changes;
    auto saved = co_await save_listing(self, kind, std::move(*before), std::move(current), checkpoint);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    changes.removed = std::move(saved->removed);
    changes.created = std::move(read->events);
    changes.checkpoint = std::move(saved->cursor);
    changes.refused = std::move(read->refused);
    co_return changes;
}

contracts::Async<std::string> GoogleProvider::fetch_event_ical(contracts::RemoteRef event) {
    auto self = std::static_pointer_cast<GoogleProvider>(shared_from_this());
    if (auto checked = check(event); !checked) co_return std::unexpected(std::move(checked.error()));
    auto ids = split(event.remote_id);
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    std::vector<std::string> path{"calendars", ids->first, "events", ids->second};
    transport::Query no_query;
    auto answer = co_await api_->request_json(ApiService::Calendar, std::move(path), std::move(no_query));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (answer->is_object() && text(*answer, "status") == "cancelled")
        co_return std::unexpected(ProviderError::not_found());
    if (!answer->is_object()) co_return std::unexpected(invalid(incomplete_response));
    auto uid = string(*answer, "iCalUID");
    if (!uid) co_return std::unexpected(std::move(uid.error()));

    std::optional<std::string> series(*uid);
    auto listing = co_await calendar::list_events(self, ids->first, std::move(series));
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    auto read = co_await calendar::read_events(self, ids->first, std::move(listing->items), listing->zone);
    if (!read) co_return std::unexpected(std::move(read.error()));
    for (auto& found : read->events)
        if (found.remote.remote_id == event.remote_id) co_return std::move(found.ical);
    for (auto& refused : read->refused)
        if (refused.remote.remote_id == event.remote_id) co_return std::unexpected(std::move(refused.error));
    // A detached instance, or a series deleted between the two requests.
    co_return std::unexpected(ProviderError::not_found());
}

contracts::Async<std::string> GoogleProvider::export_ical(contracts::RemoteRef event) {
    auto self = shared_from_this();
    co_return co_await fetch_event_ical(std::move(event));
}

}  // namespace quorvane::google
