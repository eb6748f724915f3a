#include "quorvane/ical/transfer.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "quorvane/text/instant.hpp"

namespace quorvane::ical {
namespace transfer {
namespace {

using contracts::ProviderError;

// Bookkeeping that servers rewrite on every write; a difference there is no loss.
constexpr std::array<std::string_view, 4> never_listed = {"DTSTAMP", "CREATED", "LAST-MODIFIED", "SEQUENCE"};

// Compared through the event model, so listing them again would only repeat that comparison in
// a form that is stricter about spelling than the model is.
constexpr std::array<std::string_view, 16> model_covered = {
    "UID",    "DTSTART", "DTEND",   "DURATION", "RRULE",    "RDATE",     "EXDATE",      "STATUS",
    "TRANSP", "ATTACH",  "SUMMARY", "LOCATION", "ATTENDEE", "ORGANIZER", "DESCRIPTION", "RECURRENCE-ID",
};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string extras_key(const IcalEvent& event) {
    std::string key = event.uid + ":";
    if (event.recurrence_id)
        key += "Some(" + text::format_rfc3339(*event.recurrence_id) + ")";
    else
        key += "None";
    return key;
}

// The name of a logical line: its text up to the first ":" or ";".
std::string_view line_name(std::string_view text) {
    return text.substr(0, text.find_first_of(":;"));
}

bool has_line_named(const std::vector<edits::Line>& lines, std::string_view name) {
    return std::any_of(lines.begin(), lines.end(),
                       [name](const edits::Line& l) { return line_name(l.text) == name; });
}

// A copied line takes the line breaks of the document it is inserted into.
void append_with_line_break(std::string& out, std::string_view copied, std::string_view line_break) {
    std::size_t pos = 0;
    while (pos < copied.size()) {
        const std::size_t newline = copied.find('\n', pos);
        if (newline == std::string_view::npos) {
            out.append(copied.substr(pos));
            break;
        }
        std::size_t content_end = newline;
        if (content_end > pos && copied[content_end - 1] == '\r') --content_end;
        out.append(copied.substr(pos, content_end - pos));
        out.append(line_break);
        pos = newline + 1;
    }
}

// The first event of `events` with this UID and the same RECURRENCE-ID (both absent counts).
std::optional<std::size_t> matching_event(const std::vector<IcalEvent>& events, const IcalEvent& event) {
    for (std::size_t j = 0; j < events.size(); ++j)
        if (events[j].uid == event.uid && events[j].recurrence_id == event.recurrence_id) return j;
    return std::nullopt;
}

}  // namespace

void event_extras(const Component& component, std::string_view key, bool nested,
                  std::vector<std::string>& lines) {
    std::vector<std::string> parameters;
    for (const Property& property : component.properties) {
        if (is_one_of(never_listed, property.name)) continue;
        if (!nested && is_one_of(model_covered, property.name)) continue;
        parameters.clear();
        for (const Parameter& parameter : property.parameters)
            parameters.push_back(parameter.name + "=" + parameter.value.value_or(""));
        std::sort(parameters.begin(), parameters.end());
        std::string line;
        line.append(key).append(1, '/').append(property.name).append(1, ';');
        for (std::size_t i = 0; i < parameters.size(); ++i) {
            if (i > 0) line += ';';
            line += parameters[i];
        }
        line.append(1, ':').append(property.value);
        lines.push_back(std::move(line));
    }
    for (const Component& sub : component.components)
        event_extras(sub, std::string(key) + "/" + sub.name, true, lines);
}

std::expected<EventLines, ProviderError> event_lines(std::string_view text, std::size_t n) {
    const std::vector<edits::Line> lines = edits::logical_lines(text);
    std::vector<std::string_view> open;
    std::size_t vevents = 0;
    std::size_t target_depth = 0;  // depth of the target while it is open; 0 before it opens
    std::size_t nested_start = 0;  // where the component opened directly inside the target began
    std::string_view nested_name;
    EventLines found;
    for (const edits::Line& line : lines) {
        const std::string_view content = line.text;
        if (content.starts_with("BEGIN:")) {
            const std::string_view name = content.substr(6);
            if (target_depth != 0 && open.size() == target_depth) {
                nested_start = line.start;
                nested_name = name;
            }
            const bool directly_in_calendar = open.size() == 1 && open.front() == "VCALENDAR";
            open.push_back(name);
            if (directly_in_calendar && name == "VEVENT" && vevents++ == n) target_depth = open.size();
            continue;
        }
        if (content.starts_with("END:")) {
            if (open.empty() || open.back() != content.substr(4))
                return std::unexpected(ProviderError::invalid("Invalid calendar nesting for edit"));
            if (target_depth != 0 && open.size() == target_depth) {
                found.end_offset = line.start;
                return found;
            }
            open.pop_back();
            if (target_depth != 0 && open.size() == target_depth)
                found.lines.push_back(edits::Line{std::string(nested_name), nested_start, line.end});
            continue;
        }
        if (target_depth != 0 && open.size() == target_depth) found.lines.push_back(line);
    }
    return std::unexpected(ProviderError::invalid("Calendar component not found for edit"));
}

}  // namespace transfer

std::expected<std::vector<std::string>, contracts::ProviderError> CalendarDocument::transfer_extras() const {
    using contracts::ProviderError;
    if (std::any_of(events.begin(), events.end(), [](const IcalEvent& e) { return e.range_or_exrule; }))
        return std::unexpected(ProviderError::unsupported("Transferring this recurrence rule"));
    const auto calendar = read_calendar(unfold(source));
    if (!calendar) return std::unexpected(ProviderError::invalid("Invalid calendar"));

    std::vector<std::string> lines;
    std::size_t index = 0;
    for (const Component& component : calendar->components) {
        if (component.name != "VEVENT") continue;
        if (index >= events.size())
            return std::unexpected(ProviderError::invalid("Calendar event identity mismatch"));
        transfer::event_extras(component, transfer::extras_key(events[index]), false, lines);
        ++index;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::expected<std::string, contracts::ProviderError> CalendarDocument::restore_conference_properties(
    const CalendarDocument& from) const {
    const std::string_view line_break = source.find("\r\n") != std::string::npos ? "\r\n" : "\n";

    // Insertions by offset; events come in text order, so the offsets rise.
    std::vector<std::pair<std::size_t, std::string>> insertions;
    for (std::size_t i = 0; i < events.size(); ++i) {
        auto target = transfer::event_lines(source, i);
        if (!target) return std::unexpected(std::move(target.error()));
        if (transfer::has_line_named(target->lines, "CONFERENCE")) continue;
        const auto j = transfer::matching_event(from.events, events[i]);
        if (!j) continue;
        auto original = transfer::event_lines(from.source, *j);
        if (!original) return std::unexpected(std::move(original.error()));
        // A room without a conference link is no meeting to restore.
        if (!transfer::has_line_named(original->lines, "CONFERENCE")) continue;

        std::string insertion;
        for (const edits::Line& line : original->lines) {
            const std::string_view name = transfer::line_name(line.text);
            if (name != "CONFERENCE" && name != "X-VANTREL-MEET-ROOM") continue;
            if (transfer::has_line_named(target->lines, name)) continue;
            transfer::append_with_line_break(
                insertion, std::string_view(from.source).substr(line.start, line.end - line.start),
                line_break);
        }
        if (!insertion.empty()) insertions.emplace_back(target->end_offset, std::move(insertion));
    }

    std::string result;
    std::size_t size = source.size();
    for (const auto& insertion : insertions)
        size += insertion.second.size();
    result.reserve(size);
    std::size_t copied = 0;
    for (const auto& [offset, text] : insertions) {
        result.append(source, copied, offset - copied);
        result += text;
        copied = offset;
    }
    result.append(source, copied);
    return result;
}

}  // namespace quorvane::ical
