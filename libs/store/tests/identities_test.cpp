/*
 * Checks how Google and Microsoft identities are saved, reconnected, read and forgotten, and how
 * keyed Google state is stored for an account. Fixture helpers flatten a result into one string,
 * either the account id or the error's diagnostic, so a table row can state success and failure in
 * the same column. The rows of a table run in order against one store, and later rows rely on the
 * accounts or keys that earlier ones left. Queries after the save tables then show that refused
 * rows added nothing.
 */
#include <quorvane/store/identities.hpp>

#include "accounts_fixture.hpp"

#include <gtest/gtest.h>

namespace quorvane::store {
namespace {

using contracts::AccountKind;
using testing::id;
using testing::settings_of;

class GoogleIdentities : public testing::StoreFixture {
  protected:
    std::string save(std::string email, std::string subject, std::string client,
                     std::optional<contracts::LocalId> existing = std::nullopt,
                     std::optional<account_setup_profiles::AccountProfileSelection> selection = std::nullopt,
                     AccountKind kind = AccountKind::Gmail) {
        auto saved = google::save_google_account_with_profiles(store_, settings_of(kind, std::move(email)),
                                                               std::move(subject), std::move(client),
                                                               existing, std::move(selection));
        return saved ? saved->id.to_string() : saved.error().diagnostic();
    }
    // Separates the two successful outcomes: true means the value was stored, false that a
    // reserving call found the key taken. The account is fixed at 1, so a test has to save an
    // account before calling this.
    std::string put(std::string key, json::Value value, bool reserve) {
        auto put = google::put_google_state(store_, id(1), std::move(key), std::move(value), reserve);
        return put ? (*put ? "written" : "kept") : put.error().diagnostic();
    }
    // An absent key is a successful read without a value and prints as none. A stored string
    // prints with its JSON quotation marks, so the two can't be confused.
    std::string state(std::string key) {
        auto value = google::google_state(store_, id(1), std::move(key));
        if (!value) return value.error().diagnostic();
        return *value ? records::to_json(**value) : "none";
    }
};

// Only the first and last rows add an account. The last one expects id 2, so the refused rows
// between them must not use up an id.
TEST_F(GoogleIdentities, SaveTable) {
    const std::string subject256(256, 's');
    // Row order matters: the reconnect rows need account 1 from the first row. The subject_257 row
    // leaves the client empty, which the last row shows is accepted, so the length of the subject
    // alone causes the refusal.
    const struct {
        const char* name;
        std::string email;
        std::string subject;
        std::string client;
        std::optional<contracts::LocalId> existing;
        bool with_selection;
        AccountKind kind;
        std::string want;
    } cases[] = {
        {"new", "Ann@example.org", "sub-1", "client", std::nullopt, false, AccountKind::Gmail, "1"},
        {"same_address_other_case", "ann@EXAMPLE.org", "sub-9", "client", std::nullopt, false,
         AccountKind::Gmail,
         "Conflict(\"This Google account is already added. Sign in to the existing account.\")"},
        {"reconnect", "ANN@example.org", "sub-1", "client", id(1), false, AccountKind::Gmail, "1"},
        {"reconnect_other_person", "ann@example.org", "sub-2", "client", id(1), false, AccountKind::Gmail,
         "Conflict(\"Google account identity changed\")"},
        {"reconnect_other_address", "bob@example.org", "sub-1", "client", id(1), false, AccountKind::Gmail,
         "Conflict(\"Google account was changed or removed\")"},
        {"reconnect_missing", "x@example.org", "sub-1", "client", id(7), false, AccountKind::Gmail,
         "Conflict(\"Google account was changed or removed\")"},
        {"reconnect_with_selection", "ann@example.org", "sub-1", "client", id(1), true, AccountKind::Gmail,
         "Invalid(\"Profile selection is only available when adding an account\")"},
        {"not_gmail", "c@example.org", "sub-3", "client", std::nullopt, false, AccountKind::Imap,
         "Invalid(\"Invalid Google account identity\")"},
        {"empty_subject", "c@example.org", "", "client", std::nullopt, false, AccountKind::Gmail,
         "Invalid(\"Invalid Google account identity\")"},
        {"subject_257", "c@example.org", subject256 + "s", "", std::nullopt, false, AccountKind::Gmail,
         "Invalid(\"Invalid Google account identity\")"},
        {"client_1025", "c@example.org", "sub-3", std::string(1025, 'c'), std::nullopt, false,
         AccountKind::Gmail, "Invalid(\"Invalid Google account identity\")"},
        {"subject_256_empty_client", "c@example.org", subject256, "", std::nullopt, true, AccountKind::Gmail,
         "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<account_setup_profiles::AccountProfileSelection> selection;
        // A default-constructed selection still counts as present, which is enough to have
        // reconnect_with_selection refused.
        if (c.with_selection) selection.emplace();
        EXPECT_EQ(save(c.email, c.subject, c.client, c.existing, selection, c.kind), c.want);
    }
    EXPECT_EQ(
        query("SELECT account_id,subject='sub-1',email,client_id FROM google_accounts ORDER BY account_id"),
        "1|1|ANN@example.org|client\n2|0|c@example.org|");
    // The account table is counted too, so a refused save that left an account without an identity
    // would show here.
    EXPECT_EQ(query("SELECT count(*) FROM configuration_accounts"), "2");
    auto identity = google::google_identity(store_, id(1));
    // The outer check is for a failed read, the inner one for an account with no identity. Both
    // must pass before the double dereference below.
    ASSERT_TRUE(identity && *identity);
    EXPECT_EQ(**identity, (google::GoogleIdentityRecord{"sub-1", "ANN@example.org", "client"}));
    ASSERT_TRUE(google::forget_google_identity(store_, id(1)));
    // Forgetting an identity that is already gone succeeds as well, so callers may repeat the
    // call.
    ASSERT_TRUE(google::forget_google_identity(store_, id(1)));
    auto forgotten = google::google_identity(store_, id(1));
    ASSERT_TRUE(forgotten);
    EXPECT_EQ(*forgotten, std::nullopt);
}

TEST_F(GoogleIdentities, SaveNotifiesAccountAndSetupAfterCommit) {
    auto changes = store_.subscribe_changes();
    // Passing a selection, even an empty one, adds a second change to the one for the account. The
    // save below passes none and yields a single change.
    EXPECT_EQ(
        save("a@example.org", "s", "c", std::nullopt, account_setup_profiles::AccountProfileSelection{}),
        "1");
    // Draining here also empties the subscription, so the next count covers the second save alone.
    EXPECT_EQ(drain(changes).size(), 2u);
    EXPECT_EQ(save("b@example.org", "t", "c"), "2");
    EXPECT_EQ(drain(changes).size(), 1u);
}

TEST_F(GoogleIdentities, ProviderState) {
    ASSERT_EQ(save("a@example.org", "s", "c"), "1");
    // The three graph:delta rows build on each other: a reserve writes "a", a second reserve
    // leaves it, and a plain put replaces it. The object goes in with z first and reads back with
    // its keys sorted. In the last row, 8,388,607 letters are one short of 8 MiB, but the two
    // quotation marks make the JSON text one byte longer than 8 MiB.
    const struct {
        const char* name;
        std::string key;
        json::Value value;
        bool reserve;
        std::string want;
        std::string after;
    } cases[] = {
        {"never_written", "", nullptr, false, "", "none"},
        {"reserve_new", "graph:delta", json::Value("a"), true, "written", "\"a\""},
        {"reserve_taken", "graph:delta", json::Value("b"), true, "kept", "\"a\""},
        {"put_replaces", "graph:delta", json::Value(json::Value::Object{{"z", 1}, {"a", 2}}), false,
         "written", "{\"a\":2,\"z\":1}"},
        {"key_8192", std::string(8192, 'k'), json::Value(1), false, "written", "1"},
        {"key_8193", std::string(8193, 'k'), json::Value(1), false,
         "Invalid(\"Google state exceeds storage limits\")", "none"},
        {"value_too_large", "big", json::Value(std::string(8'388'607, 'v')), false,
         "Invalid(\"Google state exceeds storage limits\")", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty expectation marks a row that only reads, so never_written looks up a key no row
        // has stored.
        if (!c.want.empty()) {
            EXPECT_EQ(put(c.key, c.value, c.reserve), c.want);
        }
        EXPECT_EQ(state(c.key.empty() ? "never" : c.key), c.after);
    }
    // Written by SQL because the put helper takes a parsed value and could not produce this text.
    // The parser accepts the 1, skips the space and stops at the 2 in column 3, so the read fails
    // instead of returning 1.
    exec("INSERT INTO google_provider_state(account_id,key,value_json) VALUES(1,'two','1 2')");
    EXPECT_EQ(state("two"), "Json(trailing characters at line 1 column 3)");
}

class MicrosoftIdentities : public testing::StoreFixture {
  protected:
    // The address is the same for each save, so whatever tells accounts apart in the table below
    // must come from the user and client.
    std::string save(std::string user, std::string client,
                     std::optional<contracts::LocalId> existing = std::nullopt,
                     AccountKind kind = AccountKind::MicrosoftGraph,
                     std::optional<std::string> ref = std::nullopt) {
        auto saved =
            microsoft::save_microsoft_account(store_, settings_of(kind, "m@example.org"), std::move(user),
                                              std::move(client), std::move(ref), existing);
        return saved ? saved->id.to_string() : saved.error().diagnostic();
    }
};

TEST_F(MicrosoftIdentities, SaveTable) {
    // The schema admits the Graph kind from a later upgrade step; the store opens at the newest.
    const std::string user128(128, 'u');
    // An identity is the pair of user and client: the same user with client-2 becomes account 2,
    // while repeating both values without an existing id is a conflict. A user of 128 characters
    // is accepted and one of 129 is refused.
    const struct {
        const char* name;
        std::string user;
        std::string client;
        std::optional<contracts::LocalId> existing;
        AccountKind kind;
        std::optional<std::string> ref;
        std::string want;
    } cases[] = {
        {"new", user128, "client", std::nullopt, AccountKind::MicrosoftGraph, "ref-1", "1"},
        {"same_identity_again", user128, "client", std::nullopt, AccountKind::MicrosoftGraph, std::nullopt,
         "Conflict(\"This Microsoft account is already added. Reconnect the saved account.\")"},
        {"same_user_other_client", user128, "client-2", std::nullopt, AccountKind::MicrosoftGraph,
         std::nullopt, "2"},
        {"reconnect", user128, "client", id(1), AccountKind::MicrosoftGraph, "ignored", "1"},
        {"reconnect_other_user", "other", "client", id(1), AccountKind::MicrosoftGraph, std::nullopt,
         "Conflict(\"Microsoft account identity changed\")"},
        {"user_129", user128 + "u", "client", std::nullopt, AccountKind::MicrosoftGraph, std::nullopt,
         "Invalid(\"Invalid Microsoft identity\")"},
        {"empty_user", "", "client", std::nullopt, AccountKind::MicrosoftGraph, std::nullopt,
         "Invalid(\"Invalid Microsoft identity\")"},
        {"empty_client", "u", "", std::nullopt, AccountKind::MicrosoftGraph, std::nullopt,
         "Invalid(\"Invalid Microsoft identity\")"},
        {"imap_settings", "u", "c", std::nullopt, AccountKind::Imap, std::nullopt,
         "Invalid(\"Invalid Microsoft identity\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(save(c.user, c.client, c.existing, c.kind, c.ref), c.want);
    }
    EXPECT_EQ(query("SELECT account_id,client_id FROM microsoft_accounts ORDER BY account_id"),
              "1|client\n2|client-2");
    // The reconnect row passed a different credential reference, yet account 1 keeps ref-1 from
    // when it was added. Account 2 was saved without a reference and holds NULL.
    EXPECT_EQ(query("SELECT id,credential_ref FROM accounts ORDER BY id"), "1|ref-1\n2|NULL");
    auto second = microsoft::microsoft_identity(store_, id(2));
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(**second, (microsoft::MicrosoftIdentityRecord{user128, "client-2"}));
    // Only ids 1 and 2 were given out. An id without an identity reads as an empty optional, not
    // as an error.
    auto none = microsoft::microsoft_identity(store_, id(3));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
}

}  // namespace
}  // namespace quorvane::store
