/*
 * Checks the reading of shared profiles and the rebuilding of their stored records. The reader is
 * tested on JSON text alone, without a store. The record tests insert profile rows with SQL, call
 * the writer inside the fixture's run helper, and then query the stored JSON and the revision
 * counter. A rebuild merges local members with those already in the stored record, so several
 * tests alter that record between two writes.
 */
#include <quorvane/store/configuration_profiles.hpp>

#include <quorvane/store/accounts.hpp>
#include <quorvane/store/configuration.hpp>

#include "accounts_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

namespace quorvane::store {
namespace {

using testing::id;

// Both have the accepted lower-case form, with version digit 4 and variant digits 8 and 9, so
// where they are dropped or refused the cause is not their shape.
constexpr std::string_view u1 = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view u2 = "22222222-2222-4222-9222-222222222222";

// Text that is not JSON gets its own answer, so a typing mistake in a table row cannot pass for a
// profile the reader refused.
std::string read(std::string_view text) {
    auto value = records::from_json<json::Value>(text);
    if (!value) return "unparsable";
    auto profile = configuration_profiles::read_portable_profile(*value);
    return profile ? "ok" : profile.error().diagnostic();
}

TEST(PortableProfile, ReaderTable) {
    std::string many = R"({"name":"W","icon":"star","colour":"#E1190E","accounts":[)";
    // The index fills the first eight digits, giving 257 distinct, well-formed UUIDs. The row is
    // therefore refused for its length and not for a duplicate or a bad UUID.
    for (int i = 0; i < 257; ++i)
        many += fmt::format("{}\"{:08x}-1111-4111-8111-111111111111\"", i ? "," : "", i);
    many += "]}";
    // Wrong shape, such as an unknown or missing member, gives a Json error naming the field.
    // Right shape with a bad value gives the one Invalid message. Each refused value row breaks a
    // single rule, so a failure points to that rule.
    const struct {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"object",
         std::string(R"({"name":"Work","icon":"star","colour":"#E1190E","accounts":[")") + std::string(u1) +
             "\"]}",
         "ok"},
        {"array_form", R"(["Work","star","#E1190E",[]])", "ok"},
        {"fifth_member", R"({"name":"W","icon":"star","colour":"#E1190E","accounts":[],"extra":1})",
         "Json(unknown field `extra`, expected one of `name`, `icon`, `colour`, `accounts`)"},
        {"missing_member", R"({"name":"W","icon":"star","colour":"#E1190E"})",
         "Json(missing field `accounts`)"},
        {"trailing_space", R"({"name":"W ","icon":"star","colour":"#E1190E","accounts":[]})",
         "Invalid(\"Invalid shared profile\")"},
        {"tab_inside", "{\"name\":\"W\\tX\",\"icon\":\"star\",\"colour\":\"#E1190E\",\"accounts\":[]}",
         "Invalid(\"Invalid shared profile\")"},
        {"empty_name", R"({"name":"","icon":"star","colour":"#E1190E","accounts":[]})",
         "Invalid(\"Invalid shared profile\")"},
        {"icon_outside", R"({"name":"W","icon":"Star","colour":"#E1190E","accounts":[]})",
         "Invalid(\"Invalid shared profile\")"},
        {"upper_case_uuid",
         R"({"name":"W","icon":"star","colour":"#E1190E","accounts":["11111111-1111-4111-8111-11111111111A"]})",
         "Invalid(\"Invalid shared profile\")"},
        {"uuid_twice",
         std::string(R"({"name":"W","icon":"star","colour":"#E1190E","accounts":[")") + std::string(u1) +
             "\",\"" + std::string(u1) + "\"]}",
         "Invalid(\"Invalid shared profile\")"},
        {"257_members", many, "Invalid(\"Invalid shared profile\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(c.text), c.want);
    }
    // One bad entry is enough even beside a valid one, and an empty list holds none.
    EXPECT_TRUE(configuration_profiles::any_invalid_uuid({std::string(u1), "x"}));
    EXPECT_FALSE(configuration_profiles::any_invalid_uuid({}));
}

class ProfileRecords : public testing::StoreFixture {
  protected:
    std::string write(int profile) {
        return run([&](sqlite::Connection& c) {
            return configuration_profiles::write_profile_record(c, id(profile));
        });
    }
    // Expects a single profile in the store, since the key pattern matches the record of any
    // profile.
    std::string record() {
        return query("SELECT value_json FROM configuration_records WHERE key LIKE 'profile/%'");
    }
    std::string account_uuid(int account) {
        return query("SELECT uuid FROM configuration_accounts WHERE account_id=" + std::to_string(account));
    }
};

TEST_F(ProfileRecords, RebuildKeepsForeignMembersAndDropsTombstonesAndLeavers) {
    exec("INSERT INTO account_profiles(id,name,icon,colour) VALUES(1,'Work','star','#E1190E')");
    EXPECT_EQ(write(1), "ok");
    EXPECT_EQ(record(), R"({"accounts":[],"colour":"#E1190E","icon":"star","name":"Work"})");
    // A second write of an unchanged profile must leave the counter as it is; otherwise each
    // rebuild would look like a new revision.
    const auto counter = query("SELECT counter FROM configuration_meta");
    EXPECT_EQ(write(1), "ok");
    EXPECT_EQ(query("SELECT counter FROM configuration_meta"), counter);

    for (auto email : {"a@example.org", "b@example.org", "c@example.org"}) {
        ASSERT_TRUE(accounts::insert_account(
            store_, testing::settings_of(contracts::AccountKind::Imap, email), std::nullopt));
    }
    exec("INSERT INTO account_profile_members(profile_id,account_id) VALUES(1,1),(1,2),(1,3)");
    EXPECT_EQ(write(1), "ok");
    // Another device's members: u1 unknown here (kept), u2 with a tombstone (dropped).
    std::vector<std::string> members = {account_uuid(1), account_uuid(2), account_uuid(3)};
    std::ranges::sort(members);
    const auto profile_key = query("SELECT key FROM configuration_records WHERE key LIKE 'profile/%'");
    // Doubled braces are literal ones for fmt. The stored list becomes u2, u1 and account 2,
    // without accounts 1 and 3, so these two can only return from the local member table. The
    // second statement adds the tombstone for u2.
    exec(fmt::format(
        "UPDATE configuration_records SET value_json='{{\"name\":\"Work\",\"icon\":\"star\",\"colour\":"
        "\"#E1190E\",\"accounts\":[\"{}\",\"{}\",\"{}\"]}}' WHERE key='{}';"
        "INSERT INTO configuration_records(key,counter,device,value_json) VALUES('deleted/{}',99,'d','true')",
        u2, u1, account_uuid(2), profile_key, u2));
    // Account 2 is still in the stored list but is no longer a local member. Its UUID is known
    // here, so the rebuild drops it, whereas the unknown u1 stays.
    exec("DELETE FROM account_profile_members WHERE account_id=2");
    EXPECT_EQ(write(1), "ok");
    std::vector<std::string> want = {std::string(u1), account_uuid(1), account_uuid(3)};
    // Account UUIDs are made at run time, so their place relative to u1 is unknown; the record
    // lists members in text order.
    std::ranges::sort(want);
    EXPECT_EQ(record(),
              fmt::format(R"({{"accounts":["{}","{}","{}"],"colour":"#E1190E","icon":"star","name":"Work"}})",
                          want[0], want[1], want[2]));
}

TEST_F(ProfileRecords, BrokenStoredRecordAndMissingProfile) {
    exec("INSERT INTO account_profiles(id,name,icon,colour) VALUES(1,'Work','star','#E1190E')");
    EXPECT_EQ(write(1), "ok");
    exec(
        R"(UPDATE configuration_records SET value_json='{"name":"W","icon":"star","colour":"#E1190E","accounts":["X"]}' WHERE key LIKE 'profile/%')");
    // The stored record is read before it is replaced, so the bad UUID "X" stops the write instead
    // of being silently overwritten.
    EXPECT_EQ(write(1), "Invalid(\"Invalid shared profile\")");
    EXPECT_EQ(write(7), "Sql(Query returned no rows)");
    // The failed write kept neither a UUID nor a record.
    EXPECT_EQ(query("SELECT count(*) FROM configuration_profiles"), "1");
}

TEST_F(ProfileRecords, InitializeWritesEveryProfile) {
    // Profile 3 is inserted first, yet profile 2 must get counter 1 and profile 3 counter 2, so
    // the numbering does not follow the insert order.
    exec(
        "INSERT INTO account_profiles(id,name,icon,colour) "
        "VALUES(3,'B','sun','#E1190E'),(2,'A','moon','#E1190E')");
    EXPECT_EQ(run([](sqlite::Connection& c) { return configuration_profiles::initialize(c); }), "ok");
    EXPECT_EQ(
        query("SELECT p.profile_id,r.counter FROM configuration_profiles p JOIN configuration_records r ON "
              "r.key='profile/'||p.uuid ORDER BY r.counter"),
        "2|1\n3|2");
}

}  // namespace
}  // namespace quorvane::store
