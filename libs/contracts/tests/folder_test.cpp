#include "quorvane/contracts/folder.hpp"

#include <gtest/gtest.h>

#include "quorvane/json/json.hpp"
#include "record_json_support.hpp"

namespace quorvane::contracts {
namespace {

using testing::from_text_outcome;
using testing::from_value_outcome;

constexpr std::string_view roles_expected =
    "expected one of `inbox`, `drafts`, `sent`, `junk`, `trash`, `archive`, `outbox`, `all`, `flagged`, "
    "`important`";

TEST(FolderRole, JsonAndStoreTextsAreLowerCase) {
    const struct {
        FolderRole role;
        std::string_view text;
    } rows[] = {
        {FolderRole::Inbox, "inbox"},     {FolderRole::Drafts, "drafts"},
        {FolderRole::Sent, "sent"},       {FolderRole::Junk, "junk"},
        {FolderRole::Trash, "trash"},     {FolderRole::Archive, "archive"},
        {FolderRole::Outbox, "outbox"},   {FolderRole::All, "all"},
        {FolderRole::Flagged, "flagged"}, {FolderRole::Important, "important"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const std::string quoted = "\"" + std::string(row.text) + "\"";
        EXPECT_EQ(json::to_text(row.role), quoted);
        EXPECT_EQ(json::from_text<FolderRole>(quoted), row.role);
        EXPECT_EQ(to_text(row.role), row.text);
        EXPECT_EQ(folder_role_from_text(row.text), row.role);
    }
}

TEST(FolderRole, RefusesOtherSpellings) {
    const struct {
        const char* name;
        std::string_view input;
        std::string want;
    } rows[] = {
        {"capitalised", R"("Inbox")",
         "error: unknown variant `Inbox`, " + std::string(roles_expected) + " at line 1 column 7"},
        {"upper_case", R"("SENT")",
         "error: unknown variant `SENT`, " + std::string(roles_expected) + " at line 1 column 6"},
        {"one_key_object", R"({"trash":null})", R"("trash")"},
        {"null_is_not_a_role", "null", "error: expected value at line 1 column 1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(from_text_outcome<FolderRole>(row.input), row.want);
    }
    EXPECT_EQ(from_text_outcome<std::optional<FolderRole>>("null"), "null");
    for (std::string_view text : {"Inbox", "INBOX", "", "inbox "}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(folder_role_from_text(text), std::nullopt);
    }
}

TEST(FolderCountsRecord, Json) {
    const struct {
        const char* name;
        std::string_view input;
        std::string want;
    } rows[] = {
        {"object", R"({"total":10,"unread":3})", R"({"total":10,"unread":3})"},
        // Nothing here checks the relation: the server's numbers are carried as they are.
        {"unread_above_total", R"({"unread":7,"total":2})", R"({"total":2,"unread":7})"},
        {"array_form", "[4294967295,0]", R"({"total":4294967295,"unread":0})"},
        {"total_above_u32", R"({"total":4294967296,"unread":0})",
         "error: invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
        {"negative", R"({"total":0,"unread":-1})",
         "error: invalid value: integer `-1`, expected u32 at line 1 column 22"},
        {"unread_missing", R"({"total":0})", "error: missing field `unread` at line 1 column 11"},
        {"array_too_long", "[1,2,3]", "error: trailing characters at line 1 column 6"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(from_text_outcome<FolderCounts>(row.input), row.want);
    }
}

TEST(RemoteFolder, Json) {
    const struct {
        const char* name;
        std::string_view input;
        std::string want;
    } rows[] = {
        {"top_level_without_role_writes_nulls",
         R"({"remote":{"account_id":"1","remote_id":"Archive/2023"},"name":"2023","full_path":"Archive/2023",)"
         R"("counts":{"total":1,"unread":0},"is_subscribed":true})",
         R"({"remote":{"account_id":"1","remote_id":"Archive/2023","remote_rev":null},"parent":null,"name":"2023",)"
         R"("full_path":"Archive/2023","role":null,"counts":{"total":1,"unread":0},"is_subscribed":true})"},
        {"with_parent_and_role",
         R"({"is_subscribed":false,"role":"sent","counts":[5,1],"full_path":"Sent","name":"Sent",)"
         R"("parent":["1","root",null],"remote":["1","sent","r2"],"x-server":{"a":1}})",
         R"({"remote":{"account_id":"1","remote_id":"sent","remote_rev":"r2"},)"
         R"("parent":{"account_id":"1","remote_id":"root","remote_rev":null},"name":"Sent","full_path":"Sent",)"
         R"("role":"sent","counts":{"total":5,"unread":1},"is_subscribed":false})"},
        {"array_form", R"([["1","i",null],null,"Inbox","INBOX","inbox",[0,0],true])",
         R"({"remote":{"account_id":"1","remote_id":"i","remote_rev":null},"parent":null,"name":"Inbox",)"
         R"("full_path":"INBOX","role":"inbox","counts":{"total":0,"unread":0},"is_subscribed":true})"},
        {"array_of_six", R"([["1","i",null],null,"Inbox","INBOX","inbox",[0,0]])",
         "error: invalid length 6, expected struct RemoteFolder with 7 elements at line 1 column 51"},
        {"capitalised_role", R"([["1","i",null],null,"Inbox","INBOX","Inbox",[0,0],true])",
         "error: unknown variant `Inbox`, expected one of `inbox`, `drafts`, `sent`, `junk`, `trash`, "
         "`archive`, "
         "`outbox`, `all`, `flagged`, `important` at line 1 column 44"},
        {"counts_missing", R"({"remote":["1","i",null],"name":"n","full_path":"n","is_subscribed":true})",
         "error: missing field `counts` at line 1 column 73"},
        {"is_subscribed_missing", R"({"remote":["1","i",null],"name":"n","full_path":"n","counts":[0,0]})",
         "error: missing field `is_subscribed` at line 1 column 67"},
        {"remote_missing", R"({"name":"n","full_path":"n","counts":[0,0],"is_subscribed":true})",
         "error: missing field `remote` at line 1 column 64"},
        {"duplicate_name", R"({"name":"n","name":"m"})", "error: duplicate field `name` at line 1 column 18"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(from_text_outcome<RemoteFolder>(row.input), row.want);
    }
    EXPECT_EQ(from_value_outcome<RemoteFolder>(R"({"remote":["1","i",null],"name":"n","full_path":"n"})"),
              "error: missing field `counts`");
}

}  // namespace
}  // namespace quorvane::contracts
