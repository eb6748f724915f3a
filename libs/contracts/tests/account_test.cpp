/*
 * Pins down how account data is read from JSON, written back and turned into store texts, and how
 * a sync window becomes a cutoff date. The JSON tables go through expect_rows, which reads a text
 * as the wanted type and compares either its rewritten form or the error message, so one row
 * checks reading and writing together. sample_account and sample_capabilities serve the test that
 * spells out a whole account. Because the expected texts are exact, a change of key order, wording
 * or reported position makes a row fail.
 */
#include "quorvane/contracts/account.hpp"

#include <gtest/gtest.h>

#include "quorvane/json/json.hpp"
#include "record_json_support.hpp"

namespace quorvane::contracts {
namespace {

using testing::from_text_outcome;
using testing::from_value_outcome;

// want owns its text because some rows build it from kinds_expected at run time, whereas input
// only views a string literal.
struct Row {
    const char* name;
    std::string_view input;
    std::string want;  // the written form after reading, or "error: <message>"
};

// T cannot be deduced from the rows, so the caller names it. The trace adds the row's name to a
// failure, and EXPECT_EQ lets the remaining rows run after one has failed.
template <class T>
void expect_rows(std::span<const Row> rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(from_text_outcome<T>(row.input), row.want);
    }
}

// Shared by the tests that feed an unknown kind, both directly and inside settings. The list
// follows the order of the enum, as the numbers in the StoreTexts test show.
constexpr std::string_view kinds_expected =
    "expected one of `Vantrel`, `ExchangeEws`, `MicrosoftGraph`, `Imap`, `CalDav`, `Pop3`, `Gmail`, `Local`";

// An unknown name is reported at its last character: "ews" with its quotes takes five characters,
// hence column 5. Store texts such as ews are refused here, since the JSON form uses the case
// names. A kind may also come as an object with a null, and is then written back as plain text.
TEST(AccountKind, Json) {
    const Row rows[] = {
        {"vantrel", R"("Vantrel")", R"("Vantrel")"},
        {"exchange", R"("ExchangeEws")", R"("ExchangeEws")"},
        {"graph", R"("MicrosoftGraph")", R"("MicrosoftGraph")"},
        {"caldav", R"("CalDav")", R"("CalDav")"},
        {"one_key_object", R"({"Local":null})", R"("Local")"},
        {"store_text_ews", R"("ews")",
         "error: unknown variant `ews`, " + std::string(kinds_expected) + " at line 1 column 5"},
        {"store_text_vantrel", R"("vantrel")",
         "error: unknown variant `vantrel`, " + std::string(kinds_expected) + " at line 1 column 9"},
        {"case_number", "3", "error: expected value at line 1 column 1"},
    };
    expect_rows<AccountKind>(rows);
}

// Checks the store text in both directions, plus the number behind each kind. Reordering the kinds
// or inserting one in the middle shifts these numbers and fails the test, even where the texts
// still match.
TEST(AccountKind, StoreTexts) {
    const struct {
        AccountKind kind;
        std::string_view store_text;
        std::uint8_t case_number;
    } rows[] = {
        {AccountKind::Vantrel, "vantrel", 0},      {AccountKind::ExchangeEws, "ews", 1},
        {AccountKind::MicrosoftGraph, "graph", 2}, {AccountKind::Imap, "imap", 3},
        {AccountKind::CalDav, "caldav", 4},        {AccountKind::Pop3, "pop3", 5},
        {AccountKind::Gmail, "gmail", 6},          {AccountKind::Local, "local", 7},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.store_text);
        EXPECT_EQ(to_store_text(row.kind), row.store_text);
        EXPECT_EQ(account_kind_from_store_text(row.store_text), row.kind);
        EXPECT_EQ(static_cast<std::uint8_t>(row.kind), row.case_number);
    }
    // The JSON names are not store texts, and the match is exact.
    for (std::string_view text : {"ExchangeEws", "Ews", "EWS", "", " imap"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(account_kind_from_store_text(text), std::nullopt);
    }
}

// The day count is an unsigned 16-bit number, so 65535 passes and 65536 is refused. In
// {"Days":65536} the number fills columns 9 to 13, and the error names column 13. Zero is accepted
// when reading although mail_cutoff refuses it, so a window that was read successfully can still
// fail there.
TEST(SyncWindow, Json) {
    const Row rows[] = {
        {"all", R"("All")", R"("All")"},
        {"all_as_object", R"({"All":null})", R"("All")"},
        {"days", R"({"Days":30})", R"({"Days":30})"},
        {"days_zero_reads", R"({"Days":0})", R"({"Days":0})"},
        {"days_max", R"({"Days":65535})", R"({"Days":65535})"},
        {"days_above_u16", R"({"Days":65536})",
         "error: invalid value: integer `65536`, expected u16 at line 1 column 13"},
        {"days_negative", R"({"Days":-1})",
         "error: invalid value: integer `-1`, expected u16 at line 1 column 10"},
        {"days_fraction", R"({"Days":1.5})",
         "error: invalid type: floating point `1.5`, expected u16 at line 1 column 11"},
        {"bare_days", R"("Days")",
         "error: invalid type: unit variant, expected newtype variant at line 1 column 6"},
        {"days_null", R"({"Days":null})", "error: invalid type: null, expected u16 at line 1 column 12"},
        {"unknown", R"("Week")",
         "error: unknown variant `Week`, expected `Days` or `All` at line 1 column 6"},
        {"lower_case", R"("all")",
         "error: unknown variant `all`, expected `Days` or `All` at line 1 column 5"},
    };
    expect_rows<SyncWindow>(rows);
    // Reading through from_value_outcome gives the same message without line and column.
    EXPECT_EQ(from_value_outcome<SyncWindow>(R"({"Days":65536})"),
              "error: invalid value: integer `65536`, expected u16");
}

// The cutoff keeps the time of day. Thirty days back from 10 March 2024 pass through a leap day:
// ten days lead to 29 February, twenty more to 9 February. A window of All succeeds without a
// cutoff, which is different from the failure for zero days.
TEST(SyncWindow, MailCutoff) {
    const text::Instant now = *text::parse_rfc3339("2024-03-10T12:00:00Z");
    const struct {
        const char* name;
        SyncWindow window;
        std::string want;  // the cutoff, "none" for no cutoff, or "error: <text>"
    } rows[] = {
        {"all_has_none", SyncWindow::All{}, "none"},
        {"one_day", SyncWindow::Days{1}, "2024-03-09T12:00:00Z"},
        {"thirty_days_across_february", SyncWindow::Days{30}, "2024-02-09T12:00:00Z"},
        {"zero_days", SyncWindow::Days{0},
         "error: Invalid data or provider response: Mail period must be positive"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto cutoff = mail_cutoff(row.window, now);
        // Two layers are unpacked: the outer one holds the error, the inner one is empty when
        // there is no cutoff. The error has to be ruled out first, as *cutoff may only be read on
        // success.
        const std::string got = !cutoff   ? "error: " + cutoff.error().message()
                                : *cutoff ? text::format_rfc3339(**cutoff)
                                          : "none";
        EXPECT_EQ(got, row.want);
    }
    // Near the start of the representable years the cutoff stops at the first instant.
    const auto early = mail_cutoff(SyncWindow::Days{65535}, *text::parse_rfc3339("0100-01-01T00:00:00Z"));
    // 65535 days are about 179 years, so counting back from the year 100 would pass below year 0.
    // ASSERT_TRUE ends the test on failure, because the next line dereferences both layers.
    ASSERT_TRUE(early && *early);
    EXPECT_EQ(text::format_rfc3339(**early), "0000-01-01T00:00:00Z");
}

// Error carries a text, which may be empty but not left out: the bare name is refused, unlike the
// three cases without a value.
TEST(AccountStatus, Json) {
    const Row rows[] = {
        {"connected", R"("Connected")", R"("Connected")"},
        {"offline", R"("Offline")", R"("Offline")"},
        {"auth_required", R"("AuthRequired")", R"("AuthRequired")"},
        {"error_with_text", R"({"Error":"Server unreachable"})", R"({"Error":"Server unreachable"})"},
        {"error_with_empty_text", R"({"Error":""})", R"({"Error":""})"},
        {"bare_error", R"("Error")",
         "error: invalid type: unit variant, expected newtype variant at line 1 column 7"},
        {"unknown", R"("Broken")",
         "error: unknown variant `Broken`, expected one of `Connected`, `Offline`, `AuthRequired`, `Error` "
         "at line 1 "
         "column 8"},
    };
    expect_rows<AccountStatus>(rows);
}

// Mixes set and absent values: the capabilities not named here come out as false or null in
// sample_capabilities, and the error status has an empty text. The test below changes a copy to
// cover the credential reference and the OAuth state.
Account sample_account() {
    return Account{
        .id = *LocalId::parse("12"),
        .kind = AccountKind::Imap,
        .display_name = "Work",
        .email = "a@example.org",
        .colour = "#2f6db5",
        .order = -1,
        .sync_window = SyncWindow::Days{90},
        .capabilities = CapabilitySet{.mail = true, .keyword_limit = 64},
        .identities = {Identity{
            .name = "Ann", .email = "a@example.org", .signature_text = "-- Ann", .is_default = true}},
        .credential_ref = std::nullopt,
        .oauth = std::nullopt,
        .status = AccountStatus::Error{""},
    };
}

// The capabilities of sample_account as written: mail and keyword_limit are set there, the other
// flags show as false and the missing size limit as null. A new capability key has to be added
// here in its written place, or the comparison of the whole account fails.
constexpr std::string_view sample_capabilities =
    R"({"mail":true,"mail_import":false,"mail_push":false,"server_threads":false,"server_search":false,)"
    R"("arbitrary_keywords":false,"keyword_limit":64,"max_message_size":null,"folder_hierarchy":false,)"
    R"("multi_folder_message":false,"move_within_account":false,"drafts_on_server":false,)"
    R"("sent_on_server":false,"vacation_response":false,"server_rules":false,"shared_mailboxes":false,)"
    R"("calendar":false,"calendar_ical_native":false,"freebusy":false,"scheduling":false,"tasks":false,)"
    R"("contacts":false,"directory_search":false,"oauth":false})";

// The first comparison covers the whole text, so it fixes the key order as well as the nulls. The
// id is written as text, the negative order as a number.
TEST(Account, WritesEveryKeyInOrderWithNullForAbsentValues) {
    EXPECT_EQ(json::to_text(sample_account()),
              R"({"id":"12","kind":"Imap","display_name":"Work","email":"a@example.org","colour":"#2f6db5",)"
              R"("order":-1,"sync_window":{"Days":90},"capabilities":)" +
                  std::string(sample_capabilities) +
                  R"(,"identities":[{"name":"Ann","email":"a@example.org","signature_html":null,)"
                  R"("signature_text":"-- Ann","reply_to":null,"is_default":true}],)"
                  R"("credential_ref":null,"oauth":null,"status":{"Error":""}})");

    // 13:00:00.250 at +01:00 is 12:00:00.250Z, the form expected below. Only the end of the text
    // is searched for, since the keys before it are covered by the comparison above.
    Account signed_in = sample_account();
    signed_in.credential_ref = "cred-12";
    signed_in.oauth = OAuthState{.provider = "google",
                                 .scopes = {"mail", "calendar"},
                                 .expires_at = *text::parse_rfc3339("2024-03-10T13:00:00.250+01:00")};
    signed_in.status = AccountStatus::Connected{};
    const std::string text = json::to_text(signed_in);
    EXPECT_NE(
        text.find(R"("credential_ref":"cred-12","oauth":{"provider":"google","scopes":["mail","calendar"],)"
                  R"("expires_at":"2024-03-10T12:00:00.250Z"},"status":"Connected"})"),
        std::string::npos)
        << text;
    // Equality holds although the expiry was given with an offset and written in UTC.
    EXPECT_EQ(json::from_text<Account>(text), signed_in);
}

// A missing expiry reads as absent and is written as null, while missing scopes are an error, so
// an empty list has to be given. The array form fills the members by position. Times come back in
// UTC with their fraction kept, here down to the microsecond. A missing field is reported at the
// closing brace, column 16 in {"provider":"p"}.
TEST(OAuthState, Json) {
    const Row rows[] = {
        {"no_expiry", R"({"provider":"microsoft","scopes":[]})",
         R"({"provider":"microsoft","scopes":[],"expires_at":null})"},
        {"offset_converted_to_utc",
         R"({"provider":"p","scopes":["a"],"expires_at":"2024-01-01T01:00:00+01:00"})",
         R"({"provider":"p","scopes":["a"],"expires_at":"2024-01-01T00:00:00Z"})"},
        {"fraction_kept_exactly", R"(["p",[],"2024-01-01T00:00:00.000001Z"])",
         R"({"provider":"p","scopes":[],"expires_at":"2024-01-01T00:00:00.000001Z"})"},
        {"scopes_missing", R"({"provider":"p"})", "error: missing field `scopes` at line 1 column 16"},
    };
    expect_rows<OAuthState>(rows);
}

// The signatures and the reply address may be left out and come back as null, but is_default has
// to be given, and as a real boolean rather than the text "true". The array form goes by position,
// so an absent member in the middle needs an explicit null.
TEST(Identity, Json) {
    const Row rows[] = {
        {"only_required", R"({"name":"A","email":"a@x","is_default":false})",
         R"({"name":"A","email":"a@x","signature_html":null,"signature_text":null,"reply_to":null,"is_default":false})"},
        {"array_form", R"(["A","a@x","<b>A</b>",null,"r@x",true])",
         R"({"name":"A","email":"a@x","signature_html":"<b>A</b>","signature_text":null,"reply_to":"r@x",)"
         R"("is_default":true})"},
        {"flag_missing", R"({"name":"A","email":"a@x"})",
         "error: missing field `is_default` at line 1 column 26"},
        {"flag_as_text", R"({"name":"A","email":"a@x","is_default":"true"})",
         "error: invalid type: string \"true\", expected a boolean at line 1 column 45"},
    };
    expect_rows<Identity>(rows);
}

// Already in written form, with its endpoint keys sorted, so reading and writing must reproduce it
// unchanged. allow_unencrypted is a text here because endpoint values are strings.
constexpr std::string_view settings_json =
    R"({"kind":"Imap","email":"a@x","display_name":"A","colour":"#000000","sync_window":"All",)"
    R"("endpoints":{"allow_unencrypted":"true","imap_host":"imap.x","smtp_url":"smtps://smtp.x:465"}})";

// Repetition is treated differently at the two levels: a repeated endpoint key keeps the last
// value, whereas a repeated member such as kind is an error. endpoints must be present and a map,
// though it may be empty, and an unknown member is skipped. The array form needs its six places;
// five give an error at the closing bracket, column 29.
TEST(AccountSettings, Json) {
    const Row rows[] = {
        {"canonical", settings_json, std::string(settings_json)},
        {"endpoint_keys_sorted_when_written",
         R"({"kind":"Imap","email":"a@x","display_name":"A","colour":"c","sync_window":{"Days":7},)"
         R"("endpoints":{"smtp_host":"s","imap_host":"i","caldav_url":"c"}})",
         R"({"kind":"Imap","email":"a@x","display_name":"A","colour":"c","sync_window":{"Days":7},)"
         R"("endpoints":{"caldav_url":"c","imap_host":"i","smtp_host":"s"}})"},
        {"repeated_endpoint_last_wins",
         R"({"kind":"Pop3","email":"a@x","display_name":"A","colour":"c","sync_window":"All",)"
         R"("endpoints":{"pop3_host":"old","pop3_host":"new"}})",
         R"({"kind":"Pop3","email":"a@x","display_name":"A","colour":"c","sync_window":"All",)"
         R"("endpoints":{"pop3_host":"new"}})"},
        {"empty_endpoints_and_unknown_key_ignored",
         R"({"extra":{"x":[1]},"kind":"Local","email":"","display_name":"","colour":"","sync_window":"All",)"
         R"("endpoints":{}})",
         R"({"kind":"Local","email":"","display_name":"","colour":"","sync_window":"All","endpoints":{}})"},
        {"array_form", R"(["Gmail","g@x","G","c","All",{"k":"v"}])",
         R"({"kind":"Gmail","email":"g@x","display_name":"G","colour":"c","sync_window":"All","endpoints":{"k":"v"}})"},
        {"array_of_five", R"(["Gmail","g@x","G","c","All"])",
         "error: invalid length 5, expected struct AccountSettings with 6 elements at line 1 column 29"},
        {"endpoints_missing",
         R"({"kind":"Imap","email":"a@x","display_name":"A","colour":"c","sync_window":"All"})",
         "error: missing field `endpoints` at line 1 column 81"},
        {"endpoints_null",
         R"({"kind":"Imap","email":"a@x","display_name":"A","colour":"c","sync_window":"All","endpoints":null})",
         "error: invalid type: null, expected a map at line 1 column 97"},
        {"endpoint_value_not_text",
         R"({"kind":"Imap","email":"a@x","display_name":"A","colour":"c","sync_window":"All",)"
         R"("endpoints":{"allow_unencrypted":true}})",
         "error: invalid type: boolean `true`, expected a string at line 1 column 118"},
        {"duplicate_key",
         R"({"kind":"Imap","kind":"Imap","email":"a@x","display_name":"A","colour":"c","sync_window":"All",)"
         R"("endpoints":{}})",
         "error: duplicate field `kind` at line 1 column 21"},
        {"store_kind_text",
         R"({"kind":"ews","email":"a@x","display_name":"A","colour":"c","sync_window":"All","endpoints":{}})",
         "error: unknown variant `ews`, " + std::string(kinds_expected) + " at line 1 column 13"},
        {"sync_window_missing",
         R"({"kind":"Imap","email":"a@x","display_name":"A","colour":"c","endpoints":{}})",
         "error: missing field `sync_window` at line 1 column 76"},
    };
    expect_rows<AccountSettings>(rows);
}

// The match is exact: another case, a leading space, "1" or "yes" all count as no, so a mistyped
// setting does not permit an unencrypted connection.
TEST(AccountSettings, AllowsUnencryptedOnlyForTheTextTrue) {
    const struct {
        const char* name;
        std::optional<std::string> value;
        bool want;
    } rows[] = {
        {"true", "true", true}, {"absent", std::nullopt, false}, {"capitalised", "True", false},
        {"one", "1", false},    {"yes", "yes", false},           {"padded", " true", false},
        {"empty", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AccountSettings settings{.kind = AccountKind::Imap, .sync_window = SyncWindow::All{}};
        // An absent value leaves the key out of the map, so that row differs from the one storing
        // an empty text.
        if (row.value) settings.endpoints[std::string(endpoint::allow_unencrypted)] = *row.value;
        EXPECT_EQ(allows_unencrypted(settings), row.want);
    }
}

}  // namespace
}  // namespace quorvane::contracts
