#include "quorvane/ical/expand.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <ostream>
#include <set>
#include <string_view>
#include <utility>
#include <variant>

#include "quorvane/ical/duration.hpp"
#include "quorvane/ical/recurrence_set.hpp"

namespace quorvane::ical {
namespace {

using contracts::ProviderError;

constexpr std::string_view unsupported_set = "Unsupported recurrence rule or date";

// Every series may list this many instants beyond the limit, so that instants dropped again
// (overridden, or outside the range once their end is known) do not end the listing early.
constexpr std::uint16_t cap_headroom = 64;

// The longest look-back accepted, in seconds: what a signed 64-bit count of milliseconds holds,
// far beyond any calendar, so the sums below never come near overflowing.
constexpr std::int64_t max_look_back_seconds = 9'223'372'036'854'775;

constexpr std::int64_t day_seconds = 86'400;

// Two days of slack for an all-day span: its days are counted on a zone's wall clock, so an
// instance may last longer than its days times 24 hours across a daylight-saving change, and
// a zone may even move its clock by a whole day (Samoa skipped 30 December 2011).
constexpr std::int64_t nominal_slack_seconds = 2 * day_seconds;

ProviderError invalid_expansion(std::string_view text) {
    return ProviderError::invalid(std::string(text));
}

std::uint16_t saturating_add(std::uint16_t a, std::size_t b) {
    constexpr std::size_t max = std::numeric_limits<std::uint16_t>::max();
    return static_cast<std::uint16_t>(b >= max - a ? max : a + b);
}

// How far before the range a series must be listed so that an instance that starts earlier but
// still overlaps the range is found.
struct LookBack {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};

std::expected<LookBack, ProviderError> look_back(const EventSpan& span) {
    const auto overflow = [] { return std::unexpected(invalid_expansion("Event duration overflow")); };
    LookBack back;
    if (const auto* exact = std::get_if<EventSpan::Exact>(&span.form)) {
        back = {exact->seconds, exact->nanoseconds};
    } else {
        const auto& nominal = std::get<EventSpan::Nominal>(span.form);
        if (nominal.days > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return overflow();
        std::int64_t sum = 0;
        if (__builtin_mul_overflow(static_cast<std::int64_t>(nominal.days), day_seconds, &sum) ||
            __builtin_add_overflow(sum, nominal.seconds, &sum) ||
            (nominal.days != 0 && __builtin_add_overflow(sum, nominal_slack_seconds, &sum)))
            return overflow();
        back.seconds = sum;
    }
    if (back.seconds > max_look_back_seconds || back.seconds < -max_look_back_seconds) return overflow();
    return back;
}

// range_start minus the look-back. Nothing can happen before the earliest representable instant,
// so a bound before it is taken as that instant: the listing is the same and a long event that
// began in an early year is still found.
std::expected<text::Instant, ProviderError> lower_bound(text::Instant range_start, LookBack back) {
    std::int64_t seconds = range_start.unix_seconds() - back.seconds;
    std::int64_t nanoseconds = std::int64_t{range_start.nanoseconds()} - back.nanoseconds;
    if (nanoseconds < 0) {
        nanoseconds += 1'000'000'000;
        --seconds;
    }
    if (seconds < text::Instant::min_unix_seconds)
        return *text::Instant::from_unix(text::Instant::min_unix_seconds);
    const auto lower = text::Instant::from_unix(seconds, static_cast<std::uint32_t>(nanoseconds));
    if (!lower) return std::unexpected(invalid_expansion("Occurrence range overflow"));
    return *lower;
}

// A recurrence set ready for listing. `start_is_instance` is false when every rule was dropped
// for ending before the start: such a series consists of its RDATEs alone.
struct Series {
    RecurrenceSet set;
    bool start_is_instance = true;
};

// Some producers write a rule whose UNTIL lies before DTSTART. RFC 5545 leaves that rule without
// instances, but the expander refuses the whole set; read the set without such rules instead.
std::expected<Series, ProviderError> read_without_stale_rules(std::string_view text) {
    const auto refused = [] { return std::unexpected(invalid_expansion(unsupported_set)); };
    std::string rebuilt;
    std::vector<std::string_view> rule_texts;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        if (line.starts_with("RRULE:")) {
            rule_texts.push_back(line.substr(6));
            continue;
        }
        rebuilt.append(line).push_back('\n');
    }
    // The expander wants a rule; it is replaced below before anything is listed.
    rebuilt += "RRULE:FREQ=DAILY;COUNT=1\n";
    auto set = RecurrenceSet::parse(rebuilt);
    if (!set) return refused();

    std::vector<RecurrenceRule> kept;
    for (std::string_view rule_text : rule_texts) {
        if (rule_text.ends_with('\r')) rule_text.remove_suffix(1);
        auto rule = parse_recurrence_rule(rule_text);
        if (!rule) return refused();
        const auto checked = validate_recurrence_rule(*rule, set->start());
        if (checked) {
            kept.push_back(std::move(*rule));
            continue;
        }
        if (checked.error().kind != RecurrenceError::Kind::UntilBeforeStart) return refused();
        // Only the UNTIL may be at fault: the same rule ending at the start must be valid.
        RecurrenceRule clipped = *rule;
        clipped.until = RecurrenceUntil{RecurrenceUntil::Form::Utc, set->start().instant.unix_seconds()};
        if (!validate_recurrence_rule(clipped, set->start())) return refused();
    }
    const bool start_is_instance = !kept.empty();
    if (!set->replace_rules(std::move(kept))) return refused();
    return Series{std::move(*set), start_is_instance};
}

std::expected<Series, ProviderError> read_series(std::string_view text) {
    auto set = RecurrenceSet::parse(text);
    if (set) return Series{std::move(*set), true};
    if (set.error().kind == RecurrenceError::Kind::UntilBeforeStart) return read_without_stale_rules(text);
    return std::unexpected(invalid_expansion(unsupported_set));
}

// The candidate starts of a series: every instant of its set from the look-back bound up to
// the end of the range.
std::expected<std::vector<text::Instant>, ProviderError> list_series(const IcalEvent& event,
                                                                     text::Instant range_start,
                                                                     text::Instant range_end,
                                                                     std::size_t cap) {
    const auto back = look_back(event.span);
    if (!back) return std::unexpected(back.error());
    const auto lower = lower_bound(range_start, *back);
    if (!lower) return std::unexpected(lower.error());
    const auto upper = range_end.plus(std::chrono::nanoseconds{-1});
    if (!upper) return std::unexpected(invalid_expansion("Occurrence range overflow"));

    const auto series = read_series(event.recurrence_text);
    if (!series) return std::unexpected(series.error());
    const text::Instant start = series->set.start().instant;
    const auto& dates = series->set.dates();
    const bool drop_start =
        !series->start_is_instance && std::find(dates.begin(), dates.end(), start) == dates.end();
    // The expander always lists the start; one more slot keeps the cap meaning the same after it
    // is taken out again.
    RecurrenceListing listing = series->set.list(*lower, *upper, drop_start ? cap + 1 : cap);
    if (drop_start) std::erase(listing.instants, start);
    if (listing.stop != RecurrenceListing::Stop::Complete || listing.instants.size() >= cap)
        return std::unexpected(invalid_expansion("Recurrence limit reached; request a smaller range"));
    return std::move(listing.instants);
}

}  // namespace

std::expected<std::vector<Occurrence>, ProviderError> expand(std::span<const IcalEvent> events,
                                                             text::Instant range_start,
                                                             text::Instant range_end, std::uint16_t limit) {
    if (limit == 0 || range_end <= range_start)
        return std::unexpected(invalid_expansion("Invalid occurrence range or limit"));
    for (const IcalEvent& event : events)
        if (event.range_or_exrule)
            return std::unexpected(ProviderError::unsupported("Range overrides or legacy EXRULE recurrence"));

    // Views into `events`, which outlive the call.
    std::set<std::pair<std::string_view, text::Instant>> overrides;
    std::map<std::string_view, const IcalEvent*> masters;
    for (const IcalEvent& event : events) {
        if (event.recurrence_id)
            overrides.emplace(event.uid, *event.recurrence_id);
        else
            masters[event.uid] = &event;  // the last one wins
    }
    const std::uint16_t cap = saturating_add(saturating_add(limit, cap_headroom), overrides.size());

    std::vector<Occurrence> occurrences;
    for (std::size_t index = 0; index < events.size(); ++index) {
        const IcalEvent& event = events[index];
        if (event.cancelled) continue;
        std::vector<text::Instant> candidates;
        if (event.recurrence_id) {
            candidates.push_back(event.start);
        } else {
            auto listed = list_series(event, range_start, range_end, cap);
            if (!listed) return std::unexpected(listed.error());
            candidates = std::move(*listed);
        }
        const auto master = masters.find(event.uid);
        const RecurrenceIdTemplate& id_template =
            master != masters.end() ? master->second->recurrence_id_template : event.recurrence_id_template;

        for (const text::Instant start : candidates) {
            // The override stands in for this instance, or removes it when it is cancelled.
            if (!event.recurrence_id && overrides.contains({event.uid, start})) continue;
            const auto end = add_span(start, event.span);
            if (!end) return std::unexpected(end.error());
            const bool overlaps = *end > range_start || (*end == start && start >= range_start);
            if (start >= range_end || !overlaps) continue;

            Occurrence occurrence{
                .uid = event.uid,
                .title = event.title,
                .recurrence_id_line = std::nullopt,
                .event_index = index,
                .recurrence_id = event.recurrence_id.value_or(start),
                .start = start,
                .end = *end,
            };
            if (event.recurrence_id || event.recurring)
                occurrence.recurrence_id_line = write_recurrence_id(id_template, occurrence.recurrence_id);
            occurrences.push_back(std::move(occurrence));
            if (occurrences.size() > limit)
                return std::unexpected(
                    invalid_expansion("Occurrence limit reached; request a smaller range"));
        }
    }
    std::stable_sort(occurrences.begin(), occurrences.end(),
                     [](const Occurrence& a, const Occurrence& b) { return a.start < b.start; });
    return occurrences;
}

void PrintTo(const Occurrence& occurrence, std::ostream* out) {
    *out << "{" << occurrence.uid << " #" << occurrence.event_index << " "
         << text::format_rfc3339(occurrence.start) << " .. " << text::format_rfc3339(occurrence.end) << " id "
         << text::format_rfc3339(occurrence.recurrence_id) << " "
         << occurrence.recurrence_id_line.value_or("(no line)") << "}";
}

}  // namespace quorvane::ical
