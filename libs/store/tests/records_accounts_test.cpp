/*
 * Pins the JSON form of account settings, capability sets, profile requests, receipts, portable
 * profiles and download policies, and checks two helpers besides: identifier syntax and lookup by
 * id. Tables of named cases pair an input text with the value it must give or the refusal message
 * it must raise, and check_reads takes the whole table. Writing is tested by comparing to_json
 * output with literal text or by a round trip. The messages carry a line and column, so inputs and
 * expected columns depend on each other: one more character in an input can move the number.
 */
#include "quorvane/store/records/accounts.hpp"

#include "records_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::store::records {
namespace {

using contracts::AccountSettings;
using contracts::CapabilitySet;
using contracts::SyncWindow;
using testing::check_reads;
using testing::id;
using testing::ReadCase;
using testing::refusal;

// Kept in the writer's own form, because the round trip below starts from it. The endpoints stand
// in key order, imap_host before smtp_host.
const std::string settings_text =
    R"({"kind":"Imap","email":"a@example.org","display_name":"A","colour":"#2f6db5","sync_window":{"Days":30},)"
    R"("endpoints":{"imap_host":"imap.example.org","smtp_host":"smtp.example.org"}})";

// Lists smtp_host before imap_host, the reverse of settings_text, so the "full" case also shows
// that the order in which endpoints are supplied has no effect on equality.
AccountSettings settings() {
    return AccountSettings{contracts::AccountKind::Imap,
                           "a@example.org",
                           "A",
                           "#2f6db5",
                           SyncWindow(SyncWindow::Days{30}),
                           {{"smtp_host", "smtp.example.org"}, {"imap_host", "imap.example.org"}}};
}

// A bad value stops the read where it stands, while an absent member is noticed only at the
// closing brace. The text {"kind":"imap"} lacks five other members, yet its message is about the
// variant, at column 14, where the closing quote of "imap" is.
TEST(RecordAccounts, AccountSettingsText) {
    // One value serves three checks: two inputs must read to it, and to_json must write it as the
    // literal at the end of the test.
    AccountSettings empty_endpoints = settings();
    empty_endpoints.endpoints.clear();
    // Zero is a valid number of days and has to survive as {"Days":0} in both directions.
    empty_endpoints.sync_window = SyncWindow(SyncWindow::Days{0});
    // A row holds a name, the input, the expected value or nullopt, and with nullopt the full
    // message. The missing kind is reported at column 80 because that input is 80 characters long
    // and its closing brace is the last of them.
    const ReadCase<AccountSettings> cases[] = {
        {"full", settings_text, settings()},
        {"empty_endpoints_zero_days",
         R"({"kind":"Imap","email":"a@example.org","display_name":"A","colour":"#2f6db5","sync_window":{"Days":0},"endpoints":{}})",
         empty_endpoints},
        {"extra_member_skipped",
         R"({"secret":"x","kind":"Imap","email":"a@example.org","display_name":"A","colour":"#2f6db5","sync_window":{"Days":0},"endpoints":{}})",
         empty_endpoints},
        {"missing_kind",
         R"({"email":"a","display_name":"A","colour":"c","sync_window":"All","endpoints":{}})", std::nullopt,
         "missing field `kind` at line 1 column 80"},
        {"store_column_spelling", R"({"kind":"imap"})", std::nullopt,
         "unknown variant `imap`, expected one of `Vantrel`, `ExchangeEws`, `MicrosoftGraph`, `Imap`, "
         "`CalDav`, "
         "`Pop3`, `Gmail`, `Local` at line 1 column 14"},
        {"endpoint_not_text", R"({"kind":"Imap","endpoints":{"imap_host":1}})", std::nullopt,
         "invalid type: integer `1`, expected a string at line 1 column 41"},
    };
    check_reads(cases);
    testing::expect_round_trip<AccountSettings>(settings_text);
    // Empty endpoints are written as {} and not left out.
    EXPECT_EQ(
        to_json(empty_endpoints),
        R"({"kind":"Imap","email":"a@example.org","display_name":"A","colour":"#2f6db5","sync_window":{"Days":0},"endpoints":{}})");
}

// The capability text with every flag true except those named, which are left out.
std::string capabilities_without(std::vector<std::string_view> left_out, std::string_view limits = {}) {
    // These 22 flags and the two limits, which callers pass as text, make up the 24 elements that
    // the short-array message counts. A new required flag has to be added here too, or the texts
    // meant to be complete would be refused for a missing field.
    const std::string_view flags[] = {"mail",
                                      "mail_import",
                                      "mail_push",
                                      "server_threads",
                                      "server_search",
                                      "arbitrary_keywords",
                                      "folder_hierarchy",
                                      "multi_folder_message",
                                      "move_within_account",
                                      "drafts_on_server",
                                      "sent_on_server",
                                      "vacation_response",
                                      "server_rules",
                                      "shared_mailboxes",
                                      "calendar",
                                      "calendar_ical_native",
                                      "freebusy",
                                      "scheduling",
                                      "tasks",
                                      "contacts",
                                      "directory_search",
                                      "oauth"};
    std::string out = "{";
    for (auto flag : flags) {
        if (std::find(left_out.begin(), left_out.end(), flag) != left_out.end()) continue;
        // A size above 1 means a member already follows the opening brace. Testing the loop
        // position instead would leave a stray comma when the first flag is skipped.
        if (out.size() > 1) out += ',';
        out += "\"" + std::string(flag) + "\":true";
    }
    // Appended as it stands, so the fragment must begin with its own comma. It lands after oauth,
    // while to_json puts the limits after arbitrary_keywords, so the reads also show that member
    // order is free.
    out += limits;
    return out + "}";
}

TEST(RecordAccounts, CapabilitySetText) {
    // The initialisers are positional. The two nullopt entries, seventh and eighth, are
    // keyword_limit and max_message_size, which sit between arbitrary_keywords and
    // folder_hierarchy.
    CapabilitySet all{true, true, true, true, true, true, std::nullopt, std::nullopt, true, true, true, true,
                      true, true, true, true, true, true, true,         true,         true, true, true, true};
    CapabilitySet limited = all;
    limited.keyword_limit = 1000;
    // This is 2^64 - 1, the largest unsigned 64-bit value; a path through a signed or
    // floating-point number could not keep it exact.
    limited.max_message_size = 18446744073709551615u;
    const std::string no_limits = capabilities_without({});
    const std::string with_limits =
        capabilities_without({}, R"(,"keyword_limit":1000,"max_message_size":18446744073709551615)");
    // An explicit null must read the same as an absent limit, so this text and no_limits both
    // expect the value with no limits set.
    const std::string null_limits =
        capabilities_without({}, R"(,"keyword_limit":null,"max_message_size":null)");
    const std::string no_oauth = capabilities_without({"oauth"});
    // With two flags absent, the message must name mail_push, the earlier one in member order.
    const std::string no_push_no_oauth = capabilities_without({"mail_push", "oauth"});
    // 4294967296 is 2^32, one more than a u32 can hold.
    const std::string limit_above = capabilities_without({}, R"(,"keyword_limit":4294967296)");
    const std::string end_of = " at line 1 column ";
    // The closing brace is the last character, so its column equals the length of the text.
    const std::string no_oauth_error = "missing field `oauth`" + end_of + std::to_string(no_oauth.size());
    const std::string no_push_error =
        "missing field `mail_push`" + end_of + std::to_string(no_push_no_oauth.size());
    // The number ends just before the closing brace, hence the length minus one: the column of its
    // last digit.
    const std::string limit_error =
        "invalid value: integer `4294967296`, expected u32" + end_of + std::to_string(limit_above.size() - 1);
    const ReadCase<CapabilitySet> cases[] = {
        {"limits_missing", no_limits, all},
        {"limits_given", with_limits, limited},
        {"limits_null", null_limits, all},
        {"without_oauth", no_oauth, std::nullopt, no_oauth_error},
        {"first_missing_named", no_push_no_oauth, std::nullopt, no_push_error},
        {"empty", "{}", std::nullopt, "missing field `mail` at line 1 column 2"},
        {"limit_above_u32", limit_above, std::nullopt, limit_error},
        {"flag_as_number", R"({"mail":1})", std::nullopt,
         "invalid type: integer `1`, expected a boolean at line 1 column 9"},
        {"short_array", "[true,true]", std::nullopt,
         "invalid length 2, expected struct CapabilitySet with 24 elements at line 1 column 11"},
    };
    check_reads(cases);
    const std::string written = to_json(limited);
    // Position 0 anchors the match to the start of the output, which fixes the order of the
    // leading members and the place of the limits among them.
    EXPECT_EQ(written.find(R"({"mail":true,"mail_import":true,"mail_push":true,"server_threads":true,)"
                           R"("server_search":true,"arbitrary_keywords":true,"keyword_limit":1000,)"
                           R"("max_message_size":18446744073709551615,"folder_hierarchy":true,)"),
              0u);
    // Unset limits are written as null, although the reader accepts their absence.
    EXPECT_NE(to_json(all).find(R"("keyword_limit":null,"max_message_size":null,"folder_hierarchy":true)"),
              std::string::npos);
}

// Both types can also be read from an array whose elements follow member order. A short array is
// refused with the number of elements found and the number needed, at the column of its closing
// bracket.
TEST(RecordAccounts, ProfileRequestAndReceipt) {
    const NewAccountProfile work{"r", "Work", "briefcase", "blue"};
    // Unknown members are skipped here, but a repeated known one is an error. It is raised as soon
    // as the second key has been read: in the duplicate_icon text that key ends at column 18,
    // before its value.
    const ReadCase<NewAccountProfile> requests[] = {
        {"extra_ignored", R"({"request_id":"r","name":"Work","icon":"briefcase","colour":"blue","extra":1})",
         work},
        {"array", R"(["r","Work","briefcase","blue"])", work},
        {"missing_name", R"({"request_id":"r","icon":"i","colour":"c"})", std::nullopt,
         "missing field `name` at line 1 column 42"},
        {"duplicate_icon", R"({"icon":"a","icon":"b"})", std::nullopt,
         "duplicate field `icon` at line 1 column 18"},
        {"short_array", R"(["r"])", std::nullopt,
         "invalid length 1, expected struct NewAccountProfile with 4 elements at line 1 column 5"},
    };
    check_reads(requests);

    const std::string receipt_text =
        R"({"account":"7","profile":"9","intent":{"request_id":"r","name":"Work","icon":"briefcase","colour":"blue"}})";
    // Identifiers travel as text, so "7" is read as id 7 and the bare number 7 is refused.
    const ReadCase<Receipt> receipts[] = {
        {"object", receipt_text, Receipt{id(7), id(9), work}},
        {"account_as_number", R"({"account":7})", std::nullopt,
         "invalid type: integer `7`, expected a string at line 1 column 12"},
        {"short_array", R"(["7","9"])", std::nullopt,
         "invalid length 2, expected struct Receipt with 3 elements at line 1 column 9"},
    };
    check_reads(receipts);
    testing::expect_round_trip<Receipt>(receipt_text);
}

// This type differs from the others in two ways: its members are written in alphabetical order,
// not in the order of the initialisers, and an unknown member is an error.
TEST(RecordAccounts, PortableProfileIsAssembledInNameOrder) {
    const PortableProfile profile{
        "Work",
        "briefcase",
        "blue",
        {"0f8fad5b-d9cb-469f-a165-70867728950e", "7c9e6679-7425-40de-944b-e07fc1f90ae7"}};
    const std::string text =
        R"({"accounts":["0f8fad5b-d9cb-469f-a165-70867728950e","7c9e6679-7425-40de-944b-e07fc1f90ae7"],)"
        R"("colour":"blue","icon":"briefcase","name":"Work"})";
    // Writing directly and writing by way of a JSON value have to give the same bytes.
    EXPECT_EQ(to_json(profile), text);
    EXPECT_EQ(json::to_text(to_json_value(profile)), text);
    // The message for an unknown member lists the known ones in declaration order, name first,
    // unlike the sorted output. Column 19 is the closing quote of "owner", so its value is not
    // reached.
    const ReadCase<PortableProfile> cases[] = {
        {"sorted_text", text, profile},
        {"unknown_member", R"({"name":"W","owner":"x"})", std::nullopt,
         "unknown field `owner`, expected one of `name`, `icon`, `colour`, `accounts` at line 1 column 19"},
        {"missing_accounts", R"({"name":"W","icon":"i","colour":"c"})", std::nullopt,
         "missing field `accounts` at line 1 column 36"},
    };
    check_reads(cases);
    auto from_value = from_json_value<PortableProfile>(to_json_value(profile));
    // ASSERT ends the test here on failure, so the next line does not dereference an empty result.
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, profile);
}

// The accepted form is a lower-case version 4 UUID of 36 characters: hyphens at offsets 8, 13, 18
// and 23, the digit 4 at offset 14, and one of 8, 9, a or b at offset 19.
TEST(RecordAccounts, AccountConfigurationIdentifiers) {
    // The refused texts differ from the valid one in a single respect where they can. The braces
    // and hyphen_moved rows keep the length at 36, so a length check alone would let them through.
    const struct {
        const char* name;
        std::string_view text;
        bool valid;
    } cases[] = {
        {"version_4", "0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"variant_8", "0f8fad5b-d9cb-469f-8165-70867728950e", true},
        {"variant_b", "0f8fad5b-d9cb-469f-b165-70867728950e", true},
        {"upper_case_digit", "0F8FAD5B-d9cb-469f-a165-70867728950e", false},
        {"version_3", "0f8fad5b-d9cb-369f-a165-70867728950e", false},
        {"variant_c", "0f8fad5b-d9cb-469f-c165-70867728950e", false},
        {"35_characters", "0f8fad5b-d9cb-469f-a165-70867728950", false},
        {"37_characters", "0f8fad5b-d9cb-469f-a165-70867728950ee", false},
        {"hyphen_moved", "0f8fad5bd-9cb-469f-a165-70867728950e", false},
        {"braces", "{f8fad5b-d9cb-469f-a165-70867728950}", false},
        {"non_hex", "0f8fad5b-d9cb-469f-a165-70867728950g", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_account_config_id(c.text), c.valid);
        // With a single account in the profile, its validity must equal that of the identifier.
        EXPECT_EQ(has_valid_accounts(PortableProfile{"W", "i", "c", {std::string(c.text)}}), c.valid);
    }
    // A profile without accounts counts as valid.
    EXPECT_TRUE(has_valid_accounts(PortableProfile{"W", "i", "c", {}}));
}

TEST(RecordAccounts, MailDownloadPolicyRefusesUnknownMembers) {
    // The unknown_member text also lacks window, but the unknown key is met first and decides the
    // message. The window takes two shapes: an object for a number of days and the plain string
    // "All".
    const ReadCase<MailDownloadPolicy> cases[] = {
        {"days", R"({"download_on_open":true,"window":{"Days":30}})",
         MailDownloadPolicy{true, SyncWindow(SyncWindow::Days{30})}},
        {"all", R"({"window":"All","download_on_open":false})",
         MailDownloadPolicy{false, SyncWindow(SyncWindow::All{})}},
        {"missing_window", R"({"download_on_open":true})", std::nullopt,
         "missing field `window` at line 1 column 25"},
        {"unknown_member", R"({"download_on_open":true,"limit":1})", std::nullopt,
         "unknown field `limit`, expected `download_on_open` or `window` at line 1 column 32"},
    };
    check_reads(cases);
    testing::expect_round_trip<MailDownloadPolicy>(R"({"download_on_open":true,"window":{"Days":30}})");
}

TEST(RecordAccounts, FindAccountTakesTheFirstMatch) {
    // Only the id and the display name vary, and the name is what tells two accounts with the same
    // id apart.
    const auto account = [](std::int64_t row, std::string name) {
        return contracts::Account{id(row),
                                  contracts::AccountKind::Imap,
                                  std::move(name),
                                  "a@example.org",
                                  "#000000",
                                  0,
                                  SyncWindow(SyncWindow::All{}),
                                  {},
                                  {},
                                  std::nullopt,
                                  std::nullopt,
                                  contracts::AccountStatus(contracts::AccountStatus::Connected{})};
    };
    // Id 2 appears twice on purpose, so the result depends on the search order.
    const std::vector<contracts::Account> accounts = {account(1, "one"), account(2, "first two"),
                                                      account(2, "second two")};
    const struct {
        const char* name;
        std::int64_t wanted;
        std::optional<std::string> found;
    } cases[] = {
        {"absent", 3, std::nullopt},
        {"single", 1, "one"},
        {"twice_first_wins", 2, "first two"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = find_account(accounts, id(c.wanted));
        // Must stop the test on a mismatch: the comparison below dereferences the expected name
        // whenever an account was found.
        ASSERT_EQ(found.has_value(), c.found.has_value());
        if (found) {
            EXPECT_EQ(found->display_name, *c.found);
        }
    }
}

}  // namespace
}  // namespace quorvane::store::records
