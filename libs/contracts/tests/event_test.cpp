/*
 * Fixes the JSON form of calendar events, recurrences, meeting links and calendars. One list holds
 * an event's members in record order; small helpers copy it, change, null or drop entries, and
 * render it as an object or as an array. Tables then read each input into the record and compare
 * either the text written back or the error message. Event and Calendar rows are read from a
 * parsed value and their errors carry no position, whereas Recurrence and MeetLink rows are read
 * from text and do. A separate test looks at the record fields directly, which a round trip
 * through text cannot do.
 */
#include "quorvane/contracts/event.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/json/json.hpp"
#include "record_json_support.hpp"

namespace quorvane::contracts {
namespace {

using testing::from_text_outcome;
using testing::from_value_outcome;

// One key with its value as ready JSON text, so strings carry their own quotes. That lets a row
// hold malformed or wrongly typed values without a JSON writer in between.
struct Member {
    std::string key;
    std::string value;  // JSON text
};
using Members = std::vector<Member>;

// Keeps the order of the list, which matters because the result is compared as text with what the
// writer produces. Keys are inserted without escaping, so they must not contain quotes or
// backslashes.
std::string object_of(const Members& members) {
    std::string out = "{";
    for (const auto& m : members) {
        // A length above 1 means something already follows the opening brace, so the first member
        // gets no comma and an empty list gives "{}".
        if (out.size() > 1) out += ',';
        out += "\"" + m.key + "\":" + m.value;
    }
    return out + "}";
}

// Drops the keys and writes the first count values by position. Members are indexed without a
// bounds check, so count must not exceed the size of the list.
std::string array_of(const Members& members, std::size_t count) {
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        out += members[i].value;
    }
    return out + "]";
}

// Works on its own copy, so the caller's list is unchanged. A key that is not in the list changes
// nothing and a misspelt one goes unnoticed; each key should occur once, because the value is
// moved into the first match.
Members with(Members members, std::string_view key, std::string value) {
    for (auto& m : members) {
        if (m.key == key) m.value = std::move(value);
    }
    return members;
}

// Removes the members entirely, which tests a missing key, as opposed to nulled, which keeps the
// key with a null value.
Members without(Members members, std::initializer_list<std::string_view> keys) {
    std::erase_if(members,
                  [&](const Member& m) { return std::find(keys.begin(), keys.end(), m.key) != keys.end(); });
    return members;
}

// Usually describes the expected output: optional members that were left out of the input are
// written back as null.
Members nulled(Members members, std::initializer_list<std::string_view> keys) {
    for (const auto key : keys)
        members = with(std::move(members), key, "null");
    return members;
}

// Each number equals its own index, so a reader that shifted or reordered the bytes would show up,
// and the field test can expect 31 at index 31.
const std::string fingerprint_32 =
    "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31]";

// An event in its written form, all 26 members, every optional one present.
Members event_members() {
    // The order must match the record's, because array_of turns it into positions. The values are
    // already in the exact form the writer produces, with UTC times and no empty fraction, so the
    // object made from this list can serve both as input and as expected output. The two os_index
    // members have to stay last for the rows that shorten the array.
    return {
        {"id", R"("11")"},
        {"calendar_id", R"("4")"},
        {"remote", R"({"account_id":"2","remote_id":"ev-1","remote_rev":"\"e1\""})"},
        {"uid", R"("uid-1@example.org")"},
        {"ical_blob_ref", fingerprint_32},
        {"title", R"("Standup")"},
        {"description", R"("")"},
        {"location", R"("Room 1")"},
        {"start", R"("2024-03-01T08:00:00Z")"},
        {"end", R"("2024-03-01T08:15:00Z")"},
        {"all_day", "false"},
        {"tz", R"("Europe/Amsterdam")"},
        {"recurrence", R"({"rrule":"FREQ=DAILY;COUNT=5","rdates":["2024-03-09T08:00:00Z"],"exdates":[]})"},
        {"recurrence_id", R"("20240304T080000Z")"},
        {"master_id", R"("10")"},
        {"organizer", R"({"name":"Ann","email":"ann@example.org"})"},
        {"attendees",
         R"([{"address":{"name":null,"email":"bob@example.org"},"role":"Required","partstat":"Tentative","rsvp":true}])"},
        {"my_partstat", R"("Accepted")"},
        {"reminders", R"([{"minutes_before":10,"description":null}])"},
        {"status", R"("Confirmed")"},
        {"transparency", R"("Busy")"},
        {"meet", R"({"provider":"Vantrel","url":"https://meet.example.org/abc","room_id":"abc"})"},
        {"attachments", R"([])"},
        {"etag", R"("\"e1\"")"},
        {"os_index_state", R"("indexed")"},
        {"os_index_at", R"("2024-03-02T00:00:00Z")"},
    };
}

// Must stay below fingerprint_32: globals in one source file are initialised from top to bottom,
// and event_members copies that string while this one is being built.
const std::string written_event = object_of(event_members());

// Reading and writing back brings different spellings to one form. Times are converted to UTC, so
// 10:00 at +02:00 becomes 08:00Z and 08:00 at -00:30 becomes 08:30Z. Fractions are written with 3,
// 6 or 9 digits, whichever is the shortest that loses nothing: .5 becomes .500, one microsecond
// takes six digits, and .000 disappears. recurrence_id is the exception, since it is kept as plain
// text even when it looks like a date-time.
TEST(Event, Json) {
    const Members all = event_members();
    auto extra = all;
    // The nested value makes the reader skip a whole structure under an unknown key, not just a
    // single scalar.
    extra.push_back({"x-color", R"({"nested":[1,{"a":null}]})"});
    // One element more than the record has fields, to be rejected both from a parsed value and
    // from text.
    auto array_27 = all;
    array_27.push_back({"extra", "null"});
    // Members that may be missing from an object. The two os_index members may be missing too, but
    // they have rows of their own because they may also be cut from the end of an array.
    const std::initializer_list<std::string_view> optionals = {
        "tz", "recurrence", "recurrence_id", "master_id", "organizer", "my_partstat", "meet", "etag"};
    // In the array form only the last two positions may be absent: 25 elements leave os_index_at
    // null, 24 leave both index members null, and 23 fail. In the object form, lists are required
    // and must not be null, so a missing attendees is an error while an empty one is kept. Range
    // rows sit just past a limit where it matters: 2147483648 is one more than the largest i32. An
    // error inside a nested record, such as a reminder or the organizer, fails the whole event.
    const struct {
        const char* name;
        std::string input;
        std::string want;
    } rows[] = {
        {"written_form", written_event, written_event},
        {"index_keys_left_out", object_of(without(all, {"os_index_state", "os_index_at"})),
         object_of(nulled(all, {"os_index_state", "os_index_at"}))},
        {"index_state_null_is_written_as_null", object_of(with(all, "os_index_state", "null")),
         object_of(with(all, "os_index_state", "null"))},
        {"array_of_26", array_of(all, 26), written_event},
        {"array_of_25", array_of(all, 25), object_of(with(all, "os_index_at", "null"))},
        {"array_of_24", array_of(all, 24), object_of(nulled(all, {"os_index_state", "os_index_at"}))},
        {"array_of_23", array_of(all, 23),
         "error: invalid length 23, expected struct Event with 26 elements"},
        {"array_of_27", array_of(array_27, 27), "error: invalid length 27, expected fewer elements in array"},
        {"unknown_key_ignored", object_of(extra), written_event},
        {"optionals_left_out", object_of(without(all, optionals)), object_of(nulled(all, optionals))},
        {"recurrence_id_like_a_date_time_is_kept_as_text",
         object_of(with(all, "recurrence_id", R"("2024-03-04T10:00:00+02:00")")),
         object_of(with(all, "recurrence_id", R"("2024-03-04T10:00:00+02:00")"))},
        {"recurrence_id_any_text", object_of(with(all, "recurrence_id", R"("  not a date ")")),
         object_of(with(all, "recurrence_id", R"("  not a date ")"))},
        {"status_one_key_object", object_of(with(all, "status", R"({"Confirmed":null})")), written_event},
        {"status_lower_case", object_of(with(all, "status", R"("confirmed")")),
         "error: unknown variant `confirmed`, expected one of `Tentative`, `Confirmed`, `Cancelled`"},
        {"status_object_with_value", object_of(with(all, "status", R"({"Confirmed":true})")),
         "error: invalid type: boolean `true`, expected unit variant"},
        {"status_null", object_of(with(all, "status", "null")),
         "error: invalid type: null, expected string or map"},
        {"transparency_free", object_of(with(all, "transparency", R"("Free")")),
         object_of(with(all, "transparency", R"("Free")"))},
        {"index_state_capitalised", object_of(with(all, "os_index_state", R"("Indexed")")),
         "error: unknown variant `Indexed`, expected one of `none`, `indexed`, `stale`"},
        {"index_state_stale", object_of(with(all, "os_index_state", R"({"stale":null})")),
         object_of(with(all, "os_index_state", R"("stale")"))},
        {"my_partstat_one_key_object", object_of(with(all, "my_partstat", R"({"Declined":null})")),
         object_of(with(all, "my_partstat", R"("Declined")"))},
        {"start_with_offset_becomes_utc", object_of(with(all, "start", R"("2024-03-01T10:00:00+02:00")")),
         written_event},
        {"half_second_three_digits", object_of(with(all, "start", R"("2024-03-01T08:00:00.5Z")")),
         object_of(with(all, "start", R"("2024-03-01T08:00:00.500Z")"))},
        {"one_microsecond_six_digits", object_of(with(all, "start", R"("2024-03-01T08:00:00.000001Z")")),
         object_of(with(all, "start", R"("2024-03-01T08:00:00.000001Z")"))},
        {"one_nanosecond_nine_digits",
         object_of(with(all, "start", R"("2024-03-01T08:00:00.000000001-00:30")")),
         object_of(with(all, "start", R"("2024-03-01T08:30:00.000000001Z")"))},
        {"whole_second_fraction_dropped",
         object_of(with(all, "os_index_at", R"("2024-03-02T00:00:00.000Z")")), written_event},
        {"start_not_a_date", object_of(with(all, "start", R"("yesterday")")),
         "error: invalid RFC 3339 date-time"},
        {"ical_blob_ref_31_numbers",
         object_of(
             with(all, "ical_blob_ref",
                  "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30]")),
         "error: invalid length 31, expected an array of length 32"},
        {"ical_blob_ref_above_255",
         object_of(with(
             all, "ical_blob_ref",
             "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,300]")),
         "error: invalid value: integer `300`, expected u8"},
        {"ical_blob_ref_null", object_of(with(all, "ical_blob_ref", "null")),
         "error: invalid type: null, expected an array of length 32"},
        {"attendees_null", object_of(with(all, "attendees", "null")),
         "error: invalid type: null, expected a sequence"},
        {"attendees_empty", object_of(with(all, "attendees", "[]")), object_of(with(all, "attendees", "[]"))},
        {"attendees_missing", object_of(without(all, {"attendees"})), "error: missing field `attendees`"},
        {"bad_reminder_fails_the_event",
         object_of(with(all, "reminders", R"([{"minutes_before":2147483648}])")),
         "error: invalid value: integer `2147483648`, expected i32"},
        {"title_null", object_of(with(all, "title", "null")), "error: invalid type: null, expected a string"},
        {"id_as_number", object_of(with(all, "id", "11")),
         "error: invalid type: integer `11`, expected a string"},
        {"master_id_not_digits", object_of(with(all, "master_id", R"("x")")),
         "error: ID must contain decimal digits"},
        {"organizer_without_email", object_of(with(all, "organizer", R"({"name":"Ann"})")),
         "error: missing field `email`"},
        {"attachments_with_one",
         object_of(with(all, "attachments", R"([["p1","a.txt","text/plain",3,null,null]])")),
         object_of(with(
             all, "attachments",
             R"([{"part_id":"p1","filename":"a.txt","mime_type":"text/plain","size":3,"content_id":null,"blob_ref":null}])"))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(from_value_outcome<Event>(row.input), row.want);
    }
    // Read from text, a 27th element is trailing content.
    EXPECT_EQ(from_text_outcome<Event>(array_of(array_27, 27)),
              "error: trailing characters at line 1 column 716");
}

TEST(Event, ReadsIntoTheRecordFields) {
    // Uses 24 elements, so the two index fields must come out unset at the end of the test. The
    // assertion on the next line has to stop the test on failure, because everything below
    // dereferences the result.
    const auto event = json::from_text<Event>(array_of(event_members(), 24));
    ASSERT_TRUE(event.has_value()) << event.error().message;
    EXPECT_EQ(event->id.value(), 11);
    EXPECT_EQ(event->calendar_id.value(), 4);
    EXPECT_EQ(event->remote.remote_rev, "\"e1\"");
    EXPECT_EQ(event->ical_blob_ref.bytes[31], 31);
    // 1709280000 is 2024-03-01T08:00:00Z in Unix seconds. The end is 900 seconds later, which is
    // the 15 minutes of the sample event.
    EXPECT_EQ(event->start, *text::Instant::from_unix(1709280000));
    EXPECT_EQ(event->end, *text::Instant::from_unix(1709280900));
    ASSERT_TRUE(event->recurrence.has_value());
    EXPECT_EQ(event->recurrence->rrule, "FREQ=DAILY;COUNT=5");
    // Eight days after the start: 1709280000 + 8 * 86400 = 1709971200, the single extra date in
    // the sample.
    EXPECT_EQ(event->recurrence->rdates, std::vector<text::Instant>{*text::Instant::from_unix(1709971200)});
    // Compared as text because the field is not parsed into an instant, although this value has
    // the shape of one.
    EXPECT_EQ(event->recurrence_id, "20240304T080000Z");
    EXPECT_EQ(event->master_id, LocalId::from_row_id(10));
    ASSERT_EQ(event->attendees.size(), 1u);
    EXPECT_EQ(event->attendees[0].partstat, ParticipationStatus::Tentative);
    EXPECT_EQ(event->my_partstat, ParticipationStatus::Accepted);
    // The description was null in the input, so it must equal the unset member of a reminder built
    // from minutes alone.
    EXPECT_EQ(event->reminders, std::vector<Reminder>{Reminder{.minutes_before = 10}});
    EXPECT_EQ(event->status, EventStatus::Confirmed);
    EXPECT_EQ(event->transparency, Transparency::Busy);
    ASSERT_TRUE(event->meet.has_value());
    EXPECT_EQ(event->meet->provider, MeetProvider::Vantrel);
    EXPECT_EQ(event->meet->room_id, "abc");
    EXPECT_EQ(event->etag, "\"e1\"");
    EXPECT_FALSE(event->os_index_state.has_value());
    EXPECT_FALSE(event->os_index_at.has_value());
}

TEST(Recurrence, Json) {
    // Only rrule may be left out, and it is then written as null; the two date lists must be
    // present and must be sequences. Dates inside the lists are converted to UTC like an event's
    // own times, so 09:00 at +01:00 becomes 08:00Z. A missing field is reported where the object
    // closes, which is column 34 in exdates_missing, while a wrong type is reported at the end of
    // the value, column 14 for the null in rdates_null.
    const struct {
        const char* name;
        std::string_view input;
        std::string want;
    } rows[] = {
        {"object", R"({"rrule":"FREQ=WEEKLY","rdates":[],"exdates":["2024-03-08T09:00:00+01:00"]})",
         R"({"rrule":"FREQ=WEEKLY","rdates":[],"exdates":["2024-03-08T08:00:00Z"]})"},
        {"rrule_missing", R"({"rdates":["2024-03-08T08:00:00Z"],"exdates":[]})",
         R"({"rrule":null,"rdates":["2024-03-08T08:00:00Z"],"exdates":[]})"},
        {"exdates_missing", R"({"rrule":"FREQ=DAILY","rdates":[]})",
         "error: missing field `exdates` at line 1 column 34"},
        {"rdates_null", R"({"rdates":null,"exdates":[]})",
         "error: invalid type: null, expected a sequence at line 1 column 14"},
        {"array", R"([null,[],[]])", R"({"rrule":null,"rdates":[],"exdates":[]})"},
        {"array_of_two", R"([null,[]])",
         "error: invalid length 2, expected struct Recurrence with 3 elements at line 1 column 9"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(from_text_outcome<Recurrence>(row.input), row.want);
    }
}

TEST(MeetLink, Json) {
    // room_id is optional and comes back as null, while url is required. The provider name is
    // matched with its capital letter, and the error is placed at column 21, where the string with
    // the wrong name ends. With two choices the message reads "A or B"; enumerations with three
    // use "one of" and a list.
    const struct {
        const char* name;
        std::string_view input;
        std::string want;
    } rows[] = {
        {"object", R"({"provider":"Other","url":"https://x.example/j/1","room_id":"1"})",
         R"({"provider":"Other","url":"https://x.example/j/1","room_id":"1"})"},
        {"room_missing", R"({"provider":"Vantrel","url":"https://m.example/a"})",
         R"({"provider":"Vantrel","url":"https://m.example/a","room_id":null})"},
        {"url_missing", R"({"provider":"Vantrel","room_id":"a"})",
         "error: missing field `url` at line 1 column 36"},
        {"provider_lower_case", R"({"provider":"vantrel","url":"u"})",
         "error: unknown variant `vantrel`, expected `Vantrel` or `Other` at line 1 column 21"},
        {"array", R"(["Other","u",null])", R"({"provider":"Other","url":"u","room_id":null})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(from_text_outcome<MeetLink>(row.input), row.want);
    }
}

TEST(Calendar, Json) {
    // Has every key in record order, with an explicit null for remote_rev and owner, so the
    // complete object and array rows can all be compared with this one text.
    const std::string written =
        R"({"id":"4","account_id":"2","name":"Work","colour":"#3366ff","remote":{"account_id":"2","remote_id":"cal-1","remote_rev":null},)"
        R"("sync_token":"t-17","is_default":true,"can_write":true,"is_shared":false,"owner":null})";
    // An object may omit sync_token, owner and the nested remote_rev, and each is written back as
    // null. The array form is stricter: nine values are refused even though the tenth, owner, is
    // optional in an object. This differs from Event, where the last two positions may be cut off.
    // Keeping a row for each form guards against changing one of them while working on the other.
    const struct {
        const char* name;
        std::string input;
        std::string want;
    } rows[] = {
        {"written_form", written, written},
        {"sync_token_and_owner_missing",
         R"({"id":"4","account_id":"2","name":"Work","colour":"#3366ff","remote":{"account_id":"2","remote_id":"cal-1"},)"
         R"("is_default":false,"can_write":false,"is_shared":true})",
         R"({"id":"4","account_id":"2","name":"Work","colour":"#3366ff","remote":{"account_id":"2","remote_id":"cal-1","remote_rev":null},)"
         R"("sync_token":null,"is_default":false,"can_write":false,"is_shared":true,"owner":null})"},
        {"colour_missing",
         R"({"id":"4","account_id":"2","name":"Work","remote":{"account_id":"2","remote_id":"cal-1"},)"
         R"("is_default":false,"can_write":false,"is_shared":true})",
         "error: missing field `colour`"},
        {"unknown_key_ignored",
         R"({"id":"4","account_id":"2","name":"Work","colour":"#3366ff","remote":{"account_id":"2","remote_id":"cal-1","remote_rev":null},)"
         R"("sync_token":"t-17","is_default":true,"can_write":true,"is_shared":false,"owner":null,"hidden":true})",
         written},
        {"array",
         R"(["4","2","Work","#3366ff",{"account_id":"2","remote_id":"cal-1","remote_rev":null},"t-17",true,true,false,null])",
         written},
        {"array_of_nine",
         R"(["4","2","Work","#3366ff",{"account_id":"2","remote_id":"cal-1","remote_rev":null},"t-17",true,true,false])",
         "error: invalid length 9, expected struct Calendar with 10 elements"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(from_value_outcome<Calendar>(row.input), row.want);
    }
}

}  // namespace
}  // namespace quorvane::contracts
