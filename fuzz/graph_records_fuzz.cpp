// Fuzz target of the Microsoft Graph readers (libs/graph transport.cpp, cursor.cpp,
// mail_records.cpp, calendar_event.cpp): the texts a caller hands back and the answers a server sends.
//
// For every input:
// 1. Each cursor reader gives a record or Invalid (a delta cursor Conflict); a record read back from
//    its own text is the same record.
// 2. A refusal's text is one of the two forms, its code at most 128 bytes of letters, digits, dots
//    and underscores.
// 3. The continuation check accepts only links on the base's origin without user information or
//    fragment.
// For every input that parses as JSON, each record reader (identity, folder element, inventory
// page, message state, envelope, calendar) gives a record or one of the provider's fixed errors, and
// a record holds what the JSON says: its ids and names are the members' texts, its counts and flags
// the members' values, an envelope's state the same as the message state reader's. An event converts
// or is refused; what it converts to is one VCALENDAR whose lines each end with CR LF and hold no
// other line break, and which the iCalendar reader reads back to one event with the converter's UID
// and the event's subject and place (a CR dropped); it refuses an event for the event's data, never
// because the text it wrote does not read.

#include "property.hpp"
#include "quorvane/graph/calendar.hpp"
#include "quorvane/graph/cursor.hpp"
#include "quorvane/graph/mail.hpp"
#include "quorvane/graph/transport.hpp"

#include <quorvane/ical/parse.hpp>
#include <quorvane/json/codec.hpp>
#include <quorvane/text/instant.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quorvane::fuzzing::require;

using namespace quorvane;

bool is_fixed(const contracts::ProviderError& error) {
    return error == graph::invalid() || error == contracts::ProviderError::conflict();
}

// The writer may escape more than the input did; a text it makes over the bound is not read back.
template <class Read>
void round_trip(std::string_view input, std::size_t limit, Read read) {
    auto record = read(input);
    if (!record) {
        require(is_fixed(record.error()));
        return;
    }
    const std::string text = graph::write_cursor(*record);
    if (text.size() > limit) return;
    auto again = read(text);
    require(again.has_value() && *again == *record);
}

// A reader answers a record, or one of the fixed errors: then `holds` is not asked.
template <class Record, class Holds>
void read_as(const std::expected<Record, contracts::ProviderError>& record, Holds holds) {
    if (record) {
        holds(*record);
    } else {
        require(is_fixed(record.error()));
    }
}

const std::string* text_of(const json::Value& value, std::string_view name) {
    return value[name].as_string();
}

std::string text_or_empty(const json::Value& value) {
    const std::string* text = value.as_string();
    return text != nullptr ? *text : std::string();
}

std::uint32_t count_of(const json::Value& value) {
    const auto count = value.as_u64();
    if (!count) return 0;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(*count, std::numeric_limits<std::uint32_t>::max()));
}

// Whether a text anywhere in `value` holds a character no iCalendar text may: a C0 control other
// than tab, line feed and carriage return (which the converter escapes or drops), or DEL.
bool holds_control(const json::Value& value) {
    if (const std::string* text = value.as_string())
        return std::ranges::any_of(*text, [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return (b < 0x20 && c != '\t' && c != '\n' && c != '\r') || b == 0x7F;
        });
    if (const auto* entries = value.as_array()) return std::ranges::any_of(*entries, holds_control);
    if (const auto* members = value.as_object())
        return std::ranges::any_of(*members, [](const auto& member) { return holds_control(member.second); });
    return false;
}

std::string without_cr(std::string text) {
    std::erase(text, '\r');
    return text;
}

void check_state(const json::Value& message, const contracts::Flags& flags,
                 const std::vector<std::string>& keywords, text::Instant received) {
    require(flags.seen == message["isRead"].as_bool() && flags.draft == message["isDraft"].as_bool());
    require(flags.flagged == (text_or_empty(message["flag"]["flagStatus"]) == "flagged"));
    const auto* categories = message["categories"].as_array();
    require(categories != nullptr && categories->size() == keywords.size());
    for (std::size_t at = 0; at < keywords.size(); ++at)
        require((*categories)[at].as_string() != nullptr && *(*categories)[at].as_string() == keywords[at]);
    const std::string* stamp = text_of(message, "receivedDateTime");
    require(stamp != nullptr && text::parse_rfc3339(*stamp) == received);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    round_trip(input, graph::max_cursor_bytes, [](std::string_view t) { return graph::read_cursor(t); });
    round_trip(input, graph::max_calendar_cursor_bytes,
               [](std::string_view t) { return graph::read_delta_cursor(t); });
    round_trip(input, graph::max_calendar_cursor_bytes,
               [](std::string_view t) { return graph::read_calendar_cursor(t); });

    const auto refused = graph::rejection(400, input);
    const auto* detail = refused.get_if<contracts::ProviderError::Invalid>();
    require(detail != nullptr);
    constexpr std::string_view head = "Microsoft Graph rejected the request (HTTP 400";
    require(detail->detail.starts_with(head) && detail->detail.ends_with(")"));
    require(detail->detail.size() <= head.size() + 2 + 128 + 1);

    static const auto base = *url::Url::parse("https://graph.example/v1.0/");
    static const auto current =
        *url::Url::parse("https://graph.example/v1.0/me/mailFolders/A'B/messages/delta");
    if (auto link = graph::check_continuation(base, input, current)) {
        require(url::same_origin(*link, base) && link->username().empty() && link->password().empty() &&
                !link->fragment());
    } else {
        require(link.error() == graph::invalid());
    }

    auto value = json::from_text<json::Value>(input);
    if (!value) return 0;
    const auto account = *contracts::LocalId::from_row_id(7);
    const contracts::RemoteRef folder{.account_id = account, .remote_id = "A'B", .remote_rev = std::nullopt};
    read_as(graph::read_identity(*value), [&](const graph::GraphIdentity& me) {
        require(me.id == text_or_empty((*value)["id"]) && !me.id.empty());
        const std::string mail = text_or_empty((*value)["mail"]);
        require(me.address == (mail.empty() ? text_or_empty((*value)["userPrincipalName"]) : mail));
        require(me.address.find('@') != std::string::npos && !graph::contains_control(me.address));
    });
    read_as(graph::read_folder_element(*value), [&](const graph::FolderElement& element) {
        require(!element.id.empty() && element.id == text_or_empty((*value)["id"]));
        require(!element.display_name.empty() &&
                element.display_name == text_or_empty((*value)["displayName"]));
        require(element.has_children == (count_of((*value)["childFolderCount"]) > 0));
        require(element.counts.total == count_of((*value)["totalItemCount"]) &&
                element.counts.unread == count_of((*value)["unreadItemCount"]));
    });
    read_as(graph::read_page_ids(*value, 200), [&](const std::vector<std::string>& ids) {
        const auto* entries = (*value)["value"].as_array();
        require(entries != nullptr && entries->size() == ids.size() && ids.size() <= 200);
        for (std::size_t at = 0; at < ids.size(); ++at)
            require(!ids[at].empty() && ids[at] == text_or_empty((*entries)[at]["id"]));
    });
    const auto meta = graph::read_message_meta(*value);
    read_as(meta, [&](const contracts::MessageMeta& state) {
        check_state(*value, state.flags, state.keywords, state.received_at);
    });
    read_as(graph::desktop::envelope(account, folder, *value),
            [&](const contracts::RemoteEnvelope& envelope) {
                require(envelope.folder == folder && envelope.remote.account_id == account);
                require(text_or_empty((*value)["parentFolderId"]) == folder.remote_id);
                require(!envelope.remote.remote_id.empty() &&
                        envelope.remote.remote_id == text_or_empty((*value)["id"]));
                require(envelope.remote.remote_rev &&
                        *envelope.remote.remote_rev == text_or_empty((*value)["changeKey"]));
                require(envelope.subject == text_or_empty((*value)["subject"]) &&
                        envelope.snippet == text_or_empty((*value)["bodyPreview"]));
                if (envelope.message_id)
                    require(!envelope.message_id->starts_with('<') && !envelope.message_id->ends_with('>'));
                check_state(*value, envelope.flags, envelope.keywords, envelope.received_at);
                // Every field the state reader reads, the envelope reader reads the same way.
                require(meta && meta->flags == envelope.flags && meta->keywords == envelope.keywords &&
                        meta->received_at == envelope.received_at);
                require(envelope.has_attachments == (*value)["hasAttachments"].as_bool());
            });
    read_as(graph::calendar::calendar_from_json(account, *value),
            [&](const contracts::RemoteCalendar& calendar) {
                require(calendar.remote.account_id == account && !calendar.remote.remote_id.empty() &&
                        calendar.remote.remote_id == text_or_empty((*value)["id"]));
                require(!calendar.name.empty() && calendar.name == text_or_empty((*value)["name"]));
                require(!calendar.colour.empty());
            });
    if (auto event = graph::calendar::calendar_event(account, *value)) {
        const std::string& text = event->ical;
        require(text.starts_with("BEGIN:VCALENDAR\r\n") && text.ends_with("END:VCALENDAR\r\n"));
        for (std::size_t at = text.find_first_of("\r\n"); at != std::string::npos;
             at = text.find_first_of("\r\n", at + 2))
            require(text.compare(at, 2, "\r\n") == 0);
        require(event->remote.remote_id == text_or_empty((*value)["id"]));
        auto document = ical::parse(text, ical::TimeZone::utc());
        require(document.has_value() && document->events.size() == 1);
        const ical::IcalEvent& read = document->events.front();
        require(read.uid == without_cr(event->uid));
        require(read.title == without_cr(text_or_empty((*value)["subject"])));
        require(read.location == without_cr(text_or_empty((*value)["location"]["displayName"])));
        require(read.all_day == (*value)["isAllDay"].as_bool());
        require(read.cancelled == ((*value)["isCancelled"].as_bool() == true));
        // The times Graph gives, to the second; an all-day event's on its UTC day.
        for (const std::string_view member : {"start", "end"}) {
            const auto given = graph::calendar::utc_date_time((*value)[member]);
            require(given.has_value());
            std::int64_t seconds = given->unix_seconds();
            if (read.all_day) seconds -= ((seconds % 86400) + 86400) % 86400;
            require((member == "start" ? read.start : read.end).unix_seconds() == seconds);
        }
        // The organizer and the attendees with an address, their names as Graph gives them (a CR
        // dropped): a parameter value's quotes and RFC 6868 escapes read back as the name.
        if (read.metadata) {
            const json::Value& organizer = (*value)["organizer"]["emailAddress"];
            if (const std::string* address = organizer["address"].as_string(); address && !address->empty()) {
                require(read.metadata->organizer.has_value() && read.metadata->organizer->email == *address);
                require(read.metadata->organizer->name == without_cr(text_or_empty(organizer["name"])));
            }
            std::vector<const json::Value*> attendees;
            if (const auto* entries = (*value)["attendees"].as_array())
                for (const auto& attendee : *entries)
                    if (const std::string* address = attendee["emailAddress"]["address"].as_string();
                        address && !address->empty())
                        attendees.push_back(&attendee);
            require(read.metadata->attendees.size() == attendees.size());
            for (std::size_t at = 0; at < attendees.size(); ++at) {
                const json::Value& email = (*attendees[at])["emailAddress"];
                require(read.metadata->attendees[at].address.email == text_or_empty(email["address"]));
                require(read.metadata->attendees[at].address.name ==
                        without_cr(text_or_empty(email["name"])));
            }
        }
    } else {
        // The converter reads what it wrote and refuses only the event, never its own text: the
        // event's own data error, times the iCalendar rules refuse, or a control character that no
        // iCalendar text can hold.
        require(is_fixed(event.error()) ||
                event.error() == contracts::ProviderError::invalid("DTEND must follow DTSTART") ||
                holds_control(*value));
    }
    return 0;
}
