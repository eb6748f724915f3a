// The reading side of the account's calendars: the catalogue, events read by id in batches (each
// batch twice, the second time with every property and "iCalendar"), one event with its revision
// checked, the event of a UID, and the conversion of a server object into the shared event record.
#include "quorvane/jmap/calendar.hpp"
#include "quorvane/jmap/mapping.hpp"
#include "quorvane/jmap/provider.hpp"
#include "quorvane/jmap/session.hpp"

#include <quorvane/contracts/account_guard.hpp>

#include <algorithm>
#include <set>

namespace quorvane::jmap {

using calendar::conflict;
using calendar::invalid;
using contracts::ProviderError;
using contracts::RemoteRef;
using session::protocol;

namespace {

// Null both for an absent member and for one that is not a string, so callers treat the two alike.
// The pointer leads into the object and is dead once that object is moved or destroyed.
const std::string* string_member(const json::Value& object, std::string_view key) {
    const json::Value* member = object.find(key);
    return member ? member->as_string() : nullptr;
}

json::Value id_array(const std::vector<std::string>& ids) {
    json::Value::Array out;
    out.reserve(ids.size());
    for (const std::string& id : ids)
        out.emplace_back(id);
    return json::Value(std::move(out));
}

}  // namespace

namespace calendar {

// Builds the catalogue from the calendars the account may read. An unreadable one is passed over,
// whereas a readable one with a missing id or name, or with an id seen before, fails the whole
// list.
std::expected<std::vector<contracts::RemoteCalendar>, ProviderError> calendars(const json::Value& list,
                                                                               contracts::LocalId account,
                                                                               bool read_only) {
    const json::Value::Array* entries = list.as_array();
    if (entries == nullptr) return invalid("Calendar catalog is missing");
    // Counts all entries sent, unreadable ones included, before any work is done on them. The
    // message spells out the number, so it has to change together with max_calendars.
    if (entries->size() > max_calendars) return invalid("Calendar catalog exceeds 1000 calendars");
    std::vector<contracts::RemoteCalendar> out;
    std::set<std::string, std::less<>> seen;
    for (const json::Value& entry : *entries) {
        const json::Value* rights = entry.is_object() ? entry.find("myRights") : nullptr;
        const json::Value* readable = rights && rights->is_object() ? rights->find("mayReadItems") : nullptr;
        // Comes before the id and name checks, so an entry that is no object or grants no read
        // access is skipped without its other members being judged. Past this line rights is known
        // to be an object.
        if (readable == nullptr || readable->as_bool() != true) continue;
        const std::string* id = string_member(entry, "id");
        if (id == nullptr) return invalid("JMAP result field is missing");
        RemoteRef remote{account, *id, std::nullopt};
        if (auto ok = check_reference(account, remote); !ok) return std::unexpected(ok.error());
        if (!seen.insert(*id).second) return invalid("Duplicate calendar ID");
        const std::string* name = string_member(entry, "name");
        if (name == nullptr) return invalid("JMAP result field is missing");
        const std::string* colour = string_member(entry, "color");
        const json::Value* is_default = entry.find("isDefault");
        const json::Value* may_write = rights->find("mayWriteAll");
        const json::Value* share_with = entry.find("shareWith");
        // Writable needs both an account that is not read-only and an explicit mayWriteAll of
        // true; an absent right counts as no. Shared means that shareWith names at least one
        // party, so null and an empty object both give false.
        out.push_back(contracts::RemoteCalendar{
            .remote = std::move(remote),
            .name = *name,
            .colour = colour ? *colour : std::string(default_colour),
            .owner = std::nullopt,
            .is_default = is_default && is_default->as_bool() == true,
            .writable = !read_only && may_write && may_write->as_bool() == true,
            .shared = share_with && share_with->is_object() && !share_with->as_object()->empty(),
        });
    }
    return out;
}

// Asks twice because the first answer shows which properties the events have, and the second can
// then name them all together with "iCalendar". The result pairs the second answer with
// fingerprints taken from the first. Ids the server does not return are no error here; the callers
// compare the counts.
asio::awaitable<std::expected<std::pair<json::Value, Fingerprints>, ProviderError>> get_events(
    std::shared_ptr<const transport::Connection> connection, std::vector<std::string> ids) {
    std::vector<std::string> needs{std::string(capability)};
    json::Value first_arguments(json::Value::Object{{"ids", id_array(ids)}});
    std::string method = "CalendarEvent/get";
    auto first = co_await connection->call(method, std::move(first_arguments), needs);
    if (!first) co_return std::unexpected(std::move(first.error()));
    auto first_list = events_or_invalid(first->find("list"));
    if (!first_list) co_return std::unexpected(std::move(first_list.error()));

    // Collects the union over all events of the batch. If one has id and title and another id and
    // uid, the second request asks for iCalendar, id, title and uid.
    std::set<std::string> properties{"iCalendar"};
    Fingerprints recorded;
    for (const json::Value& entry : *first_list) {
        const std::string* id = string_member(entry, "id");
        if (id == nullptr) co_return invalid("JMAP result field is missing");
        // Refuses an event that was not asked for and one that comes twice, either of which would
        // make the fingerprints unreliable.
        if (std::find(ids.begin(), ids.end(), *id) == ids.end() || recorded.contains(*id))
            co_return invalid("Calendar response contains an unexpected event");
        for (const auto& [key, value] : *entry.as_object())
            properties.insert(key);
        // Taken from the first form on purpose: the second answer has further properties, so its
        // digest would not be comparable.
        recorded.emplace(*id, fingerprint(entry));
    }
    // No event was found, so there is nothing to ask a second time. The first answer is returned
    // whole, with its state and its empty list.
    if (first_list->empty()) co_return std::pair{std::move(*first), std::move(recorded)};

    json::Value::Array wanted;
    for (const std::string& property : properties)
        wanted.emplace_back(property);
    json::Value second_arguments(
        json::Value::Object{{"ids", id_array(ids)}, {"properties", json::Value(std::move(wanted))}});
    auto second = co_await connection->call(method, std::move(second_arguments), needs);
    if (!second) co_return std::unexpected(std::move(second.error()));
    const std::string* first_state = string_member(*first, "state");
    const std::string* second_state = string_member(*second, "state");
    if (first_state == nullptr || second_state == nullptr) co_return invalid("JMAP result field is missing");
    // Equal states show that no event changed between the two requests. Otherwise the fingerprints
    // could describe an older version than the contents returned with them.
    if (*first_state != *second_state) co_return conflict();
    auto second_list = events_or_invalid(second->find("list"));
    if (!second_list) co_return std::unexpected(std::move(second_list.error()));
    std::set<std::string, std::less<>> received;
    for (const json::Value& entry : *second_list) {
        const std::string* id = string_member(entry, "id");
        if (id == nullptr) co_return invalid("JMAP result field is missing");
        // From here on a difference is a conflict and not an invalid answer, because the events
        // are compared with what the server itself sent a moment ago.
        if (!recorded.contains(*id) || !received.insert(*id).second) co_return conflict();
    }
    // Catches an event that was in the first answer and is gone from the second: with three
    // recorded and two received, the batch is given up.
    if (received.size() != recorded.size()) co_return conflict();
    co_return std::pair{std::move(*second), std::move(recorded)};
}

// Either every requested event is returned or an error is. Batches keep the order asked, but
// inside a batch the events come in the server's order, so callers should match by id and not by
// position.
asio::awaitable<std::expected<json::Value::Array, ProviderError>> fetch_events(
    std::shared_ptr<const transport::Connection> connection, std::vector<std::string> ids) {
    json::Value::Array out;
    if (ids.empty()) co_return out;
    // The smaller of the server's own limit and the provider's. With a batch size of 100, 250 ids
    // are read as 100, 100 and 50.
    const std::size_t batch_size = static_cast<std::size_t>(
        std::min<std::uint64_t>(connection->session.max_objects_in_get, max_ids_per_get));
    std::uint64_t total = 0;
    for (std::size_t at = 0; at < ids.size(); at += batch_size) {
        std::vector<std::string> batch(
            ids.begin() + static_cast<std::ptrdiff_t>(at),
            ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + batch_size)));
        auto answer = co_await get_events(connection, batch);
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        auto list = events_or_invalid(answer->first.find("list"));
        if (!list) co_return std::unexpected(std::move(list.error()));
        std::set<std::string, std::less<>> received;
        for (json::Value& entry : *list) {
            const std::string* id = entry.is_object() ? string_member(entry, "id") : nullptr;
            if (id == nullptr) co_return invalid("JMAP result field is missing");
            if (std::find(batch.begin(), batch.end(), *id) == batch.end() || !received.insert(*id).second)
                co_return invalid("Calendar response contains an unexpected event");
            // Measured as JSON text and summed over all batches, since total lives outside the
            // loop; it bounds the whole result held in memory. The event that goes over the limit
            // is not added.
            total += json::to_text(entry).size();
            if (total > max_batch_bytes) co_return invalid("Calendar batch exceeds 64 MiB");
            out.push_back(std::move(entry));
        }
        // get_events tolerates missing events, this caller does not: an id that was deleted
        // meanwhile ends the reading as a conflict. An id repeated within one batch has the same
        // effect, as it can be received only once.
        if (received.size() != batch.size()) co_return conflict();
    }
    co_return out;
}

// Gives no id or one. An empty list means the calendar has no event with this UID and is not an
// error.
asio::awaitable<std::expected<std::vector<std::string>, ProviderError>> event_ids_for_uid(
    std::shared_ptr<const transport::Connection> connection, std::string calendar_id, std::string uid) {
    std::vector<std::string> needs{std::string(capability)};
    // A limit of 2 is enough to tell a single match from an ambiguous one. Recurrences are not
    // expanded, so a repeating event counts once and not once for each occurrence.
    json::Value arguments(json::Value::Object{
        {"filter", json::Value(json::Value::Object{{"inCalendar", json::Value(std::move(calendar_id))},
                                                   {"uid", json::Value(std::move(uid))}})},
        {"expandRecurrences", json::Value(false)},
        {"limit", json::Value(2)}});
    std::string method = "CalendarEvent/query";
    auto answer = co_await connection->call(std::move(method), std::move(arguments), std::move(needs));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto ids = mapping::strings(*answer, "ids");
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    if (ids->size() > 1) co_return conflict();
    co_return std::move(*ids);
}

}  // namespace calendar

// Takes the object by value because its content is moved out. The order matters: id and revision
// are taken from the complete object first, and only then is the content separated and converted.
std::expected<contracts::RemoteEvent, ProviderError> JmapProvider::calendar_event(json::Value object) const {
    const std::string* id = object.is_object() ? string_member(object, "id") : nullptr;
    if (id == nullptr) return invalid("JMAP result field is missing");
    RemoteRef remote{account_id_, *id, std::nullopt};
    if (auto ok = check(remote); !ok) return std::unexpected(ok.error());
    if (string_member(object, "uid") == nullptr) return invalid("JMAP result field is missing");
    // Has to come before the move below, which leaves object without its members. From that move
    // on, id must not be used either, as it points into object; remote holds its own copy.
    remote.remote_rev = calendar::revision(object);
    json::Value content = calendar::content(std::move(object));
    const std::string* type = string_member(content, "@type");
    const std::string* uid = string_member(content, "uid");
    // The earlier uid test only asked for a string in the raw object. This one looks at the
    // separated content and refuses an empty uid as well.
    if (type == nullptr || *type != "Event" || uid == nullptr || uid->empty())
        return invalid("Invalid JSCalendar event");
    std::string event_uid = *uid;
    auto ical = calendar_wire::to_ical(content);
    if (!ical) return std::unexpected(std::move(ical.error()));
    return contracts::RemoteEvent{std::move(remote), std::move(event_uid), std::move(*ical)};
}

// Reads one event and hands it out only if it is still the one the reference describes. The result
// is the event as the server sent it, with the state of the answer; the conversion serves to
// validate it and to compute its current revision.
contracts::Async<std::pair<json::Value, std::string>> JmapProvider::fetch_calendar_event(
    std::shared_ptr<const transport::Connection> connection, RemoteRef remote,
    bool allow_recorded_fingerprint) {
    // Keeps the provider alive while the coroutine is suspended, since members are used after the
    // wait.
    auto self = shared_from_this();
    if (auto ok = check(remote); !ok) co_return std::unexpected(ok.error());
    std::vector<std::string> ids{remote.remote_id};
    auto answer = co_await calendar::get_events(connection, std::move(ids));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const json::Value* list = answer->first.find("list");
    // An id the server does not know gives an empty list from get_events, which is reported here
    // as not found and not as a malformed answer.
    if (list == nullptr || !list->is_array() || list->as_array()->size() != 1)
        co_return std::unexpected(ProviderError::not_found());
    const json::Value& entry = list->as_array()->front();
    const std::string* id = entry.is_object() ? string_member(entry, "id") : nullptr;
    if (id == nullptr) co_return invalid("JMAP result field is missing");
    if (*id != remote.remote_id) co_return invalid("Unexpected calendar event");
    // Passes a copy, because calendar_event takes its argument apart and entry is still needed for
    // the result.
    auto converted = calendar_event(entry);
    if (!converted) co_return std::unexpected(std::move(converted.error()));
    // The recorded fingerprint is the bare digest of the event's first-request form.
    std::optional<std::string> bare;
    if (remote.remote_rev && remote.remote_rev->starts_with(calendar::revision_prefix))
        bare = remote.remote_rev->substr(calendar::revision_prefix.size());
    const bool matches_revision = !calendar::identity_mismatch(
        remote.remote_rev, converted->remote.remote_rev, false, answer->second, *id);
    const bool matches_fingerprint =
        allow_recorded_fingerprint && remote.remote_rev &&
        !calendar::identity_mismatch(remote.remote_rev, std::nullopt, true, answer->second, *id);
    // Either match is enough. Without allow_recorded_fingerprint, or for a reference that carries
    // no revision, the first test alone decides.
    if (!matches_revision && !matches_fingerprint) co_return conflict();
    auto state = mapping::text(answer->first, "state");
    if (!state) co_return std::unexpected(std::move(state.error()));
    // entry refers into the answer, which ends with this coroutine, so the pair takes a copy of
    // it.
    co_return std::pair{entry, std::move(*state)};
}

// The request names no ids, which in JMAP asks for every calendar; the filtering by rights is left
// to calendars().
contracts::Async<std::vector<contracts::RemoteCalendar>> JmapProvider::list_calendars() {
    auto self = shared_from_this();
    auto connection = co_await session();
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    std::vector<std::string> needs{std::string(calendar::capability)};
    json::Value arguments(json::Value::Object{});
    std::string method = "Calendar/get";
    auto answer = co_await (*connection)->call(std::move(method), std::move(arguments), std::move(needs));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const json::Value* list = answer->find("list");
    // An absent list is passed on as an empty value, so that calendars() reports it in the same
    // way as one that is no array. The session's read-only flag makes every calendar unwritable,
    // whatever rights the server lists.
    co_return calendar::calendars(list ? *list : json::Value(), account_id_,
                                  (*connection)->session.read_only);
}

}  // namespace quorvane::jmap
