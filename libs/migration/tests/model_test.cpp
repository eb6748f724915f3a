/*
 * Pins down the JSON form of the migration records: names, member order, nulls, and which texts
 * are refused. Small builder functions make sample records, and the tests write them with
 * json::to_text, compare the exact text, and read texts back with json::from_text. Most refusals
 * go through read_record, which gives the journal's general message, while a few tests read
 * directly to see the reader's own reason. The builders and the expected JSON constants describe
 * the same values, so they have to be changed together. The last test checks the type descriptions
 * by field position.
 */
#include "quorvane/migration/model.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorvane/json/codec.hpp"
#include "quorvane/migration/error.hpp"

namespace quorvane::migration::model {
namespace {

// The result is used without a check, so pass only numbers that make a valid id; the tests here
// use 3 and 9.
LocalId id(std::int64_t value) {
    return *LocalId::from_row_id(value);
}

// Leaving out rev gives an empty revision, which is written as "remote_rev":null and not dropped.
RemoteRef ref(std::int64_t account, std::string remote, std::optional<std::string> rev = std::nullopt) {
    return RemoteRef{id(account), std::move(remote), std::move(rev)};
}

// Reads `text` as T and, on failure, answers the journal's text for it.
template <class T>
std::expected<T, std::string> read_record(std::string_view text) {
    auto value = json::from_text<T>(text);
    // from_json puts the journal's message in place of the reader's, so the tests that use this
    // helper expect one and the same text for quite different mistakes.
    if (!value) return std::unexpected(from_json(value.error()).message());
    return *value;
}

// Checks the names in three ways: kind to text, text to kind, and the kind as a JSON string.
TEST(DataKind, WireNames) {
    const struct {
        DataKind kind;
        std::string_view wire;
    } cases[] = {{DataKind::Mail, "mail"},
                 {DataKind::Calendar, "calendar"},
                 {DataKind::Contacts, "contacts"},
                 {DataKind::Tasks, "tasks"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        EXPECT_EQ(wire_name(c.kind), c.wire);
        EXPECT_EQ(data_kind_of(c.wire), c.kind);
        EXPECT_EQ(json::to_text(c.kind), "\"" + std::string(c.wire) + "\"");
    }
    // The match is exact and depends on case. The empty string and near misses such as "task" give
    // no kind, with no fallback to a default.
    for (std::string_view bad : {"Mail", "email", "MAIL", "", "task"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(data_kind_of(bad), std::nullopt);
    }
}

// inbox_json below spells out this same folder, so a value changed here must be changed there as
// well.
RemoteFolder inbox() {
    return RemoteFolder{.remote = ref(3, "INBOX"),
                        .parent = std::nullopt,
                        .name = "Inbox",
                        .full_path = "Inbox",
                        .role = contracts::FolderRole::Inbox,
                        .counts = {.total = 4, .unread = 1},
                        .is_subscribed = true};
}

// Has a folder and no target. Together with calendar_collection, which has it the other way round,
// each of the two optional members is tested both set and empty.
Collection mail_collection() {
    return Collection{.key = "mail:INBOX",
                      .kind = DataKind::Mail,
                      .remote = ref(3, "INBOX"),
                      .name = "Inbox",
                      .folder = inbox(),
                      .target = std::nullopt};
}

// The remote carries a revision and the target does not, so both forms of remote_rev appear in one
// record.
Collection calendar_collection() {
    return Collection{.key = "calendar:cal-1",
                      .kind = DataKind::Calendar,
                      .remote = ref(3, "cal-1", "e1"),
                      .name = "Work",
                      .folder = std::nullopt,
                      .target = ref(9, "dest-cal")};
}

// The text expected for inbox(), with no spaces and the members in their declared order.
constexpr std::string_view inbox_json =
    R"({"remote":{"account_id":"3","remote_id":"INBOX","remote_rev":null},"parent":null,"name":"Inbox",)"
    R"("full_path":"Inbox","role":"inbox","counts":{"total":4,"unread":1},"is_subscribed":true})";

// The whole text is compared, so a renamed or moved member, an added space or a null left out
// would fail here. Journals keep such texts, which makes the form more than a matter of style.
TEST(Collection, WrittenCompactInOrderWithNulls) {
    EXPECT_EQ(
        json::to_text(mail_collection()),
        std::string(R"({"key":"mail:INBOX","kind":"mail","remote":{"account_id":"3","remote_id":"INBOX",)") +
            R"("remote_rev":null},"name":"Inbox","folder":)" + std::string(inbox_json) +
            R"(,"target":null})");
    EXPECT_EQ(json::to_text(calendar_collection()),
              R"({"key":"calendar:cal-1","kind":"calendar","remote":{"account_id":"3","remote_id":"cal-1",)"
              R"("remote_rev":"e1"},"name":"Work","folder":null,"target":{"account_id":"9",)"
              R"("remote_id":"dest-cal","remote_rev":null}})");
}

TEST(Collection, Reads) {
    // The texts are std::string because the round-trip rows are made at run time. A missing folder
    // reads the same as null, and in the array form position decides: key, kind, remote, name,
    // folder, target. Refused are a missing required member, a member given twice, an account id
    // written as a number, and an array that ends too early.
    const struct {
        const char* name;
        std::string text;
        std::expected<Collection, std::string> want;
    } cases[] = {
        {"round_trip_mail", json::to_text(mail_collection()), mail_collection()},
        {"round_trip_calendar", json::to_text(calendar_collection()), calendar_collection()},
        {"members_in_any_order_optionals_missing",
         R"({"name":"Work","remote":{"account_id":"3","remote_id":"cal-1","remote_rev":"e1"},)"
         R"("target":{"account_id":"9","remote_id":"dest-cal","remote_rev":null},"kind":"calendar",)"
         R"("key":"calendar:cal-1"})",
         calendar_collection()},
        {"array_form",
         R"(["calendar:cal-1","calendar",{"account_id":"3","remote_id":"cal-1","remote_rev":"e1"},"Work",null,)"
         R"({"account_id":"9","remote_id":"dest-cal","remote_rev":null}])",
         calendar_collection()},
        {"kind_capitalised",
         R"({"key":"k","kind":"Mail","remote":{"account_id":"3","remote_id":"r",)"
         R"("remote_rev":null},"name":"n"})",
         std::unexpected("Invalid migration record")},
        {"kind_email",
         R"({"key":"k","kind":"email","remote":{"account_id":"3","remote_id":"r",)"
         R"("remote_rev":null},"name":"n"})",
         std::unexpected("Invalid migration record")},
        {"missing_key",
         R"({"kind":"mail","remote":{"account_id":"3","remote_id":"r","remote_rev":null},"name":"n"})",
         std::unexpected("Invalid migration record")},
        {"duplicate_name",
         R"({"key":"k","kind":"mail","remote":{"account_id":"3","remote_id":"r",)"
         R"("remote_rev":null},"name":"n","name":"m"})",
         std::unexpected("Invalid migration record")},
        {"account_id_as_number",
         R"({"key":"k","kind":"mail","remote":{"account_id":3,"remote_id":"r",)"
         R"("remote_rev":null},"name":"n"})",
         std::unexpected("Invalid migration record")},
        {"array_too_short", R"(["k","mail"])", std::unexpected("Invalid migration record")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the expected objects as a whole, so a record read where a refusal was due fails
        // just as a wrong record or a wrong message does.
        EXPECT_EQ(read_record<Collection>(c.text), c.want);
    }
}

// The reader's own texts, for the records the journal keeps: callers see only "Invalid migration
// record", but the refusal must come from the rule that was broken.
TEST(Collection, RefusalReasons) {
    // The column counts characters from 1. In the first text the value "Mail" takes columns 19 to
    // 24 and the error points at its closing quote. In the second the gap is noticed at the
    // closing brace, column 11. Other members are missing as well, but the first one in declared
    // order is named.
    const struct {
        const char* name;
        std::string_view text;
        std::string_view want;
    } cases[] = {
        {"kind", R"({"key":"k","kind":"Mail"})",
         "unknown variant `Mail`, expected one of `mail`, `calendar`, `contacts`, `tasks` at line 1 column "
         "24"},
        {"missing", R"({"key":"k"})", "missing field `kind` at line 1 column 11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reads without read_record, since that helper would replace the text being checked.
        auto r = json::from_text<Collection>(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want);
    }
}

// Holds both sample collections, so a round trip of the plan also passes through a set and an
// empty folder and target.
Plan sample_plan() {
    return Plan{.source = id(3),
                .target = id(9),
                .source_email = "a@old.example",
                .target_email = "a@new.example",
                .collections = {mail_collection(), calendar_collection()}};
}

TEST(Plan, WrittenWithIdsAsDecimalText) {
    Plan plan = sample_plan();
    // Cut down to one collection to keep the expected text short. Its own form is taken from
    // to_text here, as the Collection test above already fixes it character by character.
    plan.collections = {calendar_collection()};
    EXPECT_EQ(json::to_text(plan),
              R"({"source":"3","target":"9","source_email":"a@old.example","target_email":"a@new.example",)"
              R"("collections":[)" +
                  json::to_text(calendar_collection()) + "]}");
}

TEST(Plan, Reads) {
    // Account ids must be decimal text: the number 3 is refused, and so is "0". An empty list of
    // collections can be read, but leaving the member out is an error. A complete plan followed by
    // more text is refused too, so a record with something added at its end does not pass for a
    // good one.
    const struct {
        const char* name;
        std::string text;
        std::expected<Plan, std::string> want;
    } cases[] = {
        {"round_trip", json::to_text(sample_plan()), sample_plan()},
        {"array_form", R"(["3","9","a@old.example","a@new.example",[]])",
         Plan{id(3), id(9), "a@old.example", "a@new.example", {}}},
        {"source_as_number",
         R"({"source":3,"target":"9","source_email":"","target_email":"","collections":[]})",
         std::unexpected("Invalid migration record")},
        {"source_zero", R"({"source":"0","target":"9","source_email":"","target_email":"","collections":[]})",
         std::unexpected("Invalid migration record")},
        {"missing_collections", R"({"source":"3","target":"9","source_email":"","target_email":""})",
         std::unexpected("Invalid migration record")},
        {"trailing_text", json::to_text(sample_plan()) + " x", std::unexpected("Invalid migration record")},
        {"not_json", "plan", std::unexpected("Invalid migration record")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_record<Plan>(c.text), c.want);
    }
}

// Both optional members are set here, and bare_info leaves both empty.
RetryInfo throttled_info() {
    return RetryInfo{.side = "destination",
                     .operation = "import",
                     .server = "jmap.example",
                     .http_status = 429,
                     .reason = "rate_limit",
                     .delay_seconds = 120,
                     .server_delay = true};
}

RetryInfo bare_info() {
    return RetryInfo{.side = "source",
                     .operation = "inventory",
                     .server = std::nullopt,
                     .http_status = std::nullopt,
                     .reason = "connection",
                     .delay_seconds = 60,
                     .server_delay = false};
}

// Empty optional members are written as null. The reader accepts them left out as well, but the
// writer keeps the full set of members.
TEST(RetryInfo, Writes) {
    EXPECT_EQ(json::to_text(throttled_info()),
              R"({"side":"destination","operation":"import","server":"jmap.example","http_status":429,)"
              R"("reason":"rate_limit","delay_seconds":120,"server_delay":true})");
    EXPECT_EQ(json::to_text(bare_info()),
              R"({"side":"source","operation":"inventory","server":null,"http_status":null,)"
              R"("reason":"connection","delay_seconds":60,"server_delay":false})");
}

TEST(RetryInfo, Reads) {
    // 65536 is one more than the largest 16-bit number, 65535, so that status must be refused and
    // not wrapped round to 0. In the same way a delay of -1 must not turn into a huge unsigned
    // one, and a delay given as text is not converted.
    const struct {
        const char* name;
        std::string text;
        std::expected<RetryInfo, std::string> want;
    } cases[] = {
        {"round_trip", json::to_text(throttled_info()), throttled_info()},
        {"optionals_missing",
         R"({"side":"source","operation":"inventory","reason":"connection","delay_seconds":60,"server_delay":false})",
         bare_info()},
        {"array_form", R"(["source","inventory",null,null,"connection",60,false])", bare_info()},
        {"status_beyond_u16",
         R"({"side":"s","operation":"o","http_status":65536,"reason":"r","delay_seconds":1,"server_delay":false})",
         std::unexpected("Invalid migration record")},
        {"negative_delay",
         R"({"side":"s","operation":"o","reason":"r","delay_seconds":-1,"server_delay":false})",
         std::unexpected("Invalid migration record")},
        {"delay_as_text",
         R"({"side":"s","operation":"o","reason":"r","delay_seconds":"1","server_delay":false})",
         std::unexpected("Invalid migration record")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_record<RetryInfo>(c.text), c.want);
    }
}

TEST(Selection, Reads) {
    const Selection mail{"mail:INBOX", std::nullopt};
    const Selection calendar{"calendar:c", ref(9, "d", "r")};
    // The expected errors are the reader's own, with the column where the bad value ends: the
    // number 1 stands at column 8 of its text, and "d" takes columns 21 to 23. A missing target
    // and a null one both give a selection without a target, and unknown members are ignored.
    const struct {
        const char* name;
        std::string_view text;
        std::expected<Selection, std::string> want;
    } cases[] = {
        {"target_null", R"({"key":"mail:INBOX","target":null})", mail},
        {"target_missing", R"({"key":"mail:INBOX"})", mail},
        {"extra_member_ignored", R"({"key":"mail:INBOX","checked":true})", mail},
        {"with_target",
         R"({"target":{"account_id":"9","remote_id":"d","remote_rev":"r"},"key":"calendar:c"})", calendar},
        {"key_number", R"({"key":1})",
         std::unexpected("invalid type: integer `1`, expected a string at line 1 column 8")},
        {"target_text", R"({"key":"k","target":"d"})",
         std::unexpected("invalid type: string \"d\", expected struct RemoteRef at line 1 column 23")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = json::from_text<Selection>(c.text);
        // The two outcomes are checked separately so that a failure can print the reader's
        // message, and so that no error is asked of a successful read.
        if (c.want) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, *c.want);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.want.error());
        }
    }
}

// A run with nothing to report: zero counts and empty optional members. quiet_run_json gives the
// text for this same value, and the tests below change a copy when they need more.
RunView quiet_run() {
    RunView view{.id = "12",
                 .source = id(3),
                 .target = id(9),
                 .state = "running",
                 .phase = "inventory",
                 .source_email = "a@old.example",
                 .target_email = "a@new.example",
                 .created_at = 1700000000,
                 .finished_at = std::nullopt,
                 .retry_at = std::nullopt,
                 .detail = std::nullopt,
                 .retry_info = std::nullopt,
                 .current_collection = std::nullopt,
                 .inventory_complete = false,
                 .counts = {},
                 .kinds = {},
                 .collections_done = 0,
                 .collections_total = 2};
    // Adds one entry per kind in the order of all_data_kinds, which the expected text follows:
    // mail, calendar, contacts, tasks.
    for (DataKind k : all_data_kinds)
        view.kinds.push_back(KindCounts{k, {}});
    return view;
}

constexpr std::string_view zero_counts =
    R"({"total":0,"verified":0,"already_present":0,"failed":0,"bytes":0,"attachments":0})";

// The zero counts go in five times, once for the run as a whole and once for each of the four
// kinds.
std::string quiet_run_json() {
    const std::string z(zero_counts);
    return R"({"id":"12","source":"3","target":"9","state":"running","phase":"inventory",)"
           R"("source_email":"a@old.example","target_email":"a@new.example","created_at":1700000000,)"
           R"("finished_at":null,"retry_at":null,"detail":null,"retry_info":null,"current_collection":null,)"
           R"("inventory_complete":false,"counts":)" +
           z + R"(,"kinds":[{"kind":"mail","counts":)" + z + R"(},{"kind":"calendar","counts":)" + z +
           R"(},{"kind":"contacts","counts":)" + z + R"(},{"kind":"tasks","counts":)" + z +
           R"(}],"collections_done":0,"collections_total":2})";
}

TEST(RunView, WritesEveryMemberInOrder) {
    EXPECT_EQ(json::to_text(quiet_run()), quiet_run_json());

    // A copy with the optional members filled in. Here the state is plain text that is set by
    // hand; writing the record works nothing out from retry_at.
    RunView waiting = quiet_run();
    waiting.state = "waiting";
    waiting.retry_at = 1700000121;
    waiting.detail = "Provider temporarily throttled requests";
    waiting.retry_info = throttled_info();
    // A time before 1970 must keep its sign when written and read.
    waiting.created_at = -5;
    const std::string text = json::to_text(waiting);
    // Looks for the stretch of text that changed, since the first check already fixed the rest.
    // The full text is printed if it is not found.
    EXPECT_NE(
        text.find(
            R"("created_at":-5,"finished_at":null,"retry_at":1700000121,)"
            R"("detail":"Provider temporarily throttled requests","retry_info":{"side":"destination",)"),
        std::string::npos)
        << text;
    // Reading back covers the members that the fragment leaves out, such as the rest of the retry
    // record.
    EXPECT_EQ(json::from_text<RunView>(text), waiting);
}

TEST(Report, WritesRunFailuresScope) {
    // An empty list of failures is written as [] and not left out, so a reader finds the member in
    // either case.
    const Report report{quiet_run(), {}, "note"};
    EXPECT_EQ(json::to_text(report), R"({"run":)" + quiet_run_json() + R"(,"failures":[],"scope":"note"})");
    const Report failed{quiet_run(), {Failure{"mail", "m-1", "Item not found"}}, "note"};
    EXPECT_EQ(json::to_text(failed),
              R"({"run":)" + quiet_run_json() +
                  R"(,"failures":[{"kind":"mail","source_id":"m-1","reason":"Item not found"}],)"
                  R"("scope":"note"})");
}

TEST(Catalog, Writes) {
    const Catalog catalog{{calendar_collection()}, {Destination{DataKind::Tasks, ref(9, "t"), "Todo"}}};
    const std::string text = json::to_text(catalog);
    // The opening brace, the quoted name, the colon and the bracket make 13 + 3 = 16 characters.
    // This check and the next pin the two ends of the text, and the round trip covers what lies
    // between them.
    EXPECT_EQ(text.substr(0, 16), R"({"collections":[)");
    EXPECT_NE(text.find(R"(],"destinations":[{"kind":"tasks","remote":{"account_id":"9","remote_id":"t",)"
                        R"("remote_rev":null},"name":"Todo"}]})"),
              std::string::npos);
    EXPECT_EQ(json::from_text<Catalog>(text), catalog);
}

// Checks the descriptions that contracts::Describe gives for these types. Fields are looked up by
// position, so adding or moving a member of RunView or Collection shifts the numbers used here.
TEST(MigrationTypeDescriptions, NamesModuleAndFieldOrder) {
    const auto run = contracts::Describe<RunView>::describe();
    EXPECT_EQ(run.name, "RunView");
    EXPECT_EQ(run.module_path, "quorvane_migration::model");
    EXPECT_EQ(run.documentation, "");
    // std::get throws if the shape is not a record, which also fails the test.
    const auto& fields = std::get<contracts::TypeDescription::Record>(run.shape).fields;
    // ASSERT, because the lines below index up to 17 and would read past the end of a shorter
    // list.
    ASSERT_EQ(fields.size(), 18u);
    EXPECT_EQ(fields[0].name, "id");
    EXPECT_EQ(fields[1].type.name, "LocalId");
    // Position 8 is finished_at, a signed 64-bit number that may be null.
    EXPECT_EQ(fields[8].type,
              contracts::TypeRef::nullable(contracts::TypeRef::number_of(contracts::NumberType::i64)));
    EXPECT_FALSE(fields[8].optional);  // present as null, never left out
    EXPECT_EQ(fields[11].type.kind, contracts::TypeRef::Kind::nullable);
    // A nullable type carries the type it wraps as its first argument, so the record's name is
    // found one level down.
    EXPECT_EQ(fields[11].type.arguments[0].name, "RetryInfo");
    EXPECT_EQ(fields[15].type.kind, contracts::TypeRef::Kind::list);
    EXPECT_EQ(fields[17].name, "collections_total");

    const auto kind = contracts::Describe<DataKind>::describe();
    const auto& cases = std::get<contracts::TypeDescription::Enumeration>(kind.shape).cases;
    // Stops the test before the last case is read by its index if one has gone missing.
    ASSERT_EQ(cases.size(), 4u);
    EXPECT_EQ(cases[0].name, "mail");
    EXPECT_EQ(cases[3].name, "tasks");

    const auto collection = contracts::Describe<Collection>::describe();
    const auto& cfields = std::get<contracts::TypeDescription::Record>(collection.shape).fields;
    // Position 4 is folder. Its type comes from the contracts module, so the qualified name must
    // give that module and not the one that describes Collection.
    EXPECT_EQ(cfields[4].type.arguments[0].qualified_name, "quorvane_contracts::support::RemoteFolder");
}

}  // namespace
}  // namespace quorvane::migration::model
