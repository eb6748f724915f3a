// The occurrences of a recurring series: the master-only form of a text, the comparison of an
// exception with its earlier version, and the position of one instance in the pattern, which is how
// Exchange addresses an occurrence of a master.

#include <quorvane/ews/calendar.hpp>

#include <quorvane/ical/expand.hpp>
#include <quorvane/text/ascii.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::ews::calendar_occurrences {

std::string master_only(std::string_view text) {
    // Lines are judged as the iCalendar reader reads them: a line with the continuation lines folded
    // onto it (RFC 5545 section 3.1) is one content line, its name whatever the unfolded text says,
    // so a folded RECURRENCE-ID or EXDATE is still one. What is kept is written as it was.
    std::vector<std::vector<std::string_view>> lines;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        const bool continuation = !line.empty() && (line.front() == ' ' || line.front() == '\t');
        if (continuation && !lines.empty())
            lines.back().push_back(line);
        else
            lines.push_back({line});
    }
    const auto unfolded = [](const std::vector<std::string_view>& line) {
        std::string out(line.front());
        for (std::size_t at = 1; at < line.size(); ++at)
            out += line[at].substr(1);
        while (!out.empty() && out.back() == '\r')
            out.pop_back();
        return out;
    };
    const auto name_of = [](std::string_view line) { return line.substr(0, line.find_first_of(":;")); };
    // The component a BEGIN or END line opens or closes; BEGIN, END and component names are of any
    // letter case.
    const auto component_of = [&name_of](std::string_view line,
                                         std::string_view name) -> std::optional<std::string_view> {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos ||
            !quorvane::text::equals_ignoring_ascii_case(name_of(line), name))
            return std::nullopt;
        return line.substr(colon + 1);
    };
    const auto is_event = [](std::optional<std::string_view> component) {
        return component && quorvane::text::equals_ignoring_ascii_case(*component, "VEVENT");
    };

    std::string out;
    const auto write = [&out](const std::vector<std::string_view>& line) {
        for (const auto physical : line) {
            out.append(physical);
            out += "\r\n";
        }
    };
    // An event's own lines are those outside the components it holds (an alarm, or a component
    // that holds another VEVENT), and only they say whether it is an override; the event ends at the
    // END that closes it.
    struct EventLine {
        const std::vector<std::string_view>* line;
        bool own;
    };
    std::vector<EventLine> event;
    const auto flush = [&] {
        for (const auto& [line, own] : event)
            if (own && name_of(unfolded(*line)) == "RECURRENCE-ID") return;
        for (const auto& [line, own] : event)
            if (!own || name_of(unfolded(*line)) != "EXDATE") write(*line);
    };
    std::size_t inner = 0;  // components open inside the event
    bool in_event = false;
    for (const auto& line : lines) {
        const std::string content = unfolded(line);
        const auto begins = component_of(content, "BEGIN");
        const auto ends = component_of(content, "END");
        if (!in_event) {
            if (is_event(begins)) {
                in_event = true;
                inner = 0;
                event.assign(1, EventLine{&line, false});
                continue;
            }
            write(line);
            continue;
        }
        if (inner == 0 && is_event(ends)) {
            event.push_back(EventLine{&line, false});
            flush();
            in_event = false;
            event.clear();
            continue;
        }
        event.push_back(EventLine{&line, inner == 0 && !begins && !ends});
        if (begins) ++inner;
        if (ends && inner > 0) --inner;
    }
    return out;
}

std::expected<bool, ProviderError> same(const ical::IcalEvent& exception,
                                        const ical::IcalEvent& counterpart) {
    if (exception.title != counterpart.title || exception.description != counterpart.description ||
        exception.location != counterpart.location || exception.start != counterpart.start ||
        exception.end != counterpart.end || exception.all_day != counterpart.all_day ||
        exception.tz != counterpart.tz)
        return false;
    if (!exception.metadata) return std::unexpected(exception.metadata.error());
    if (!counterpart.metadata) return std::unexpected(counterpart.metadata.error());
    const auto& a = *exception.metadata;
    const auto& b = *counterpart.metadata;
    // An attendee without a name and one with an empty name differ, as their JSON forms do.
    return a.status == b.status && a.transparency == b.transparency && a.reminders == b.reminders &&
           a.attendees == b.attendees;
}

std::expected<std::uint32_t, ProviderError> instance_index(const ical::CalendarDocument& masters,
                                                           text::Instant recurrence_id) {
    if (masters.events.empty()) return std::unexpected(xml::invalid("Missing recurring master"));
    const auto window_end = recurrence_id.plus(std::chrono::seconds(1));
    if (!window_end) return std::unexpected(xml::invalid("Occurrence does not belong to the recurrence"));
    auto occurrences = ical::expand(masters.events, masters.events.front().start, *window_end, 65'535);
    if (!occurrences) return std::unexpected(occurrences.error());
    for (std::size_t i = 0; i < occurrences->size(); ++i)
        if ((*occurrences)[i].recurrence_id == recurrence_id) return static_cast<std::uint32_t>(i + 1);
    return std::unexpected(xml::invalid("Occurrence does not belong to the recurrence"));
}

}  // namespace quorvane::ews::calendar_occurrences
