// What changed in one calendar within a date range since a checkpoint: a full pass, a shortcut when
// the state did not move, or a delta pass from "CalendarEvent/changes"; every pass that reports
// events lists the range and reads what it needs, and a state probe at either end turns a change
// on the server during the pass into Conflict.
#include "quorvane/jmap/calendar.hpp"
#include "quorvane/jmap/collections.hpp"
#include "quorvane/jmap/mapping.hpp"
#include "quorvane/jmap/provider.hpp"
#include "quorvane/jmap/session.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorvane::jmap {

using calendar::conflict;
using calendar::invalid;
using contracts::ProviderError;
using contracts::RemoteRef;
using session::protocol;

namespace {

// Whole seconds in UTC without a zone suffix, as the range filter takes them.
std::string filter_time(text::Instant instant) {
    std::string text = text::format_rfc3339(*text::Instant::from_unix(instant.unix_seconds()));
    return text.substr(0, 19);
}

asio::awaitable<std::expected<std::string, ProviderError>> state_probe(
    const std::shared_ptr<const transport::Connection>& connection) {
    std::vector<std::string> needs{std::string(calendar::capability)};
    json::Value arguments(
        json::Value::Object{{"ids", json::Value(json::Value::Array{})},
                            {"properties", json::Value(json::Value::Array{json::Value("id")})}});
    std::string method = "CalendarEvent/get";
    auto answer = co_await connection->call(std::move(method), std::move(arguments), std::move(needs));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return mapping::text(*answer, "state");
}

}  // namespace

contracts::Async<contracts::CalendarChanges> JmapProvider::sync_calendar(
    RemoteRef calendar, std::optional<std::string> checkpoint, contracts::DateRange range) {
    auto self = shared_from_this();
    if (auto ok = check(calendar); !ok) co_return std::unexpected(ok.error());
    if (!(range.start < range.end)) co_return invalid("Calendar date range is empty");
    auto connection_result = co_await session();
    if (!connection_result) co_return std::unexpected(std::move(connection_result.error()));
    const std::shared_ptr<const transport::Connection> connection = std::move(*connection_result);
    const std::string& account = connection->session.account_id;

    std::optional<calendar_sync::Token> token;
    if (checkpoint) {
        token = calendar_sync::Token::decode(*checkpoint);
        if (!token || token->version != calendar_sync::token_version || token->account != account ||
            token->calendar != calendar.remote_id || token->from != range.start || token->to != range.end ||
            token->ids.size() > calendar_sync::max_ids)
            co_return conflict();
    }

    auto s0 = co_await state_probe(connection);
    if (!s0) co_return std::unexpected(std::move(s0.error()));
    if (token && token->state == *s0)
        co_return contracts::CalendarChanges{{}, {}, {}, std::move(*checkpoint)};

    std::vector<std::string> needs{std::string(calendar::capability)};
    std::set<std::string> changed;
    if (token) {
        std::string since = token->state;
        for (std::size_t page = 0;; ++page) {
            if (page >= calendar_sync::max_change_pages) co_return conflict();
            json::Value arguments(
                json::Value::Object{{"sinceState", json::Value(since)},
                                    {"maxChanges", json::Value(calendar_sync::changes_per_page)}});
            std::string method = "CalendarEvent/changes";
            auto answer = co_await connection->call(std::move(method), std::move(arguments), needs);
            if (!answer) co_return std::unexpected(std::move(answer.error()));
            for (const char* member : {"updated", "created"}) {
                auto ids = mapping::strings(*answer, member);
                if (!ids) co_return std::unexpected(std::move(ids.error()));
                changed.insert(ids->begin(), ids->end());
            }
            auto new_state = mapping::text(*answer, "newState");
            if (!new_state) co_return std::unexpected(std::move(new_state.error()));
            const json::Value* more = answer->find("hasMoreChanges");
            if (more == nullptr || !more->is_bool())
                co_return invalid("Calendar changes page marker missing");
            if (changed.size() > calendar_sync::max_ids) co_return conflict();
            if (*more->as_bool()) {
                if (*new_state == since || page + 1 >= calendar_sync::max_change_pages) co_return conflict();
                since = std::move(*new_state);
                continue;
            }
            if (*new_state != *s0) co_return conflict();
            break;
        }
    }

    std::set<std::string> in_range;
    std::optional<std::string> query_state;
    while (true) {
        json::Value arguments(json::Value::Object{
            {"filter", json::Value(json::Value::Object{{"inCalendar", json::Value(calendar.remote_id)},
                                                       {"after", json::Value(filter_time(range.start))},
                                                       {"before", json::Value(filter_time(range.end))}})},
            {"timeZone", json::Value("Etc/UTC")},
            {"expandRecurrences", json::Value(false)},
            {"position", json::Value(in_range.size())},
            {"limit", json::Value(calendar_sync::query_page)},
            {"calculateTotal", json::Value(true)}});
        std::string method = "CalendarEvent/query";
        auto answer = co_await connection->call(std::move(method), std::move(arguments), needs);
        if (!answer) {
            auto failed = co_await collections::unless_gone(connection, collections::Kind::calendar,
                                                            calendar.remote_id, std::move(answer.error()));
            co_return std::unexpected(std::move(failed));
        }
        auto page_state = mapping::text(*answer, "queryState");
        if (!page_state) co_return std::unexpected(std::move(page_state.error()));
        if (!query_state)
            query_state = std::move(*page_state);
        else if (*query_state != *page_state)
            co_return conflict();
        const json::Value* total_value = answer->find("total");
        const auto total = total_value ? total_value->as_u64() : std::nullopt;
        if (!total) co_return invalid("Calendar query total missing");
        if (*total > calendar_sync::max_ids) co_return invalid("Calendar range exceeds 10000 resources");
        auto ids = mapping::strings(*answer, "ids");
        if (!ids) co_return std::unexpected(std::move(ids.error()));
        const std::size_t before = in_range.size();
        for (std::string& id : *ids)
            if (!in_range.insert(std::move(id)).second) co_return invalid("Calendar query repeated an event");
        if (in_range.size() > *total || in_range.size() > calendar_sync::max_ids)
            co_return invalid("Calendar query exceeded its declared total");
        // A query of a calendar deleted meanwhile matches nothing, as one of an empty calendar does.
        if (in_range.empty()) {
            auto named =
                co_await collections::name_of(connection, collections::Kind::calendar, calendar.remote_id);
            if (named && !*named) co_return std::unexpected(ProviderError::not_found());
        }
        if (in_range.size() == *total) break;
        if (in_range.size() == before) co_return invalid("Calendar query made no progress");
    }

    const std::set<std::string> known = token ? token->ids : std::set<std::string>{};
    std::vector<std::string> to_read;
    for (const std::string& id : in_range)
        if (!known.contains(id) || changed.contains(id)) to_read.push_back(id);
    auto events = co_await calendar::fetch_events(connection, std::move(to_read));
    if (!events) co_return std::unexpected(std::move(events.error()));

    contracts::CalendarChanges out;
    std::vector<std::string> became_tasks;
    for (json::Value& event : *events) {
        const json::Value* ids = event.find("calendarIds");
        const json::Value* member = ids ? ids->find(calendar.remote_id) : nullptr;
        if (member == nullptr || member->as_bool() != true) co_return conflict();
        if (event["@type"] == json::Value("Task")) {
            auto id = mapping::text(event, "id");
            if (!id) co_return std::unexpected(std::move(id.error()));
            if (known.contains(*id)) became_tasks.push_back(std::move(*id));
            continue;
        }
        // An event the converter refuses is refused alone when it can be named; it stays in the
        // checkpoint's ids, so a later listing does not report it removed.
        auto id = mapping::text(event, "id");
        const std::string revision = calendar::revision(event);
        auto converted = calendar_event(std::move(event));
        if (!converted) {
            if (!id) co_return std::unexpected(std::move(converted.error()));
            out.refused.push_back(contracts::RefusedItem{RemoteRef{account_id_, std::move(*id), revision},
                                                         std::move(converted.error())});
            continue;
        }
        const bool was_known = known.contains(converted->remote.remote_id);
        (was_known ? out.updated : out.created).push_back(std::move(*converted));
    }

    auto s1 = co_await state_probe(connection);
    if (!s1) co_return std::unexpected(std::move(s1.error()));
    if (*s1 != *s0) co_return conflict();

    for (const std::string& id : known)
        if (!in_range.contains(id)) out.removed.push_back(id);
    out.removed.insert(out.removed.end(), became_tasks.begin(), became_tasks.end());
    const calendar_sync::Token next{
        calendar_sync::token_version, account, calendar.remote_id, range.start, range.end, std::move(*s0),
        std::move(in_range)};
    auto encoded = calendar_sync::encode_error(next.encode());
    if (!encoded) co_return std::unexpected(std::move(encoded.error()));
    out.checkpoint = std::move(*encoded);
    co_return out;
}

}  // namespace quorvane::jmap
