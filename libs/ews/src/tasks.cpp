// Task field mapping between VTODO and Exchange's Task item.

#include <quorvane/ews/calendar.hpp>
#include <quorvane/ews/contacts.hpp>
#include <quorvane/ews/items.hpp>
#include <quorvane/ews/soap.hpp>
#include <quorvane/ews/tasks.hpp>

#include <quorvane/ical/reader.hpp>
#include <quorvane/ical/task.hpp>

#include <quorvane/text/ascii.hpp>
#include <quorvane/text/civil.hpp>
#include <quorvane/text/instant.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <variant>

namespace quorvane::ews::tasks {

namespace {

// Names of the VTODO properties the reader generates from Exchange's fields.
constexpr std::string_view generated_names[] = {
    "UID", "DUE", "STATUS", "SUMMARY", "DTSTART", "PRIORITY", "COMPLETED", "DESCRIPTION", "PERCENT-COMPLETE"};

bool is_date_text(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9') return false;
    const auto number = [text](std::size_t at, std::size_t length) {
        unsigned n = 0;
        for (std::size_t i = at; i < at + length; ++i)
            n = n * 10 + static_cast<unsigned>(text[i] - '0');
        return n;
    };
    return text::civil::is_valid_date({static_cast<std::int64_t>(number(0, 4)), number(5, 2), number(8, 2)});
}

std::string_view importance(std::uint8_t priority) {
    if (priority >= 1 && priority <= 4) return "High";
    if (priority >= 6) return "Low";
    return "Normal";
}

std::string_view exchange_status(ical::task::TaskStatus status) {
    switch (status) {
        case ical::task::TaskStatus::InProgress:
            return "InProgress";
        case ical::task::TaskStatus::Completed:
            return "Completed";
        case ical::task::TaskStatus::Cancelled:
            return "Deferred";
        case ical::task::TaskStatus::NeedsAction:
            break;
    }
    return "NotStarted";
}

std::string task_child_text(const xml::Node& item, std::string_view name) {
    const xml::Node* child = item.child(name);
    return child != nullptr ? child->text : std::string();
}

// PercentComplete as a whole number: unreadable or missing counts as 0, the rest is clamped.
long percent_of(const std::string& text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || std::isnan(value)) return 0;
    return std::lround(std::clamp(value, 0.0, 100.0));
}

}  // namespace

std::expected<std::string, ProviderError> exchange_date(const ical::task::TaskDate& date) {
    if (const auto* day = std::get_if<ical::task::TaskDate::Date>(&date.value)) {
        if (!is_date_text(day->text)) return std::unexpected(xml::invalid("Invalid task date"));
        return day->text + "T00:00:00Z";
    }
    return calendar_write::exchange_time(std::get<ical::task::TaskDate::Instant>(date.value).at);
}

std::expected<TaskFields, ProviderError> task_fields(std::string_view text) {
    auto task = ical::task::parse_task(text);
    if (!task) return std::unexpected(task.error());
    const auto date_field =
        [](const std::optional<ical::task::TaskDate>& date,
           std::string_view element) -> std::expected<std::optional<std::string>, ProviderError> {
        if (!date) return std::optional<std::string>();
        auto written = exchange_date(*date);
        if (!written) return std::unexpected(written.error());
        return std::optional<std::string>(fmt::format("<t:{0}>{1}</t:{0}>", element, *written));
    };
    auto due = date_field(task->due, "DueDate");
    if (!due) return std::unexpected(due.error());
    auto start = date_field(task->start, "StartDate");
    if (!start) return std::unexpected(start.error());
    TaskFields fields;
    fields.emplace_back("item:Subject", "<t:Subject>" + soap::escape_xml(task->title) + "</t:Subject>");
    fields.emplace_back("item:Body",
                        "<t:Body BodyType=\"Text\">" + soap::escape_xml(task->description) + "</t:Body>");
    fields.emplace_back("item:Importance",
                        fmt::format("<t:Importance>{}</t:Importance>", importance(task->priority)));
    fields.emplace_back("task:DueDate", std::move(*due));
    fields.emplace_back("task:PercentComplete",
                        fmt::format("<t:PercentComplete>{}</t:PercentComplete>", task->percent_complete));
    fields.emplace_back("task:StartDate", std::move(*start));
    fields.emplace_back("task:Status", fmt::format("<t:Status>{}</t:Status>", exchange_status(task->status)));
    return fields;
}

std::expected<std::string, ProviderError> create_content(std::string_view text) {
    auto fields = task_fields(text);
    if (!fields) return std::unexpected(fields.error());
    auto task = ical::task::parse_task(text);
    if (!task) return std::unexpected(task.error());
    std::string content;
    for (std::size_t i = 0; i < fields->size(); ++i) {
        if (i == 3) content += provider::property("Uid", task->uid) + provider::property("Canonical", text);
        if ((*fields)[i].second) content += *(*fields)[i].second;
    }
    return content;
}

std::string kept_lines(std::string_view stored) {
    std::string out;
    // Components open around the line, the VCALENDAR counting as the first; the task is the VTODO
    // directly inside it, at depth 2 once open. Its lines end at the END that closes it: a VALARM or
    // an X- component inside may hold components of its own, a VTODO among them.
    constexpr std::size_t task_depth = 2;
    std::size_t depth = 0;
    bool inside = false;
    for (const std::string_view folded : ical::folded_lines(stored)) {
        // Judged as the iCalendar reader sees the line: unfolded, without the CRs before its line
        // break or the blanks before its name, and BEGIN, END and component names in any case
        // (RFC 5545 section 3.6). A blank line means nothing.
        const std::string unfolded = ical::unfold(folded);
        std::string_view line = unfolded;
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.empty()) continue;
        const bool begins = text::starts_with_ignoring_ascii_case(line, "BEGIN:");
        const bool ends = text::starts_with_ignoring_ascii_case(line, "END:");
        if (!inside) {
            if (begins) ++depth;
            if (ends && depth > 0) --depth;
            inside =
                begins && depth == task_depth && text::equals_ignoring_ascii_case(line.substr(6), "VTODO");
            continue;
        }
        if (ends && depth == task_depth) break;
        if (depth == task_depth) {
            const std::string_view name = line.substr(0, line.find_first_of(":;"));
            if (std::find(std::begin(generated_names), std::end(generated_names), name) !=
                std::end(generated_names))
                continue;
        }
        if (begins) ++depth;
        if (ends) --depth;
        // The line as written, continuation lines included, each ending with CR LF.
        std::string_view rest = folded;
        while (true) {
            const auto newline = rest.find('\n');
            std::string_view physical = rest.substr(0, newline);
            if (!physical.empty() && physical.back() == '\r') physical.remove_suffix(1);
            out += physical;
            out += "\r\n";
            if (newline == std::string_view::npos) break;
            rest.remove_prefix(newline + 1);
        }
    }
    return out;
}

std::expected<std::string, ProviderError> vtodo_from_item(const xml::Node& item) {
    if (item.name != "Task") return std::unexpected(xml::invalid("Expected an Exchange task"));
    const std::string status = task_child_text(item, "Status");
    const std::string_view status_text = status == "InProgress"  ? "IN-PROCESS"
                                         : status == "Completed" ? "COMPLETED"
                                         : status == "Deferred"  ? "CANCELLED"
                                                                 : "NEEDS-ACTION";
    const std::string level = task_child_text(item, "Importance");
    const std::string_view importance_read = level == "High" ? "High" : level == "Low" ? "Low" : "Normal";
    const auto canonical = provider::extended_property_value(item.children, "Canonical");
    // The task as it was written, read as the task reader reads it: Exchange holds a start and a due
    // only as instants and a priority only as one of three importances, so the stored task says which
    // of the dates were calendar dates and which number of its importance the priority was.
    std::optional<ical::task::ParsedTask> stored;
    if (canonical) {
        if (auto parsed = ical::task::parse_task(*canonical)) stored = std::move(*parsed);
    }
    // A priority whose importance Exchange still holds stays the number it was; one changed in
    // Exchange is the importance's own number.
    const int priority = stored && importance(stored->priority) == importance_read ? stored->priority
                         : importance_read == "High"                               ? 1
                         : importance_read == "Low"                                ? 9
                                                                                   : 5;

    std::string text =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quorvane//Exchange//EN\r\nBEGIN:VTODO\r\n";
    text += "UID:" + contacts::escape_text(contacts::item_uid(item)) + "\r\n";
    text += "SUMMARY:" + contacts::escape_text(task_child_text(item, "Subject")) + "\r\n";
    text += "DESCRIPTION:" + contacts::escape_text(task_child_text(item, "Body")) + "\r\n";
    text += fmt::format("STATUS:{}\r\nPRIORITY:{}\r\nPERCENT-COMPLETE:{}\r\n", status_text, priority,
                        percent_of(task_child_text(item, "PercentComplete")));
    const auto stored_date = [&stored](std::string_view name) -> const std::optional<ical::task::TaskDate>* {
        if (!stored) return nullptr;
        if (name == "DTSTART") return &stored->start;
        if (name == "DUE") return &stored->due;
        return nullptr;
    };
    static constexpr std::pair<std::string_view, std::string_view> dates[] = {
        {"StartDate", "DTSTART"}, {"DueDate", "DUE"}, {"CompleteDate", "COMPLETED"}};
    for (const auto& [element, name] : dates) {
        const std::string value = task_child_text(item, element);
        if (value.empty()) continue;
        auto instant = text::parse_rfc3339(value);
        if (!instant) return std::unexpected(xml::invalid("Invalid Exchange task date"));
        const std::string formatted = calendar_write::exchange_time(*instant);  // YYYY-MM-DDTHH:MM:SS...
        const std::string compact = formatted.substr(0, 4) + formatted.substr(5, 2) + formatted.substr(8, 2) +
                                    "T" + formatted.substr(11, 2) + formatted.substr(14, 2) +
                                    formatted.substr(17, 2) + "Z";
        // A date is a date however its line was spelled (the task reader takes any 8-character value
        // as one, with or without VALUE=DATE), and a date-time stays one whatever parameters it had.
        const auto* written = stored_date(name);
        const bool as_date = written != nullptr && *written &&
                             std::holds_alternative<ical::task::TaskDate::Date>((*written)->value);
        text += as_date ? std::string(name) + ";VALUE=DATE:" + compact.substr(0, 8) + "\r\n"
                        : std::string(name) + ":" + compact + "\r\n";
    }
    if (canonical) text += kept_lines(*canonical);
    text += "END:VTODO\r\nEND:VCALENDAR\r\n";
    auto checked = ical::task::parse_task(text);
    if (!checked) return std::unexpected(checked.error());
    return text;
}

}  // namespace quorvane::ews::tasks
