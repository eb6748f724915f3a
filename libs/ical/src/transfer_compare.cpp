// The comparison half of transfer.hpp: transfer_model, transfer_matches and their helpers.
#include "quorvane/ical/transfer.hpp"

#include <algorithm>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "parse_names.hpp"
#include "quorvane/ical/parse.hpp"
#include "quorvane/ical/recurrence_set.hpp"
#include "quorvane/ical/task.hpp"
#include "quorvane/ical/time_zone.hpp"
#include "quorvane/json/writer.hpp"
#include "quorvane/text/ascii.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::ical::transfer {
namespace {

using contracts::ProviderError;

std::string_view without_trailing_line_breaks(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// A part as a rewriting writes it: in upper case, as the rule reader takes names and values in any
// case, and a number in plain decimal ("count=007" is written again as "COUNT=7").
std::string canonical_part(std::string_view part) {
    const std::size_t equals = part.find('=');
    if (equals == std::string_view::npos) return text::ascii_upper(part);
    return text::ascii_upper(part.substr(0, equals + 1)) +
           text::ascii_upper(detail::integer_value(part.substr(equals + 1)));
}

// Servers reorder rule parts freely (FREQ first or last), so the parts are compared as a sorted
// list. Empty parts stay: a trailing ";" is a difference. Values inside a part keep their order.
std::string normalised_rule(std::string_view rule) {
    std::vector<std::string> parts;
    for (const std::string_view part : text::split(rule, ';'))
        parts.push_back(canonical_part(part));
    std::sort(parts.begin(), parts.end());
    std::string out;
    out.reserve(rule.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += ';';
        out += parts[i];
    }
    return out;
}

void integers(json::Writer& w, std::vector<int> values) {
    std::sort(values.begin(), values.end());
    w.begin_array();
    for (const int value : values)
        w.integer(value);
    w.end_array();
}

// The instant UNTIL stands for. UTC as it is; a local time on the start zone's clock (its first
// occurrence); a date as the end of that day there, so that its last occurrence stays.
std::int64_t until_instant(const RecurrenceUntil& until, const IcalEvent& event) {
    if (until.form == RecurrenceUntil::Form::Utc) return until.seconds;
    const TimeZone zone = event.tz ? TimeZone::find(*event.tz).value_or(TimeZone::utc()) : TimeZone::utc();
    constexpr std::int64_t last_second_of_day = 86'399;
    const std::int64_t local =
        until.form == RecurrenceUntil::Form::Date ? until.seconds + last_second_of_day : until.seconds;
    const LocalResolution resolved = zone.resolve(local);
    // A skipped wall-clock time is read with the offset before the gap, as the expansion reads it.
    if (resolved.kind == LocalResolution::Kind::Gap) return local - zone.offset_at(event.start).count();
    return resolved.earlier;
}

// A rule by its meaning (RFC 5545 section 3.3.10): the parts in a fixed order, each list as a set,
// INTERVAL and WKST always given (so INTERVAL=1 and WKST=MO equal their absence), UNTIL as an
// instant. Servers rewrite all of these (Cyrus drops INTERVAL=1). A rule that does not parse is
// compared by its parts as written, sorted.
void rule_meaning(json::Writer& w, std::string_view text, const IcalEvent& event) {
    const auto rule = parse_recurrence_rule(text);
    if (!rule) return w.string(normalised_rule(text));
    w.begin_array();
    w.integer(static_cast<int>(rule->frequency));
    w.integer(rule->interval);
    if (rule->count)
        w.integer(*rule->count);
    else
        w.null();
    if (rule->until)
        w.integer(until_instant(*rule->until, event));
    else
        w.null();
    for (const auto* list : {&rule->by_second, &rule->by_minute, &rule->by_hour, &rule->by_month_day,
                             &rule->by_year_day, &rule->by_week_no, &rule->by_month, &rule->by_set_pos})
        integers(w, *list);
    std::vector<int> days;
    for (const WeekdayNum& day : rule->by_day)
        days.push_back(day.ordinal * 10 + (day.ordinal < 0 ? -1 : 1) * static_cast<int>(day.day));
    integers(w, std::move(days));
    w.integer(static_cast<int>(rule->week_start));
    w.end_array();
}

void optional_string(json::Writer& w, const std::optional<std::string>& value) {
    if (value)
        w.string(*value);
    else
        w.null();
}

void instant(json::Writer& w, text::Instant at) {
    w.string(text::format_rfc3339(at));
}

void instants(json::Writer& w, std::vector<text::Instant> values) {
    std::sort(values.begin(), values.end());
    w.begin_array();
    for (const text::Instant at : values)
        instant(w, at);
    w.end_array();
}

std::string_view status_name(contracts::EventStatus status) {
    switch (status) {
        case contracts::EventStatus::Tentative:
            return "Tentative";
        case contracts::EventStatus::Cancelled:
            return "Cancelled";
        case contracts::EventStatus::Confirmed:
            break;
    }
    return "Confirmed";
}

// Objects inside the comparison text are written with their keys in ascending byte order, so that
// the text does not change with the field order of the records.
void organizer(json::Writer& w, const std::optional<contracts::Address>& address) {
    if (!address) return w.null();
    w.begin_object();
    w.key("email");
    w.string(address->email);
    w.key("name");
    optional_string(w, address->name);
    w.end_object();
}

void reminders(json::Writer& w, const std::vector<contracts::Reminder>& list) {
    w.begin_array();
    for (const contracts::Reminder& reminder : list) {
        w.begin_object();
        w.key("description");
        optional_string(w, reminder.description);
        w.key("minutes_before");
        w.integer(reminder.minutes_before);
        w.end_object();
    }
    w.end_array();
}

void meet(json::Writer& w, const std::optional<contracts::MeetLink>& link) {
    if (!link) return w.null();
    w.begin_object();
    w.key("provider");
    w.string(link->provider == contracts::MeetProvider::Vantrel ? "Vantrel" : "Other");
    w.key("room_id");
    optional_string(w, link->room_id);
    w.key("url");
    w.string(link->url);
    w.end_object();
}

void attachments(json::Writer& w, const std::vector<contracts::AttachmentMeta>& list) {
    w.begin_array();
    for (const contracts::AttachmentMeta& attachment : list) {
        w.begin_object();
        w.key("blob_ref");
        if (attachment.blob_ref) {
            w.begin_array();
            for (const std::uint8_t byte : attachment.blob_ref->bytes)
                w.integer(byte);
            w.end_array();
        } else {
            w.null();
        }
        w.key("content_id");
        optional_string(w, attachment.content_id);
        w.key("filename");
        optional_string(w, attachment.filename);
        w.key("mime_type");
        w.string(attachment.mime_type);
        w.key("part_id");
        w.string(attachment.part_id);
        w.key("size");
        w.integer(attachment.size);
        w.end_object();
    }
    w.end_array();
}

void recurrence(json::Writer& w, const std::optional<contracts::Recurrence>& value, const IcalEvent& event) {
    if (!value) return w.null();
    w.begin_object();
    w.key("exdates");
    instants(w, value->exdates);
    w.key("rdates");
    instants(w, value->rdates);
    w.key("rrule");
    if (value->rrule)
        rule_meaning(w, *value->rrule, event);
    else
        w.null();
    w.end_object();
}

std::expected<std::string, ProviderError> event_model(const IcalEvent& event) {
    if (!event.metadata) return std::unexpected(event.metadata.error());
    const EventMetadata& metadata = *event.metadata;
    std::vector<std::string> attendees = attendee_texts(metadata.attendees);
    std::sort(attendees.begin(), attendees.end());

    std::string out;
    json::Writer w(out);
    w.begin_array();
    w.string(event.uid);
    w.string(event.title);
    // Servers add or drop the final line break of a description; a user cannot see it.
    w.string(without_trailing_line_breaks(event.description));
    w.string(event.location);
    instant(w, event.start);
    instant(w, event.end);
    w.boolean(event.all_day);
    if (event.recurrence_id)
        instant(w, *event.recurrence_id);
    else
        w.null();
    w.boolean(event.cancelled);
    organizer(w, metadata.organizer);
    w.begin_array();
    for (const std::string& text : attendees)
        w.string(text);
    w.end_array();
    reminders(w, metadata.reminders);
    w.string(status_name(metadata.status));
    w.string(metadata.transparency == contracts::Transparency::Free ? "Free" : "Busy");
    meet(w, metadata.meet);
    attachments(w, metadata.attachments);
    recurrence(w, metadata.recurrence, event);
    optional_string(w, event.tz);
    w.end_array();
    return out;
}

// The order in which the events of a document are compared: series in the order their UIDs first
// appear, and within a series the master first, then its overrides by RECURRENCE-ID. A server
// that keeps a series as one object (JSCalendar "recurrenceOverrides") writes the overrides back
// in an order of its own, and a user sees no order among them; the order of series still counts.
// Events with the same UID and RECURRENCE-ID keep their document order.
std::vector<std::size_t> comparison_order(std::span<const IcalEvent> events) {
    std::unordered_map<std::string_view, std::size_t> series;
    std::vector<std::tuple<std::size_t, std::optional<text::Instant>, std::size_t>> keys;
    keys.reserve(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto first = series.try_emplace(events[i].uid, series.size()).first;
        keys.emplace_back(first->second, events[i].recurrence_id, i);
    }
    std::sort(keys.begin(), keys.end());
    std::vector<std::size_t> order;
    order.reserve(keys.size());
    for (const auto& key : keys)
        order.push_back(std::get<2>(key));
    return order;
}

bool same_models(std::span<const IcalEvent> source_events, std::span<const std::string> source,
                 std::span<const IcalEvent> destination_events, std::span<const std::string> destination) {
    if (source.size() != destination.size()) return false;
    const std::vector<std::size_t> a = comparison_order(source_events);
    const std::vector<std::size_t> b = comparison_order(destination_events);
    for (std::size_t i = 0; i < a.size(); ++i)
        if (source[a[i]] != destination[b[i]]) return false;
    return true;
}

}  // namespace

std::vector<std::string> attendee_texts(std::span<const contracts::Attendee> attendees) {
    std::vector<std::string> texts;
    texts.reserve(attendees.size());
    for (const contracts::Attendee& attendee : attendees)
        texts.push_back(contracts::attendee_comparison_text(attendee));
    return texts;
}

std::expected<std::vector<std::string>, ProviderError> transfer_model(std::span<const IcalEvent> events) {
    std::vector<std::string> models;
    models.reserve(events.size());
    for (const IcalEvent& event : events) {
        auto model = event_model(event);
        if (!model) return std::unexpected(std::move(model.error()));
        models.push_back(std::move(*model));
    }
    return models;
}

bool extras_contained(std::span<const std::string> source, std::span<const std::string> destination) {
    const std::unordered_set<std::string_view> present(destination.begin(), destination.end());
    return std::all_of(source.begin(), source.end(),
                       [&present](const std::string& line) { return present.contains(line); });
}

std::expected<CalendarDocument, ProviderError> parse_for_comparison(std::string_view text) {
    // Names are read in any letter case (RFC 5545 section 2): a server that writes `LOCATION` for
    // the source's `Location` keeps the same event. Values still compare as written.
    return detail::parse_with_names(text, TimeZone::utc(), detail::NameCase::all, detail::DateZones::ignored);
}

std::expected<bool, ProviderError> transfer_matches(std::string_view source, std::string_view destination) {
    const auto a = parse_for_comparison(source);
    if (!a) return std::unexpected(a.error());
    const auto b = parse_for_comparison(destination);
    if (!b) return std::unexpected(b.error());
    const auto destination_extras = b->transfer_extras();
    if (!destination_extras) return std::unexpected(destination_extras.error());
    const auto source_models = transfer_model(a->events);
    if (!source_models) return std::unexpected(source_models.error());
    const auto destination_models = transfer_model(b->events);
    if (!destination_models) return std::unexpected(destination_models.error());
    if (!same_models(a->events, *source_models, b->events, *destination_models)) return false;
    const auto source_extras = a->transfer_extras();
    if (!source_extras) return std::unexpected(source_extras.error());
    return extras_contained(*source_extras, *destination_extras);
}

namespace {

std::optional<std::vector<std::string>> task_lines(std::string_view text) {
    if (!task::parse_task(text)) return std::nullopt;
    auto calendar = read_calendar(unfold(text));
    if (!calendar) return std::nullopt;
    detail::upper_case_names(*calendar, detail::NameCase::all);
    std::vector<std::string> lines;
    for (const Component& component : calendar->components)
        event_extras(component, component.name, true, lines);
    return lines;
}

}  // namespace

bool tasks_match(std::string_view sent, std::string_view stored) {
    const auto a = task_lines(sent);
    const auto b = task_lines(stored);
    return a && b && extras_contained(*a, *b);
}

std::expected<void, ProviderError> transfer_refusal(std::string_view source) {
    const auto a = parse_for_comparison(source);
    if (!a) return std::unexpected(a.error());
    if (auto models = transfer_model(a->events); !models) return std::unexpected(std::move(models.error()));
    if (auto extras = a->transfer_extras(); !extras) return std::unexpected(std::move(extras.error()));
    return {};
}

}  // namespace quorvane::ical::transfer
