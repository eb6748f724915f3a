/*
 * Fixes the stored spelling of each enumeration listed here and the two types whose cases can
 * carry a value, TaskDate and SyncWindow. For plain enumerations the template expect_names does
 * the work: it walks the names by position, writes and reads every value, and checks the error
 * that lists them. The remaining tests cover what it leaves out: refused forms, names shared by
 * two enumerations, the job state column that holds a name without quotes, and payloads.
 * Spellings, their order and the error wording are all compared exactly.
 */
#include "quorvane/store/records/enumerations.hpp"

#include "quorvane/contracts/account.hpp"
#include "quorvane/contracts/event.hpp"
#include "quorvane/contracts/event_transfer_plan.hpp"
#include "quorvane/contracts/message.hpp"
#include "quorvane/contracts/participants.hpp"
#include "records_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::store::records {
namespace {

using testing::at;
using testing::check_reads;
using testing::ReadCase;
using testing::refusal;

// Every value of E is written as the quoted name at its position, reads back from that string and
// from {"Name":null}, and an unknown name is refused listing the names in order.
template <class E>
void expect_names(std::vector<std::string_view> names, std::string_view listed) {
    // The counts must agree before the loop, since the index serves both as the position in names
    // and as the enumerator's number. That cast needs enumerators numbered from 0 without gaps. A
    // failed ASSERT leaves only this helper, so the calling test still goes on to its next
    // enumeration.
    ASSERT_EQ(std::size(json::Codec<E>::cases), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(std::string(names[i]));
        const auto value = static_cast<E>(i);
        const std::string quoted = "\"" + std::string(names[i]) + "\"";
        EXPECT_EQ(to_json(value), quoted);
        auto from_string = from_json<E>(quoted);
        ASSERT_TRUE(from_string) << from_string.error().message;
        EXPECT_EQ(*from_string, value);
        // The object form with a null payload is accepted on reading only; writing gives the plain
        // string, as checked above.
        auto from_object = from_json<E>("{" + quoted + ":null}");
        ASSERT_TRUE(from_object) << from_object.error().message;
        EXPECT_EQ(*from_object, value);
    }
    // The unknown word is the same for every enumeration, so the error always falls on its closing
    // quote, the sixth character.
    EXPECT_EQ(refusal<E>(R"("nope")"),
              "unknown variant `nope`, expected " + std::string(listed) + " at line 1 column 6");
}

TEST(RecordEnumerations, StoredSpellingsInDeclarationOrder) {
    {
        // The braces end each trace before the next enumeration starts. Together with the name
        // traced inside expect_names, a failure shows both the enumeration and the value.
        SCOPED_TRACE("LocalOpKind");
        // Position in the first list is the enumerator's number: "SetFlags" must be 0 and "SetOof"
        // 18. A value inserted in the middle shifts all later ones, so it has to go into the same
        // place in both lists.
        expect_names<LocalOpKind>(
            {"SetFlags", "SetKeywords", "Move", "Copy", "Delete", "CreateDraft", "UpdateDraft", "Send",
             "CreateFolder", "RenameFolder", "DeleteFolder", "EmptyTrash", "UpsertEvent", "DeleteEvent",
             "UpsertContact", "DeleteContact", "UpsertTask", "DeleteTask", "SetOof"},
            "one of `SetFlags`, `SetKeywords`, `Move`, `Copy`, `Delete`, `CreateDraft`, `UpdateDraft`, "
            "`Send`, "
            "`CreateFolder`, `RenameFolder`, `DeleteFolder`, `EmptyTrash`, `UpsertEvent`, `DeleteEvent`, "
            "`UpsertContact`, `DeleteContact`, `UpsertTask`, `DeleteTask`, `SetOof`");
    }
    {
        SCOPED_TRACE("JobKind");
        expect_names<JobKind>(
            {"CopyMessages", "MoveMessages", "CopyFolder", "MoveFolder", "CopyEvents", "MoveEvents",
             "CopyContacts", "MoveContacts", "Migrate", "ImportFile", "ExportFile"},
            "one of `CopyMessages`, `MoveMessages`, `CopyFolder`, `MoveFolder`, `CopyEvents`, "
            "`MoveEvents`, `CopyContacts`, `MoveContacts`, `Migrate`, `ImportFile`, `ExportFile`");
    }
    {
        SCOPED_TRACE("JobState");
        // JobState is spelled in lower case, as are OsIndexState and TransferStep further down,
        // while the other enumerations use capitalised names. Matching is exact, so the difference
        // matters to stored text.
        expect_names<JobState>({"queued", "running", "paused", "failed", "done", "cancelled"},
                               "one of `queued`, `running`, `paused`, `failed`, `done`, `cancelled`");
    }
    {
        SCOPED_TRACE("TaskStatus");
        expect_names<TaskStatus>({"NeedsAction", "InProgress", "Completed", "Cancelled"},
                                 "one of `NeedsAction`, `InProgress`, `Completed`, `Cancelled`");
    }
    {
        SCOPED_TRACE("Importance");
        expect_names<contracts::Importance>({"Low", "Normal", "High"}, "one of `Low`, `Normal`, `High`");
    }
    {
        SCOPED_TRACE("AccountKind");
        expect_names<contracts::AccountKind>(
            {"Vantrel", "ExchangeEws", "MicrosoftGraph", "Imap", "CalDav", "Pop3", "Gmail", "Local"},
            "one of `Vantrel`, `ExchangeEws`, `MicrosoftGraph`, `Imap`, `CalDav`, `Pop3`, `Gmail`, `Local`");
    }
    {
        SCOPED_TRACE("AttendeeRole");
        expect_names<contracts::AttendeeRole>({"Chair", "Required", "Optional", "NonParticipant"},
                                              "one of `Chair`, `Required`, `Optional`, `NonParticipant`");
    }
    {
        SCOPED_TRACE("ParticipationStatus");
        expect_names<contracts::ParticipationStatus>(
            {"NeedsAction", "Accepted", "Declined", "Tentative", "Delegated"},
            "one of `NeedsAction`, `Accepted`, `Declined`, `Tentative`, `Delegated`");
    }
    {
        SCOPED_TRACE("EventStatus");
        expect_names<contracts::EventStatus>({"Tentative", "Confirmed", "Cancelled"},
                                             "one of `Tentative`, `Confirmed`, `Cancelled`");
    }
    {
        SCOPED_TRACE("Transparency");
        // With only two names the error says "`Free` or `Busy`" and drops the words "one of", so
        // the helper takes the whole phrase and not just the names.
        expect_names<contracts::Transparency>({"Free", "Busy"}, "`Free` or `Busy`");
    }
    {
        SCOPED_TRACE("MeetProvider");
        expect_names<contracts::MeetProvider>({"Vantrel", "Other"}, "`Vantrel` or `Other`");
    }
    {
        SCOPED_TRACE("OsIndexState");
        expect_names<contracts::OsIndexState>({"none", "indexed", "stale"},
                                              "one of `none`, `indexed`, `stale`");
    }
    {
        SCOPED_TRACE("TransferStep");
        expect_names<contracts::TransferStep>(
            {"staged", "imported", "verified", "source_deleted", "done", "skipped"},
            "one of `staged`, `imported`, `verified`, `source_deleted`, `done`, `skipped`");
    }
}

TEST(RecordEnumerations, RefusedForms) {
    // Names are never matched by ignoring case or a missing underscore. The object form must hold
    // exactly one member whose value is null: an unknown name is refused at the end of its key,
    // before the payload, and a second member is refused at column 12, the end of the first null.
    // Input that is neither a string nor an object, such as null, a number or a bare word, gives
    // "expected value" at column 1.
    const struct {
        const char* name;
        std::string actual;
        std::string_view want;
    } cases[] = {
        {"lower_case_name", refusal<contracts::Importance>(R"("high")"),
         "unknown variant `high`, expected one of `Low`, `Normal`, `High` at line 1 column 6"},
        {"upper_case_name", refusal<contracts::Importance>(R"("HIGH")"),
         "unknown variant `HIGH`, expected one of `Low`, `Normal`, `High` at line 1 column 6"},
        {"capitalised_index_state", refusal<contracts::OsIndexState>(R"("Indexed")"),
         "unknown variant `Indexed`, expected one of `none`, `indexed`, `stale` at line 1 column 9"},
        {"step_without_underscore", refusal<contracts::TransferStep>(R"("sourcedeleted")"),
         "unknown variant `sourcedeleted`, expected one of `staged`, `imported`, `verified`, "
         "`source_deleted`, "
         "`done`, `skipped` at line 1 column 15"},
        {"unknown_provider", refusal<contracts::MeetProvider>(R"("Zoom")"),
         "unknown variant `Zoom`, expected `Vantrel` or `Other` at line 1 column 6"},
        {"object_payload_not_null", refusal<contracts::Transparency>(R"({"Busy":true})"),
         "invalid type: boolean `true`, expected unit at line 1 column 12"},
        {"object_second_member", refusal<contracts::Transparency>(R"({"Busy":null,"Free":null})"),
         "expected value at line 1 column 12"},
        {"empty_object", refusal<contracts::Transparency>("{}"), "expected value at line 1 column 2"},
        {"object_unknown_name", refusal<contracts::Transparency>(R"({"Open":null})"),
         "unknown variant `Open`, expected `Free` or `Busy` at line 1 column 7"},
        {"null_for_required", refusal<contracts::EventStatus>("null"), "expected value at line 1 column 1"},
        {"number", refusal<contracts::EventStatus>("1"), "expected value at line 1 column 1"},
        {"bare_word", refusal<contracts::EventStatus>("Tentative"), "expected value at line 1 column 1"},
        {"lower_case_kind", refusal<LocalOpKind>(R"("setflags")"),
         "unknown variant `setflags`, expected one of `SetFlags`, `SetKeywords`, `Move`, `Copy`, `Delete`, "
         "`CreateDraft`, `UpdateDraft`, `Send`, `CreateFolder`, `RenameFolder`, `DeleteFolder`, "
         "`EmptyTrash`, "
         "`UpsertEvent`, `DeleteEvent`, `UpsertContact`, `DeleteContact`, `UpsertTask`, `DeleteTask`, "
         "`SetOof` "
         "at line 1 column 10"},
        {"kind_without_quotes", refusal<LocalOpKind>("SetFlags"), "expected value at line 1 column 1"},
        {"job_kind_without_quotes", refusal<JobKind>("CopyMessages"), "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.want);
    }
}

TEST(RecordEnumerations, SharedNamesBelongToEachList) {
    auto event_status = from_json<contracts::EventStatus>(R"("Tentative")");
    auto partstat = from_json<contracts::ParticipationStatus>(R"("Tentative")");
    ASSERT_TRUE(event_status && partstat);
    // The same word has a different number in each enumeration: it is the first event status, 0,
    // but the fourth participation status, 3. The type asked for decides which list is searched.
    EXPECT_EQ(static_cast<int>(*event_status), 0);
    EXPECT_EQ(static_cast<int>(*partstat), 3);
    // Null is refused for a plain enumeration but reads as an empty optional, so the wrapper is
    // what makes a column or member nullable.
    auto optional_partstat = from_json<std::optional<contracts::ParticipationStatus>>("null");
    ASSERT_TRUE(optional_partstat);
    EXPECT_FALSE(optional_partstat->has_value());
}

TEST(RecordEnumerations, JobStateColumnHoldsTheBareName) {
    // The column gets the name without quotes, unlike to_json, which would write "cancelled" with
    // them.
    EXPECT_EQ(job_state_column_text(JobState::cancelled), "cancelled");
    // The error positions fit a column text that is put between quotes and then read as JSON.
    // `Queued` has 6 letters, so its closing quote is at column 8. A value that already has quotes
    // yields an empty name that ends at column 2, which is why the refused variant is shown as
    // empty.
    const struct {
        const char* name;
        std::string_view column;
        std::optional<JobState> want;
        std::string_view error;
    } cases[] = {
        {"bare_name", "queued", JobState::queued, ""},
        {"last", "cancelled", JobState::cancelled, ""},
        {"quoted_in_column", "\"queued\"", std::nullopt,
         "unknown variant ``, expected one of `queued`, `running`, `paused`, `failed`, `done`, `cancelled` "
         "at "
         "line 1 column 2"},
        {"capitalised", "Queued", std::nullopt,
         "unknown variant `Queued`, expected one of `queued`, `running`, `paused`, `failed`, `done`, "
         "`cancelled` "
         "at line 1 column 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = job_state_from_column(c.column);
        if (c.want) {
            ASSERT_TRUE(state) << state.error().message;
            EXPECT_EQ(*state, *c.want);
        } else {
            ASSERT_FALSE(state);
            EXPECT_EQ(state.error().message, c.error);
        }
    }
}

TEST(RecordEnumerations, TaskDateCarriesADateTextOrAnInstant) {
    // A Date keeps its text as given and is not checked, so even "someday" is accepted; callers
    // cannot rely on it being a calendar date. An Instant is parsed and turned into UTC. Both
    // cases need a payload, so the name alone is refused, and null is accepted here only because
    // the table reads an optional.
    const ReadCase<std::optional<TaskDate>> cases[] = {
        {"date_text_kept", R"({"Date":"2024-05-01"})", std::optional(TaskDate{TaskDate::Date{"2024-05-01"}})},
        {"date_text_unchecked", R"({"Date":"someday"})", std::optional(TaskDate{TaskDate::Date{"someday"}})},
        {"instant_to_utc", R"({"Instant":"2024-05-01T10:00:00+02:00"})",
         std::optional(TaskDate{TaskDate::Instant{at("2024-05-01T08:00:00Z")}})},
        {"null", "null", std::optional<TaskDate>()},
        {"bare_date", R"("Date")", std::nullopt,
         "invalid type: unit variant, expected newtype variant at line 1 column 6"},
        {"bare_instant", R"("Instant")", std::nullopt,
         "invalid type: unit variant, expected newtype variant at line 1 column 9"},
        {"unknown_case", R"({"Day":"x"})", std::nullopt,
         "unknown variant `Day`, expected `Date` or `Instant` at line 1 column 6"},
        {"instant_not_text", R"({"Instant":5})", std::nullopt,
         "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column "
         "12"},
    };
    check_reads(cases);
    // The offset is gone on writing as well: 10:00+02:00 is written as 08:00Z, so text with an
    // offset does not come back byte for byte.
    EXPECT_EQ(to_json(TaskDate{TaskDate::Instant{at("2024-05-01T10:00:00+02:00")}}),
              R"({"Instant":"2024-05-01T08:00:00Z"})");
    testing::expect_round_trip<TaskDate>(R"({"Date":"2024-05-01"})");
}

TEST(RecordEnumerations, SyncWindowIsAllOrDays) {
    using W = contracts::SyncWindow;
    // All has no payload and may be a string or an object holding null, while Days needs a number
    // that fits in 16 unsigned bits. Zero is a valid count and stays distinct from All; 65536 is
    // one above the largest value and is refused, not wrapped to 0. A null payload does not stand
    // for All either. A plain 30 is refused because the case name is required.
    const ReadCase<W> cases[] = {
        {"all", R"("All")", W(W::All{})},
        {"all_object", R"({"All":null})", W(W::All{})},
        {"days", R"({"Days":30})", W(W::Days{30})},
        {"zero_days", R"({"Days":0})", W(W::Days{0})},
        {"bare_days", R"("Days")", std::nullopt,
         "invalid type: unit variant, expected newtype variant at line 1 column 6"},
        {"days_above_u16", R"({"Days":65536})", std::nullopt,
         "invalid value: integer `65536`, expected u16 at line 1 column 13"},
        {"days_negative", R"({"Days":-1})", std::nullopt,
         "invalid value: integer `-1`, expected u16 at line 1 column 10"},
        {"days_null", R"({"Days":null})", std::nullopt,
         "invalid type: null, expected u16 at line 1 column 12"},
        {"unknown_member", R"({"Weeks":2})", std::nullopt,
         "unknown variant `Weeks`, expected `Days` or `All` at line 1 column 8"},
        {"unknown_string", R"("Forever")", std::nullopt,
         "unknown variant `Forever`, expected `Days` or `All` at line 1 column 9"},
        {"number", "30", std::nullopt, "expected value at line 1 column 1"},
    };
    check_reads(cases);
    EXPECT_EQ(to_json(W(W::Days{30})), R"({"Days":30})");
    // Of the two forms that read as All, only the plain string is written.
    EXPECT_EQ(to_json(W(W::All{})), R"("All")");
}

}  // namespace
}  // namespace quorvane::store::records
