// A desktop account's calendar synchronisation within a window. The default calendar goes through
// Graph's delta query over the calendar view; every other calendar is listed whole over the window,
// in chunks, and compared by event id with the previous listing the cursor names.

#include "quorvane/graph/calendar.hpp"
#include "quorvane/graph/cursor.hpp"
#include "quorvane/graph/provider.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <utility>

namespace quorvane::graph {

using contracts::RemoteEvent;
using contracts::RemoteRef;

namespace {

// A calendar view query is asked for at most this span; a longer window is split.
constexpr std::chrono::seconds max_chunk{157680000};

contracts::CalendarChanges changes_of(std::map<std::string, RemoteEvent> events,
                                      std::map<std::string, contracts::RefusedItem> refused,
                                      const std::set<std::string>& removed, std::string cursor) {
    contracts::CalendarChanges out;
    out.created.reserve(events.size());
    for (auto& [id, event] : events)
        out.created.push_back(std::move(event));
    out.removed.assign(removed.begin(), removed.end());
    out.checkpoint = std::move(cursor);
    for (auto& [id, item] : refused)
        out.refused.push_back(std::move(item));
    return out;
}

// An event the converter refuses is refused alone when it can be named; one without an id fails the
// listing with the refusal.
std::expected<contracts::RefusedItem, ProviderError> refusal(contracts::LocalId account,
                                                             const json::Value& event, ProviderError error) {
    auto id = string(event, "id");
    if (!id) return std::unexpected(std::move(error));
    const std::string* change_key = event["changeKey"].as_string();
    return contracts::RefusedItem{
        .remote = RemoteRef{.account_id = account,
                            .remote_id = std::move(*id),
                            .remote_rev = change_key != nullptr ? std::optional(*change_key) : std::nullopt},
        .error = std::move(error)};
}

}  // namespace

std::string calendar::window_text(text::Instant instant) {
    const std::string rfc = text::format_rfc3339(instant);
    std::string out = rfc.substr(0, 19);
    const std::uint32_t nanos = instant.nanoseconds();
    if (nanos != 0) {
        if (nanos % 1000000 == 0) {
            out += fmt::format(".{:03}", nanos / 1000000);
        } else if (nanos % 1000 == 0) {
            out += fmt::format(".{:06}", nanos / 1000);
        } else {
            out += fmt::format(".{:09}", nanos);
        }
    }
    return out + "+00:00";
}

contracts::Async<contracts::CalendarChanges> GraphProvider::sync_calendar(RemoteRef calendar,
                                                                          std::optional<std::string> cursor,
                                                                          contracts::DateRange range) {
    auto self = shared_from_this();
    if (auto mode = writable(); !mode) co_return std::unexpected(mode.error());
    if (auto own = check(calendar); !own) co_return std::unexpected(own.error());
    if (!(range.start < range.end)) co_return std::unexpected(invalid());
    const bool is_default = default_calendar() == calendar.remote_id;
    if (is_default) co_return co_await delta_calendar(std::move(calendar), std::move(cursor), range);
    co_return co_await window_calendar(std::move(calendar), std::move(cursor), range);
}

contracts::Async<contracts::CalendarChanges> GraphProvider::window_calendar(
    RemoteRef calendar, std::optional<std::string> cursor, contracts::DateRange range) const {
    auto self = shared_from_this();
    const std::string from = calendar::window_text(range.start);
    const std::string to = calendar::window_text(range.end);
    std::set<std::string> old_ids;
    if (cursor) {
        auto read = read_calendar_cursor(*cursor);
        if (!read) co_return std::unexpected(read.error());
        if (read->account != account_ || read->user != user_ || read->calendar != calendar.remote_id)
            co_return std::unexpected(invalid());
        if (read->from != from || read->to != to) co_return std::unexpected(ProviderError::conflict());
        old_ids = std::move(read->ids);
    }

    std::map<std::string, RemoteEvent> merged;
    std::map<std::string, contracts::RefusedItem> refused;
    for (text::Instant chunk_start = range.start; chunk_start < range.end;) {
        const auto stepped = chunk_start.plus(max_chunk);
        const text::Instant chunk_end = stepped && *stepped < range.end ? *stepped : range.end;
        auto target = url({"me", "calendars", calendar.remote_id, "calendarView"});
        if (!target) co_return std::unexpected(target.error());
        target->append_query_pair("startDateTime", calendar::window_text(chunk_start));
        target->append_query_pair("endDateTime", calendar::window_text(chunk_end));
        target->append_query_pair("$top", std::to_string(inventory_page_size));
        target->append_query_pair("$expand", calendar::uid_property_expansion());
        auto values = co_await collect_values(std::move(*target));
        if (!values) co_return std::unexpected(values.error());
        std::set<std::string> in_chunk;
        for (const auto& value : *values) {
            auto event = calendar::calendar_event(account_, value);
            if (!event) {
                auto item = refusal(account_, value, std::move(event.error()));
                if (!item) co_return std::unexpected(std::move(item.error()));
                const std::string id = item->remote.remote_id;
                if (!in_chunk.insert(id).second) co_return std::unexpected(invalid());
                // Refused in one chunk and read in another, the event changed between the two.
                if (merged.contains(id)) co_return std::unexpected(ProviderError::conflict());
                refused.emplace(id, std::move(*item));
            } else {
                const std::string id = event->remote.remote_id;
                if (!in_chunk.insert(id).second) co_return std::unexpected(invalid());
                if (refused.contains(id)) co_return std::unexpected(ProviderError::conflict());
                // An event that spans two chunks comes back in both, and must be the same event.
                if (const auto earlier = merged.find(id); earlier != merged.end()) {
                    if (earlier->second.ical != event->ical ||
                        earlier->second.remote.remote_rev != event->remote.remote_rev)
                        co_return std::unexpected(ProviderError::conflict());
                    continue;
                }
                merged.emplace(id, std::move(*event));
            }
            if (merged.size() + refused.size() > max_collection_values) co_return std::unexpected(invalid());
        }
        chunk_start = chunk_end;
    }

    // A refused event is still in the calendar: a later listing must not report it removed.
    std::set<std::string> ids;
    for (const auto& [id, event] : merged)
        ids.insert(id);
    for (const auto& [id, item] : refused)
        ids.insert(id);
    std::set<std::string> removed;
    for (const auto& id : old_ids)
        if (!ids.contains(id)) removed.insert(id);
    std::string text = write_cursor(CalendarCursor{.account = account_,
                                                   .user = user_,
                                                   .calendar = calendar.remote_id,
                                                   .ids = std::move(ids),
                                                   .from = from,
                                                   .to = to});
    co_return changes_of(std::move(merged), std::move(refused), removed, std::move(text));
}

contracts::Async<contracts::CalendarChanges> GraphProvider::delta_calendar(RemoteRef calendar,
                                                                           std::optional<std::string> cursor,
                                                                           contracts::DateRange range) const {
    auto self = shared_from_this();
    const std::string from = calendar::window_text(range.start);
    const std::string to = calendar::window_text(range.end);
    auto first = url({"me", "calendarView", "delta"});
    if (!first) co_return std::unexpected(first.error());
    first->append_query_pair("startDateTime", from);
    first->append_query_pair("endDateTime", to);
    url::Url page = *first;
    std::set<std::string> known;
    if (cursor) {
        auto read = read_delta_cursor(*cursor);
        if (!read) co_return std::unexpected(read.error());
        if (read->account != account_ || read->user != user_ || read->calendar != calendar.remote_id)
            co_return std::unexpected(invalid());
        if (read->from != from || read->to != to) co_return std::unexpected(ProviderError::conflict());
        known = std::move(read->ids);
        auto checked = continuation(read->url, *first);
        if (!checked) co_return std::unexpected(checked.error());
        page = std::move(*checked);
    }

    std::map<std::string, RemoteEvent> changed;
    std::map<std::string, contracts::RefusedItem> refused;
    std::set<std::string> removed;
    std::set<std::string> requested;
    for (;;) {
        auto body = co_await get_page(requested, page, max_collection_pages, invalid());
        if (!body) co_return std::unexpected(body.error());
        for (const auto& element : *(*body)["value"].as_array()) {
            if (!element.is_object()) co_return std::unexpected(invalid());
            auto id = string(element, "id");
            if (!id) co_return std::unexpected(id.error());
            if (element.find("@removed") != nullptr) {
                changed.erase(*id);
                refused.erase(*id);
                if (known.erase(*id) > 0) removed.insert(*id);
                continue;
            }
            // The delta query cannot expand the UID property: the UID this system gave the event
            // when it wrote it is kept in the state store instead.
            json::Value copy = element;
            if (state_) {
                std::string key = calendar::uid_state_key(*id);
                auto stored = co_await state_->get(std::move(key));
                if (!stored) co_return std::unexpected(stored.error());
                if (*stored) {
                    json::Value::Object property{{"id", json::Value(calendar::uid_property_id)},
                                                 {"value", std::move(**stored)}};
                    (*copy.as_object())["singleValueExtendedProperties"] =
                        json::Value(json::Value::Array{json::Value(std::move(property))});
                }
            }
            auto event = calendar::calendar_event(account_, copy);
            known.insert(*id);
            removed.erase(*id);
            // The last state of an event in the delta is what counts, read or refused.
            if (!event) {
                auto item = refusal(account_, copy, std::move(event.error()));
                if (!item) co_return std::unexpected(std::move(item.error()));
                changed.erase(*id);
                refused.insert_or_assign(*id, std::move(*item));
                continue;
            }
            refused.erase(*id);
            changed.insert_or_assign(*id, std::move(*event));
        }
        if (known.size() > max_collection_values) co_return std::unexpected(invalid());
        auto next = next_link(*body, page);
        if (!next) co_return std::unexpected(next.error());
        if (*next) {
            page = std::move(**next);
            continue;
        }
        const std::string* link = (*body)["@odata.deltaLink"].as_string();
        if (link == nullptr || link->empty()) co_return std::unexpected(invalid());
        auto checked = continuation(*link, page);
        if (!checked) co_return std::unexpected(checked.error());
        std::string text = write_cursor(DeltaCursor{.account = account_,
                                                    .user = user_,
                                                    .calendar = calendar.remote_id,
                                                    .from = from,
                                                    .to = to,
                                                    .url = checked->href(),
                                                    .ids = std::move(known)});
        co_return changes_of(std::move(changed), std::move(refused), removed, std::move(text));
    }
}

}  // namespace quorvane::graph
