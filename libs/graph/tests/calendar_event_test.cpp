// Graph events written as iCalendar: golden pairs for the shapes the converter writes, then its
// refusals, its escaping and its dates; and calendar objects as the shared record.

#include "quorvane/graph/calendar.hpp"

#include <quorvane/json/codec.hpp>
#include <quorvane/testing/build_path.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvane::graph::calendar {
namespace {

contracts::LocalId account() {
    return *contracts::LocalId::from_row_id(7);
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

json::Value parse(std::string_view text) {
    auto value = json::from_text<json::Value>(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json::Value();
}

// Every event of data/events converts to the iCalendar text beside it (QUORVANE_UPDATE_GOLDEN=1
// rewrites those).
TEST(GraphCalendarEvent, GoldenPairs) {
    std::vector<std::filesystem::path> inputs;
    for (const auto& entry :
         std::filesystem::directory_iterator(testing::beside_executable(QUORVANE_GRAPH_TEST_DATA "/events")))
        if (entry.path().extension() == ".json") inputs.push_back(entry.path());
    std::ranges::sort(inputs);
    ASSERT_EQ(inputs.size(), 4u);
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.filename().string());
        auto event = calendar_event(account(), parse(read_text(input)));
        ASSERT_TRUE(event) << event.error().message();
        auto golden = input;
        golden.replace_extension(".ics");
        if (std::getenv("QUORVANE_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << event->ical;
        EXPECT_EQ(event->ical, read_text(golden));
    }
}

TEST(GraphCalendarEvent, ReferenceAndUid) {
    const auto base = [](std::string extra) {
        return parse(
            R"({"id":"E1","iCalUId":"ical-uid","start":{"dateTime":"2024-06-03T09:00:00","timeZone":"UTC"},)"
            R"("end":{"dateTime":"2024-06-03T10:00:00","timeZone":"UTC"},"isAllDay":false)" +
            extra + "}");
    };
    auto plain = calendar_event(account(), base(""));
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(plain->remote,
              (contracts::RemoteRef{.account_id = account(), .remote_id = "E1", .remote_rev = std::nullopt}));
    EXPECT_EQ(plain->uid, "ical-uid");
    auto keyed = calendar_event(account(), base(R"(,"changeKey":"ck")"));
    EXPECT_EQ(keyed->remote.remote_rev, "ck");
    // The UID is handed on unescaped; only the text is escaped.
    auto property = calendar_event(account(), base(R"(,"singleValueExtendedProperties":[{"id":")" +
                                                   std::string(uid_property_id) + R"(","value":"a,b;c"}])"));
    ASSERT_TRUE(property) << property.error().message();
    EXPECT_EQ(property->uid, "a,b;c");
    EXPECT_NE(property->ical.find("\r\nUID:a\\,b\\;c\r\n"), std::string::npos);
}

TEST(GraphCalendarEvent, Refusals) {
    const std::string start = R"("start":{"dateTime":"2024-06-03T09:00:00","timeZone":"UTC"})";
    const std::string end = R"("end":{"dateTime":"2024-06-03T10:00:00","timeZone":"UTC"})";
    const std::string head = R"({"id":"E1","iCalUId":"u",)" + start + "," + end + R"(,"isAllDay":false)";
    const std::string at = R"("start":{"dateTime":")";
    const struct {
        const char* name;
        std::string event;
        std::optional<ProviderError> error;  // none: accepted
    } cases[] = {
        {"not an object", "[]", invalid()},
        {"empty id", R"({"id":"","iCalUId":"u",)" + start + "," + end + R"(,"isAllDay":false})", invalid()},
        {"no iCalUId though the property is there",
         R"({"id":"E1","singleValueExtendedProperties":[{"id":")" + std::string(uid_property_id) +
             R"(","value":"x"}],)" + start + "," + end + R"(,"isAllDay":false})",
         invalid()},
        {"windows zone",
         R"({"id":"E1","iCalUId":"u","start":{"dateTime":"2024-06-03T09:00:00","timeZone":)"
         R"("Pacific Standard Time"},)" +
             end + R"(,"isAllDay":false})",
         invalid()},
        {"offset in the time",
         R"({"id":"E1","iCalUId":"u",)" + at + R"(2024-06-03T09:00:00Z","timeZone":"UTC"},)" + end +
             R"(,"isAllDay":false})",
         invalid()},
        {"date only",
         R"({"id":"E1","iCalUId":"u",)" + at + R"(2024-06-03","timeZone":"UTC"},)" + end +
             R"(,"isAllDay":false})",
         invalid()},
        {"isAllDay missing", R"({"id":"E1","iCalUId":"u",)" + start + "," + end + "}", invalid()},
        {"organizer address with a line break",
         head + R"(,"organizer":{"emailAddress":{"address":"a@b\r\nATTENDEE:mailto:x@y"}}})", invalid()},
        {"attendee address with a control",
         head + R"(,"attendees":[{"emailAddress":{"address":"a@b\u0085"}}]})", invalid()},
        {"reminder of 40321 minutes", head + R"(,"isReminderOn":true,"reminderMinutesBeforeStart":40321})",
         invalid()},
        {"reminder fractional", head + R"(,"isReminderOn":true,"reminderMinutesBeforeStart":1.5})",
         invalid()},
        {"reminder missing", head + R"(,"isReminderOn":true})", invalid()},
        {"reminder off, minutes not read",
         head + R"(,"isReminderOn":false,"reminderMinutesBeforeStart":"x"})", std::nullopt},
        {"meeting url with a line break", head + R"(,"onlineMeetingUrl":"https://x.example/\nBEGIN:VALARM"})",
         invalid()},
        // The iCalendar parser has the last word.
        {"end before start",
         R"({"id":"E1","iCalUId":"u",)" + start +
             R"(,"end":{"dateTime":"2024-06-03T08:00:00","timeZone":"UTC"},"isAllDay":false})",
         ProviderError::invalid("DTEND must follow DTSTART")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto event = calendar_event(account(), parse(c.event));
        if (!c.error) {
            EXPECT_TRUE(event) << event.error().message();
        } else {
            ASSERT_FALSE(event);
            EXPECT_EQ(event.error().message(), c.error->message());
        }
    }
}

TEST(GraphCalendarEvent, EscapingAndDates) {
    EXPECT_EQ(escape_text("a,b;c\\d\r\ne"), "a\\,b\\;c\\\\d\\ne");
    EXPECT_EQ(escape_param("say \"hi\"^\r\nx"), "say ^'hi^'^^^nx");
    const auto instant = *text::parse_rfc3339("2024-02-29T23:59:58.5Z");
    EXPECT_EQ(date_property("DTSTART", false, instant), "DTSTART:20240229T235958Z");
    EXPECT_EQ(date_property("DTEND", true, instant), "DTEND;VALUE=DATE:20240229");
    EXPECT_EQ(utc_date_time(parse(R"({"dateTime":"2024-06-05T14:00:00.1234567","timeZone":"Etc/UTC"})")),
              *text::parse_rfc3339("2024-06-05T14:00:00.1234567Z"));
    for (const char* bad : {R"({"dateTime":"2024-06-05T14:00:00.","timeZone":"UTC"})",
                            R"({"dateTime":"2024-06-05 14:00:00","timeZone":"UTC"})",
                            R"({"dateTime":"2024-13-05T14:00:00","timeZone":"UTC"})",
                            R"({"dateTime":"2024-06-05T14:00:00","timeZone":"utc"})",
                            R"({"dateTime":"2024-06-05T14:00:00"})"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(utc_date_time(parse(bad)), std::unexpected(invalid()));
    }
}

TEST(GraphCalendarEvent, DescriptionOfAnHtmlBodyIsItsText) {
    auto html =
        event_description(parse(R"({"body":{"contentType":"HTML","content":"<p>Hello <b>there</b></p>"}})"));
    ASSERT_TRUE(html) << html.error().message();
    EXPECT_NE(html->find("Hello"), std::string::npos);
    EXPECT_EQ(html->find("<b>"), std::string::npos);
    EXPECT_EQ(event_description(parse(R"({"body":{"contentType":"text","content":"<p>as is</p>"}})")),
              "<p>as is</p>");
    EXPECT_EQ(event_description(parse(R"({"body":{"content":5}})")), "");
}

TEST(GraphCalendarObject, ReadAsTheSharedRecord) {
    auto full = calendar_from_json(account(), parse(R"({"id":"C1","name":"Calendar","hexColor":"#ff8c00",)"
                                                    R"("owner":{"name":"Ann","address":""},)"
                                                    R"("isDefaultCalendar":true,"canEdit":true})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->colour, "#ff8c00");
    EXPECT_EQ(full->owner, "");
    EXPECT_TRUE(full->is_default);
    EXPECT_TRUE(full->writable);
    EXPECT_FALSE(full->shared);
    auto bare =
        calendar_from_json(account(), parse(R"({"id":"C2","name":"Other","hexColor":"","canEdit":"yes"})"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->colour, "#2f6db5");
    EXPECT_EQ(bare->owner, std::nullopt);
    EXPECT_FALSE(bare->writable);
    EXPECT_EQ(calendar_from_json(account(), parse(R"({"id":"C3"})")), std::unexpected(invalid()));
    EXPECT_EQ(calendar_from_json(account(), parse(R"({"name":"N"})")), std::unexpected(invalid()));
    EXPECT_TRUE(is_series_master(json::Value("seriesMaster")));
    EXPECT_FALSE(is_series_master(json::Value("SeriesMaster")));
}

}  // namespace
}  // namespace quorvane::graph::calendar
