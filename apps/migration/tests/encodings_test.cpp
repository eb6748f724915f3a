// The one JSON form of every record that crosses the command boundary or lies in a journal column,
// and the decoders of the records the journal and the arguments read back.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane/app/arguments.hpp"
#include "quorvane/app/registry.hpp"
#include "quorvane/contracts/account.hpp"
#include "quorvane/core/core_error.hpp"
#include "quorvane/json/json.hpp"
#include "quorvane/migration/model.hpp"
#include "quorvane/migration/report.hpp"

namespace quorvane::app {
namespace {

using contracts::LocalId;
using contracts::RemoteRef;
using migration::model::Collection;
using migration::model::DataKind;

LocalId id(std::int64_t row) {
    return *LocalId::from_row_id(row);
}

struct Row {
    std::string name;
    std::string written;
    std::string expected;
};

void check(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.written, row.expected);
    }
}

contracts::Account sample_account() {
    contracts::CapabilitySet capabilities;
    capabilities.mail = true;
    capabilities.keyword_limit = 4294967295U;
    return contracts::Account{
        .id = id(7),
        .kind = contracts::AccountKind::Imap,
        .display_name = "Ann",
        .email = "ann@example.test",
        .colour = "#2f6db5",
        .order = -3,
        .sync_window = contracts::SyncWindow::Days{30},
        .capabilities = capabilities,
        .identities = {contracts::Identity{"Ann", "ann@example.test", std::nullopt, "--\nAnn", std::nullopt,
                                           true}},
        .credential_ref = std::nullopt,
        .oauth = contracts::OAuthState{"google", {"mail"}, *text::Instant::from_unix(1700000000, 500000000)},
        .status = contracts::AccountStatus::Error{"bad \"quote\""}};
}

TEST(Encodings, WriteEveryMemberInFieldOrderWithNullForAbsentValues) {
    const RemoteRef bare{id(7), "m/1", std::nullopt};
    Collection calendar{.key = "calendar:c1", .kind = DataKind::Calendar, .remote = bare, .name = "Work"};
    contracts::AccountSettings settings{contracts::AccountKind::Imap,
                                        "a@b.test",
                                        "A",
                                        "#fff",
                                        contracts::SyncWindow::All{},
                                        {{"smtp_host", "s"}, {"imap_host", "i"}}};
    const migration::model::RunView view{.id = "12",
                                         .source = id(1),
                                         .target = id(2),
                                         .state = "running",
                                         .phase = "inventory",
                                         .source_email = "s@x.test",
                                         .target_email = "t@x.test",
                                         .created_at = -5};
    check({
        {"RemoteRef without revision", json::to_text(bare),
         R"({"account_id":"7","remote_id":"m/1","remote_rev":null})"},
        {"Collection without folder and target", json::to_text(calendar),
         R"({"key":"calendar:c1","kind":"calendar","remote":{"account_id":"7","remote_id":"m/1","remote_rev":null},)"
         R"("name":"Work","folder":null,"target":null})"},
        {"SyncWindow All", json::to_text(contracts::SyncWindow(contracts::SyncWindow::All{})), R"("All")"},
        {"SyncWindow of 30 days", json::to_text(contracts::SyncWindow(contracts::SyncWindow::Days{30})),
         R"({"Days":30})"},
        {"endpoints in byte order", json::to_text(settings),
         R"({"kind":"Imap","email":"a@b.test","display_name":"A","colour":"#fff","sync_window":"All",)"
         R"("endpoints":{"imap_host":"i","smtp_host":"s"}})"},
        {"RunView without kinds or retry information", json::to_text(view),
         R"({"id":"12","source":"1","target":"2","state":"running","phase":"inventory","source_email":"s@x.test",)"
         R"("target_email":"t@x.test","created_at":-5,"finished_at":null,"retry_at":null,"detail":null,)"
         R"("retry_info":null,"current_collection":null,"inventory_complete":false,)"
         R"("counts":{"total":0,"verified":0,"already_present":0,"failed":0,"bytes":0,"attachments":0},)"
         R"("kinds":[],"collections_done":0,"collections_total":0})"},
        {"escapes", json::to_text(std::string("a\x1f\"\\/\xc3\xa9\t\x7f")),
         "\"a\\u001f\\\"\\\\/\xc3\xa9\\t\x7f\""},
        {"CoreError failure value", json::to_text(json::to_value(CoreError{"Network", "Down", true})),
         R"({"code":"Network","message":"Down","retryable":true})"},
        {"availability",
         json::to_text(GoogleAvailability{false, "Google sign-in is not configured in this build."}),
         R"({"available":false,"detail":"Google sign-in is not configured in this build."})"},
    });
}

TEST(Encodings, WriteAnAccountWithItsNestedRecords) {
    EXPECT_EQ(
        json::to_text(sample_account()),
        R"({"id":"7","kind":"Imap","display_name":"Ann","email":"ann@example.test","colour":"#2f6db5","order":-3,)"
        R"("sync_window":{"Days":30},"capabilities":{"mail":true,"mail_import":false,"mail_push":false,)"
        R"("server_threads":false,"server_search":false,"arbitrary_keywords":false,"keyword_limit":4294967295,)"
        R"("max_message_size":null,"folder_hierarchy":false,"multi_folder_message":false,)"
        R"("move_within_account":false,"drafts_on_server":false,"sent_on_server":false,)"
        R"("vacation_response":false,"server_rules":false,"shared_mailboxes":false,"calendar":false,)"
        R"("calendar_ical_native":false,"freebusy":false,"scheduling":false,"tasks":false,"contacts":false,)"
        R"("directory_search":false,"oauth":false},"identities":[{"name":"Ann","email":"ann@example.test",)"
        R"("signature_html":null,"signature_text":"--\nAnn","reply_to":null,"is_default":true}],)"
        R"("credential_ref":null,"oauth":{"provider":"google","scopes":["mail"],)"
        R"("expires_at":"2023-11-14T22:13:20.500Z"},"status":{"Error":"bad \"quote\""}})");
}

TEST(Encodings, IndentTheReportFileByTwoSpacesAndKeepEmptyListsOnTheirLine) {
    const migration::model::Report report{
        .run = migration::model::RunView{.id = "3", .source = id(1), .target = id(2), .state = "completed"},
        .failures = {},
        .scope = "s"};
    const std::string text = migration::to_indented_text(report);
    EXPECT_EQ(text.substr(0, 2), "{\n");
    EXPECT_NE(text.find("\n  \"run\": {\n    \"id\": \"3\",\n    \"source\": \"1\","), std::string::npos)
        << text;
    EXPECT_NE(text.find("\n  \"failures\": [],\n  \"scope\": \"s\"\n}"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '}');
}

// --- decoders ----------------------------------------------------------------------------------

struct DecodeCase {
    std::string input;
    std::string expected;  // "ok: ..." or the decoder's message
};

std::string show_collection(const Collection& c) {
    return c.key + "|" + std::string(migration::model::wire_name(c.kind)) + "|" + c.remote.remote_id + "|" +
           c.name + "|" + (c.folder ? "folder" : "no folder") + "|" + (c.target ? "target" : "no target");
}

TEST(Decoders, ReadACollectionColumnInObjectAndArrayForm) {
    const std::string remote = R"({"account_id":"1","remote_id":"c","remote_rev":null})";
    const std::string folder = R"({"remote":)" + remote +
                               R"(,"parent":null,"name":"In","full_path":"A/In","role":"inbox",)"
                               R"("counts":{"total":3,"unread":1},"is_subscribed":true})";
    const std::vector<DecodeCase> cases = {
        {R"({"key":"calendar:c","kind":"calendar","remote":)" + remote + R"(,"name":"Work"})",
         "ok: calendar:c|calendar|c|Work|no folder|no target"},
        {R"({"key":"calendar:c","kind":"calendar","remote":)" + remote +
             R"(,"name":"Work","folder":null,"target":null,"other":[1,{"x":2}]})",
         "ok: calendar:c|calendar|c|Work|no folder|no target"},
        {R"( ["mail:c",{"mail":null},["1","c",null],"A/In",)" + folder + R"(,null] )",
         "ok: mail:c|mail|c|A/In|folder|no target"},
        {R"({"kind":"mail","remote":)" + remote + "}", "missing field `key`"},
        {R"({"key":"k","kind":"mail","remote":)" + remote + R"(,"name":"a","name":"b"})",
         "duplicate field `name`"},
        {R"({"key":"k","kind":"Mail","remote":)" + remote + R"(,"name":"a"})",
         "unknown variant `Mail`, expected one of `mail`, `calendar`, `contacts`, `tasks`"},
        {R"({"key":"k","kind":"mail","remote":{"account_id":5,"remote_id":"c"},"name":"a"})",
         "invalid type: integer `5`, expected a string"},
        {R"({"key":"k","kind":"mail","remote":)" + remote + R"(,"name":"a","folder":{"remote":)" + remote +
             R"(,"name":"In","full_path":"In","is_subscribed":true}})",
         "missing field `counts`"},
        {R"({"key":"k","kind":"mail","remote":)" + remote + R"(,"name":"a","folder":{"remote":)" + remote +
             R"(,"name":"In","full_path":"In","counts":{"total":4294967296,"unread":0},"is_subscribed":true}})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"key":"k","kind":"mail","remote":)" + remote + R"(,"name":"a","folder":{"remote":)" + remote +
             R"(,"name":"In","full_path":"In","counts":{"total":-1,"unread":0},"is_subscribed":true}})",
         "invalid value: integer `-1`, expected u32"},
        {R"(["k","mail",["1","c"],"a",null,null])",
         "invalid length 2, expected struct RemoteRef with 3 elements"},
        {R"(["k","mail"])", "invalid length 2, expected struct Collection with 6 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto read = json::from_text<Collection>(c.input);
        std::string got = read ? "ok: " + show_collection(*read) : read.error().message;
        // The text reader may add the position; the message itself comes first.
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected);
    }
}

TEST(Decoders, ReadARemoteRefColumnAndRefuseTrailingText) {
    const std::vector<DecodeCase> cases = {
        {R"(["1","c",null])", "ok: 1:c:none"},
        {R"( {"remote_id":"c","account_id":"0042","remote_rev":"r9"} )", "ok: 42:c:r9"},
        {R"(["1","c"])", "invalid length 2, expected struct RemoteRef with 3 elements"},
        {R"({"account_id":5,"remote_id":"c"})", "invalid type: integer `5`, expected a string"},
        {R"(["1","c",null] ["2","d",null])", "trailing characters"},
        {R"(["1","c",null] x)", "trailing characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto read = json::from_text<RemoteRef>(c.input);
        std::string got = read ? "ok: " + read->account_id.to_string() + ":" + read->remote_id + ":" +
                                     read->remote_rev.value_or("none")
                               : read.error().message;
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected);
    }
}

TEST(Decoders, ReadASyncWindowArgument) {
    const std::vector<DecodeCase> cases = {
        {R"("All")", "ok: All"},
        {R"({"All":null})", "ok: All"},
        {R"({"Days":0})", "ok: 0"},
        {R"({"Days":65535})", "ok: 65535"},
        {R"("Days")", "invalid type: unit variant, expected newtype variant"},
        {R"({"Days":30,"All":null})", "invalid value: map, expected map with a single key"},
        {"30", "invalid type: integer `30`, expected string or map"},
        {R"({"Days":70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"Days":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"Week":1})", "unknown variant `Week`, expected `Days` or `All`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto read = read_value<contracts::SyncWindow>(*json::from_text<json::Value>(c.input));
        std::string got = read
                              ? "ok: " + (read->is_all() ? std::string("All") : std::to_string(*read->days()))
                              : read.error();
        EXPECT_EQ(got, c.expected);
    }
}

TEST(Decoders, MatchDataKindAndFolderRoleNamesExactly) {
    const std::vector<DecodeCase> cases = {
        {R"("mail")", "ok"},
        {R"({"mail":null})", "ok"},
        {R"("Mail")", "unknown variant `Mail`, expected one of `mail`, `calendar`, `contacts`, `tasks`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto read = json::from_text<DataKind>(c.input);
        const std::string got = read ? std::string("ok") : read.error().message;
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected);
    }
    auto role = json::from_text<contracts::FolderRole>(R"("Inbox")");
    ASSERT_FALSE(role);
    EXPECT_EQ(role.error().message.substr(0, 26), "unknown variant `Inbox`, e");
}

}  // namespace
}  // namespace quorvane::app
