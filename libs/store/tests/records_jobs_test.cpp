/*
 * Pins the JSON text of the job records and the exact errors for text they refuse. The tests
 * follow one pattern: a table of named texts gives either the value to read or the message with
 * its column, then a known value is written and compared as a whole string. Because both the
 * messages and the written text are matched literally, a change to member names, member order or
 * declared element counts shows up here. The transfer source test takes its sample from a builder
 * and clears members to cover the defaults.
 */
#include "quorvane/store/records/jobs.hpp"

#include "records_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvane::store::records {
namespace {

using contracts::MessageMeta;
using contracts::TransferPlan;
using contracts::TransferSource;
using testing::at;
using testing::check_reads;
using testing::digest;
using testing::digest_text;
using testing::id;
using testing::ReadCase;

// Scope skips members it does not know and also reads as an array in declaration order. All five
// members are required, even the lists that may be empty.
TEST(RecordJobs, ScopeText) {
    const Scope scope{id(3), {id(10), id(11)}, {}, {id(5)}, true};
    const std::string text =
        R"({"account_id":"3","folder_ids":["10","11"],"calendar_ids":[],"addressbook_ids":["5"],"recursive":true})";
    // Columns count from 1 and mark where reading stopped. A missing member is noticed at the
    // closing brace, which is character 73 in that row, while a bad ID is noticed at the end of
    // its own string: the closing quote of "0" is character 43.
    const ReadCase<Scope> cases[] = {
        {"object", text, scope},
        {"extra_member_skipped",
         R"({"note":1,"account_id":"3","folder_ids":["10","11"],"calendar_ids":[],"addressbook_ids":["5"],"recursive":true})",
         scope},
        {"array", R"(["3",["10","11"],[],["5"],true])", scope},
        {"missing_recursive", R"({"account_id":"3","folder_ids":[],"calendar_ids":[],"addressbook_ids":[]})",
         std::nullopt, "missing field `recursive` at line 1 column 73"},
        {"id_as_number", R"({"account_id":"3","folder_ids":[3]})", std::nullopt,
         "invalid type: integer `3`, expected a string at line 1 column 33"},
        {"bad_id_in_list", R"({"account_id":"3","folder_ids":["1","2","0"]})", std::nullopt,
         "ID must be a positive SQLite row ID at line 1 column 43"},
        {"short_array", R"(["3"])", std::nullopt,
         "invalid length 1, expected struct Scope with 5 elements at line 1 column 5"},
        {"string", R"("3")", std::nullopt,
         "invalid type: string \"3\", expected struct Scope at line 1 column 3"},
    };
    check_reads(cases);
    // Whole-string equality fixes the member order, the quoted IDs, the absence of spaces and the
    // empty list being written as [] instead of left out.
    EXPECT_EQ(to_json(scope), text);
}

// Each predicate gets one kind it accepts and one it must reject, so a predicate that answers the
// same for all kinds fails.
TEST(RecordJobs, KindColumnsAndOptions) {
    EXPECT_TRUE(is_message_transfer(JobKind::MoveMessages));
    EXPECT_FALSE(is_message_transfer(JobKind::CopyEvents));
    EXPECT_TRUE(is_calendar_transfer(JobKind::MoveEvents));
    EXPECT_FALSE(is_calendar_transfer(JobKind::CopyFolder));
    EXPECT_EQ(to_json(JobKind::CopyMessages), R"("CopyMessages")");
    // Any JSON value is an options value; the column's default is an empty object.
    const char* options[] = {"{}", R"({"b":[1,-2,1.5],"a":null})", "[]", "true", R"("x")"};
    // The trace names the text in a failure message. The assertion inside ends the whole test, so
    // texts after a failing one are not tried.
    for (const char* text : options) {
        SCOPED_TRACE(text);
        auto value = from_json<json::Value>(text);
        ASSERT_TRUE(value) << value.error().message;
    }
    // Options are not kept byte for byte: "b" comes first in the input and "a" first in the
    // output. Code comparing stored options as text has to expect this order.
    EXPECT_EQ(to_json(*from_json<json::Value>(R"({"b":1,"a":null})")), R"({"a":null,"b":1})");
}

// The values are positional, so a member added to or moved in TransferSource needs the same change
// here and in the expected text. Flags{true} sets the first flag, seen, and leaves the other six
// false.
TransferSource source() {
    return TransferSource{"Hello",
                          id(7),
                          contracts::RemoteRef{id(3), "m1", std::nullopt},
                          id(10),
                          1234,
                          digest(),
                          MessageMeta{at("2024-05-01T08:00:00Z"), contracts::Flags{true}, {"$label1"}},
                          contracts::Importance::High,
                          {id(2)},
                          -5,
                          false};
}

TEST(RecordJobs, TransferSourceText) {
    const std::string meta =
        R"({"received_at":"2024-05-01T08:00:00Z","flags":{"seen":true,"flagged":false,)"
        R"("answered":false,"forwarded":false,"draft":false,"deleted":false,"junk":false},)"
        R"("keywords":["$label1"]})";
    const std::string text =
        R"({"subject":"Hello","id":"7","remote":{"account_id":"3","remote_id":"m1","remote_rev":null},)"
        R"("folder_id":"10","size":1234,"cached":)" +
        digest_text() + R"(,"meta":)" + meta +
        R"(,"importance":"High","categories":["2"],"followup_due":-5,"followup_done":false})";
    // Clearing these three gives the value expected when the text leaves them out: subject falls
    // back to an empty string, the other two to no value. remote_rev is left out of that text too
    // and is already absent in the sample.
    TransferSource bare = source();
    bare.subject.clear();
    bare.cached.reset();
    bare.followup_due.reset();
    const std::string without_optionals =
        R"({"id":"7","remote":{"account_id":"3","remote_id":"m1"},"folder_id":"10",)"
        R"("size":1234,"meta":)" +
        meta + R"(,"importance":"High","categories":["2"],"followup_done":false})";
    const std::string bad_importance = R"({"importance":"Urgent"})";
    // An empty array reports length 1, not 0, because subject at index 0 has a default and the
    // first element that cannot be filled is id at index 1. Nested records fail at their own end:
    // keywords is missed at the inner brace, character 97, before the outer object closes.
    const ReadCase<TransferSource> cases[] = {
        {"object", text, source()},
        {"defaults", without_optionals, bare},
        {"unknown_importance", bad_importance, std::nullopt,
         "unknown variant `Urgent`, expected one of `Low`, `Normal`, `High` at line 1 column 22"},
        {"without_followup_done",
         R"({"id":"7","remote":["3","m1",null],"folder_id":"10","size":1,"meta":[)"
         R"("2024-05-01T08:00:00Z",[true,false,false,false,false,false,false],[]],)"
         R"("importance":"Low","categories":[]})",
         std::nullopt, "missing field `followup_done` at line 1 column 174"},
        {"empty_array", "[]", std::nullopt,
         "invalid length 1, expected struct TransferSource with 11 elements at line 1 column 2"},
        {"meta_without_keywords",
         R"({"meta":{"received_at":"2024-05-01T08:00:00Z","flags":[true,false,false,false,false,false,false]}})",
         std::nullopt, "missing field `keywords` at line 1 column 97"},
        {"meta_bad_date", R"({"meta":{"received_at":"yesterday"}})", std::nullopt,
         "invalid RFC 3339 date-time at line 1 column 34"},
    };
    check_reads(cases);
    EXPECT_EQ(to_json(source()), text);
}

// Unlike Scope, a plan refuses members it does not know instead of skipping them, so adding a
// member makes new text unreadable to a reader without it.
TEST(RecordJobs, TransferPlanRefusesUnknownMembers) {
    const std::string text =
        R"({"version":1,"target":{"account_id":"3","remote_id":"f","remote_rev":null},"sources":[]})";
    // Unknown and repeated names are refused at the closing quote of the name, before the value is
    // read: "note" ends at character 19. A wrong container is reported just before its opening
    // bracket, so the column there is 47, the colon.
    const ReadCase<TransferPlan> cases[] = {
        {"object", text, TransferPlan{1, contracts::RemoteRef{id(3), "f", std::nullopt}, {}}},
        {"unknown_member", R"({"version":1,"note":0})", std::nullopt,
         "unknown field `note`, expected one of `version`, `target`, `sources` at line 1 column 19"},
        {"duplicate_version", R"({"version":1,"version":2})", std::nullopt,
         "duplicate field `version` at line 1 column 22"},
        {"sources_not_list", R"({"version":1,"target":["3","f",null],"sources":{}})", std::nullopt,
         "invalid type: map, expected a sequence at line 1 column 47"},
    };
    check_reads(cases);
    testing::expect_round_trip<TransferPlan>(text);
}

}  // namespace
}  // namespace quorvane::store::records
