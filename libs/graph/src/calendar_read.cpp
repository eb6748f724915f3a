// The read side of a desktop account's calendars: the calendar list, which also remembers the
// default calendar, and one event as iCalendar text for showing or for copying elsewhere.

#include "quorvane/graph/calendar.hpp"
#include "quorvane/graph/provider.hpp"

#include <mutex>
#include <set>
#include <utility>

namespace quorvane::graph {

using contracts::RemoteRef;

contracts::Async<std::vector<json::Value>> GraphProvider::collect_values(url::Url first) const {
    auto self = shared_from_this();
    std::vector<json::Value> out;
    std::set<std::string> requested;
    std::uint64_t gathered = 0;
    url::Url page = std::move(first);
    for (;;) {
        auto body = co_await get_page(requested, page, max_collection_pages, invalid(), &gathered);
        if (!body) co_return std::unexpected(body.error());
        const json::Value::Array& values = *(*body)["value"].as_array();
        if (out.size() + values.size() > max_collection_values) co_return std::unexpected(invalid());
        out.insert(out.end(), values.begin(), values.end());
        auto next = next_link(*body, page);
        if (!next) co_return std::unexpected(next.error());
        if (!*next) co_return out;
        page = std::move(**next);
    }
}

contracts::Async<json::Value> GraphProvider::read_event(RemoteRef event) const {
    auto self = shared_from_this();
    if (auto mode = writable(); !mode) co_return std::unexpected(mode.error());
    if (auto own = check(event); !own) co_return std::unexpected(own.error());
    auto target = url({"me", "events", event.remote_id});
    if (!target) co_return std::unexpected(target.error());
    target->append_query_pair("$expand", calendar::uid_property_expansion());
    auto answer = co_await get_json(std::move(*target));
    if (!answer) co_return std::unexpected(answer.error());
    const std::string* id = (*answer)["id"].as_string();
    if (!answer->is_object() || id == nullptr || id->empty() || *id != event.remote_id)
        co_return std::unexpected(invalid());
    co_return std::move(*answer);
}

contracts::Async<std::vector<contracts::RemoteCalendar>> GraphProvider::list_calendars() {
    auto self = shared_from_this();
    if (auto mode = writable(); !mode) co_return std::unexpected(mode.error());
    auto first = url({"me", "calendars"});
    if (!first) co_return std::unexpected(first.error());
    auto values = co_await collect_values(std::move(*first));
    if (!values) co_return std::unexpected(values.error());
    std::vector<contracts::RemoteCalendar> out;
    out.reserve(values->size());
    for (const auto& value : *values) {
        auto calendar = calendar::calendar_from_json(account_, value);
        if (!calendar) co_return std::unexpected(calendar.error());
        out.push_back(std::move(*calendar));
    }
    std::optional<std::string> found;
    for (const auto& calendar : out) {
        if (calendar.is_default) {
            found = calendar.remote.remote_id;
            break;
        }
    }
    {
        std::unique_lock lock(default_calendar_lock_);
        default_calendar_ = std::move(found);
    }
    co_return out;
}

std::optional<std::string> GraphProvider::default_calendar() const {
    std::shared_lock lock(default_calendar_lock_);
    return default_calendar_;
}

contracts::Async<std::string> GraphProvider::fetch_event_ical(RemoteRef event) {
    auto self = shared_from_this();
    auto object = co_await read_event(std::move(event));
    if (!object) co_return std::unexpected(object.error());
    if (calendar::is_series_master((*object)["type"]))
        co_return std::unexpected(ProviderError::unsupported("Microsoft recurring series export"));
    auto converted = calendar::calendar_event(account_, *object);
    if (!converted) co_return std::unexpected(converted.error());
    co_return std::move(converted->ical);
}

contracts::Async<std::string> GraphProvider::export_ical(RemoteRef event) {
    auto self = shared_from_this();
    auto object = co_await read_event(std::move(event));
    if (!object) co_return std::unexpected(object.error());
    // The converter writes neither attachments nor recurrence: a copy would lose them.
    if ((*object)["hasAttachments"].as_bool() == true || calendar::is_series_master((*object)["type"]))
        co_return std::unexpected(
            ProviderError::unsupported("Microsoft event attachment or recurring series export"));
    auto converted = calendar::calendar_event(account_, *object);
    if (!converted) co_return std::unexpected(converted.error());
    if (converted->ical.find(calendar::occurrence_mark) != std::string::npos)
        co_return std::unexpected(
            ProviderError::unsupported("Export the complete recurring series in Outlook"));
    co_return std::move(converted->ical);
}

contracts::Async<std::vector<contracts::FreeBusy>> GraphProvider::freebusy(std::vector<std::string>,
                                                                           contracts::DateRange) {
    co_return std::unexpected(ProviderError::unsupported("Microsoft free/busy"));
}

}  // namespace quorvane::graph
