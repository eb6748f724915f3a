/*
 * Checks how attendees and reminders are read from and written to JSON, and how attendee lists are
 * compared regardless of order. attendee_comparison_text turns one attendee into its compact JSON,
 * and attendee_comparison_form turns a list into the sorted texts of its members, so two lists
 * count as the same when their forms are equal. That makes the exact bytes of the JSON part of the
 * comparison: key order, escaping and the difference between a null and an empty name all matter.
 * The attendee helper builds the inputs for the comparison tests.
 */
#include "quorvane/contracts/participants.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "quorvane/json/json.hpp"
#include "record_json_support.hpp"

namespace quorvane::contracts {
namespace {

using testing::from_text_outcome;
using testing::from_value_outcome;

// The address may itself be an object or an array, and role and partstat accept the plain name or
// a one-key object with null. The enum names must match exactly, so neither "required" nor the
// iCalendar spelling REQ-PARTICIPANT is taken. A fault inside the address surfaces as the
// attendee's error, without a prefix saying where it was nested.
TEST(Attendee, Json) {
    const struct {
        const char* name;
        std::string_view input;
        std::string want;
    } rows[] = {
        {"object",
         R"({"address":{"name":"Ann","email":"ann@x.org"},"role":"Chair","partstat":"Accepted","rsvp":true})",
         R"({"address":{"name":"Ann","email":"ann@x.org"},"role":"Chair","partstat":"Accepted","rsvp":true})"},
        {"address_as_array_and_no_name",
         R"({"rsvp":false,"partstat":"Delegated","role":"NonParticipant","address":[null,"b@x"]})",
         R"({"address":{"name":null,"email":"b@x"},"role":"NonParticipant","partstat":"Delegated","rsvp":false})"},
        {"array", R"([{"email":"c@x"},"Optional","Tentative",true])",
         R"({"address":{"name":null,"email":"c@x"},"role":"Optional","partstat":"Tentative","rsvp":true})"},
        {"enum_one_key_objects", R"([{"email":"c@x"},{"Required":null},{"NeedsAction":null},false])",
         R"({"address":{"name":null,"email":"c@x"},"role":"Required","partstat":"NeedsAction","rsvp":false})"},
        {"unknown_key_ignored",
         R"({"address":{"email":"d@x"},"role":"Required","partstat":"Declined","rsvp":false,"cutype":"ROOM"})",
         R"({"address":{"name":null,"email":"d@x"},"role":"Required","partstat":"Declined","rsvp":false})"},
        {"rsvp_missing", R"({"address":{"email":"d@x"},"role":"Required","partstat":"Declined"})",
         "error: missing field `rsvp`"},
        {"role_as_ical_value",
         R"({"address":{"email":"d@x"},"role":"REQ-PARTICIPANT","partstat":"Declined","rsvp":false})",
         "error: unknown variant `REQ-PARTICIPANT`, expected one of `Chair`, `Required`, `Optional`, "
         "`NonParticipant`"},
        {"role_lower_case",
         R"({"address":{"email":"d@x"},"role":"required","partstat":"Declined","rsvp":false})",
         "error: unknown variant `required`, expected one of `Chair`, `Required`, `Optional`, "
         "`NonParticipant`"},
        {"partstat_as_ical_value",
         R"({"address":{"email":"d@x"},"role":"Required","partstat":"NEEDS-ACTION","rsvp":false})",
         "error: unknown variant `NEEDS-ACTION`, expected one of `NeedsAction`, `Accepted`, `Declined`, "
         "`Tentative`, `Delegated`"},
        {"address_without_email",
         R"({"address":{"name":"Ann"},"role":"Required","partstat":"Declined","rsvp":false})",
         "error: missing field `email`"},
        {"array_of_three", R"([{"email":"c@x"},"Optional","Tentative"])",
         "error: invalid length 3, expected struct Attendee with 4 elements"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows use the value route and so expect no position. The list check after the loop
        // uses the text route, where column 67 is the closing quote of "chair" in the second
        // attendee.
        EXPECT_EQ(from_value_outcome<Attendee>(row.input), row.want);
    }
    // A bad attendee fails the whole list.
    EXPECT_EQ(
        from_text_outcome<std::vector<Attendee>>(
            R"([[{"email":"a@x"},"Chair","Accepted",true],[{"email":"b@x"},"chair","Accepted",true]])"),
        "error: unknown variant `chair`, expected one of `Chair`, `Required`, `Optional`, `NonParticipant` "
        "at line 1 column 67");
}

// minutes_before is required and must be a whole number in the i32 range; negative values are
// allowed. The rows take both limits and the numbers one beyond them, so a wider or narrower type
// would fail. A missing description reads as null in the object form, but the array form must have
// both elements, so [5] is rejected.
TEST(Reminder, Json) {
    const struct {
        const char* name;
        std::string_view input;
        std::string want;
    } rows[] = {
        {"object", R"({"minutes_before":15,"description":"Leave now"})",
         R"({"minutes_before":15,"description":"Leave now"})"},
        {"description_missing", R"({"minutes_before":15})", R"({"minutes_before":15,"description":null})"},
        {"negative_fires_after_start", R"({"minutes_before":-15})",
         R"({"minutes_before":-15,"description":null})"},
        {"i32_min", R"([-2147483648,null])", R"({"minutes_before":-2147483648,"description":null})"},
        {"i32_max", R"([2147483647,"x"])", R"({"minutes_before":2147483647,"description":"x"})"},
        {"above_i32", R"({"minutes_before":2147483648})",
         "error: invalid value: integer `2147483648`, expected i32 at line 1 column 28"},
        {"below_i32", R"({"minutes_before":-2147483649})",
         "error: invalid value: integer `-2147483649`, expected i32 at line 1 column 29"},
        {"fraction", R"({"minutes_before":1.5})",
         "error: invalid type: floating point `1.5`, expected i32 at line 1 column 21"},
        {"minutes_missing", R"({"description":"x"})",
         "error: missing field `minutes_before` at line 1 column 19"},
        {"unknown_key_ignored", R"({"minutes_before":0,"action":"DISPLAY"})",
         R"({"minutes_before":0,"description":null})"},
        {"array_of_one", "[5]",
         "error: invalid length 1, expected struct Reminder with 2 elements at line 1 column 3"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The position is that of the last character of the offending number: 2147483648 starts at
        // column 19 and ends at column 28, and the minus sign moves the end of -2147483649 to
        // column 29.
        EXPECT_EQ(from_text_outcome<Reminder>(row.input), row.want);
    }
}

// The name is optional so that std::nullopt and "" remain two different inputs, which the
// comparison must tell apart. The defaults let a test spell out only the fields it is about.
Attendee attendee(std::optional<std::string> name, std::string email,
                  AttendeeRole role = AttendeeRole::Required,
                  ParticipationStatus partstat = ParticipationStatus::NeedsAction, bool rsvp = false) {
    return Attendee{.address = {.name = std::move(name), .email = std::move(email)},
                    .role = role,
                    .partstat = partstat,
                    .rsvp = rsvp};
}

TEST(AttendeeComparisonText, Bytes) {
    const struct {
        const char* name;
        // Names holding a NUL need a std::string with an explicit length: std::string("a\0b", 3)
        // keeps all three bytes, while the same literal without a length would end at "a".
        Attendee attendee;
        std::string_view want;
    } rows[] = {
        {"no_name", attendee(std::nullopt, "a@x.org"),
         R"({"address":{"name":null,"email":"a@x.org"},"role":"Required","partstat":"NeedsAction","rsvp":false})"},
        {"empty_name", attendee("", "a@x.org"),
         R"({"address":{"name":"","email":"a@x.org"},"role":"Required","partstat":"NeedsAction","rsvp":false})"},
        {"every_role_and_status_name",
         attendee("Chair", "c@x", AttendeeRole::Chair, ParticipationStatus::Accepted, true),
         R"({"address":{"name":"Chair","email":"c@x"},"role":"Chair","partstat":"Accepted","rsvp":true})"},
        {"optional_declined", attendee("O", "o@x", AttendeeRole::Optional, ParticipationStatus::Declined),
         R"({"address":{"name":"O","email":"o@x"},"role":"Optional","partstat":"Declined","rsvp":false})"},
        {"non_participant_tentative",
         attendee("N", "n@x", AttendeeRole::NonParticipant, ParticipationStatus::Tentative),
         R"({"address":{"name":"N","email":"n@x"},"role":"NonParticipant","partstat":"Tentative","rsvp":false})"},
        {"delegated", attendee("D", "d@x", AttendeeRole::Required, ParticipationStatus::Delegated),
         R"({"address":{"name":"D","email":"d@x"},"role":"Required","partstat":"Delegated","rsvp":false})"},
        {"quote_backslash_line_feed", attendee("Ann \"The\" B\\C\nD", "a@x"),
         R"({"address":{"name":"Ann \"The\" B\\C\nD","email":"a@x"},"role":"Required","partstat":"NeedsAction","rsvp":false})"},
        {"short_escapes", attendee(std::string("\b\f\r\t"), "a@x"),
         R"({"address":{"name":"\b\f\r\t","email":"a@x"},"role":"Required","partstat":"NeedsAction","rsvp":false})"},
        {"other_control_characters", attendee(std::string("\x01\x1f", 2), "a@x"),
         R"({"address":{"name":"\u0001\u001f","email":"a@x"},"role":"Required","partstat":"NeedsAction","rsvp":false})"},
        {"nul_character", attendee(std::string("a\0b", 3), "a@x"),
         R"({"address":{"name":"a\u0000b","email":"a@x"},"role":"Required","partstat":"NeedsAction","rsvp":false})"},
        {"solidus_and_delete_unescaped", attendee("a/b\x7f", "a@x"),
         "{\"address\":{\"name\":\"a/"
         "b\x7f\",\"email\":\"a@x\"},\"role\":\"Required\",\"partstat\":\"NeedsAction\","
         "\"rsvp\":false}"},
        {"non_ascii_unescaped", attendee("Zo\xc3\xab \xe6\x9d\x8e \xf0\x9f\x93\x85", "zo\xc3\xab@x"),
         "{\"address\":{\"name\":\"Zo\xc3\xab \xe6\x9d\x8e \xf0\x9f\x93\x85\",\"email\":\"zo\xc3\xab@x\"},"
         "\"role\":\"Required\",\"partstat\":\"NeedsAction\",\"rsvp\":false}"},
        {"escapes_in_email_too", attendee(std::nullopt, "\"odd\\\"@x"),
         R"({"address":{"name":null,"email":"\"odd\\\"@x"},"role":"Required","partstat":"NeedsAction","rsvp":false})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text = attendee_comparison_text(row.attendee);
        EXPECT_EQ(text, row.want);
        // It is the record's own compact written form, and reads back to the same attendee.
        EXPECT_EQ(json::to_text(row.attendee), text);
        const auto back = json::from_text<Attendee>(text);
        // The next line dereferences the result, so a failed read has to end the test here, with
        // the reader's message.
        ASSERT_TRUE(back.has_value()) << back.error().message;
        // Reading back must restore each field, so two different attendees in this table cannot
        // share a text.
        EXPECT_EQ(*back, row.attendee);
    }
}

// Lists are compared as collections with counts: order is ignored, but an attendee listed twice
// differs from the same one listed once. A change in any single field makes the lists differ,
// including the letter case of the email and an empty name against none.
TEST(AttendeeComparisonForm, SameAndDifferentLists) {
    const Attendee ann = attendee("Ann", "ann@x.org", AttendeeRole::Chair, ParticipationStatus::Accepted);
    const Attendee bob = attendee("Bob", "bob@x.org");
    const Attendee cy =
        attendee(std::nullopt, "cy@x.org", AttendeeRole::Optional, ParticipationStatus::Tentative, true);
    // Takes a copy of bob and applies one change to it, so a row that uses it once differs from
    // plain bob in just that field. If such a row fails, the form has ignored that field.
    const auto changed = [&](auto change) {
        Attendee a = bob;
        change(a);
        return a;
    };
    // Each row states whether the two forms should be equal, not what they contain; the contents
    // and their order are checked in SortedByBytes.
    const struct {
        const char* name;
        std::vector<Attendee> left;
        std::vector<Attendee> right;
        bool same;
    } rows[] = {
        {"both_empty", {}, {}, true},
        {"same_order", {ann, bob, cy}, {ann, bob, cy}, true},
        {"other_order", {ann, bob, cy}, {cy, ann, bob}, true},
        {"one_twice_against_once", {ann, bob, bob}, {ann, bob}, false},
        {"duplicates_in_other_order", {bob, ann, bob}, {bob, bob, ann}, true},
        {"missing_one", {ann, bob, cy}, {ann, cy}, false},
        {"name_against_none", {bob}, {changed([](Attendee& a) { a.address.name.reset(); })}, false},
        {"empty_name_against_none",
         {changed([](Attendee& a) { a.address.name = ""; })},
         {changed([](Attendee& a) { a.address.name.reset(); })},
         false},
        {"address_case", {bob}, {changed([](Attendee& a) { a.address.email = "Bob@x.org"; })}, false},
        {"role", {bob}, {changed([](Attendee& a) { a.role = AttendeeRole::Optional; })}, false},
        {"status", {bob}, {changed([](Attendee& a) { a.partstat = ParticipationStatus::Declined; })}, false},
        {"rsvp", {bob}, {changed([](Attendee& a) { a.rsvp = true; })}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Comparing the two booleans covers both directions: equal forms where a difference is
        // expected fail just like different forms where the lists should match.
        EXPECT_EQ(attendee_comparison_form(row.left) == attendee_comparison_form(row.right), row.same);
    }
}

// The texts share everything up to the name, so here the name decides the order. The input runs
// from the highest name to the lowest except for a repeated "a", so returning it unsorted would
// fail.
TEST(AttendeeComparisonForm, SortedByBytes) {
    // "Z" < "a" < "\xc3\xa9": byte order, which puts capitals first and non-ASCII (bytes above
    // 0x7f) last; a signed-char comparison would put the non-ASCII name first.
    const std::vector<Attendee> list = {attendee("\xc3\xa9", "e@x"), attendee("a", "a@x"),
                                        attendee("Z", "z@x"), attendee("a", "a@x")};
    // The sorted order takes the list's indexes as 2, 1, 3, 0. Entries 1 and 3 are equal
    // attendees, so which of them comes first cannot be seen.
    const auto form = attendee_comparison_form(list);
    // Four entries means the duplicate was kept. The check also ends the test before the indexing
    // below if the form is shorter.
    ASSERT_EQ(form.size(), 4u);
    EXPECT_EQ(form[0], attendee_comparison_text(list[2]));
    EXPECT_EQ(form[1], attendee_comparison_text(list[1]));
    EXPECT_EQ(form[2], attendee_comparison_text(list[1]));
    EXPECT_EQ(form[3], attendee_comparison_text(list[0]));
    // A name sorts before no name: `"` (0x22) is below `n` of null.
    const auto named_first =
        attendee_comparison_form(std::vector<Attendee>{attendee(std::nullopt, "a@x"), attendee("", "a@x")});
    // The nameless attendee is given first and the email is the same in both, so the named one can
    // only come first through sorting on the name.
    EXPECT_EQ(named_first[0], attendee_comparison_text(attendee("", "a@x")));
}

}  // namespace
}  // namespace quorvane::contracts
