// Calendar items as iCalendar text: the resource check, reading an item's text, and the content of
// a new item.

#include <quorvane/ews/calendar.hpp>
#include <quorvane/ews/items.hpp>
#include <quorvane/ews/mail.hpp>
#include <quorvane/ews/soap.hpp>

#include <quorvane/ical/parse.hpp>
#include <quorvane/text/base64.hpp>
#include <quorvane/text/utf8.hpp>

namespace quorvane::ews::calendar {

std::expected<std::string, ProviderError> parse_calendar_resource(std::string_view text) {
    auto document = ical::parse(text, ical::TimeZone::utc());
    if (!document) return std::unexpected(document.error());
    if (document->events.empty()) return std::unexpected(xml::invalid("Calendar resource has no event"));
    const std::string& uid = document->events.front().uid;
    for (const auto& event : document->events)
        if (event.uid != uid) return std::unexpected(xml::invalid("Calendar resource contains mixed UIDs"));
    return uid;
}

const ical::IcalEvent* master(const ical::CalendarDocument& document) {
    for (const auto& event : document.events)
        if (!event.recurrence_id) return &event;
    return nullptr;
}

std::expected<std::string, ProviderError> ical_from_item(const xml::Node& item) {
    if (item.name != "CalendarItem") return std::unexpected(xml::invalid("Expected an Exchange appointment"));
    auto bytes = mail::mime_content(item);
    if (!bytes) return std::unexpected(bytes.error());
    if (!text::is_valid_utf8(*bytes)) return std::unexpected(xml::invalid("Exchange calendar is not UTF-8"));
    std::string mime_text = std::move(*bytes);
    auto checked = parse_calendar_resource(mime_text);
    if (!checked) return std::unexpected(checked.error());
    const auto canonical = provider::extended_property_value(item.children, "Canonical");
    if (!canonical) return mime_text;
    if (canonical->size() > max_canonical_bytes)
        return std::unexpected(xml::invalid("Stored calendar metadata exceeds the limit"));
    auto current = ical::parse(mime_text, ical::TimeZone::utc());
    if (!current) return std::unexpected(current.error());
    auto stored = ical::parse(*canonical, ical::TimeZone::utc());
    if (!stored) return std::unexpected(stored.error());
    return current->restore_conference_properties(*stored);
}

std::expected<std::string, ProviderError> calendar_item_xml(std::string_view ical, std::string_view uid) {
    auto document = ical::parse(ical, ical::TimeZone::utc());
    if (!document) return std::unexpected(document.error());
    const ical::IcalEvent* event = master(*document);
    if (event == nullptr) return std::unexpected(xml::invalid("Appointment master is missing"));
    if (!event->metadata) return std::unexpected(event->metadata.error());
    const auto& metadata = *event->metadata;
    const auto element = [](std::string_view name, std::string_view content) {
        const std::string n(name);
        return "<t:" + n + ">" + std::string(content) + "</t:" + n + ">";
    };
    std::string out = "<t:MimeContent CharacterSet=\"UTF-8\">" +
                      text::base64_encode(ical, text::Base64Alphabet::standard, text::Base64Padding::with) +
                      "</t:MimeContent>";
    out += element("Subject", soap::escape_xml(event->title));
    out += "<t:Body BodyType=\"Text\">" + soap::escape_xml(event->description) + "</t:Body>";
    out += element("ReminderIsSet", metadata.reminders.empty() ? "false" : "true");
    if (!metadata.reminders.empty())
        out +=
            element("ReminderMinutesBeforeStart", std::to_string(metadata.reminders.front().minutes_before));
    out += provider::property("Uid", uid) + provider::property("Canonical", ical);
    out += element("UID", soap::escape_xml(event->uid));
    out += element("Start", calendar_write::exchange_time(event->start));
    out += element("End", calendar_write::exchange_time(event->end));
    out += element("IsAllDayEvent", event->all_day ? "true" : "false");
    out += element("LegacyFreeBusyStatus", calendar_write::free_busy(metadata));
    out += element("Location", soap::escape_xml(event->location));
    for (const bool optional : {false, true}) {
        std::string group;
        for (const auto& a : metadata.attendees)
            if ((a.role == contracts::AttendeeRole::Optional) == optional)
                group += "<t:Attendee><t:Mailbox><t:EmailAddress>" + soap::escape_xml(a.address.email) +
                         "</t:EmailAddress></t:Mailbox></t:Attendee>";
        if (!group.empty()) out += element(optional ? "OptionalAttendees" : "RequiredAttendees", group);
    }
    auto rule = calendar_write::recurrence(*event);
    if (!rule) return std::unexpected(rule.error());
    if (*rule) out += **rule;
    auto zone = calendar_write::windows_zone(*event);
    if (!zone) return std::unexpected(zone.error());
    out += "<t:StartTimeZone Id=\"" + soap::escape_xml(*zone) + "\"/><t:EndTimeZone Id=\"" +
           soap::escape_xml(*zone) + "\"/>";
    return out;
}

std::string availability_request(std::string_view mailboxes, std::string_view start, std::string_view end) {
    return "<m:GetUserAvailabilityRequest><t:TimeZone><t:Bias>0</t:Bias><t:StandardTime><t:Bias>0</t:Bias>"
           "<t:Time>00:00:00</t:Time><t:DayOrder>1</t:DayOrder><t:Month>0</t:Month><t:DayOfWeek>Sunday"
           "</t:DayOfWeek></t:StandardTime><t:DaylightTime><t:Bias>0</t:Bias><t:Time>00:00:00</t:Time>"
           "<t:DayOrder>1</t:DayOrder><t:Month>0</t:Month><t:DayOfWeek>Sunday</t:DayOfWeek></t:DaylightTime>"
           "</t:TimeZone><m:MailboxDataArray>" +
           std::string(mailboxes) +
           "</m:MailboxDataArray><t:FreeBusyViewOptions><t:TimeWindow><t:StartTime>" + std::string(start) +
           "</t:StartTime><t:EndTime>" + std::string(end) +
           "</t:EndTime></t:TimeWindow><t:MergedFreeBusyIntervalInMinutes>30</"
           "t:MergedFreeBusyIntervalInMinutes>"
           "<t:RequestedView>Detailed</t:RequestedView></t:FreeBusyViewOptions></"
           "m:GetUserAvailabilityRequest>";
}

std::expected<text::Instant, ProviderError> availability_time(std::string_view text) {
    while (!text.empty() && text.back() == 'Z')
        text.remove_suffix(1);
    auto instant = text::parse_rfc3339(std::string(text) + "Z");
    if (!instant) return std::unexpected(xml::invalid("Invalid availability date"));
    return *instant;
}

std::expected<std::vector<std::vector<contracts::DateRange>>, ProviderError> availability_answer(
    std::string_view answer, std::size_t count) {
    auto envelope = xml::parse(answer);
    if (!envelope) return std::unexpected(envelope.error());
    std::vector<const xml::Node*> responses;
    envelope->descendants("FreeBusyResponse", responses);
    if (responses.size() != count)
        return std::unexpected(xml::invalid("Incomplete Exchange availability response"));
    std::vector<std::vector<contracts::DateRange>> busy;
    for (const xml::Node* response : responses) {
        auto message = response->required("ResponseMessage");
        if (!message) return std::unexpected(message.error());
        if (auto refused = soap::response_error(**message); !refused) return std::unexpected(refused.error());
        std::vector<const xml::Node*> events;
        response->descendants("CalendarEvent", events);
        auto& intervals = busy.emplace_back();
        for (const xml::Node* event : events) {
            const xml::Node* type = event->child("BusyType");
            if (type != nullptr && type->text == "Free") continue;
            const xml::Node* start = event->child("StartTime");
            const xml::Node* end = event->child("EndTime");
            auto from = availability_time(start != nullptr ? start->text : std::string());
            if (!from) return std::unexpected(from.error());
            auto to = availability_time(end != nullptr ? end->text : std::string());
            if (!to) return std::unexpected(to.error());
            intervals.push_back(contracts::DateRange{.start = *from, .end = *to});
        }
    }
    return busy;
}

}  // namespace quorvane::ews::calendar
