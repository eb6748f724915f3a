// Tasks and VTODO: the Exchange fields of a task and the VTODO of a Task item, each as a table of
// golden pairs, and the round trip through both, compared as a migration compares tasks.

#include <quorvane/ews/tasks.hpp>

#include <quorvane/ews/items.hpp>

#include <quorvane/contracts/identity.hpp>
#include <quorvane/migration/verification.hpp>

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace quorvane::ews {
namespace {

using contracts::ProviderError;

std::string todo_text(std::string_view lines) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VTODO\r\nUID:t-1\r\n" +
           std::string(lines) + "END:VTODO\r\nEND:VCALENDAR\r\n";
}

xml::Node task_node(std::string_view element, std::string_view inner) {
    const std::string e(element);
    auto envelope = xml::parse("<s:Envelope xmlns:s=\"" + std::string(xml::SOAP_NS) + "\" xmlns:t=\"" +
                               std::string(xml::TYPES_NS) + "\"><s:Body><t:" + e +
                               "><t:ItemId Id=\"AAMkTask1\" ChangeKey=\"EwAAAB\"/>" + std::string(inner) +
                               "</t:" + e + "></s:Body></s:Envelope>");
    EXPECT_TRUE(envelope.has_value()) << (envelope ? "" : envelope.error().message());
    return envelope ? envelope->children.front().children.front() : xml::Node{};
}

// The generated head of a read task: the calendar lines and the six fields.
std::string read_head(std::string_view uid, std::string_view fields) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quorvane//Exchange//EN\r\nBEGIN:VTODO\r\nUID:" +
           std::string(uid) + "\r\n" + std::string(fields);
}
constexpr std::string_view read_tail = "END:VTODO\r\nEND:VCALENDAR\r\n";

TEST(EwsTaskItems, ItemsBecomeVtodos) {
    const std::string generated = "urn:quorvane:ews:" + contracts::Fingerprint::sha256("AAMkTask1").hex();
    const std::string kept =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:t-1\r\nSUMMARY:Old summary\r\n"
        "DESCRIPTION:one\r\n two\r\n three\r\nRRULE:FREQ=WEEKLY;BYDAY=MO\r\nCATEGORIES:Home,Garden\r\n"
        "DUE;VALUE=DATE:20240115\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Due "
        "soon\r\nTRIGGER:-PT1H\r\n"
        "END:VALARM\r\nX-LONG:folded\r\n kept\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
    struct Case {
        const char* name;
        std::string inner;
        std::string vtodo;
    };
    const std::vector<Case> cases = {
        {"deferred, low, fractional percent",
         "<t:Subject>Plan</t:Subject><t:Body BodyType=\"Text\">a;b</t:Body>"
         "<t:Importance>Low</t:Importance><t:PercentComplete>12.6</t:PercentComplete>"
         "<t:Status>Deferred</t:Status>",
         read_head(generated,
                   "SUMMARY:Plan\r\nDESCRIPTION:a\\;b\r\nSTATUS:CANCELLED\r\nPRIORITY:9\r\n"
                   "PERCENT-COMPLETE:13\r\n") +
             std::string(read_tail)},
        {"nothing set", "",
         read_head(
             generated,
             "SUMMARY:\r\nDESCRIPTION:\r\nSTATUS:NEEDS-ACTION\r\nPRIORITY:5\r\nPERCENT-COMPLETE:0\r\n") +
             std::string(read_tail)},
        {"percent above range", "<t:PercentComplete>150</t:PercentComplete><t:Status>InProgress</t:Status>",
         read_head(
             generated,
             "SUMMARY:\r\nDESCRIPTION:\r\nSTATUS:IN-PROCESS\r\nPRIORITY:5\r\nPERCENT-COMPLETE:100\r\n") +
             std::string(read_tail)},
        {"unreadable percent, high importance",
         "<t:Importance>High</t:Importance><t:PercentComplete>abc</t:PercentComplete>",
         read_head(
             generated,
             "SUMMARY:\r\nDESCRIPTION:\r\nSTATUS:NEEDS-ACTION\r\nPRIORITY:1\r\nPERCENT-COMPLETE:0\r\n") +
             std::string(read_tail)},
        {"completed with its dates",
         "<t:Subject>Done</t:Subject><t:CompleteDate>2024-01-16T08:15:00Z</t:CompleteDate>"
         "<t:DueDate>2024-01-15T10:30:00+00:00</t:DueDate><t:PercentComplete>100</t:PercentComplete>"
         "<t:StartDate>2024-01-10T09:00:00+01:00</t:StartDate><t:Status>Completed</t:Status>",
         read_head(
             generated,
             "SUMMARY:Done\r\nDESCRIPTION:\r\nSTATUS:COMPLETED\r\nPRIORITY:5\r\nPERCENT-COMPLETE:100\r\n"
             "DTSTART:20240110T080000Z\r\nDUE:20240115T103000Z\r\nCOMPLETED:20240116T081500Z\r\n") +
             std::string(read_tail)},
        {"stored task: date due, recurrence, categories, alarm and an undefined priority come back",
         "<t:Subject>New summary</t:Subject><t:DueDate>2024-01-15T00:00:00Z</t:DueDate>" +
             provider::property("Uid", "t-1") + provider::property("Canonical", kept),
         read_head("t-1",
                   "SUMMARY:New summary\r\nDESCRIPTION:\r\nSTATUS:NEEDS-ACTION\r\nPRIORITY:0\r\n"
                   "PERCENT-COMPLETE:0\r\nDUE;VALUE=DATE:20240115\r\nRRULE:FREQ=WEEKLY;BYDAY=MO\r\n"
                   "CATEGORIES:Home,Garden\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Due soon\r\n"
                   "TRIGGER:-PT1H\r\nEND:VALARM\r\nX-LONG:folded\r\n kept\r\n") +
             std::string(read_tail)},
        {"stored date without VALUE=DATE stays a date",
         "<t:DueDate>2024-01-15T00:00:00Z</t:DueDate>" + provider::property("Uid", "t-1") +
             provider::property("Canonical", todo_text("DUE:20240115\r\nPRIORITY:5\r\n")),
         read_head("t-1",
                   "SUMMARY:\r\nDESCRIPTION:\r\nSTATUS:NEEDS-ACTION\r\nPRIORITY:5\r\nPERCENT-COMPLETE:0\r\n"
                   "DUE;VALUE=DATE:20240115\r\n") +
             std::string(read_tail)},
        {"stored date-time marked VALUE=DATE stays a date-time",
         "<t:StartDate>2024-01-10T10:30:00Z</t:StartDate>" + provider::property("Uid", "t-1") +
             provider::property("Canonical", todo_text("DTSTART;VALUE=DATE:20240110T103000Z\r\n")),
         read_head("t-1",
                   "SUMMARY:\r\nDESCRIPTION:\r\nSTATUS:NEEDS-ACTION\r\nPRIORITY:0\r\nPERCENT-COMPLETE:0\r\n"
                   "DTSTART:20240110T103000Z\r\n") +
             std::string(read_tail)},
        {"stored priority that Exchange's importance holds keeps its number",
         "<t:Importance>High</t:Importance>" + provider::property("Uid", "t-1") +
             provider::property("Canonical", todo_text("PRIORITY:02\r\n")),
         read_head(
             "t-1",
             "SUMMARY:\r\nDESCRIPTION:\r\nSTATUS:NEEDS-ACTION\r\nPRIORITY:2\r\nPERCENT-COMPLETE:0\r\n") +
             std::string(read_tail)},
        {"importance changed in Exchange gives its own priority",
         "<t:Importance>Low</t:Importance>" + provider::property("Uid", "t-1") +
             provider::property("Canonical", todo_text("PRIORITY:2\r\n")),
         read_head(
             "t-1",
             "SUMMARY:\r\nDESCRIPTION:\r\nSTATUS:NEEDS-ACTION\r\nPRIORITY:9\r\nPERCENT-COMPLETE:0\r\n") +
             std::string(read_tail)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = tasks::vtodo_from_item(task_node("Task", c.inner));
        ASSERT_TRUE(read.has_value()) << read.error().message();
        EXPECT_EQ(*read, c.vtodo);
    }

    auto message = tasks::vtodo_from_item(task_node("Message", ""));
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error(), xml::invalid("Expected an Exchange task"));
    auto bad_date = tasks::vtodo_from_item(task_node("Task", "<t:DueDate>15.01.2024</t:DueDate>"));
    ASSERT_FALSE(bad_date.has_value());
    EXPECT_EQ(bad_date.error(), xml::invalid("Invalid Exchange task date"));
}

// What a task keeps for itself ends with the END that closes the calendar's VTODO, read as the
// iCalendar reader reads it: not at a nested VTODO's END, whatever the letter case or folding.
TEST(EwsTaskItems, KeptLinesEndWhereTheTaskEnds) {
    const struct {
        const char* name;
        std::string_view stored;
        std::string_view kept;
    } cases[] = {
        {"VTODO inside an alarm",
         "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:t-1\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
         "TRIGGER:-PT1H\r\nBEGIN:VTODO\r\nUID:inner\r\nEND:VTODO\r\nEND:VALARM\r\nCATEGORIES:after\r\n"
         "END:VTODO\r\nEND:VCALENDAR\r\n",
         "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT1H\r\nBEGIN:VTODO\r\nUID:inner\r\nEND:VTODO\r\n"
         "END:VALARM\r\nCATEGORIES:after\r\n"},
        {"VTODO inside an X- component",
         "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:t-1\r\nBEGIN:X-BOX\r\nBEGIN:VTODO\r\n"
         "UID:inner\r\nSUMMARY:inner\r\nEND:VTODO\r\nEND:X-BOX\r\nX-AFTER:1\r\nEND:VTODO\r\nEND:"
         "VCALENDAR\r\n",
         "BEGIN:X-BOX\r\nBEGIN:VTODO\r\nUID:inner\r\nSUMMARY:inner\r\nEND:VTODO\r\nEND:X-BOX\r\nX-AFTER:"
         "1\r\n"},
        {"component lines in other letter cases",
         "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBegin:VTODO\r\nUID:t-1\r\nbegin:valarm\r\nACTION:DISPLAY\r\n"
         "DESCRIPTION:Soon\r\nTRIGGER:-PT1H\r\nend:VALARM\r\nCATEGORIES:after\r\nEnd:vtodo\r\n"
         "END:VCALENDAR\r\n",
         "begin:valarm\r\nACTION:DISPLAY\r\nDESCRIPTION:Soon\r\nTRIGGER:-PT1H\r\nend:VALARM\r\n"
         "CATEGORIES:after\r\n"},
        {"folded component and property lines",
         "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:t-1\r\nBEG\r\n IN:VALARM\r\n"
         "ACTION:DISPLAY\r\nDESCRIPTION:Soon\r\nTRIGGER:-PT1H\r\nEND:VALARM\r\nSUMM\r\n ARY:generated\r\n"
         "X-LONG:a\r\n b\r\nEND:VTO\r\n DO\r\nEND:VCALENDAR\r\n",
         "BEG\r\n IN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Soon\r\nTRIGGER:-PT1H\r\nEND:VALARM\r\n"
         "X-LONG:a\r\n b\r\n"},
        // Unfolding joins a line starting with two blanks after a blank line to the line before it.
        {"fold after a blank line",
         "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:t-1\r\nX-A:1\r\nEND:VTO\r\n\r\n  DO\r\n"
         "END:VCALENDAR\r\n",
         "X-A:1\r\n"},
        {"VTODO inside the time zone before the task",
         "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:Zone\r\nBEGIN:X-NOTE\r\nBEGIN:VTODO\r\n"
         "UID:inner\r\nX-INNER:1\r\nEND:VTODO\r\nEND:X-NOTE\r\nEND:VTIMEZONE\r\nBEGIN:VTODO\r\nUID:t-1\r\n"
         "X-OUTER:1\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
         "X-OUTER:1\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = ical::task::parse_task(c.stored);
        ASSERT_TRUE(task.has_value()) << task.error().message();
        EXPECT_EQ(tasks::kept_lines(c.stored), c.kept);
        // The task written and read back is a task again, with the same lines kept.
        auto content = tasks::create_content(c.stored);
        ASSERT_TRUE(content.has_value()) << content.error().message();
        auto read = tasks::vtodo_from_item(task_node("Task", *content));
        if (!read) {
            ADD_FAILURE() << read.error().message();
            continue;
        }
        auto again = ical::task::parse_task(*read);
        EXPECT_TRUE(again.has_value() && again->uid == "t-1") << *read;
        EXPECT_EQ(tasks::kept_lines(*read), c.kept);
    }
}

TEST(EwsTaskFields, VtodosBecomeExchangeFields) {
    struct Case {
        const char* name;
        std::string lines;
        std::variant<std::string, ProviderError> expected;  // "uri element" lines, "-" for none
    };
    const std::vector<Case> cases = {
        {"date due, instant start, in progress",
         "SUMMARY:Write <report>\r\nDESCRIPTION:Draft & send\r\nPRIORITY:3\r\nSTATUS:IN-PROCESS\r\n"
         "PERCENT-COMPLETE:40\r\nDUE;VALUE=DATE:20240115\r\nDTSTART:20240110T103000Z\r\n",
         std::string("item:Subject <t:Subject>Write &lt;report&gt;</t:Subject>\n"
                     "item:Body <t:Body BodyType=\"Text\">Draft &amp; send</t:Body>\n"
                     "item:Importance <t:Importance>High</t:Importance>\n"
                     "task:DueDate <t:DueDate>2024-01-15T00:00:00Z</t:DueDate>\n"
                     "task:PercentComplete <t:PercentComplete>40</t:PercentComplete>\n"
                     "task:StartDate <t:StartDate>2024-01-10T10:30:00+00:00</t:StartDate>\n"
                     "task:Status <t:Status>InProgress</t:Status>\n")},
        {"completed, low, no dates", "PRIORITY:7\r\nSTATUS:COMPLETED\r\nCOMPLETED:20240116T081500Z\r\n",
         std::string("item:Subject <t:Subject></t:Subject>\n"
                     "item:Body <t:Body BodyType=\"Text\"></t:Body>\n"
                     "item:Importance <t:Importance>Low</t:Importance>\n"
                     "task:DueDate -\n"
                     "task:PercentComplete <t:PercentComplete>100</t:PercentComplete>\n"
                     "task:StartDate -\n"
                     "task:Status <t:Status>Completed</t:Status>\n")},
        {"cancelled, priority 5", "PRIORITY:5\r\nSTATUS:CANCELLED\r\nDUE:20240115T103000Z\r\n",
         std::string("item:Subject <t:Subject></t:Subject>\n"
                     "item:Body <t:Body BodyType=\"Text\"></t:Body>\n"
                     "item:Importance <t:Importance>Normal</t:Importance>\n"
                     "task:DueDate <t:DueDate>2024-01-15T10:30:00+00:00</t:DueDate>\n"
                     "task:PercentComplete <t:PercentComplete>0</t:PercentComplete>\n"
                     "task:StartDate -\n"
                     "task:Status <t:Status>Deferred</t:Status>\n")},
        {"not a task status", "STATUS:CONFIRMED\r\n", xml::invalid("Invalid task status")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fields = tasks::task_fields(todo_text(c.lines));
        if (const auto* text = std::get_if<std::string>(&c.expected)) {
            ASSERT_TRUE(fields.has_value()) << fields.error().message();
            std::string joined;
            for (const auto& [uri, element] : *fields)
                joined += std::string(uri) + " " + element.value_or("-") + "\n";
            EXPECT_EQ(joined, *text);
        } else {
            ASSERT_FALSE(fields.has_value());
            EXPECT_EQ(fields.error(), std::get<ProviderError>(c.expected));
        }
    }
    auto bad = tasks::exchange_date(ical::task::TaskDate{ical::task::TaskDate::Date{"2024-02-30"}});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), xml::invalid("Invalid task date"));
}

TEST(EwsTaskItems, RoundTripsCompareEqualAsMigratedTasks) {
    const std::vector<std::string> todos = {
        todo_text("SUMMARY:Water the plants\r\nDESCRIPTION:Every\\, single\\; one\\nreally\r\nPRIORITY:1\r\n"
                  "STATUS:NEEDS-ACTION\r\nPERCENT-COMPLETE:0\r\nDTSTART;VALUE=DATE:20240108\r\nDUE;VALUE="
                  "DATE:20240115\r\n"
                  "RRULE:FREQ=WEEKLY;BYDAY=MO\r\nCATEGORIES:Home\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
                  "DESCRIPTION:Now\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"),
        todo_text(
            "SUMMARY:Report\r\nDESCRIPTION:\r\nPRIORITY:9\r\nSTATUS:COMPLETED\r\nPERCENT-COMPLETE:100\r\n"
            "DUE:20240115T103000Z\r\nCLASS:PRIVATE\r\n"),
        todo_text(
            "SUMMARY:Half\r\nDESCRIPTION:x\r\nPRIORITY:5\r\nSTATUS:IN-PROCESS\r\nPERCENT-COMPLETE:50\r\n"),
    };
    for (const auto& text : todos) {
        SCOPED_TRACE(text);
        auto content = tasks::create_content(text);
        ASSERT_TRUE(content.has_value()) << content.error().message();
        // Exchange reports the fields it stored, dates in UTC with "Z".
        std::string stored = *content;
        for (std::size_t at = stored.find("+00:00<"); at != std::string::npos; at = stored.find("+00:00<"))
            stored.replace(at, 6, "Z");
        auto read = tasks::vtodo_from_item(task_node("Task", stored));
        ASSERT_TRUE(read.has_value()) << read.error().message();
        auto same = migration::verify::resource(migration::model::DataKind::Tasks, text, *read);
        EXPECT_TRUE(same.has_value()) << *read;
    }
}

}  // namespace
}  // namespace quorvane::ews
