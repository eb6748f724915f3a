/*
 * Pins how calendar events, their parts, single database columns and tasks are read from JSON and
 * written back. Each of the two large records has a minimal value and a matching text, and most
 * variants are made by cutting one member out of that text and putting another in its place.
 * Expected error columns are then computed from the edited string, because the length of the
 * digest and of the replacement shifts them. Whole records go through check_reads, while the
 * smaller parts compare the message from refusal, where "<read>" stands for an accepted text.
 */
#include "quorvane/store/records/calendar.hpp"

#include "quorvane/contracts/event.hpp"
#include "quorvane/contracts/participants.hpp"
#include "records_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvane::store::records {
namespace {

using contracts::Address;
using contracts::AttachmentMeta;
using contracts::Attendee;
using contracts::Calendar;
using contracts::Event;
using contracts::MeetLink;
using contracts::Recurrence;
using contracts::Reminder;
using testing::at;
using testing::check_reads;
using testing::digest;
using testing::digest_text;
using testing::id;
using testing::ReadCase;
using testing::refusal;

// Has no optional value set and no list filled. The 26 initialisers are positional, the same
// number the array form of an event needs, and they must agree with minimal_text: the tests
// compare the two in both directions.
Event minimal_event() {
    return Event{id(1),
                 id(2),
                 contracts::RemoteRef{id(3), "e1", std::nullopt},
                 "u1",
                 digest(),
                 "",
                 "",
                 "",
                 at("2024-03-01T09:00:00Z"),
                 at("2024-03-01T10:00:00Z"),
                 false,
                 std::nullopt,
                 std::nullopt,
                 std::nullopt,
                 std::nullopt,
                 std::nullopt,
                 {},
                 std::nullopt,
                 {},
                 contracts::EventStatus::Confirmed,
                 contracts::Transparency::Busy,
                 std::nullopt,
                 {},
                 std::nullopt,
                 std::nullopt,
                 std::nullopt};
}

// Optional members without a value appear as null and empty lists as [], since the writer leaves
// neither out. Changing a member here means changing minimal_event and array_of as well.
const std::string minimal_text =
    R"({"id":"1","calendar_id":"2","remote":{"account_id":"3","remote_id":"e1","remote_rev":null},"uid":"u1",)"
    R"("ical_blob_ref":)" +
    digest_text() +
    R"(,"title":"","description":"","location":"","start":"2024-03-01T09:00:00Z","end":"2024-03-01T10:00:00Z",)"
    R"("all_day":false,"tz":null,"recurrence":null,"recurrence_id":null,"master_id":null,"organizer":null,)"
    R"("attendees":[],"my_partstat":null,"reminders":[],"status":"Confirmed","transparency":"Busy","meet":null,)"
    R"("attachments":[],"etag":null,"os_index_state":null,"os_index_at":null})";

// Also the expected output for the filled event, so the spelling matters: half a second is written
// .500 and one microsecond .000001, and the quotes inside the etag are escaped.
const std::string full_text =
    R"({"id":"1","calendar_id":"2","remote":{"account_id":"3","remote_id":"e1","remote_rev":"r1"},"uid":"u1",)"
    R"("ical_blob_ref":)" +
    digest_text() +
    R"(,"title":"T","description":"D","location":"L","start":"2024-03-01T09:00:00.500Z",)"
    R"("end":"2024-03-01T10:00:00.000001Z","all_day":false,"tz":"Europe/Amsterdam",)"
    R"("recurrence":{"rrule":"FREQ=DAILY","rdates":["2024-03-05T09:00:00Z"],"exdates":[]},)"
    R"("recurrence_id":"20240302T090000Z","master_id":"9","organizer":{"name":"O","email":"o@example.org"},)"
    R"("attendees":[{"address":{"name":null,"email":"a@example.org"},"role":"Chair","partstat":"Accepted","rsvp":true}],)"
    R"("my_partstat":"Tentative","reminders":[{"minutes_before":-15,"description":null}],"status":"Tentative",)"
    R"("transparency":"Free","meet":{"provider":"Vantrel","url":"https://meet.example.org/r","room_id":null},)"
    R"("attachments":[{"part_id":"2","filename":null,"mime_type":"text/plain","size":0,"content_id":null,"blob_ref":null}],)"
    R"("etag":"\"x\"","os_index_state":"indexed","os_index_at":"2024-03-02T00:00:00Z"})";

// The minimal event with one member's text replaced.
std::string minimal_with(const std::string& member, const std::string& replacement) {
    // The cut runs from the opening quote of the member's name to the first comma or closing brace
    // after its colon. The member must be present, and a value that itself holds a comma is cut
    // only in part: replacing ical_blob_ref leaves the rest of the digest array behind. The
    // replacement brings its own name, so it can drop a member, repeat one or add one.
    std::string text = minimal_text;
    const auto start = text.find("\"" + member + "\":");
    const auto end = text.find_first_of(",}", text.find(':', start));
    text.replace(start, end - start, replacement);
    return text;
}

std::string array_of(std::size_t count) {
    // Values of the minimal event in member order. The nullptr in fifth place marks the digest,
    // whose text comes from a function call. There are 27 entries, one more than an event has, so
    // that an overlong array can be built; count must not exceed that.
    const char* values[] = {R"("1")",
                            R"("2")",
                            R"(["3","e1",null])",
                            R"("u1")",
                            nullptr,
                            R"("")",
                            R"("")",
                            R"("")",
                            R"("2024-03-01T09:00:00Z")",
                            R"("2024-03-01T10:00:00Z")",
                            "false",
                            "null",
                            "null",
                            "null",
                            "null",
                            "null",
                            "[]",
                            "null",
                            "[]",
                            R"("Confirmed")",
                            R"("Busy")",
                            "null",
                            "[]",
                            "null",
                            "null",
                            "null",
                            "null"};
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        // Testing for nullptr picks the digest by its marker and not by a fixed index, so entries
        // can be moved without changing the loop.
        out += values[i] != nullptr ? std::string(values[i]) : digest_text();
    }
    return out + "]";
}

// Reads events in object and array form, then writes them. Absent optional members read as empty,
// but lists, flags and text members such as title must be present, even when they hold nothing.
TEST(RecordCalendar, StoredEventText) {
    Event full = minimal_event();
    full.remote.remote_rev = "r1";
    full.title = "T";
    full.description = "D";
    full.location = "L";
    // The fractions in start and end differ in length, three digits and six, so that both widths
    // are checked when the event is written.
    full.start = at("2024-03-01T09:00:00.500Z");
    full.end = at("2024-03-01T10:00:00.000001Z");
    full.tz = "Europe/Amsterdam";
    full.recurrence = Recurrence{"FREQ=DAILY", {at("2024-03-05T09:00:00Z")}, {}};
    // Kept as text in its compact form, unlike the start and end times, which are parsed.
    full.recurrence_id = "20240302T090000Z";
    full.master_id = id(9);
    full.organizer = Address{"O", "o@example.org"};
    full.attendees = {Attendee{Address{std::nullopt, "a@example.org"}, contracts::AttendeeRole::Chair,
                               contracts::ParticipationStatus::Accepted, true}};
    full.my_partstat = contracts::ParticipationStatus::Tentative;
    // A negative number of minutes is accepted and has to keep its sign.
    full.reminders = {Reminder{-15, std::nullopt}};
    full.status = contracts::EventStatus::Tentative;
    full.transparency = contracts::Transparency::Free;
    full.meet = MeetLink{contracts::MeetProvider::Vantrel, "https://meet.example.org/r", std::nullopt};
    full.attachments = {AttachmentMeta{"2", std::nullopt, "text/plain", 0, std::nullopt, std::nullopt}};
    full.etag = "\"x\"";
    full.os_index_state = contracts::OsIndexState::indexed;
    full.os_index_at = at("2024-03-02T00:00:00Z");
    Event empty_recurrence = minimal_event();
    // A recurrence with no rule and no dates is not the same as no recurrence. The first is
    // written as an object, the second as null, and the last check of this test keeps them apart.
    empty_recurrence.recurrence = Recurrence{};
    Event offset_start = minimal_event();
    // The text for this case gives the start as 10:00 at offset +01:00, which is 09:00 in UTC.
    // Instants are compared by the moment they name, so the event equals the minimal one.
    offset_start.start = at("2024-03-01T09:00:00Z");

    // The unknown member that takes the place of attendees is skipped, which leaves the absence of
    // attendees as the only error.
    const std::string without_attendees = minimal_with("attendees", R"("colour":"red")");
    std::string without_title_status = minimal_with("title", R"("x":0)");
    // Removes the status member together with its trailing comma, so the text stays well-formed.
    // With both title and status gone, the message must name title, the earlier member.
    without_title_status = [&] {
        std::string t = without_title_status;
        const auto s = t.find(R"("status":"Confirmed",)");
        t.erase(s, std::string(R"("status":"Confirmed",)").size());
        return t;
    }();
    const std::string end_of = " at line 1 column ";
    const std::string missing_attendees =
        "missing field `attendees`" + end_of + std::to_string(without_attendees.size());
    const std::string missing_title =
        "missing field `title`" + end_of + std::to_string(without_title_status.size());
    const std::string short_array = array_of(25);
    const std::string short_error = "invalid length 25, expected struct Event with 26 elements" + end_of +
                                    std::to_string(short_array.size());
    const std::string long_array = array_of(27);
    // The text ends in null], so the length minus four is the column of the n that opens the 27th
    // element. The surplus is reported where it begins, not at the closing bracket.
    const std::string long_error = "trailing characters" + end_of + std::to_string(long_array.size() - 4);
    const std::string duplicate_uid = minimal_with("title", R"("uid":"u2")");
    // find counts from 0 and columns from 1. The key "uid" is five characters long with its
    // quotes, so adding 5 gives the column of its closing quote.
    const std::string duplicate_error =
        "duplicate field `uid`" + end_of + std::to_string(duplicate_uid.find(R"("uid":"u2")") + 5);
    const std::string null_status = minimal_with("status", R"("status":null)");
    // The search includes the start of the following member, because null occurs many times in the
    // text. Adding 1 turns the offset into the column of the n.
    const std::string null_status_error =
        "expected value" + end_of + std::to_string(null_status.find("null,\"tr") + 1);
    // Digests are arrays of 32 numbers, so a hex string is refused. The remains of the old digest
    // that follow it do no harm to the case, since the read stops at the closing quote of "00ff",
    // six characters from its start.
    const std::string hex_blob = minimal_with("ical_blob_ref", R"("ical_blob_ref":"00ff")");
    const std::string hex_error = "invalid type: string \"00ff\", expected an array of length 32" + end_of +
                                  std::to_string(hex_blob.find(R"("00ff")") + 6);

    // Leaves out all ten optional members of the event itself and gives remote as an array, so the
    // short form of a nested record is covered too.
    const std::string all_optionals_missing =
        R"({"id":"1","calendar_id":"2","remote":["3","e1",null],"uid":"u1","ical_blob_ref":)" +
        digest_text() +
        R"(,"title":"","description":"","location":"","start":"2024-03-01T10:00:00+01:00",)"
        R"("end":"2024-03-01T10:00:00Z","all_day":false,"attendees":[],"reminders":[],"status":"Confirmed",)"
        R"("transparency":"Busy","attachments":[]})";
    const std::string unknown_member = minimal_with("tz", R"("colour":"red","tz":null)");
    const std::string empty_recurrence_text =
        minimal_with("recurrence", R"("recurrence":{"rrule":null,"rdates":[],"exdates":[]})");
    const std::string full_array = array_of(26);
    // The rows for 25, 26 and 27 elements surround the exact length: one too few gives a length
    // error, one too many gives trailing characters. A null status is an error, unlike a null in
    // an optional member.
    const ReadCase<Event> cases[] = {
        {"minimal", minimal_text, minimal_event()},
        {"full", full_text, full},
        {"all_optionals_missing", all_optionals_missing, offset_start},
        {"unknown_member_dropped", unknown_member, minimal_event()},
        {"empty_recurrence_differs_from_none", empty_recurrence_text, empty_recurrence},
        {"array_of_26", full_array, minimal_event()},
        {"array_of_25", short_array, std::nullopt, short_error},
        {"array_of_27", long_array, std::nullopt, long_error},
        {"empty_array", "[]", std::nullopt,
         "invalid length 0, expected struct Event with 26 elements at line 1 column 2"},
        {"without_attendees", without_attendees, std::nullopt, missing_attendees},
        {"without_title_and_status", without_title_status, std::nullopt, missing_title},
        {"uid_twice", duplicate_uid, std::nullopt, duplicate_error},
        {"null_status", null_status, std::nullopt, null_status_error},
        {"hex_digest", hex_blob, std::nullopt, hex_error},
        {"number", "3", std::nullopt, "invalid type: integer `3`, expected struct Event at line 1 column 1"},
    };
    check_reads(cases);
    // Comparing the output with the literal text also fixes the member order, which reading alone
    // would not.
    EXPECT_EQ(to_json(minimal_event()), minimal_text);
    EXPECT_EQ(to_json(full), full_text);
    EXPECT_NE(to_json(empty_recurrence), minimal_text);
}

TEST(RecordCalendar, EventParts) {
    // Digest of 31 elements: the last comma and what follows it are cut off and the bracket is put
    // back.
    std::string blob_31 = digest_text();
    blob_31.erase(blob_31.rfind(','));
    blob_31 += ']';
    std::string blob_33 = digest_text();
    // Digest of 33 elements: the closing bracket becomes a comma, and one more element and a new
    // bracket follow.
    blob_33.back() = ',';
    blob_33 += "0]";
    const std::string attachment_31 =
        R"({"part_id":"1","mime_type":"a/b","size":1,"blob_ref":)" + blob_31 + "}";
    const std::string attachment_33 =
        R"({"part_id":"1","mime_type":"a/b","size":1,"blob_ref":)" + blob_33 + "}";
    // The text ends in ]} and a short digest is noticed at its bracket, so the column is the
    // length minus one.
    const std::string error_31 = "invalid length 31, expected an array of length 32 at line 1 column " +
                                 std::to_string(attachment_31.size() - 1);
    // The text ends in 0]} and the surplus element is reported where it begins, so the column is
    // the length minus two.
    const std::string error_33 =
        "trailing characters at line 1 column " + std::to_string(attachment_33.size() - 2);
    // A row with "<read>" proves only that the text is accepted, not which value came out. Where
    // several required members are absent, as in attendee_without_address_and_rsvp, the first in
    // member order is named. 2147483648 is 2^31, one above the largest i32.
    const struct {
        const char* name;
        std::string actual;
        std::string want;
    } cases[] = {
        {"address_without_name", refusal<Address>(R"({"email":"x"})"), "<read>"},
        {"address_without_email", refusal<Address>(R"({"name":"A"})"),
         "missing field `email` at line 1 column 12"},
        {"attendee_without_rsvp",
         refusal<Attendee>(R"({"address":{"email":"x"},"role":"Chair","partstat":"Accepted"})"),
         "missing field `rsvp` at line 1 column 62"},
        {"attendee_without_address_and_rsvp", refusal<Attendee>(R"({"role":"Chair","partstat":"Accepted"})"),
         "missing field `address` at line 1 column 38"},
        {"attendee_array_of_3", refusal<Attendee>(R"([{"email":"x"},"Chair","Accepted"])"),
         "invalid length 3, expected struct Attendee with 4 elements at line 1 column 34"},
        {"reminder_empty_array", refusal<Reminder>("[]"),
         "invalid length 0, expected struct Reminder with 2 elements at line 1 column 2"},
        {"reminder_pair", refusal<Reminder>("[10,null]"), "<read>"},
        {"reminder_one", refusal<Reminder>("[10]"),
         "invalid length 1, expected struct Reminder with 2 elements at line 1 column 4"},
        {"reminder_above_i32", refusal<Reminder>(R"({"minutes_before":2147483648})"),
         "invalid value: integer `2147483648`, expected i32 at line 1 column 28"},
        {"meet_other_empty", refusal<MeetLink>(R"({"provider":"Other","url":"","room_id":null})"), "<read>"},
        {"meet_without_url", refusal<MeetLink>(R"({"provider":"Other"})"),
         "missing field `url` at line 1 column 20"},
        {"meet_unknown_provider", refusal<MeetLink>(R"({"provider":"Zoom","url":""})"),
         "unknown variant `Zoom`, expected `Vantrel` or `Other` at line 1 column 18"},
        {"recurrence_empty", refusal<Recurrence>(R"({"rrule":null,"rdates":[],"exdates":[]})"), "<read>"},
        {"recurrence_without_dates", refusal<Recurrence>(R"({"rrule":"FREQ=DAILY"})"),
         "missing field `rdates` at line 1 column 22"},
        {"attachment_blob_31", refusal<AttachmentMeta>(attachment_31), error_31},
        {"attachment_blob_33", refusal<AttachmentMeta>(attachment_33), error_33},
        {"attachment_blob_null",
         refusal<AttachmentMeta>(R"({"part_id":"1","mime_type":"a/b","size":0,"blob_ref":null})"), "<read>"},
        {"calendar_extra_member",
         refusal<Calendar>(R"({"id":"1","account_id":"2","name":"N","colour":"c","remote":["2","c",null],)"
                           R"("is_default":true,"can_write":true,"is_shared":false,"colour_override":"x"})"),
         "<read>"},
        {"calendar_second_name", refusal<Calendar>(R"({"name":"a","name":"b"})"),
         "duplicate field `name` at line 1 column 18"},
        {"calendar_array_of_9", refusal<Calendar>(R"(["1","2","N","c",["2","c",null],null,true,true,false])"),
         "invalid length 9, expected struct Calendar with 10 elements at line 1 column 53"},
        {"calendar_array_of_11",
         refusal<Calendar>(R"(["1","2","N","c",["2","c",null],null,true,true,false,null,1])"),
         "trailing characters at line 1 column 59"},
        {"calendar_number", refusal<Calendar>("3"),
         "invalid type: integer `3`, expected struct Calendar at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.want);
    }
    // The nullable members sync_token and owner are spelled out as null because the writer
    // includes them; leaving them out here would break the comparison.
    testing::expect_round_trip<Calendar>(
        R"({"id":"1","account_id":"2","name":"N","colour":"c","remote":{"account_id":"2","remote_id":"c",)"
        R"("remote_rev":null},"sync_token":null,"is_default":true,"can_write":true,"is_shared":false,"owner":null})");
}

// Covers values stored in a column of their own, where a database null and the JSON text null mean
// different things.
TEST(RecordCalendar, EventColumns) {
    // The result has two layers: the outer one says whether the read succeeded, the inner one
    // whether the column held anything. A null column is a success with nothing inside.
    auto null_attendees = from_json_column<std::vector<Attendee>>(std::nullopt);
    ASSERT_TRUE(null_attendees);
    EXPECT_FALSE(null_attendees->has_value());
    // The text null in a list column is refused, while a null column is not. A status must carry
    // its JSON quotes, so the bare word Tentative fails at column 1, yet the object form with a
    // null value is accepted.
    const struct {
        const char* name;
        std::string actual;
        std::string want;
    } cases[] = {
        {"empty_list", refusal<std::vector<Attendee>>("[]"), "<read>"},
        {"null_text_in_list_column", refusal<std::vector<Reminder>>("null"),
         "invalid type: null, expected a sequence at line 1 column 4"},
        {"object_in_list_column", refusal<std::vector<AttachmentMeta>>(R"({"part_id":"1"})"),
         "invalid type: map, expected a sequence at line 1 column 0"},
        {"quoted_status", refusal<contracts::EventStatus>(R"("Tentative")"), "<read>"},
        {"status_object", refusal<contracts::EventStatus>(R"({"Tentative":null})"), "<read>"},
        {"bare_status", refusal<contracts::EventStatus>("Tentative"), "expected value at line 1 column 1"},
        {"lower_status", refusal<contracts::EventStatus>(R"("tentative")"),
         "unknown variant `tentative`, expected one of `Tentative`, `Confirmed`, `Cancelled` at line 1 "
         "column 11"},
        {"rdates", refusal<std::vector<text::Instant>>(R"(["2024-05-01T10:00:00+02:00"])"), "<read>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.want);
    }
    auto meet = from_json_column<MeetLink>(std::string_view(R"({"provider":"Vantrel","url":"u"})"));
    // Both layers are tested before the double dereference below: a failed read and an empty
    // column would each leave nothing to look at.
    ASSERT_TRUE(meet && meet->has_value());
    EXPECT_EQ((*meet)->provider, contracts::MeetProvider::Vantrel);
}

// The 14 positional initialisers must agree with task_text and with task_array in the test below.
Task minimal_task() {
    return Task{id(1),
                id(2),
                "t1",
                contracts::RemoteRef{id(3), "t1", "e1"},
                digest(),
                "Title",
                "",
                std::nullopt,
                std::nullopt,
                std::nullopt,
                TaskStatus::NeedsAction,
                0,
                0,
                std::nullopt};
}

const std::string task_text =
    R"({"id":"1","list_id":"2","uid":"t1","remote":{"account_id":"3","remote_id":"t1","remote_rev":"e1"},)"
    R"("vtodo_blob_ref":)" +
    digest_text() +
    R"(,"title":"Title","description":"","start":null,"due":null,"tz":null,"status":"NeedsAction",)"
    R"("percent_complete":0,"priority":0,"completed_at":null})";

std::string task_with(const std::string& member, const std::string& replacement) {
    std::string text = task_text;
    // Cuts the same way as minimal_with, but in task_text: up to the first comma or closing brace
    // after the colon. It therefore suits members whose value is a plain word, string or number.
    const auto start = text.find("\"" + member + "\":");
    const auto end = text.find_first_of(",}", text.find(':', start));
    text.replace(start, end - start, replacement);
    return text;
}

// Follows the event test on a smaller record and adds two matters of its own: the date variant of
// due and an error on the second line of the input.
TEST(RecordCalendar, TaskText) {
    Task due = minimal_task();
    due.due = TaskDate{TaskDate::Date{"2024-05-01"}};
    // 255 is the largest u8. Reading sets no limit of 100, so the value must pass unchanged, and
    // 256 in the case below is refused by the type's range alone.
    due.percent_complete = 255;
    due.status = TaskStatus::Completed;
    due.completed_at = at("2024-05-02T08:00:00Z");
    // Equal to the minimal task: the text read for it has an unknown notes member in place of tz,
    // and neither the addition nor the absence may leave a trace.
    Task notes = minimal_task();
    const std::string without_title = task_with("title", R"("x":1)");
    // The second title replaces description, so that member is now absent as well. The duplicate
    // is still what gets reported, because it is met before the end of the object.
    const std::string title_twice = task_with("description", R"("title":"Again")");
    const std::string above_255 = task_with("percent_complete", R"("percent_complete":256)");
    const std::string end_of = " at line 1 column ";
    const std::string missing_title = "missing field `title`" + end_of + std::to_string(without_title.size());
    const std::string duplicate_title =
        "duplicate field `title`" + end_of + std::to_string(title_twice.find(R"("title":"Again")") + 7);
    // The offset of 256 plus 3 is the column of its last digit, counted from 1.
    const std::string above_error =
        "invalid value: integer `256`, expected u8" + end_of + std::to_string(above_255.find("256") + 3);
    // The line break after the opening bracket is deliberate: whitespace is allowed between
    // elements, and the reader has to count lines for the short version below.
    const std::string task_array = R"([
        "1","2","t1",["3","t1","e1"],)" +
                                   digest_text() + R"(,"Title","",null,null,null,"NeedsAction",0,0,null])";
    std::string task_array_13 = task_array;
    // Takes off the final null along with its comma, which leaves 13 of the 14 elements.
    task_array_13.erase(task_array_13.rfind(','));
    task_array_13 += ']';
    // Columns start again after a line break, so the expected one is the number of characters
    // behind it, which is where the closing bracket stands.
    const std::string short_error =
        "invalid length 13, expected struct Task with 14 elements at line 2 column " +
        std::to_string(task_array_13.size() - task_array_13.find('\n') - 1);
    const std::string due_text =
        R"({"id":"1","list_id":"2","uid":"t1","remote":{"account_id":"3","remote_id":"t1","remote_rev":"e1"},)"
        R"("vtodo_blob_ref":)" +
        digest_text() +
        R"(,"title":"Title","description":"","start":null,"due":{"Date":"2024-05-01"},"tz":null,)"
        R"("status":"Completed","percent_complete":255,"priority":0,"completed_at":"2024-05-02T08:00:00Z"})";
    const std::string without_tz = task_with("tz", R"("notes":"kept nowhere")");
    // Date needs a value, as in {"Date":"2024-05-01"}. The name alone is refused at its closing
    // quote, six characters from the start of "Date" with its quotes.
    const std::string bare_date = task_with("due", R"("due":"Date")");
    const std::string bare_date_error = "invalid type: unit variant, expected newtype variant" + end_of +
                                        std::to_string(bare_date.find(R"("Date")") + 6);
    const ReadCase<Task> cases[] = {
        {"minimal", task_text, minimal_task()},
        {"due_date_done", due_text, due},
        {"without_tz", without_tz, notes},
        {"array_of_14", task_array, minimal_task()},
        {"array_of_13", task_array_13, std::nullopt, short_error},
        {"without_title", without_title, std::nullopt, missing_title},
        {"title_twice", title_twice, std::nullopt, duplicate_title},
        {"percent_above_255", above_255, std::nullopt, above_error},
        {"bare_date_due", bare_date, std::nullopt, bare_date_error},
    };
    check_reads(cases);
    EXPECT_EQ(to_json(minimal_task()), task_text);
    EXPECT_EQ(to_json(due), due_text);
    EXPECT_EQ(task_status_column_text(TaskStatus::Completed), R"("Completed")");
    // The column text keeps the JSON quotes: nine letters and two quotes make 11 characters.
    EXPECT_EQ(task_status_column_text(TaskStatus::Completed).size(), 11u);
}

}  // namespace
}  // namespace quorvane::store::records
