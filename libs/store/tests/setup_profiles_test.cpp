/*
 * Exercises adding and reconnecting accounts together with the profiles they belong to. The
 * fixture seeds profile rows by SQL, then runs the reserve, validate and commit calls and turns
 * each outcome into a string, so success and failure compare alike. The tests then read the tables
 * and the change feed to confirm what was written, in which order, and what a refused call left
 * behind. A reserved account id is used up even when its commit fails, so the expected ids depend
 * on the earlier calls within a test.
 */
#include <quorvane/store/setup_profiles.hpp>

#include <quorvane/store/accounts.hpp>
#include <quorvane/store/catalogues.hpp>

#include "accounts_fixture.hpp"

#include <gtest/gtest.h>

namespace quorvane::store {
namespace {

using account_setup_profiles::AccountProfileSelection;
using account_setup_profiles::NewAccountProfile;
using testing::id;

// Builds a request that passes validation as long as the name does, so a test case can spoil one
// field and know which rule refused it.
NewAccountProfile request(std::string name, std::string request_id = "request-0001") {
    return NewAccountProfile{
        .request_id = std::move(request_id), .name = std::move(name), .icon = "star", .colour = "#E1190E"};
}

class SetupProfiles : public testing::StoreFixture {
  protected:
    // Appends one tuple per profile to a single INSERT, with consecutive ids: profiles(66) creates
    // 1 to 66. The count must be at least 1, since zero would leave VALUES with nothing after it
    // and the SQL would not parse.
    void profiles(int count, int first_id = 1) {
        std::string sql = "INSERT INTO account_profiles(id,name,icon,colour) VALUES";
        for (int i = 0; i < count; ++i)
            sql += (i ? ",(" : "(") + std::to_string(first_id + i) + ",'P','star','#E1190E')";
        exec(sql);
    }
    // Reserves an id and commits under it, returning the new account's id or the diagnostic of
    // whichever step failed. Each call that gets past the reservation uses up an id, whatever the
    // commit does.
    std::string setup(AccountProfileSelection selection, std::string email = "a@example.org") {
        auto account = account_setup_profiles::reserve_account_id(store_);
        if (!account) return account.error().diagnostic();
        auto committed = account_setup_profiles::commit_account_setup(
            store_, *account, testing::settings_of(contracts::AccountKind::Imap, email), "key", selection);
        return committed ? committed->id.to_string() : committed.error().diagnostic();
    }
    // Runs only the validation, without reserving an id or committing, so many selections can be
    // tried against the same seeded rows.
    std::string check(const AccountProfileSelection& selection) {
        auto checked = account_setup_profiles::validate_account_profile_selection(store_, selection);
        return checked ? "ok" : checked.error().diagnostic();
    }
};

// Membership is by exact text: neither letter case nor a leading space is forgiven. The first and
// last entries are pinned as well, so reordering the catalogue ends fails here.
TEST(ProfileCatalogues, ExactMembership) {
    EXPECT_EQ(catalogues::PROFILE_ICONS.front(), "briefcase");
    EXPECT_EQ(catalogues::PROFILE_ICONS.back(), "sparkles");
    EXPECT_EQ(catalogues::PROFILE_COLOURS.front(), "#E1190E");
    EXPECT_EQ(catalogues::PROFILE_COLOURS.back(), "#88116A");
    EXPECT_TRUE(catalogues::is_profile_icon("star"));
    EXPECT_FALSE(catalogues::is_profile_icon("Star"));
    EXPECT_FALSE(catalogues::is_profile_icon(" star"));
    EXPECT_TRUE(catalogues::is_profile_colour("#E1190E"));
    EXPECT_FALSE(catalogues::is_profile_colour("#e1190e"));
}

TEST_F(SetupProfiles, SelectionCheckTable) {
    // With 66 profiles present, the list of 65 can fail only for its length and not for a missing
    // row, while id 70 is certain to be absent.
    profiles(66);
    std::vector<contracts::LocalId> sixty_four, sixty_five;
    for (int i = 1; i <= 65; ++i) {
        if (i <= 64) sixty_four.push_back(id(i));
        sixty_five.push_back(id(i));
    }
    // Each é takes two bytes in UTF-8, so this name is 128 characters but 256 bytes. Its
    // acceptance, and the refusal once "x" is added, show that the limit counts characters rather
    // than bytes.
    const std::string letters128 = [] {
        std::string s;
        for (int i = 0; i < 128; ++i)
            s += "é";
        return s;
    }();
    // Wraps a new profile with an empty list of existing ones, so only the rules for new profiles
    // can decide the result.
    auto with = [](NewAccountProfile p) { return AccountProfileSelection{{}, std::move(p)}; };
    auto icon = request("Work");
    icon.icon = "Star";
    auto colour = request("Work");
    colour.colour = "#e1190e";
    const struct {
        const char* name;
        AccountProfileSelection selection;
        std::string want;
    } cases[] = {
        {"nothing", {}, "ok"},
        {"twice", {{id(5), id(5)}, std::nullopt}, "Invalid(\"Choose different profiles\")"},
        {"sixty_four", {sixty_four, std::nullopt}, "ok"},
        {"sixty_five", {sixty_five, std::nullopt}, "Invalid(\"Choose different profiles\")"},
        {"missing_profile", {{id(9), id(70)}, std::nullopt}, "NotFound"},
        {"blank_name", with(request("  ")), "Invalid(\"Choose a profile name of 1 to 128 characters\")"},
        {"padded_name", with(request("  Work  ")), "ok"},
        {"name_128_chars", with(request(letters128)), "ok"},
        {"name_129_chars", with(request(letters128 + "x")),
         "Invalid(\"Choose a profile name of 1 to 128 characters\")"},
        {"name_with_tab", with(request("Wo\trk")),
         "Invalid(\"Choose a profile name of 1 to 128 characters\")"},
        {"name_with_c1", with(request("Wo\u0085rk")),
         "Invalid(\"Choose a profile name of 1 to 128 characters\")"},
        {"icon_case", with(icon), "Invalid(\"Choose an icon and colour from the profile catalog\")"},
        {"colour_case", with(colour), "Invalid(\"Choose an icon and colour from the profile catalog\")"},
        {"request_7", with(request("W", "abcdefg")), "Invalid(\"Invalid profile creation request\")"},
        {"request_8", with(request("W", "abcdefgh")), "ok"},
        {"request_80", with(request("W", std::string(80, 'a'))), "ok"},
        {"request_81", with(request("W", std::string(81, 'a'))),
         "Invalid(\"Invalid profile creation request\")"},
        {"request_dot", with(request("W", "abcd.efgh")), "Invalid(\"Invalid profile creation request\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(c.selection), c.want);
    }
}

TEST_F(SetupProfiles, SetupCommitsMembershipsInOrderAndNotifies) {
    // Profile 9 is inserted before 4 and selected first, so the expected 9 then 4 in the
    // memberships follows the selection and would break if ids were sorted.
    profiles(1, 9);
    profiles(1, 4);
    auto changes = store_.subscribe_changes();
    EXPECT_EQ(setup({{id(9), id(4)}, std::nullopt}), "1");
    EXPECT_EQ(query("SELECT profile_id FROM account_profile_members ORDER BY rowid"), "9\n4");
    EXPECT_EQ(query("SELECT count(*) FROM configuration_records WHERE key LIKE 'profile/%'"), "2");
    // The order matters here: the account change comes first, then the setup change. Draining also
    // empties the feed, so the count of two further down belongs to the second setup alone.
    EXPECT_EQ(drain(changes), (std::vector<StoreChange>{accounts::account_changed(id(1)),
                                                        account_setup_profiles::setup_changed()}));
    EXPECT_EQ(setup({}, "b@example.org"), "2");
    EXPECT_EQ(drain(changes).size(), 2u);
}

TEST_F(SetupProfiles, FailedCommitLeavesOnlyTheSpentId) {
    // Only profile 9 exists, so the selection of 9 and 4 is half valid. The commit must be all or
    // nothing: no account, no membership for 9 and no configuration record.
    profiles(1, 9);
    auto changes = store_.subscribe_changes();
    EXPECT_EQ(setup({{id(9), id(4)}, std::nullopt}), "NotFound");
    EXPECT_EQ(query("SELECT (SELECT count(*) FROM accounts),(SELECT count(*) FROM account_profile_members),"
                    "(SELECT count(*) FROM configuration_records)"),
              "0|0|0");
    EXPECT_TRUE(drain(changes).empty());
    // The failed attempt reserved id 1 and it is not handed out again, so the next account gets 2.
    EXPECT_EQ(setup({}), "2");
}

TEST_F(SetupProfiles, ReceiptsMakeProfileCreationIdempotent) {
    // The padded name tells two stored forms apart: the profile row holds the trimmed "Work",
    // while the receipt keeps the name exactly as requested.
    const AccountProfileSelection selection{{}, request("  Work  ")};
    auto account = account_setup_profiles::reserve_account_id(store_);
    ASSERT_TRUE(account);
    // Committed directly rather than through setup(), which always passes "key". With no
    // credential here, the "new-key" seen later can only come from the reconnect.
    auto committed = account_setup_profiles::commit_account_setup(
        store_, *account, testing::settings_of(contracts::AccountKind::Imap, "a@example.org"), std::nullopt,
        selection);
    ASSERT_TRUE(committed) << committed.error().diagnostic();
    EXPECT_EQ(query("SELECT id,name FROM account_profiles"), "1|Work");
    EXPECT_EQ(
        query("SELECT value_json FROM settings WHERE key='internal.account_profile.setup.request-0001'"),
        R"({"account":"1","profile":"1","intent":{"request_id":"request-0001","name":"  Work  ","icon":"star","colour":"#E1190E"}})");

    const auto reconnect = [&](contracts::LocalId a, AccountProfileSelection s) {
        auto r = account_setup_profiles::commit_account_credentials_and_profiles(store_, a, "new-key", s);
        return r ? std::string("ok") : r.error().diagnostic();
    };
    // The same request for the same account finds its profile again.
    EXPECT_EQ(reconnect(id(1), selection), "ok");
    EXPECT_EQ(query("SELECT count(*) FROM account_profiles"), "1");
    EXPECT_EQ(query("SELECT credential_ref FROM accounts"), "new-key");
    EXPECT_EQ(query("SELECT credential_sync_pending FROM configuration_accounts"), "1");
    // Trimmed name: no longer the same request.
    EXPECT_EQ(reconnect(id(1), {{}, request("Work")}),
              "Conflict(\"Profile creation request changed. Try adding the account again.\")");
    // The request matches the receipt, but setup() reserves a new account id while the receipt
    // names account 1, so it conflicts and no second account is stored.
    EXPECT_EQ(setup(selection, "b@example.org"),
              "Conflict(\"Profile creation request changed. Try adding the account again.\")");
    EXPECT_EQ(query("SELECT count(*) FROM accounts"), "1");
    // The receipt's profile is gone.
    exec("DELETE FROM account_profiles");
    EXPECT_EQ(reconnect(id(1), selection), "NotFound");
    // A truncated receipt gives a parse error even though the profile is also gone, so the receipt
    // is parsed before its profile is looked up.
    exec("UPDATE settings SET value_json='{' WHERE key LIKE 'internal.account_profile.setup.%'");
    EXPECT_EQ(reconnect(id(1), selection), "Json(EOF while parsing an object at line 1 column 1)");
}

TEST_F(SetupProfiles, ReconnectRefusesLocalMissingAndRemovingAccounts) {
    exec(
        "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,created_at) VALUES"
        "(1,'local','Local Folders','','',0,'{}',0),(2,'imap','W','w@example.org','#fff',1,'{}',0);"
        "INSERT INTO settings VALUES('internal.account_removal.2','true')");
    // The three ids cover a local account, an account with a removal marker in settings, and one
    // with no row. All give the same not-found error, and the count below confirms that no
    // credential was written.
    for (const auto account : {id(1), id(2), id(3)}) {
        SCOPED_TRACE(account.to_string());
        auto r = account_setup_profiles::commit_account_credentials_and_profiles(store_, account, "k", {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), StoreError::not_found());
    }
    EXPECT_EQ(query("SELECT count(*) FROM accounts WHERE credential_ref IS NOT NULL"), "0");
}

TEST_F(SetupProfiles, ProfileAndMemberLimits) {
    profiles(64);
    // The table already holds 64 profiles, so creating another is refused. That attempt still
    // spends account id 1, which is why the next setup returns 2.
    EXPECT_EQ(setup({{}, request("New")}), "Invalid(\"You can create up to 64 profiles\")");
    EXPECT_EQ(setup({{id(1)}, std::nullopt}), "2");
    std::string members =
        "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES";
    // Ids 100 to 354 make 255 accounts, which together with account 2 fill profile 1 to exactly
    // 256 members.
    for (int i = 100; i < 355; ++i)
        members += (i > 100 ? ",(" : "(") + std::to_string(i) + ",'imap','x','x','x','{}',0)";
    exec(members);
    exec(
        "INSERT INTO account_profile_members(profile_id,account_id) SELECT 1,id FROM accounts WHERE id>=100");
    EXPECT_EQ(query("SELECT count(*) FROM account_profile_members WHERE profile_id=1"), "256");
    // Account 2 is already a member, so choosing the full profile again adds nobody and must pass.
    // The new account after it would be the 257th and is refused.
    auto member =
        account_setup_profiles::commit_account_credentials_and_profiles(store_, id(2), "k", {{id(1)}, {}});
    EXPECT_TRUE(member) << member.error().diagnostic();
    EXPECT_EQ(setup({{id(1)}, std::nullopt}, "z@example.org"),
              "Invalid(\"Choose up to 256 different accounts\")");
}

}  // namespace
}  // namespace quorvane::store
