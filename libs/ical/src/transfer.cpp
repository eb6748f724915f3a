#include "quorvane/ical/transfer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text_helpers.hpp"

#include "quorvane/ical/date_time.hpp"

#include "quorvane/text/ascii.hpp"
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

// Parameters of the properties the event model covers that the model does not hold, and that a
// store which keeps only the model would lose: the language of a text, its alternative
// representation, the delegation and directory entries of a participant. They are listed with the
// property's value, so that each one stays tied to its property.
constexpr std::array<std::string_view, 7> unmodelled_parameters = {
    "LANGUAGE", "ALTREP", "SENT-BY", "DELEGATED-FROM", "DELEGATED-TO", "DIR", "MEMBER"};

// Properties whose value is a list that servers write on one line or split over several (Cyrus
// writes one CATEGORIES line per category): each value is an extra line of its own, so a list is
// compared as the set of its values.
constexpr std::array<std::string_view, 2> multi_valued = {"CATEGORIES", "RESOURCES"};

// The default value type of the properties whose default is not TEXT (RFC 5545 section 3.8,
// RFC 7986 section 5); every other property defaults to TEXT (section 3.8.8 for unknown ones).
// A VALUE parameter naming the default says nothing, and servers drop it (Cyrus writes
// URL;VALUE=URI as URL).
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> default_value_types = {{
    {"ATTACH", "URI"},
    {"ATTENDEE", "CAL-ADDRESS"},
    {"COMPLETED", "DATE-TIME"},
    {"CONFERENCE", "URI"},
    {"DTEND", "DATE-TIME"},
    {"DTSTART", "DATE-TIME"},
    {"DUE", "DATE-TIME"},
    {"DURATION", "DURATION"},
    {"EXDATE", "DATE-TIME"},
    {"FREEBUSY", "PERIOD"},
    {"GEO", "FLOAT"},
    {"IMAGE", "URI"},
    {"ORGANIZER", "CAL-ADDRESS"},
    {"PERCENT-COMPLETE", "INTEGER"},
    {"PRIORITY", "INTEGER"},
    {"RDATE", "DATE-TIME"},
    {"RECURRENCE-ID", "DATE-TIME"},
    {"REPEAT", "INTEGER"},
    {"RRULE", "RECUR"},
    {"TRIGGER", "DURATION"},
    {"TZURL", "URI"},
    {"URL", "URI"},
}};

std::string_view default_value_type(std::string_view property) {
    for (const auto& [name, type] : default_value_types)
        if (name == property) return type;
    return "TEXT";
}

// The value type a property holds: the one its VALUE parameter names, else its default.
std::string value_type(const Property& property) {
    for (const Parameter& parameter : property.parameters)
        if (parameter.name == "VALUE" && parameter.value) return text::ascii_upper(*parameter.value);
    return std::string(default_value_type(property.name));
}

// A property's value compared by what it means where its type has several spellings.
std::string comparable_value(const Property& property) {
    if (value_type(property) == "INTEGER") return detail::integer_value(property.value);
    return property.value;
}

// JSCalendar stores leave out members that hold their default (RFC 8984: privacy "public",
// priority 0), and converting back writes no line for them: a line that only states the
// iCalendar default is no detail of the event.
bool states_a_default(const Property& property) {
    if (!property.parameters.empty()) return false;
    return (property.name == "CLASS" && text::equals_ignoring_ascii_case(property.value, "PUBLIC")) ||
           (property.name == "PRIORITY" && detail::integer_value(property.value) == "0");
}

// The values of a list value, split at the commas that no backslash escapes.
std::vector<std::string_view> list_values(std::string_view value) {
    std::vector<std::string_view> values;
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\') {
            ++i;
        } else if (value[i] == ',') {
            values.push_back(value.substr(start, i - start));
            start = i + 1;
        }
    }
    values.push_back(value.substr(start));
    return values;
}

// A GEO value (RFC 5545 section 3.8.1.6: latitude ";" longitude, each a FLOAT) as the numbers it
// stands for: "38.90" and "38.9" are one latitude, which servers that read the floats write back
// in their shortest form. A value that is not two floats stays as written.
std::string geo_value(std::string_view value) {
    const std::size_t separator = value.find(';');
    if (separator == std::string_view::npos) return std::string(value);
    std::string out;
    for (std::string_view part : {value.substr(0, separator), value.substr(separator + 1)}) {
        if (!part.empty() && part.front() == '+') part.remove_prefix(1);
        double number = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
        if (error != std::errc{} || end != part.data() + part.size() || part.empty() ||
            part.find_first_not_of("-.0123456789") != std::string_view::npos)
            return std::string(value);
        std::array<char, 32> written{};
        const auto [last, written_error] =
            std::to_chars(written.data(), written.data() + written.size(), number);
        if (written_error != std::errc{}) return std::string(value);
        if (!out.empty()) out += ';';
        out.append(written.data(), last);
    }
    return out;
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

// Walks a text once and hands out the events directly inside its VCALENDAR one after another, so
// that visiting every event costs one pass however many there are. BEGIN and END lines and the
// names they carry are matched in any letter case, as parse matches them, so the n-th event here
// is the n-th event of the parsed document.
class EventScanner {
  public:
    explicit EventScanner(std::string_view text) : lines_(edits::logical_lines(text)) {}

    // The lines of the next event. Fails with "Invalid calendar nesting for edit" at an END that
    // does not close the innermost component, and with "Calendar component not found for edit"
    // when the text ends before the next event's END.
    std::expected<EventLines, ProviderError> next() {
        std::size_t target_depth = 0;  // depth of the event while it is open; 0 before it opens
        std::size_t nested_start = 0;  // where the component opened directly inside the event began
        std::string nested_name;       // as written
        EventLines found;
        for (; next_line_ < lines_.size(); ++next_line_) {
            const edits::Line& line = lines_[next_line_];
            const std::string_view content = line.text;
            if (text::starts_with_ignoring_ascii_case(content, "BEGIN:")) {
                const std::string_view name = content.substr(6);
                if (target_depth != 0 && open_.size() == target_depth) {
                    nested_start = line.start;
                    nested_name = std::string(name);
                }
                const bool directly_in_calendar = open_.size() == 1 && open_.front() == "VCALENDAR";
                open_.push_back(text::ascii_upper(name));
                if (directly_in_calendar && open_.back() == "VEVENT") target_depth = open_.size();
                continue;
            }
            if (text::starts_with_ignoring_ascii_case(content, "END:")) {
                if (open_.empty() || !text::equals_ignoring_ascii_case(open_.back(), content.substr(4)))
                    return std::unexpected(ProviderError::invalid("Invalid calendar nesting for edit"));
                const bool closes_target = target_depth != 0 && open_.size() == target_depth;
                open_.pop_back();
                if (closes_target) {
                    found.end_offset = line.start;
                    ++next_line_;
                    return found;
                }
                if (target_depth != 0 && open_.size() == target_depth)
                    found.lines.push_back(edits::Line{nested_name, nested_start, line.end});
                continue;
            }
            if (target_depth != 0 && open_.size() == target_depth) found.lines.push_back(line);
        }
        return std::unexpected(ProviderError::invalid("Calendar component not found for edit"));
    }

  private:
    std::vector<edits::Line> lines_;
    std::size_t next_line_ = 0;
    std::vector<std::string> open_;  // names of the open components, upper case, outermost first
};

// A parameter's list of values in one spelling: each value read as the text it stands for and
// written again the one way write_parameter_value writes it, so "x",y and x,y are one list and
// "x,y", a single value, stays apart from both.
std::string comparable_parameter_value(std::string_view written) {
    const std::vector<std::string> values = read_parameter_values(written);
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        out += write_parameter_value(values[i]);
    }
    return out;
}

}  // namespace

void event_extras(const Component& component, std::string_view key, bool nested,
                  std::vector<std::string>& lines) {
    std::vector<std::string> parameters;
    for (const Property& property : component.properties) {
        if (is_one_of(never_listed, property.name)) continue;
        const bool covered = !nested && is_one_of(model_covered, property.name);
        if (covered &&
            std::none_of(property.parameters.begin(), property.parameters.end(),
                         [](const Parameter& p) { return is_one_of(unmodelled_parameters, p.name); }))
            continue;
        if (states_a_default(property)) continue;
        parameters.clear();
        for (const Parameter& parameter : property.parameters) {
            if (covered && !is_one_of(unmodelled_parameters, parameter.name)) continue;
            if (parameter.name == "VALUE" && parameter.value &&
                text::equals_ignoring_ascii_case(*parameter.value, default_value_type(property.name)))
                continue;
            // Compared as the text each value stands for (quotes and RFC 6868 escapes are only its
            // spelling); a value type's name is a token without case (RFC 5545 section 3.2), which
            // jCal writes in lower case.
            std::string value = comparable_parameter_value(parameter.value.value_or(""));
            if (parameter.name == "VALUE") value = text::ascii_upper(value);
            parameters.push_back(parameter.name + "=" + value);
        }
        std::sort(parameters.begin(), parameters.end());
        std::string head;
        head.append(key).append(1, '/').append(property.name).append(1, ';');
        for (std::size_t i = 0; i < parameters.size(); ++i) {
            if (i > 0) head += ';';
            head += parameters[i];
        }
        head += ':';
        if (is_one_of(multi_valued, property.name)) {
            for (const std::string_view value : list_values(property.value))
                lines.push_back(head + std::string(value));
        } else if (property.name == "GEO") {
            lines.push_back(head + geo_value(property.value));
        } else {
            lines.push_back(head + comparable_value(property));
        }
    }
    for (const Component& sub : component.components)
        event_extras(sub, std::string(key) + "/" + sub.name, true, lines);
}

std::expected<EventLines, ProviderError> event_lines(std::string_view text, std::size_t n) {
    EventScanner scanner(text);
    for (std::size_t i = 0;; ++i) {
        auto lines = scanner.next();
        if (!lines || i == n) return lines;
    }
}

}  // namespace transfer

std::expected<std::vector<std::string>, contracts::ProviderError> CalendarDocument::transfer_extras() const {
    using contracts::ProviderError;
    if (std::any_of(events.begin(), events.end(), [](const IcalEvent& e) { return e.range_or_exrule; }))
        return std::unexpected(ProviderError::unsupported("Transferring this recurrence rule"));
    auto calendar = read_calendar(unfold(source));
    if (!calendar) return std::unexpected(ProviderError::invalid("Invalid calendar"));
    // Names are case-insensitive; a server that rewrites `Location` as `LOCATION` loses nothing.
    detail::upper_case_names(*calendar, detail::NameCase::all);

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

    // Both texts are walked once, in step with the events: the target's events in order, the
    // source's as far as the furthest counterpart needed so far.
    transfer::EventScanner targets(source);
    transfer::EventScanner originals(from.source);
    std::vector<transfer::EventLines> original_lines;

    // The first source event of each UID and RECURRENCE-ID (an absent one counts as a value).
    std::map<std::pair<std::string_view, std::optional<text::Instant>>, std::size_t> counterparts;
    for (std::size_t j = 0; j < from.events.size(); ++j)
        counterparts.try_emplace({from.events[j].uid, from.events[j].recurrence_id}, j);

    // Insertions by offset; events come in text order, so the offsets rise.
    std::vector<std::pair<std::size_t, std::string>> insertions;
    for (const IcalEvent& event : events) {
        auto target = targets.next();
        if (!target) return std::unexpected(std::move(target.error()));
        if (transfer::has_line_named(target->lines, "CONFERENCE")) continue;
        const auto counterpart = counterparts.find({event.uid, event.recurrence_id});
        if (counterpart == counterparts.end()) continue;
        while (original_lines.size() <= counterpart->second) {
            auto next = originals.next();
            if (!next) return std::unexpected(std::move(next.error()));
            original_lines.push_back(std::move(*next));
        }
        const transfer::EventLines& original = original_lines[counterpart->second];
        // A room without a conference link is no meeting to restore.
        if (!transfer::has_line_named(original.lines, "CONFERENCE")) continue;

        std::string insertion;
        for (const edits::Line& line : original.lines) {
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
