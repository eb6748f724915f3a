#include "quorvane/testing/fake_google_calendar.hpp"

#include "fake_google_replies.hpp"

#include <quorvane/json/codec.hpp>
#include <quorvane/text/ascii.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

namespace quorvane::testing {

using json::Value;

namespace {

FakeReply gcal_not_found() {
    return gmail_error(404, "notFound", "NOT_FOUND", "Not Found");
}

FakeReply gcal_bad_request(std::string_view message) {
    return gmail_error(400, "invalid", "INVALID_ARGUMENT", message);
}

std::optional<std::uint64_t> gcal_number(std::string_view text) {
    std::uint64_t value = 0;
    if (text.empty() || std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc() ||
        std::from_chars(text.data(), text.data() + text.size(), value).ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Opaque-looking tokens that carry a number: "<prefix>" followed by its decimal digits.
std::optional<std::uint64_t> gcal_token(const std::optional<std::string>& token, std::string_view prefix) {
    if (!token || !token->starts_with(prefix)) return std::nullopt;
    return gcal_number(std::string_view(*token).substr(prefix.size()));
}

std::string gcal_etag(std::uint64_t sequence) {
    return "\"" + std::to_string(3400000000000000ULL + sequence) + "\"";
}

std::string gcal_stamp(std::uint64_t sequence) {
    // A fixed day plus one second per change: enough to order them.
    char out[32];
    std::snprintf(out, sizeof out, "2024-06-01T%02llu:%02llu:%02lluZ",
                  static_cast<unsigned long long>(sequence / 3600 % 24),
                  static_cast<unsigned long long>(sequence / 60 % 60),
                  static_cast<unsigned long long>(sequence % 60));
    return out;
}

// The page [offset, offset + size) of `items`, with the continuation Google gives: a page token
// while more remain, else the sync token.
Value gcal_page(Value::Object head, std::vector<Value> items, std::size_t offset, std::size_t size,
                std::uint64_t sequence) {
    Value::Array page;
    for (std::size_t i = offset; i < items.size() && i < offset + size; ++i)
        page.push_back(std::move(items[i]));
    if (offset + size < items.size())
        head.emplace("nextPageToken", Value("page-" + std::to_string(offset + size)));
    else
        head.emplace("nextSyncToken", Value("sync-" + std::to_string(sequence)));
    head.emplace("items", Value(std::move(page)));
    return Value(std::move(head));
}

std::size_t gcal_page_size(const GooglePairs& query, std::size_t limit, std::size_t default_size) {
    const auto asked = google_param(query, "maxResults");
    const auto number = asked ? gcal_number(*asked) : std::nullopt;
    std::size_t size = number && *number > 0 ? static_cast<std::size_t>(*number) : default_size;
    return std::min(size, limit);
}

bool gcal_cancelled(const Value& event) {
    return google_text(event, "status") == "cancelled";
}

}  // namespace

void GoogleCalendarScript::remove_calendar(const std::string& id) {
    calendars.erase(id);
    std::erase_if(calendar_list, [&](const Value& entry) { return google_text_equals(entry, "id", id); });
}

Value& GoogleCalendarScript::add_calendar(std::string id, std::string summary, std::string access_role) {
    calendars.try_emplace(id);
    calendar_list.emplace_back(Value::Object{{"kind", Value("calendar#calendarListEntry")},
                                             {"etag", Value(gcal_etag(++sequence))},
                                             {"id", Value(id)},
                                             {"summary", Value(std::move(summary))},
                                             {"timeZone", Value("UTC")},
                                             {"accessRole", Value(std::move(access_role))},
                                             {"backgroundColor", Value("#9fe1e7")},
                                             {"defaultReminders", Value(Value::Array{})}});
    return calendar_list.back();
}

std::string GoogleCalendarScript::add_event(const std::string& calendar_id, Value event) {
    Calendar& calendar = calendars[calendar_id];
    Value::Object& members = *event.as_object();
    ++sequence;
    std::string id = google_text(event, "id");
    if (id.empty()) {
        char generated[32];
        std::snprintf(generated, sizeof generated, "%020llx", static_cast<unsigned long long>(sequence));
        id = generated;
        members.insert_or_assign("id", Value(id));
    }
    members.insert_or_assign("kind", Value("calendar#event"));
    members.insert_or_assign("etag", Value(gcal_etag(sequence)));
    members.try_emplace("status", Value("confirmed"));
    members.try_emplace("iCalUID", Value(id + "@google.com"));
    members.try_emplace("created", Value(gcal_stamp(sequence)));
    members.insert_or_assign("updated", Value(gcal_stamp(sequence)));
    members.try_emplace("sequence", Value(0));
    const auto found = std::ranges::find_if(calendar.events, [&](const StoredEvent& stored) {
        return google_text_equals(stored.resource, "id", id);
    });
    if (found != calendar.events.end())
        *found = StoredEvent{.resource = std::move(event), .changed = sequence};
    else
        calendar.events.push_back(StoredEvent{.resource = std::move(event), .changed = sequence});
    return id;
}

const Value* GoogleCalendarScript::event(const std::string& calendar_id, const std::string& event_id) const {
    const auto calendar = calendars.find(calendar_id);
    if (calendar == calendars.end()) return nullptr;
    for (const auto& stored : calendar->second.events)
        if (google_text_equals(stored.resource, "id", event_id)) return &stored.resource;
    return nullptr;
}

FakeReply GoogleCalendarScript::answer(const ReceivedRequest& request,
                                       const std::vector<std::string>& segments) {
    const GooglePairs query = google_query(request.target);
    const std::string& method = request.method;

    if (segments.size() == 3 && segments[0] == "users" && segments[1] == "me" &&
        segments[2] == "calendarList") {
        if (method != "GET") return gcal_not_found();
        const bool hidden = google_param(query, "showHidden") == std::optional<std::string>("true");
        const bool deleted = google_param(query, "showDeleted") == std::optional<std::string>("true");
        std::vector<Value> entries;
        for (const auto& entry : calendar_list) {
            const Value* is_hidden = entry.find("hidden");
            const Value* is_deleted = entry.find("deleted");
            if (!hidden && is_hidden != nullptr && is_hidden->as_bool() == true) continue;
            if (!deleted && is_deleted != nullptr && is_deleted->as_bool() == true) continue;
            entries.push_back(entry);
        }
        const auto offset = google_param(query, "pageToken")
                                ? gcal_token(google_param(query, "pageToken"), "page-")
                                : std::optional<std::uint64_t>(0);
        if (!offset) return gcal_bad_request("Invalid page token value.");
        const std::size_t size = gcal_page_size(query, std::min<std::size_t>(page_size, 250), 100);
        return google_json(200, gcal_page(Value::Object{{"kind", Value("calendar#calendarList")},
                                                        {"etag", Value(gcal_etag(sequence))}},
                                          std::move(entries), *offset, size, sequence));
    }

    if (segments.size() < 3 || segments[0] != "calendars" || segments[2] != "events") return gcal_not_found();
    const auto found_calendar = calendars.find(segments[1]);
    if (found_calendar == calendars.end()) return gcal_not_found();
    Calendar& calendar = found_calendar->second;

    if (segments.size() == 3 && method == "GET") {
        if (google_param(query, "singleEvents") == std::optional<std::string>("true"))
            return gcal_bad_request("The script lists recurring events unexpanded only.");
        const auto uid = google_param(query, "iCalUID");
        const auto sync = google_param(query, "syncToken");
        if (sync && uid) return gcal_bad_request("Sync token cannot be combined with iCalUID.");
        std::optional<std::uint64_t> since;
        if (sync) {
            since = gcal_token(sync, "sync-");
            if (!since || *since < oldest_sync || *since > sequence)
                return gmail_error(410, "fullSyncRequired", "GONE",
                                   "Sync token is no longer valid, a full sync is required.");
        }
        // An incremental answer always holds deleted events.
        const bool deleted =
            since || google_param(query, "showDeleted") == std::optional<std::string>("true");
        std::vector<Value> items;
        for (const auto& stored : calendar.events) {
            if (since && stored.changed <= *since) continue;
            if (!deleted && gcal_cancelled(stored.resource)) continue;
            if (uid && !google_text_equals(stored.resource, "iCalUID", *uid)) continue;
            items.push_back(stored.resource);
        }
        const auto offset = google_param(query, "pageToken")
                                ? gcal_token(google_param(query, "pageToken"), "page-")
                                : std::optional<std::uint64_t>(0);
        if (!offset) return gcal_bad_request("Invalid page token value.");
        Value::Object head{{"kind", Value("calendar#events")},
                           {"etag", Value(gcal_etag(sequence))},
                           {"summary", Value(segments[1])},
                           {"updated", Value(gcal_stamp(sequence))},
                           {"accessRole", Value("owner")},
                           {"defaultReminders", Value(Value::Array(calendar.default_reminders))}};
        if (calendar.time_zone) head.emplace("timeZone", *calendar.time_zone);
        const std::size_t size = gcal_page_size(query, std::min<std::size_t>(page_size, 2500), 250);
        return google_json(200, gcal_page(std::move(head), std::move(items), *offset, size, sequence));
    }

    const bool import = segments.size() == 4 && segments[3] == "import";
    if ((segments.size() == 3 || import) && method == "POST") {
        auto body = json::from_text<Value>(request.body);
        if (!body || !body->is_object()) return gcal_bad_request("Parse Error");
        if (body->find("start") == nullptr || body->find("end") == nullptr)
            return gcal_bad_request("Missing time.");
        const std::string uid = google_text(*body, "iCalUID");
        if (import && uid.empty()) return gcal_bad_request("Missing iCalUID.");
        if (!uid.empty()) {
            for (const auto& stored : calendar.events)
                if (!gcal_cancelled(stored.resource) && stored.resource.find("recurringEventId") == nullptr &&
                    google_text_equals(stored.resource, "iCalUID", uid))
                    return gmail_error(409, "duplicate", "ALREADY_EXISTS",
                                       "The requested identifier already exists.");
        }
        Value::Object& members = *body->as_object();
        members.erase("id");
        if (!import || members.find("organizer") == members.end())
            members.insert_or_assign(
                "organizer", Value(Value::Object{{"email", Value(owner_email)}, {"self", Value(true)}}));
        members.insert_or_assign("creator",
                                 Value(Value::Object{{"email", Value(owner_email)}, {"self", Value(true)}}));
        import ? ++imports : ++inserts;
        const std::string id = add_event(segments[1], std::move(*body));
        return google_json(200, *event(segments[1], id));
    }

    if (segments.size() != 4) return gcal_not_found();
    const auto stored = std::ranges::find_if(calendar.events, [&](const StoredEvent& e) {
        return google_text_equals(e.resource, "id", segments[3]);
    });
    if (stored == calendar.events.end()) return gcal_not_found();
    if (method == "GET") return google_json(200, stored->resource);

    const auto if_match = request.header("If-Match");
    if (if_match && *if_match != "*" && *if_match != google_text(stored->resource, "etag"))
        return gmail_error(412, "conditionNotMet", "FAILED_PRECONDITION", "Precondition Failed");
    if (method == "DELETE") {
        if (gcal_cancelled(stored->resource))
            return gmail_error(410, "deleted", "GONE", "Resource has been deleted");
        Value resource = stored->resource;
        resource.as_object()->insert_or_assign("status", Value("cancelled"));
        ++deletes;
        add_event(segments[1], std::move(resource));
        return FakeReply{.status = 204, .headers = {}, .body = {}};
    }
    if (method == "PATCH") {
        auto patch = json::from_text<Value>(request.body);
        if (!patch || !patch->is_object()) return gcal_bad_request("Parse Error");
        Value resource = stored->resource;
        Value::Object& members = *resource.as_object();
        const Value* omitted = patch->find("attendeesOmitted");
        const bool merge_attendees = omitted != nullptr && omitted->as_bool() == true;
        for (const auto& [name, value] : *patch->as_object()) {
            if (name == "attendeesOmitted" || name == "id" || name == "etag") continue;
            if (name == "attendees" && merge_attendees && value.as_array() != nullptr) {
                // Only the attendees named change; the others stay as they are.
                Value::Array current =
                    members.contains("attendees") && members["attendees"].as_array() != nullptr
                        ? *members["attendees"].as_array()
                        : Value::Array{};
                for (const auto& change : *value.as_array()) {
                    const std::string email = google_text(change, "email");
                    auto same = std::ranges::find_if(current, [&](const Value& a) {
                        return text::equals_ignoring_ascii_case(google_text(a, "email"), email);
                    });
                    if (same == current.end()) {
                        current.push_back(change);
                        continue;
                    }
                    for (const auto& [member, part] : *change.as_object()) {
                        if (part.is_null())
                            same->as_object()->erase(member);
                        else
                            same->as_object()->insert_or_assign(member, part);
                    }
                }
                members.insert_or_assign("attendees", Value(std::move(current)));
                continue;
            }
            members.insert_or_assign(name, value);
        }
        if (const Value* sequence_value = resource.find("sequence");
            sequence_value && sequence_value->as_u64())
            members.insert_or_assign("sequence", Value(*sequence_value->as_u64() + 1));
        ++patches;
        add_event(segments[1], std::move(resource));
        return google_json(200, *event(segments[1], segments[3]));
    }
    return gcal_not_found();
}

}  // namespace quorvane::testing
