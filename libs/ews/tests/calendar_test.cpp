// Calendar items and iCalendar: the recurrence conversion, the content of a new item and the field
// updates, each as a table of golden pairs; reading an item back and the round trip through both,
// compared as a transfer compares events.

#include <quorvane/ews/calendar.hpp>

#include <quorvane/ews/items.hpp>
#include <quorvane/ews/soap.hpp>

#include <quorvane/ical/parse.hpp>
#include <quorvane/ical/transfer.hpp>
#include <quorvane/text/base64.hpp>

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace quorvane::ews {
namespace {

// A one-event calendar; `lines` go inside the VEVENT after its UID.
std::string cal_text(std::string_view lines) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\nUID:ev-1\r\n"
           "DTSTAMP:20240401T000000Z\r\n" +
           std::string(lines) + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

ical::IcalEvent cal_first_event(const std::string& text) {
    auto document = ical::parse(text, ical::TimeZone::utc());
    EXPECT_TRUE(document.has_value()) << (document ? "" : document.error().message());
    return document ? document->events.front() : ical::IcalEvent{};
}

using contracts::ProviderError;

struct RuleCase {
    const char* name;
    const char* start;  // the DTSTART line
    const char* rule;   // the RRULE value
    // The Recurrence element, or the error's display text.
    std::variant<std::string, contracts::ProviderError> expected;
};

ProviderError cal_invalid(const char* text) {
    return xml::invalid(text);
}
ProviderError cal_unsupported(const char* text) {
    return ProviderError::unsupported(text);
}

const std::string cal_cannot = "This recurrence cannot be represented by Exchange";

TEST(EwsCalendarRecurrence, RulesBecomeExchangePatternsOrAreRefused) {
    const char* berlin_monday = "DTSTART;TZID=Europe/Berlin:20240506T090000\r\n";
    const std::vector<RuleCase> cases = {
        {"weekly on two days, numbered", berlin_monday, "FREQ=WEEKLY;BYDAY=MO,WE;COUNT=10",
         std::string(
             "<t:Recurrence><t:WeeklyRecurrence><t:Interval>1</t:Interval><t:DaysOfWeek>Monday Wednesday"
             "</t:DaysOfWeek><t:FirstDayOfWeek>Monday</t:FirstDayOfWeek></t:WeeklyRecurrence>"
             "<t:NumberedRecurrence><t:StartDate>2024-05-06</t:StartDate><t:NumberOfOccurrences>10"
             "</t:NumberOfOccurrences></t:NumberedRecurrence></t:Recurrence>")},
        {"local start date and day differ from UTC", "DTSTART;TZID=Europe/Berlin:20240101T003000\r\n",
         "FREQ=MONTHLY",
         std::string("<t:Recurrence><t:AbsoluteMonthlyRecurrence><t:Interval>1</t:Interval><t:DayOfMonth>1"
                     "</t:DayOfMonth></t:AbsoluteMonthlyRecurrence><t:NoEndRecurrence><t:StartDate>2024-01-01"
                     "</t:StartDate></t:NoEndRecurrence></t:Recurrence>")},
        {"weekly on the start's weekday, week from Sunday", berlin_monday, "FREQ=WEEKLY;WKST=SU;INTERVAL=+2",
         std::string(
             "<t:Recurrence><t:WeeklyRecurrence><t:Interval>2</t:Interval><t:DaysOfWeek>Monday"
             "</t:DaysOfWeek><t:FirstDayOfWeek>Sunday</t:FirstDayOfWeek></t:WeeklyRecurrence>"
             "<t:NoEndRecurrence><t:StartDate>2024-05-06</t:StartDate></t:NoEndRecurrence></t:Recurrence>")},
        {"last Friday", berlin_monday, "FREQ=MONTHLY;BYDAY=-1FR",
         std::string(
             "<t:Recurrence><t:RelativeMonthlyRecurrence><t:Interval>1</t:Interval><t:DaysOfWeek>Friday"
             "</t:DaysOfWeek><t:DayOfWeekIndex>Last</t:DayOfWeekIndex></t:RelativeMonthlyRecurrence>"
             "<t:NoEndRecurrence><t:StartDate>2024-05-06</t:StartDate></t:NoEndRecurrence></t:Recurrence>")},
        {"last Friday by position", berlin_monday, "FREQ=MONTHLY;BYDAY=FR;BYSETPOS=-1",
         std::string(
             "<t:Recurrence><t:RelativeMonthlyRecurrence><t:Interval>1</t:Interval><t:DaysOfWeek>Friday"
             "</t:DaysOfWeek><t:DayOfWeekIndex>Last</t:DayOfWeekIndex></t:RelativeMonthlyRecurrence>"
             "<t:NoEndRecurrence><t:StartDate>2024-05-06</t:StartDate></t:NoEndRecurrence></t:Recurrence>")},
        {"second Sunday of March", berlin_monday, "FREQ=YEARLY;BYMONTH=3;BYDAY=2SU",
         std::string("<t:Recurrence><t:RelativeYearlyRecurrence><t:DaysOfWeek>Sunday</t:DaysOfWeek>"
                     "<t:DayOfWeekIndex>Second</t:DayOfWeekIndex><t:Month>March</t:Month>"
                     "</t:RelativeYearlyRecurrence><t:NoEndRecurrence><t:StartDate>2024-05-06</t:StartDate>"
                     "</t:NoEndRecurrence></t:Recurrence>")},
        {"yearly on the start's day", "DTSTART;VALUE=DATE:20240229\r\n", "FREQ=YEARLY;UNTIL=20300630",
         std::string(
             "<t:Recurrence><t:AbsoluteYearlyRecurrence><t:DayOfMonth>29</t:DayOfMonth><t:Month>February"
             "</t:Month></t:AbsoluteYearlyRecurrence><t:EndDateRecurrence><t:StartDate>2024-02-29"
             "</t:StartDate><t:EndDate>2030-06-30</t:EndDate></t:EndDateRecurrence></t:Recurrence>")},
        {"UNTIL instant on the zone's date", berlin_monday, "FREQ=DAILY;UNTIL=20240630T220000Z",
         std::string("<t:Recurrence><t:DailyRecurrence><t:Interval>1</t:Interval></t:DailyRecurrence>"
                     "<t:EndDateRecurrence><t:StartDate>2024-05-06</t:StartDate><t:EndDate>2024-07-01"
                     "</t:EndDate></t:EndDateRecurrence></t:Recurrence>")},
        {"COUNT wins over UNTIL; the last FREQ wins", berlin_monday,
         "FREQ=DAILY;UNTIL=nonsense;COUNT=3;FREQ=WEEKLY",
         std::string("<t:Recurrence><t:WeeklyRecurrence><t:Interval>1</t:Interval><t:DaysOfWeek>Monday"
                     "</t:DaysOfWeek><t:FirstDayOfWeek>Monday</t:FirstDayOfWeek></t:WeeklyRecurrence>"
                     "<t:NumberedRecurrence><t:StartDate>2024-05-06</t:StartDate><t:NumberOfOccurrences>3"
                     "</t:NumberOfOccurrences></t:NumberedRecurrence></t:Recurrence>")},
        {"floating start counts as UTC", "DTSTART:20240506T233000\r\n", "FREQ=WEEKLY",
         std::string(
             "<t:Recurrence><t:WeeklyRecurrence><t:Interval>1</t:Interval><t:DaysOfWeek>Monday"
             "</t:DaysOfWeek><t:FirstDayOfWeek>Monday</t:FirstDayOfWeek></t:WeeklyRecurrence>"
             "<t:NoEndRecurrence><t:StartDate>2024-05-06</t:StartDate></t:NoEndRecurrence></t:Recurrence>")},
        {"missing week index", berlin_monday, "FREQ=MONTHLY;BYDAY=FR",
         cal_invalid("Missing monthly week index")},
        {"two relative weekdays", berlin_monday, "FREQ=MONTHLY;BYDAY=MO,TU",
         cal_unsupported("Multiple relative monthly weekdays")},
        {"fifth Monday", berlin_monday, "FREQ=MONTHLY;BYDAY=5MO",
         cal_invalid("Unsupported recurrence week index")},
        {"lower-case weekday", berlin_monday, "FREQ=WEEKLY;BYDAY=mo",
         cal_invalid("Unsupported recurrence weekday")},
        {"yearly every other year", berlin_monday, "FREQ=YEARLY;INTERVAL=2",
         cal_unsupported("Exchange yearly recurrence requires an interval of one")},
        {"daily on weekdays", berlin_monday, "FREQ=DAILY;BYDAY=MO", cal_unsupported(cal_cannot.c_str())},
        {"hourly", berlin_monday, "FREQ=HOURLY", cal_unsupported(cal_cannot.c_str())},
        {"daily in one month", berlin_monday, "FREQ=DAILY;BYMONTH=5", cal_unsupported(cal_cannot.c_str())},
        {"weekly on a month day", berlin_monday, "FREQ=WEEKLY;BYMONTHDAY=6",
         cal_unsupported(cal_cannot.c_str())},
        {"weekly, first of the week's days", berlin_monday, "FREQ=WEEKLY;BYDAY=MO,TU;BYSETPOS=1",
         cal_unsupported(cal_cannot.c_str())},
        {"monthly in one month", berlin_monday, "FREQ=MONTHLY;BYMONTH=5",
         cal_unsupported(cal_cannot.c_str())},
        {"monthly on a numbered weekday and a month day", berlin_monday,
         "FREQ=MONTHLY;BYDAY=1MO;BYMONTHDAY=6", cal_unsupported(cal_cannot.c_str())},
        {"monthly on a numbered weekday by position", berlin_monday, "FREQ=MONTHLY;BYDAY=1MO;BYSETPOS=2",
         cal_unsupported(cal_cannot.c_str())},
        {"monthly on a month day by position", berlin_monday, "FREQ=MONTHLY;BYMONTHDAY=6;BYSETPOS=1",
         cal_unsupported(cal_cannot.c_str())},
        {"yearly on a month day of every month", berlin_monday, "FREQ=YEARLY;BYMONTHDAY=6",
         cal_unsupported(cal_cannot.c_str())},
        {"yearly on the year's first Monday", berlin_monday, "FREQ=YEARLY;BYDAY=1MO",
         cal_unsupported(cal_cannot.c_str())},
        {"by hour", berlin_monday, "FREQ=DAILY;BYHOUR=9", cal_unsupported(cal_cannot.c_str())},
        {"trailing semicolon", berlin_monday, "FREQ=DAILY;", cal_invalid("Invalid recurrence rule")},
        {"zero interval", berlin_monday, "FREQ=DAILY;INTERVAL=0",
         cal_invalid("Recurrence interval must be positive")},
        {"signed interval", berlin_monday, "FREQ=DAILY;INTERVAL=-1",
         cal_invalid("Invalid recurrence interval")},
        {"no frequency", berlin_monday, "INTERVAL=2", cal_invalid("Missing recurrence frequency")},
        {"month 13 even for daily", berlin_monday, "FREQ=DAILY;BYMONTH=13",
         cal_invalid("Invalid recurrence month")},
        {"list of months", berlin_monday, "FREQ=YEARLY;BYMONTH=1,2", cal_invalid("Invalid recurrence month")},
        {"last day of month", berlin_monday, "FREQ=MONTHLY;BYMONTHDAY=-1",
         cal_invalid("Unsupported recurrence month days")},
        {"day 32", berlin_monday, "FREQ=MONTHLY;BYMONTHDAY=32", cal_invalid("Invalid recurrence month day")},
        {"floating UNTIL", berlin_monday, "FREQ=DAILY;UNTIL=20240630T220000",
         cal_invalid("Invalid recurrence end")},
        {"zero count", berlin_monday, "FREQ=DAILY;COUNT=0", cal_invalid("Invalid recurrence count")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto event = cal_first_event(
            cal_text(std::string(c.start) + "DTEND;" +
                     (std::string(c.start).find("DATE:") != std::string::npos ? "VALUE=DATE:20240301\r\n"
                      : std::string(c.start).find("TZID") != std::string::npos
                          ? "TZID=Europe/Berlin:20241231T100000\r\n"
                          : "VALUE=DATE-TIME:20241231T100000\r\n") +
                     "RRULE:" + c.rule + "\r\n"));
        const auto converted = calendar_write::recurrence(event);
        if (const auto* text = std::get_if<std::string>(&c.expected)) {
            ASSERT_TRUE(converted.has_value()) << converted.error().message();
            EXPECT_EQ(converted->value_or("(none)"), *text);
        } else {
            ASSERT_FALSE(converted.has_value());
            EXPECT_EQ(converted.error().message(), std::get<contracts::ProviderError>(c.expected).message());
            EXPECT_EQ(converted.error(), std::get<contracts::ProviderError>(c.expected));
        }
    }
}

TEST(EwsCalendarRecurrence, DatesWithoutRuleGiveNoPattern) {
    const auto event = cal_first_event(
        cal_text("DTSTART:20240506T090000Z\r\nDTEND:20240506T100000Z\r\nRDATE:20240507T090000Z\r\n"
                 "EXDATE:20240508T090000Z\r\n"));
    const auto converted = calendar_write::recurrence(event);
    ASSERT_TRUE(converted.has_value());
    EXPECT_FALSE(converted->has_value());
}

// calendar_item_xml's output without its MIME content and the program's two properties, which the
// table checks apart: what Exchange shows of the event.
std::string cal_visible_fields(std::string xml) {
    for (const std::string_view element : {"MimeContent", "ExtendedProperty", "ExtendedProperty"}) {
        const auto open = xml.find("<t:" + std::string(element));
        const std::string close = "</t:" + std::string(element) + ">";
        const auto end = xml.find(close, open);
        if (open == std::string::npos || end == std::string::npos)
            return "(missing " + std::string(element) + ")";
        xml.erase(open, end + close.size() - open);
    }
    return xml;
}

struct ItemCase {
    const char* name;
    std::string ical;
    std::string fields;  // cal_visible_fields of the new item
};

const std::string cal_berlin_zone =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
    "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";

// A weekly series in Berlin with a deleted occurrence and a moved one, an organiser, a required, an
// optional and a chairing attendee, a reminder, categories and private class.
const std::string cal_series =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n" + cal_berlin_zone +
    "BEGIN:VEVENT\r\nUID:series-1\r\nDTSTAMP:20240401T000000Z\r\nSUMMARY:Team <sync> & plan\r\n"
    "DESCRIPTION:Line one\\nline two\r\nLOCATION:Room 4\r\nCLASS:PRIVATE\r\nCATEGORIES:Work,Planning\r\n"
    "DTSTART;TZID=Europe/Berlin:20240506T090000\r\nDTEND;TZID=Europe/Berlin:20240506T093000\r\n"
    "RRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=10\r\nEXDATE;TZID=Europe/Berlin:20240513T090000\r\n"
    "ORGANIZER;CN=Ann:mailto:ann@example.com\r\n"
    "ATTENDEE;CN=Bob;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:bob@example.com\r\n"
    "ATTENDEE;ROLE=OPT-PARTICIPANT;PARTSTAT=TENTATIVE:mailto:carol@example.com\r\n"
    "ATTENDEE;CN=Ann;ROLE=CHAIR;PARTSTAT=ACCEPTED:mailto:ann@example.com\r\n"
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:series-1\r\nDTSTAMP:20240401T000000Z\r\nSUMMARY:Team sync (moved)\r\n"
    "RECURRENCE-ID;TZID=Europe/Berlin:20240520T090000\r\nDTSTART;TZID=Europe/Berlin:20240521T140000\r\n"
    "DTEND;TZID=Europe/Berlin:20240521T143000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

const std::vector<ItemCase>& cal_item_cases() {
    static const std::vector<ItemCase> cases = {
        {"series with exceptions, attendees, reminder, categories, private", cal_series,
         "<t:Subject>Team &lt;sync&gt; &amp; plan</t:Subject><t:Body BodyType=\"Text\">Line one\nline "
         "two</t:Body>"
         "<t:ReminderIsSet>true</t:ReminderIsSet><t:ReminderMinutesBeforeStart>15</"
         "t:ReminderMinutesBeforeStart>"
         "<t:UID>series-1</t:UID><t:Start>2024-05-06T07:00:00+00:00</t:Start><t:End>2024-05-06T07:30:00+00:00"
         "</t:End><t:IsAllDayEvent>false</t:IsAllDayEvent><t:LegacyFreeBusyStatus>Busy</"
         "t:LegacyFreeBusyStatus>"
         "<t:Location>Room 4</t:Location><t:RequiredAttendees><t:Attendee><t:Mailbox><t:EmailAddress>"
         "bob@example.com</t:EmailAddress></t:Mailbox></t:Attendee><t:Attendee><t:Mailbox><t:EmailAddress>"
         "ann@example.com</t:EmailAddress></t:Mailbox></t:Attendee></"
         "t:RequiredAttendees><t:OptionalAttendees>"
         "<t:Attendee><t:Mailbox><t:EmailAddress>carol@example.com</t:EmailAddress></t:Mailbox></t:Attendee>"
         "</t:OptionalAttendees><t:Recurrence><t:WeeklyRecurrence><t:Interval>1</"
         "t:Interval><t:DaysOfWeek>Monday"
         "</t:DaysOfWeek><t:FirstDayOfWeek>Monday</t:FirstDayOfWeek></"
         "t:WeeklyRecurrence><t:NumberedRecurrence>"
         "<t:StartDate>2024-05-06</t:StartDate><t:NumberOfOccurrences>10</t:NumberOfOccurrences>"
         "</t:NumberedRecurrence></t:Recurrence><t:StartTimeZone Id=\"W. Europe Standard Time\"/>"
         "<t:EndTimeZone Id=\"W. Europe Standard Time\"/>"},
        {"all-day, transparent",
         cal_text("SUMMARY:Holiday\r\nDTSTART;VALUE=DATE:20240815\r\n"
                  "DTEND;VALUE=DATE:20240816\r\nTRANSP:TRANSPARENT\r\n"),
         "<t:Subject>Holiday</t:Subject><t:Body "
         "BodyType=\"Text\"></t:Body><t:ReminderIsSet>false</t:ReminderIsSet>"
         "<t:UID>ev-1</t:UID><t:Start>2024-08-15T00:00:00+00:00</t:Start><t:End>2024-08-16T00:00:00+00:00</"
         "t:End>"
         "<t:IsAllDayEvent>true</t:IsAllDayEvent><t:LegacyFreeBusyStatus>Free</t:LegacyFreeBusyStatus>"
         "<t:Location></t:Location><t:StartTimeZone Id=\"UTC\"/><t:EndTimeZone Id=\"UTC\"/>"},
        {"floating time, tentative, reminder after the start",
         cal_text("SUMMARY:Call\r\nDTSTART:20240506T090000\r\nDURATION:PT45M\r\nSTATUS:TENTATIVE\r\n"
                  "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:x\r\nTRIGGER:PT5M\r\nEND:VALARM\r\n"),
         "<t:Subject>Call</t:Subject><t:Body "
         "BodyType=\"Text\"></t:Body><t:ReminderIsSet>true</t:ReminderIsSet>"
         "<t:ReminderMinutesBeforeStart>-5</t:ReminderMinutesBeforeStart><t:UID>ev-1</t:UID>"
         "<t:Start>2024-05-06T09:00:00+00:00</t:Start><t:End>2024-05-06T09:45:00+00:00</t:End>"
         "<t:IsAllDayEvent>false</t:IsAllDayEvent><t:LegacyFreeBusyStatus>Tentative</t:LegacyFreeBusyStatus>"
         "<t:Location></t:Location><t:StartTimeZone Id=\"UTC\"/><t:EndTimeZone Id=\"UTC\"/>"},
        {"Windows zone name in TZID, cancelled",
         "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\nUID:ev-2\r\n"
         "DTSTAMP:20240401T000000Z\r\nSUMMARY:Standup\r\nSTATUS:CANCELLED\r\n"
         "DTSTART;TZID=\"Pacific Standard Time\":20240102T090000\r\n"
         "DTEND;TZID=\"Pacific Standard Time\":20240102T091500\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
         "<t:Subject>Standup</t:Subject><t:Body BodyType=\"Text\"></t:Body><t:ReminderIsSet>false"
         "</t:ReminderIsSet><t:UID>ev-2</t:UID><t:Start>2024-01-02T17:00:00+00:00</t:Start>"
         "<t:End>2024-01-02T17:15:00+00:00</t:End><t:IsAllDayEvent>false</t:IsAllDayEvent>"
         "<t:LegacyFreeBusyStatus>Busy</t:LegacyFreeBusyStatus><t:Location></t:Location>"
         "<t:StartTimeZone Id=\"Pacific Standard Time\"/><t:EndTimeZone Id=\"Pacific Standard Time\"/>"},
    };
    return cases;
}

std::string cal_wrapped_item(std::string_view inner) {
    return "<s:Envelope xmlns:s=\"" + std::string(xml::SOAP_NS) + "\" xmlns:t=\"" +
           std::string(xml::TYPES_NS) +
           "\"><s:Body><t:CalendarItem><t:ItemId Id=\"AAMkCal1\" ChangeKey=\"DwAAAB\"/>" +
           std::string(inner) + "</t:CalendarItem></s:Body></s:Envelope>";
}

xml::Node cal_item_node(std::string_view inner) {
    auto envelope = xml::parse(cal_wrapped_item(inner));
    EXPECT_TRUE(envelope.has_value()) << (envelope ? "" : envelope.error().message());
    std::vector<const xml::Node*> found;
    if (envelope) envelope->descendants("CalendarItem", found);
    return found.empty() ? xml::Node{} : *found.front();
}

TEST(EwsCalendarItems, NewItemsCarryTheTextAndTheMastersFields) {
    for (const auto& c : cal_item_cases()) {
        SCOPED_TRACE(c.name);
        auto uid = calendar::parse_calendar_resource(c.ical);
        ASSERT_TRUE(uid.has_value()) << uid.error().message();
        auto content = calendar::calendar_item_xml(c.ical, *uid);
        ASSERT_TRUE(content.has_value()) << content.error().message();
        EXPECT_EQ(cal_visible_fields(*content), c.fields);
        EXPECT_TRUE(content->starts_with(
            "<t:MimeContent CharacterSet=\"UTF-8\">" +
            text::base64_encode(c.ical, text::Base64Alphabet::standard, text::Base64Padding::with) +
            "</t:MimeContent>"));
        EXPECT_NE(content->find(provider::property("Uid", *uid) + provider::property("Canonical", c.ical)),
                  std::string::npos);
    }
}

TEST(EwsCalendarItems, RoundTripsCompareEqualAsTransfers) {
    for (const auto& c : cal_item_cases()) {
        SCOPED_TRACE(c.name);
        auto uid = calendar::parse_calendar_resource(c.ical);
        ASSERT_TRUE(uid.has_value());
        auto content = calendar::calendar_item_xml(c.ical, *uid);
        ASSERT_TRUE(content.has_value());
        auto read = calendar::ical_from_item(cal_item_node(*content));
        ASSERT_TRUE(read.has_value()) << read.error().message();
        auto same = ical::transfer::transfer_matches(c.ical, *read);
        ASSERT_TRUE(same.has_value()) << same.error().message();
        EXPECT_TRUE(*same);
    }
}

// What Exchange itself writes as the MIME content of a meeting series with a moved and a deleted
// occurrence: Windows zone names, its own X- properties, organiser and attendees with CN.
const std::string cal_exchange_mime =
    "BEGIN:VCALENDAR\r\nMETHOD:PUBLISH\r\nPRODID:Microsoft Exchange Server 2010\r\nVERSION:2.0\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:W. Europe Standard Time\r\nBEGIN:STANDARD\r\nDTSTART:16010101T030000\r\n"
    "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=10\r\n"
    "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
    "BEGIN:VEVENT\r\nORGANIZER;CN=Ann:mailto:ann@example.com\r\n"
    "ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE;CN=Bob:mailto:bob@example.com\r\n"
    "DESCRIPTION;LANGUAGE=en-US:Agenda\\n\r\nRRULE:FREQ=WEEKLY;UNTIL=20240624T070000Z;INTERVAL=1;BYDAY=MO;"
    "WKST=MO\r\n"
    "EXDATE;TZID=W. Europe Standard Time:20240513T090000\r\nUID:040000008200E00074C5B7101A82E008\r\n"
    "SUMMARY;LANGUAGE=en-US:Weekly review\r\nDTSTART;TZID=W. Europe Standard Time:20240506T090000\r\n"
    "DTEND;TZID=W. Europe Standard Time:20240506T100000\r\nCLASS:PRIVATE\r\nPRIORITY:5\r\n"
    "DTSTAMP:20240401T080000Z\r\nTRANSP:OPAQUE\r\nSTATUS:CONFIRMED\r\nSEQUENCE:0\r\n"
    "LOCATION;LANGUAGE=en-US:Room 4\r\nX-MICROSOFT-CDO-BUSYSTATUS:BUSY\r\nCATEGORIES:Work\r\n"
    "BEGIN:VALARM\r\nDESCRIPTION:REMINDER\r\nTRIGGER;RELATED=START:-PT15M\r\nACTION:DISPLAY\r\nEND:VALARM\r\n"
    "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:040000008200E00074C5B7101A82E008\r\n"
    "RECURRENCE-ID;TZID=W. Europe Standard Time:20240520T090000\r\nSUMMARY;LANGUAGE=en-US:Weekly review\r\n"
    "DTSTART;TZID=W. Europe Standard Time:20240521T110000\r\nDTEND;TZID=W. Europe Standard "
    "Time:20240521T120000\r\n"
    "DTSTAMP:20240401T080000Z\r\nSEQUENCE:0\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

std::string cal_mime_element(std::string_view text) {
    return "<t:MimeContent CharacterSet=\"UTF-8\">" +
           text::base64_encode(text, text::Base64Alphabet::standard, text::Base64Padding::with) +
           "</t:MimeContent>";
}

TEST(EwsCalendarItems, ReadingGivesTheMimeContentAndPutsStoredConferenceLinesBack) {
    // Without the program's properties: the MIME content as Exchange wrote it, byte for byte.
    auto plain = calendar::ical_from_item(
        cal_item_node(cal_mime_element(cal_exchange_mime) + "<t:Subject>Weekly review</t:Subject>"));
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_EQ(*plain, cal_exchange_mime);

    // Exchange keeps no conference lines; the stored text gives them back to the event they belong to.
    const std::string written = cal_text(
        "SUMMARY:Call\r\nDTSTART:20240506T090000Z\r\nDTEND:20240506T100000Z\r\n"
        "CONFERENCE;VALUE=URI;FEATURE=VIDEO:https://meet.example.com/abc\r\n");
    const std::string regenerated = cal_text(
        "SUMMARY:Call\r\nDTSTART:20240506T090000Z\r\nDTEND:20240506T100000Z\r\nX-MICROSOFT-CDO-BUSYSTATUS:"
        "BUSY\r\n");
    auto restored = calendar::ical_from_item(
        cal_item_node(cal_mime_element(regenerated) + provider::property("Canonical", written)));
    ASSERT_TRUE(restored.has_value()) << restored.error().message();
    EXPECT_NE(restored->find("CONFERENCE;VALUE=URI;FEATURE=VIDEO:https://meet.example.com/abc\r\n"),
              std::string::npos);
    EXPECT_NE(restored->find("X-MICROSOFT-CDO-BUSYSTATUS:BUSY\r\n"), std::string::npos);
    auto same = ical::transfer::transfer_matches(written, *restored);
    ASSERT_TRUE(same.has_value()) << same.error().message();
    EXPECT_TRUE(*same);
}

TEST(EwsCalendarItems, ReadingRefusals) {
    const std::string good = cal_mime_element(cal_text("DTSTART:20240506T090000Z\r\n"));
    struct Case {
        const char* name;
        std::string xml;  // inside the envelope's Body
        contracts::ProviderError error;
    };
    const std::string at_limit(calendar::max_canonical_bytes + 1, 'x');
    const std::vector<Case> cases = {
        {"a message", "<t:Message><t:ItemId Id=\"m\"/>" + good + "</t:Message>",
         cal_invalid("Expected an Exchange appointment")},
        {"not UTF-8", "<t:CalendarItem>" + cal_mime_element("BEGIN:VCALENDAR\xff") + "</t:CalendarItem>",
         cal_invalid("Exchange calendar is not UTF-8")},
        {"mixed UIDs",
         "<t:CalendarItem>" +
             cal_mime_element("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VEVENT\r\nUID:"
                              "a\r\nDTSTART:20240506T090000Z\r\n"
                              "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:b\r\nDTSTART:20240506T090000Z\r\nEND:"
                              "VEVENT\r\nEND:VCALENDAR\r\n") +
             "</t:CalendarItem>",
         cal_invalid("Calendar resource contains mixed UIDs")},
        {"stored text too large",
         "<t:CalendarItem>" + good + provider::property("Canonical", at_limit) + "</t:CalendarItem>",
         cal_invalid("Stored calendar metadata exceeds the limit")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto envelope =
            xml::parse("<s:Envelope xmlns:s=\"" + std::string(xml::SOAP_NS) + "\" xmlns:t=\"" +
                       std::string(xml::TYPES_NS) + "\"><s:Body>" + c.xml + "</s:Body></s:Envelope>");
        ASSERT_TRUE(envelope.has_value());
        const xml::Node& body = envelope->children.front();
        auto read = calendar::ical_from_item(body.children.front());
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), c.error);
    }
}

TEST(EwsCalendarItems, NewItemRefusals) {
    struct Case {
        const char* name;
        std::string ical;
        contracts::ProviderError error;
    };
    const std::vector<Case> cases = {
        {"only an exception", cal_text("RECURRENCE-ID:20240506T090000Z\r\nDTSTART:20240506T100000Z\r\n"),
         cal_invalid("Appointment master is missing")},
        {"zone without a Windows name", cal_text("DTSTART;TZID=Asia/Kolkata:20240506T090000\r\n"),
         cal_unsupported("This time zone has no Exchange mapping")},
        {"rule Exchange cannot hold", cal_text("DTSTART:20240506T090000Z\r\nRRULE:FREQ=HOURLY\r\n"),
         cal_unsupported(cal_cannot.c_str())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto content = calendar::calendar_item_xml(c.ical, "ev-1");
        ASSERT_FALSE(content.has_value());
        EXPECT_EQ(content.error(), c.error);
    }
}

}  // namespace
}  // namespace quorvane::ews

namespace quorvane::ews {
namespace {

// The set updates 1 to 8 that every update list starts with, for an event of ev-1 at 09:00-10:00 UTC.
std::string cal_plain_updates(std::string_view summary, std::string_view reminder_set) {
    const auto set = [](std::string_view uri, std::string_view element) {
        return provider::set_field("CalendarItem", uri, element);
    };
    return set("item:Subject", "<t:Subject>" + std::string(summary) + "</t:Subject>") +
           set("item:Body", "<t:Body BodyType=\"Text\"></t:Body>") +
           set("calendar:Location", "<t:Location></t:Location>") +
           set("calendar:Start", "<t:Start>2024-05-06T09:00:00+00:00</t:Start>") +
           set("calendar:End", "<t:End>2024-05-06T10:00:00+00:00</t:End>") +
           set("calendar:IsAllDayEvent", "<t:IsAllDayEvent>false</t:IsAllDayEvent>") +
           set("calendar:LegacyFreeBusyStatus", "<t:LegacyFreeBusyStatus>Busy</t:LegacyFreeBusyStatus>") +
           set("item:ReminderIsSet", "<t:ReminderIsSet>" + std::string(reminder_set) + "</t:ReminderIsSet>");
}

TEST(EwsCalendarUpdates, PlainFieldsAlwaysTheRestWhenChanged) {
    const std::string times = "DTSTART:20240506T090000Z\r\nDTEND:20240506T100000Z\r\n";
    const std::string alarm =
        "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:x\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\n";
    const std::string bob = "ATTENDEE;CN=Bob:mailto:bob@example.com\r\n";
    const std::string carol = "ATTENDEE;ROLE=OPT-PARTICIPANT:mailto:carol@example.com\r\n";
    const auto set = [](std::string_view uri, std::string_view element) {
        return provider::set_field("CalendarItem", uri, element);
    };
    const std::string berlin =
        set("calendar:StartTimeZone", "<t:StartTimeZone Id=\"W. Europe Standard Time\"/>") +
        set("calendar:EndTimeZone", "<t:EndTimeZone Id=\"W. Europe Standard Time\"/>");
    struct Case {
        const char* name;
        std::string updated;
        std::string existing;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"identical", "SUMMARY:A\r\n" + times, "SUMMARY:A\r\n" + times, cal_plain_updates("A", "false")},
        {"reminder", "SUMMARY:A\r\n" + times + alarm, "SUMMARY:A\r\n" + times + alarm,
         cal_plain_updates("A", "true") +
             set("item:ReminderMinutesBeforeStart",
                 "<t:ReminderMinutesBeforeStart>10</t:ReminderMinutesBeforeStart>")},
        {"attendees gone", "SUMMARY:A\r\n" + times, "SUMMARY:A\r\n" + times + bob + carol,
         cal_plain_updates("A", "false") +
             "<t:DeleteItemField><t:FieldURI FieldURI=\"calendar:RequiredAttendees\"/></t:DeleteItemField>"
             "<t:DeleteItemField><t:FieldURI FieldURI=\"calendar:OptionalAttendees\"/></t:DeleteItemField>"},
        {"attendee added with name", "SUMMARY:A\r\n" + times + bob, "SUMMARY:A\r\n" + times,
         cal_plain_updates("A", "false") +
             set("calendar:RequiredAttendees",
                 "<t:RequiredAttendees><t:Attendee><t:Mailbox><t:Name>Bob</"
                 "t:Name><t:EmailAddress>bob@example.com"
                 "</t:EmailAddress></t:Mailbox></t:Attendee></t:RequiredAttendees>")},
        {"rule gone", "SUMMARY:A\r\n" + times, "SUMMARY:A\r\n" + times + "RRULE:FREQ=DAILY\r\n",
         cal_plain_updates("A", "false") +
             "<t:DeleteItemField><t:FieldURI FieldURI=\"calendar:Recurrence\"/></t:DeleteItemField>"},
        {"rule changed", "SUMMARY:A\r\n" + times + "RRULE:FREQ=DAILY;COUNT=2\r\n",
         "SUMMARY:A\r\n" + times + "RRULE:FREQ=DAILY\r\n",
         cal_plain_updates("A", "false") +
             set("calendar:Recurrence",
                 "<t:Recurrence><t:DailyRecurrence><t:Interval>1</t:Interval></"
                 "t:DailyRecurrence><t:NumberedRecurrence>"
                 "<t:StartDate>2024-05-06</t:StartDate><t:NumberOfOccurrences>2</t:NumberOfOccurrences>"
                 "</t:NumberedRecurrence></t:Recurrence>")},
        {"zone set",
         "SUMMARY:A\r\nDTSTART;TZID=Europe/Berlin:20240506T110000\r\nDTEND;TZID=Europe/"
         "Berlin:20240506T120000\r\n",
         "SUMMARY:A\r\n" + times, cal_plain_updates("A", "false") + berlin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto updated = cal_first_event(cal_text(c.updated));
        const auto existing = cal_first_event(cal_text(c.existing));
        auto list = calendar_write::updates(updated, existing);
        ASSERT_TRUE(list.has_value()) << list.error().message();
        EXPECT_EQ(*list, c.expected);
    }
    const auto unmapped = cal_first_event(cal_text("DTSTART;TZID=Asia/Kolkata:20240506T090000\r\n"));
    auto refused = calendar_write::updates(unmapped, cal_first_event(cal_text(times)));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), cal_unsupported("This time zone has no Exchange mapping"));
}

}  // namespace
}  // namespace quorvane::ews

namespace quorvane::ews {
namespace {

TEST(EwsCalendarOccurrences, MasterOnlyKeepsTheSeriesWithoutExclusionsOrExceptions) {
    const std::string text =
        "BEGIN:VCALENDAR\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nEND:VTIMEZONE\r\n"
        "BEGIN:VEVENT\r\nUID:s\r\nDESCRIPTION:long\r\n folded\r\nEXDATE:20240507T090000Z,\r\n "
        "20240508T090000Z\r\n"
        "\t20240509T090000Z\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:s\r\nRECURRENCE-ID:20240510T090000Z\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT \r\nX-NOT-AN-EVENT:kept\r\n"
        "BEGIN:VEVENT\r\nUID:open\r\nEND:VCALENDAR";
    EXPECT_EQ(calendar_occurrences::master_only(text),
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nEND:VTIMEZONE\r\n"
              "BEGIN:VEVENT\r\nUID:s\r\nDESCRIPTION:long\r\n folded\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\n"
              "BEGIN:VEVENT \r\nX-NOT-AN-EVENT:kept\r\n");
}

TEST(EwsCalendarOccurrences, ExceptionsCompareByWhatTheyShow) {
    const std::string base =
        "RECURRENCE-ID:20240507T090000Z\r\nDTSTART:20240507T100000Z\r\nDTEND:20240507T110000Z\r\nSUMMARY:"
        "x\r\n";
    const std::string bob = "ATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:b@example.com\r\n";
    struct Case {
        const char* name;
        std::string other;
        bool same;
    };
    const std::vector<Case> cases = {
        {"a copy", base + bob, true},
        {"another location", base + bob + "LOCATION:y\r\n", false},
        {"a participation status", base + "ATTENDEE;PARTSTAT=ACCEPTED:mailto:b@example.com\r\n", false},
        {"a tentative status", base + bob + "STATUS:TENTATIVE\r\n", false},
        {"transparent", base + bob + "TRANSP:TRANSPARENT\r\n", false},
        {"another reminder",
         base + bob + "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:r\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n",
         false},
    };
    const auto exception = cal_first_event(cal_text(base + bob));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto equal = calendar_occurrences::same(exception, cal_first_event(cal_text(c.other)));
        ASSERT_TRUE(equal.has_value()) << equal.error().message();
        EXPECT_EQ(*equal, c.same);
    }
    // An attendee without a name and one with an empty name differ.
    auto named =
        calendar_occurrences::same(cal_first_event(cal_text(base + "ATTENDEE:mailto:b@example.com\r\n")),
                                   cal_first_event(cal_text(base + "ATTENDEE;CN=:mailto:b@example.com\r\n")));
    ASSERT_TRUE(named.has_value());
    EXPECT_FALSE(*named);
    // A kept metadata failure counts only once the plain fields agree.
    const auto broken = cal_first_event(cal_text(base + "STATUS:UNKNOWN\r\n"));
    auto differs = calendar_occurrences::same(broken, cal_first_event(cal_text(base + "LOCATION:z\r\n")));
    auto fails = calendar_occurrences::same(broken, cal_first_event(cal_text(base)));
    ASSERT_TRUE(differs.has_value());
    ASSERT_FALSE(fails.has_value());
}

TEST(EwsCalendarOccurrences, InstancesAreCountedInThePatternAsWritten) {
    const std::string series =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VEVENT\r\nUID:s\r\nDTSTART:20240506T090000Z\r\n"
        "DTEND:20240506T100000Z\r\nRRULE:FREQ=DAILY\r\nEXDATE:20240507T090000Z\r\nEND:VEVENT\r\n"
        "BEGIN:VEVENT\r\nUID:s\r\nRECURRENCE-ID:20240507T090000Z\r\nDTSTART:20240509T090000Z\r\nEND:"
        "VEVENT\r\n"
        "END:VCALENDAR\r\n";
    // The same series as the iCalendar reader also reads it: names folded onto a second line,
    // BEGIN, END and component names in any letter case, and a component inside the master that
    // holds an override of its own, which is no override of the series.
    const std::string spelled_otherwise =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nbegin:vevent\r\nUID:s\r\nDTSTART:20240506T090000Z\r\n"
        "DTEND:20240506T100000Z\r\nRRULE:FREQ=DAILY\r\nEX\r\n DATE:20240507T090000Z\r\nBEGIN:X-NOTE\r\n"
        "BEGIN:VEVENT\r\nRECURRENCE-ID:20240506T090000Z\r\nEND:VEVENT\r\nEND:X-NOTE\r\nEnd:VEvent\r\n"
        "BEGIN:VEVENT\r\nUID:s\r\nRECURRENCE-\r\n\tID:20240507T090000Z\r\nDTSTART:20240509T090000Z\r\n"
        "END:vevent\r\nEND:VCALENDAR\r\n";
    for (const std::string& text : {series, spelled_otherwise}) {
        SCOPED_TRACE(text);
        auto whole = ical::parse(text, ical::TimeZone::utc());
        ASSERT_TRUE(whole.has_value()) << whole.error().message();
        ASSERT_EQ(whole->events.size(), 2u);
        auto masters = ical::parse(calendar_occurrences::master_only(text), ical::TimeZone::utc());
        ASSERT_TRUE(masters.has_value()) << masters.error().message();
        ASSERT_EQ(masters->events.size(), 1u);
        // Monday's series: Wednesday is the third instance, though Tuesday was excluded and moved.
        auto wednesday =
            calendar_occurrences::instance_index(*masters, *text::parse_rfc3339("2024-05-08T09:00:00Z"));
        ASSERT_TRUE(wednesday.has_value()) << wednesday.error().message();
        EXPECT_EQ(*wednesday, 3u);
    }
    auto masters = ical::parse(calendar_occurrences::master_only(series), ical::TimeZone::utc());
    ASSERT_TRUE(masters.has_value());
    auto between =
        calendar_occurrences::instance_index(*masters, *text::parse_rfc3339("2024-05-08T12:00:00Z"));
    ASSERT_FALSE(between.has_value());
    EXPECT_EQ(between.error(), cal_invalid("Occurrence does not belong to the recurrence"));
    auto none = calendar_occurrences::instance_index(ical::CalendarDocument{},
                                                     *text::parse_rfc3339("2024-05-08T09:00:00Z"));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), cal_invalid("Missing recurring master"));
}

}  // namespace
}  // namespace quorvane::ews

namespace quorvane::ews {
namespace {

// A GetUserAvailability answer as the availability protocol's example shows it, one FreeBusyResponse
// per address, with the given CalendarEvent elements.
std::string cal_availability(const std::vector<std::string>& events_per_address) {
    std::string responses;
    for (const auto& events : events_per_address)
        responses +=
            "<FreeBusyResponse><ResponseMessage "
            "ResponseClass=\"Success\"><ResponseCode>NoError</ResponseCode>"
            "</ResponseMessage><FreeBusyView><FreeBusyViewType xmlns=\"" +
            std::string(xml::TYPES_NS) + "\">Detailed</FreeBusyViewType><CalendarEventArray xmlns=\"" +
            std::string(xml::TYPES_NS) + "\">" + events +
            "</CalendarEventArray></FreeBusyView></FreeBusyResponse>";
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope xmlns:soap=\"" +
           std::string(xml::SOAP_NS) + "\"><soap:Body><GetUserAvailabilityResponse xmlns=\"" +
           std::string(xml::MESSAGES_NS) + "\"><FreeBusyResponseArray>" + responses +
           "</FreeBusyResponseArray></GetUserAvailabilityResponse></soap:Body></soap:Envelope>";
}

std::string cal_busy(std::string_view start, std::string_view end, std::string_view type) {
    return "<CalendarEvent><StartTime>" + std::string(start) + "</StartTime><EndTime>" + std::string(end) +
           "</EndTime>" + (type.empty() ? std::string() : "<BusyType>" + std::string(type) + "</BusyType>") +
           "</CalendarEvent>";
}

TEST(EwsCalendarAvailability, BusyIntervalsAsTheServerReportsThem) {
    const std::string answer =
        cal_availability({cal_busy("2008-01-21T13:00:00", "2008-01-21T14:00:00Z", "Busy") +
                              cal_busy("2008-01-21T11:30:00ZZ", "2008-01-21T14:00:00", "Tentative") +
                              cal_busy("2008-01-21T09:00:00", "2008-01-21T10:00:00", "Free") +
                              cal_busy("2008-01-22T09:00:00", "2008-01-22T10:00:00", ""),
                          ""});
    auto busy = calendar::availability_answer(answer, 2);
    ASSERT_TRUE(busy.has_value()) << busy.error().message();
    ASSERT_EQ(busy->size(), 2u);
    const auto at = [](const char* t) { return *text::parse_rfc3339(t); };
    EXPECT_EQ((*busy)[0],
              (std::vector<contracts::DateRange>{{at("2008-01-21T13:00:00Z"), at("2008-01-21T14:00:00Z")},
                                                 {at("2008-01-21T11:30:00Z"), at("2008-01-21T14:00:00Z")},
                                                 {at("2008-01-22T09:00:00Z"), at("2008-01-22T10:00:00Z")}}));
    EXPECT_TRUE((*busy)[1].empty());

    auto short_answer = calendar::availability_answer(answer, 3);
    ASSERT_FALSE(short_answer.has_value());
    EXPECT_EQ(short_answer.error(), cal_invalid("Incomplete Exchange availability response"));
    auto offset = calendar::availability_answer(
        cal_availability({cal_busy("2008-01-21T13:00:00+02:00", "2008-01-21T14:00:00", "Busy")}), 1);
    ASSERT_FALSE(offset.has_value());
    EXPECT_EQ(offset.error(), cal_invalid("Invalid availability date"));
}

}  // namespace
}  // namespace quorvane::ews
