#include "quorvane/ical/metadata.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "quorvane/ical/date_time.hpp"
#include "quorvane/ical/duration.hpp"
#include "text_helpers.hpp"

namespace quorvane::ical {
namespace {

using contracts::ProviderError;
using detail::first_property;
using detail::invalid;

std::unexpected<ProviderError> unsupported(std::string_view label) {
    return std::unexpected(ProviderError::unsupported(std::string(label)));
}

// C0 controls, DEL and the C1 controls U+0080 to U+009F (C2 80 to C2 9F in UTF-8).
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) return true;
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

template <class E>
struct Choice {
    std::string_view text;
    E value;
};

// The value of a parameter chosen from a fixed list, `fallback` when the parameter is absent.
template <class E, std::size_t N>
std::optional<E> choose(const Property& property, std::string_view parameter, std::string_view fallback,
                        const Choice<E> (&choices)[N]) {
    const std::string text = parameter_text(property, parameter).value_or(std::string(fallback));
    for (const Choice<E>& choice : choices)
        if (choice.text == text) return choice.value;
    return std::nullopt;
}

std::expected<contracts::Attendee, ProviderError> read_attendee(const Property& property) {
    using contracts::AttendeeRole;
    using contracts::ParticipationStatus;
    static constexpr Choice<AttendeeRole> roles[] = {{"CHAIR", AttendeeRole::Chair},
                                                     {"REQ-PARTICIPANT", AttendeeRole::Required},
                                                     {"OPT-PARTICIPANT", AttendeeRole::Optional},
                                                     {"NON-PARTICIPANT", AttendeeRole::NonParticipant}};
    // IN-PROCESS and COMPLETED belong to tasks (RFC 5545 section 3.2.12); the model has no place for them.
    static constexpr Choice<ParticipationStatus> statuses[] = {
        {"NEEDS-ACTION", ParticipationStatus::NeedsAction},
        {"ACCEPTED", ParticipationStatus::Accepted},
        {"DECLINED", ParticipationStatus::Declined},
        {"TENTATIVE", ParticipationStatus::Tentative},
        {"DELEGATED", ParticipationStatus::Delegated}};
    static constexpr Choice<bool> answers[] = {{"TRUE", true}, {"FALSE", false}};

    const auto role = choose(property, "ROLE", "REQ-PARTICIPANT", roles);
    if (!role) return unsupported("Calendar attendee role");
    const auto partstat = choose(property, "PARTSTAT", "NEEDS-ACTION", statuses);
    if (!partstat) return unsupported("Calendar participation status");
    const auto rsvp = choose(property, "RSVP", "FALSE", answers);
    if (!rsvp) return invalid("Invalid calendar RSVP");
    auto address = metadata::calendar_address(property);
    if (!address) return std::unexpected(std::move(address.error()));
    return contracts::Attendee{std::move(*address), *role, *partstat, *rsvp};
}

std::expected<contracts::Reminder, ProviderError> read_alarm(const Component& alarm) {
    const Property* action = first_property(alarm, "ACTION");
    // Only a display alarm without repetition maps onto a reminder; anything else would be lost.
    if (action == nullptr || action->value != "DISPLAY" || first_property(alarm, "REPEAT") != nullptr)
        return unsupported("Non-display or repeating calendar alarm");
    const Property* trigger = first_property(alarm, "TRIGGER");
    if (trigger == nullptr) return invalid("Missing alarm trigger");
    const auto related = parameter_text(*trigger, "RELATED");
    const auto value_type = parameter_text(*trigger, "VALUE");
    if ((related && *related != "START") || (value_type && *value_type != "DURATION"))
        return unsupported("Non-relative calendar alarm");

    std::string_view duration = trigger->value;
    const bool before_start = !duration.empty() && duration.front() == '-';
    if (before_start) duration.remove_prefix(1);
    std::int64_t minutes = 0;
    if (duration != "P0D" && duration != "PT0S" && duration != "PT0M" && duration != "PT0H") {
        const auto span = parse_duration(duration, TimeZone::utc(), false);
        if (!span) return std::unexpected(std::move(span.error()));
        const auto& nominal = std::get<EventSpan::Nominal>(span->form);
        if (nominal.days != 0) return unsupported("Calendar-day alarm trigger");
        if (nominal.seconds % 60 != 0) return unsupported("Sub-minute calendar alarm");
        minutes = nominal.seconds / 60;
        if (minutes > std::numeric_limits<std::int32_t>::max()) return invalid("Alarm duration overflow");
    }
    const Property* description = first_property(alarm, "DESCRIPTION");
    return contracts::Reminder{
        static_cast<std::int32_t>(before_start ? minutes : -minutes),
        description == nullptr ? std::nullopt : std::optional<std::string>(description->value)};
}

// Every comma-separated item of every property of this name, resolved and sorted.
std::expected<std::vector<text::Instant>, ProviderError> read_dates(const Component& vevent,
                                                                    std::string_view name,
                                                                    const TimeZone& default_zone) {
    std::vector<text::Instant> instants;
    for (const Property& property : vevent.properties) {
        if (property.name != name) continue;
        if (name == "RDATE" && detail::is_period_valued(property))
            return unsupported(detail::period_dates_label);
        const std::string_view value = property.value;
        std::size_t start = 0;
        while (true) {
            const std::size_t comma = value.find(',', start);
            const std::string_view item =
                value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
            const auto instant = parse_date_time(property, item, default_zone);
            if (!instant) return std::unexpected(instant.error());
            instants.push_back(*instant);
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
    std::sort(instants.begin(), instants.end());
    instants.erase(std::unique(instants.begin(), instants.end()), instants.end());
    return instants;
}

std::optional<contracts::MeetLink> read_meet(const Component& vevent) {
    const Property* room = first_property(vevent, "X-VANTREL-MEET-ROOM");
    const Property* url = first_property(vevent, "CONFERENCE");
    if (url == nullptr && room != nullptr) {
        url = first_property(vevent, "URL");
        if (url == nullptr) url = first_property(vevent, "LOCATION");
    }
    if (url == nullptr) return std::nullopt;
    if (room != nullptr)
        return contracts::MeetLink{contracts::MeetProvider::Vantrel, url->value, room->value};
    return contracts::MeetLink{contracts::MeetProvider::Other, url->value, std::nullopt};
}

}  // namespace

namespace metadata {

std::expected<contracts::Address, ProviderError> calendar_address(const Property& property) {
    const std::string_view value = property.value;
    constexpr std::string_view scheme = "mailto:";
    const bool is_mailto = value.size() >= scheme.size() &&
                           std::equal(scheme.begin(), scheme.end(), value.begin(), [](char s, char v) {
                               return s == (v >= 'A' && v <= 'Z' ? static_cast<char>(v - 'A' + 'a') : v);
                           });
    if (!is_mailto) return unsupported("Calendar addresses other than mailto");
    const std::string_view email = value.substr(scheme.size());
    if (email.empty() || has_control_character(email)) return invalid("Invalid calendar address");
    return contracts::Address{parameter_text(property, "CN"), std::string(email)};
}

}  // namespace metadata

std::expected<EventMetadata, ProviderError> event_metadata(const Component& vevent,
                                                           const TimeZone& default_zone) {
    EventMetadata out;

    if (const Property* organizer = first_property(vevent, "ORGANIZER")) {
        auto address = metadata::calendar_address(*organizer);
        if (!address) return std::unexpected(std::move(address.error()));
        out.organizer = std::move(*address);
    }

    for (const Property& property : vevent.properties) {
        if (property.name != "ATTENDEE") continue;
        auto attendee = read_attendee(property);
        if (!attendee) return std::unexpected(std::move(attendee.error()));
        out.attendees.push_back(std::move(*attendee));
    }

    for (const Component& sub : vevent.components) {
        if (sub.name != "VALARM") continue;
        auto reminder = read_alarm(sub);
        if (!reminder) return std::unexpected(std::move(reminder.error()));
        out.reminders.push_back(std::move(*reminder));
    }

    const Property* status = first_property(vevent, "STATUS");
    const std::string_view status_text =
        status == nullptr ? std::string_view{} : std::string_view{status->value};
    if (status_text.empty() || status_text == "CONFIRMED")
        out.status = contracts::EventStatus::Confirmed;
    else if (status_text == "TENTATIVE")
        out.status = contracts::EventStatus::Tentative;
    else if (status_text == "CANCELLED")
        out.status = contracts::EventStatus::Cancelled;
    else
        return unsupported("Calendar event status");

    const Property* transp = first_property(vevent, "TRANSP");
    const std::string_view transp_text =
        transp == nullptr ? std::string_view{} : std::string_view{transp->value};
    if (transp_text.empty() || transp_text == "OPAQUE")
        out.transparency = contracts::Transparency::Busy;
    else if (transp_text == "TRANSPARENT")
        out.transparency = contracts::Transparency::Free;
    else
        return unsupported("Calendar transparency");

    out.meet = read_meet(vevent);

    std::size_t attachment_number = 0;
    for (const Property& property : vevent.properties) {
        if (property.name != "ATTACH") continue;
        auto filename = parameter_text(property, "FILENAME");
        if (!filename) filename = parameter_text(property, "X-FILENAME");
        out.attachments.push_back(contracts::AttachmentMeta{
            fmt::format("ical-attachment-{}", attachment_number++), std::move(filename),
            parameter_text(property, "FMTTYPE").value_or("application/octet-stream"), 0, std::nullopt,
            std::nullopt});
    }

    const Property* rrule = first_property(vevent, "RRULE");
    auto rdates = read_dates(vevent, "RDATE", default_zone);
    if (!rdates) return std::unexpected(std::move(rdates.error()));
    auto exdates = read_dates(vevent, "EXDATE", default_zone);
    if (!exdates) return std::unexpected(std::move(exdates.error()));
    if (rrule != nullptr || !rdates->empty() || !exdates->empty()) {
        out.recurrence =
            contracts::Recurrence{rrule == nullptr ? std::nullopt : std::optional<std::string>(rrule->value),
                                  std::move(*rdates), std::move(*exdates)};
    }
    return out;
}

}  // namespace quorvane::ical
