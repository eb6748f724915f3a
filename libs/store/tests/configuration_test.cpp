/*
 * Checks the record layer of the configuration exchange: keyed JSON values, each stamped with a
 * counter and a device, and the account, order and deletion records built on it. The fixture runs
 * each write through its run helper and compares the outcome as text, then reads the tables with
 * SQL. The counter in configuration_meta is shared by all keys, so many tests use it to tell a
 * real change from a write that did nothing. Later tests cover the conditions for a shared
 * removal, which preferences may travel, and the first conversion of an upgraded profile.
 */
#include <quorvane/store/configuration.hpp>

#include <quorvane/store/accounts.hpp>
#include <quorvane/store/configuration_profiles.hpp>

#include "accounts_fixture.hpp"

#include <gtest/gtest.h>

namespace quorvane::store {
namespace {

using testing::id;

class Configuration : public testing::StoreFixture {
  protected:
    std::string write(std::string key, json::Value value) {
        return run([&](sqlite::Connection& c) { return configuration::write_record(c, key, value); });
    }
    std::string counter() { return query("SELECT counter FROM configuration_meta"); }
    // Inserting an IMAP account this way also creates its configuration_accounts row, which the
    // tests rely on when they look up the UUID.
    contracts::LocalId add_account(std::string email) {
        auto account = accounts::insert_account(
            store_, testing::settings_of(contracts::AccountKind::Imap, std::move(email)), std::nullopt);
        EXPECT_TRUE(account) << account.error().diagnostic();
        return account->id;
    }
};

TEST_F(Configuration, NewUuidHasTheConfigurationForm) {
    auto connection = store_.write_connection();
    ASSERT_TRUE(connection);
    // Repeated because a single UUID could have the right version and variant digits by chance.
    for (int i = 0; i < 32; ++i) {
        auto uuid = configuration::new_uuid(**connection);
        ASSERT_TRUE(uuid);
        EXPECT_FALSE(configuration_profiles::any_invalid_uuid({*uuid})) << *uuid;
    }
}

TEST_F(Configuration, WriteRecordRaisesTheCounterOnlyForChanges) {
    const auto device = query("SELECT device FROM configuration_meta");
    // The rows run in order on one store. The second holds the same object with its members
    // swapped, so the counter stays at 1: values are compared by content, not by text. Another key
    // then continues the same count at 3.
    const struct {
        const char* name;
        std::string key;
        std::string value_text;
        std::string counter_after;
    } cases[] = {
        {"first", "preference/a", R"({"b":1,"a":[true,null]})", "1"},
        {"equal_in_other_order", "preference/a", R"({"a":[true,null],"b":1})", "1"},
        {"changed", "preference/a", R"({"a":[true,null],"b":2})", "2"},
        {"other_key", "preference/b", R"("x")", "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = records::from_json<json::Value>(c.value_text);
        ASSERT_TRUE(value);
        EXPECT_EQ(write(c.key, *value), "ok");
        EXPECT_EQ(counter(), c.counter_after);
    }
    // The device comparison yields 1 when the record carries this store's own device. Key a shows
    // counter 2, that of its last change, and its members are stored in sorted order.
    EXPECT_EQ(query("SELECT key,counter,device='" + device +
                    "',value_json FROM configuration_records ORDER BY key"),
              "preference/a|2|1|{\"a\":[true,null],\"b\":2}\npreference/b|3|1|\"x\"");
}

TEST_F(Configuration, RevisionLimit) {
    // Starts one below 2^53 - 1, the largest integer a double holds without gaps. The first write
    // takes that last revision; the next is refused and must leave both the counter and the old
    // value in place.
    exec("UPDATE configuration_meta SET counter=9007199254740990");
    EXPECT_EQ(write("order", json::Value(json::Value::Array{})), "ok");
    EXPECT_EQ(counter(), "9007199254740991");
    EXPECT_EQ(write("order", json::Value(true)), "Invalid(\"Configuration revision limit reached\")");
    EXPECT_EQ(query("SELECT counter,value_json FROM configuration_records"), "9007199254740991|[]");
}

TEST_F(Configuration, UnreadableStoredRecordIsAJsonError) {
    exec("INSERT INTO configuration_records(key,counter,device,value_json) VALUES('order',1,'d','[1,')");
    // A write parses the stored value to compare it with the new one, so damaged text fails the
    // write rather than being replaced. The text ends after three characters, hence column 3.
    EXPECT_EQ(write("order", json::Value(true)), "Json(EOF while parsing a value at line 1 column 3)");
}

TEST_F(Configuration, AccountAndOrderRecords) {
    exec(
        "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,created_at) "
        "VALUES(1,'local','Local Folders','','',0,'{}',0)");
    // A local account is skipped with success: it gets no UUID, and with no other account the
    // order record is not written either.
    EXPECT_EQ(run([](sqlite::Connection& c) { return configuration::write_account_record(c, id(1)); }), "ok");
    EXPECT_EQ(query("SELECT count(*) FROM configuration_accounts"), "0");
    EXPECT_EQ(run([](sqlite::Connection& c) { return configuration::write_order_record(c); }), "ok");
    EXPECT_EQ(query("SELECT count(*) FROM configuration_records"), "0");

    const auto second = add_account("b@example.org");
    const auto third = add_account("c@example.org");
    // A negative sort order moves the later account to the front, so the record must follow
    // sort_order and not the ids.
    exec("UPDATE accounts SET sort_order=-1 WHERE id=" + third.to_string());
    EXPECT_EQ(run([](sqlite::Connection& c) { return configuration::write_order_record(c); }), "ok");
    const auto uuid_of = [&](contracts::LocalId a) {
        return query("SELECT uuid FROM configuration_accounts WHERE account_id=" + a.to_string());
    };
    EXPECT_EQ(query("SELECT value_json FROM configuration_records WHERE key='order'"),
              "[\"" + uuid_of(third) + "\",\"" + uuid_of(second) + "\"]");
    // Writing an unchanged account again changes nothing.
    const auto before = counter();
    EXPECT_EQ(run([&](sqlite::Connection& c) { return configuration::write_account_record(c, second); }),
              "ok");
    EXPECT_EQ(counter(), before);
    EXPECT_EQ(
        query("SELECT value_json FROM configuration_records WHERE key='account/" + uuid_of(second) + "'"),
        "{\"colour\":\"#2f6db5\",\"display_name\":\"Work\",\"email\":\"b@example.org\",\"endpoints\":{},"
        "\"kind\":\"Imap\",\"sync_window\":{\"Days\":30}}");
    // An account that does not exist is an error, unlike the local account that is quietly
    // skipped.
    EXPECT_EQ(run([](sqlite::Connection& c) { return configuration::write_account_record(c, id(99)); }),
              "Sql(Query returned no rows)");
}

TEST_F(Configuration, DeletionRecordOutlivesTheAccount) {
    const auto account = add_account("a@example.org");
    const auto uuid = query("SELECT uuid FROM configuration_accounts");
    // The deletion record must come before the DELETE, because the UUID is found through the
    // account id.
    EXPECT_EQ(run([&](sqlite::Connection& c) { return configuration::write_deletion_record(c, account); }),
              "ok");
    exec("DELETE FROM accounts");
    // Deleting the account only clears account_id. The UUID row stays, so the tombstone's UUID is
    // still known here.
    EXPECT_EQ(query("SELECT uuid,account_id IS NULL FROM configuration_accounts"), uuid + "|1");
    EXPECT_EQ(query("SELECT key FROM configuration_records ORDER BY key"),
              "account/" + uuid + "\ndeleted/" + uuid + "\norder");
    // An account without a UUID gets no tombstone.
    EXPECT_EQ(run([](sqlite::Connection& c) { return configuration::write_deletion_record(c, id(42)); }),
              "ok");
}

TEST_F(Configuration, SharedRemovalChecks) {
    const auto account = add_account("a@example.org");
    const auto check = [&](std::int64_t generation) {
        return run([&](sqlite::Connection& c) {
            return configuration::ensure_shared_removal(c, account, generation);
        });
    };
    // Schema step 15 switched the exchange on at generation 0.
    EXPECT_EQ(check(1), "Conflict(\"Configuration synchronization was stopped or reconfigured\")");
    EXPECT_EQ(check(0), "Conflict(\"Shared account removal is no longer pending\")");
    EXPECT_EQ(run([&](sqlite::Connection& c) { return configuration::write_deletion_record(c, account); }),
              "ok");
    EXPECT_EQ(check(0), "ok");
    // The removal is now pending and the generation matches; a single unsent local operation is
    // enough to block it.
    exec("INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) VALUES(" +
         account.to_string() + ",'\"SetFlags\"','{}','pending',0)");
    EXPECT_EQ(
        check(0),
        "Conflict(\"An account removed on another computer still has unsynchronized local drafts or unsent "
        "changes. Resolve them or remove the account here to finish\")");
    // The unsent operation is still there, so the answer shows that the switch is checked before
    // local work.
    exec("UPDATE configuration_meta SET enabled=0");
    EXPECT_EQ(check(0), "Conflict(\"Configuration synchronization was stopped or reconfigured\")");
}

TEST_F(Configuration, PortablePreferences) {
    // Only the exact, case-sensitive names are held back: a capital letter or a further suffix
    // makes a different, portable name.
    const struct {
        std::string_view name;
        bool portable;
    } cases[] = {{"appearance.language", false},
                 {"layout.calendar_overview", false},
                 {"Appearance.language", true},
                 {"appearance.language.x", true},
                 {"appearance.theme", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(configuration::is_portable_preference(c.name), c.portable);
    }
}

TEST_F(Configuration, InitializeConvertsAnUpgradedProfile) {
    // Expected counters show the order of conversion: account records, then the account order,
    // then preferences by name. The language setting is not portable and gets no record, so zoom
    // follows theme directly at 4. Preferences that are not a map fail the whole run, and no
    // records remain, not even the account's.
    const struct {
        const char* name;
        std::string preferences;  // empty: no setting
        std::string want;
        std::string records;  // key|counter of the records written
    } cases[] = {
        {"accounts_and_preferences",
         R"({"layout.zoom":2,"appearance.language":"nl","appearance.theme":{"dark":true}})", "ok",
         "account/U|1\norder|2\npreference/appearance.theme|3\npreference/layout.zoom|4"},
        {"no_preferences", "", "ok", "account/U|1\norder|2"},
        {"preferences_array", "[1]", "Json(invalid type: sequence, expected a map at line 1 column 0)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the fixture's own setup, including the meta row, so that initialize starts from
        // nothing and each case counts from 1 again. Account 1 is local and account 2 is IMAP, so
        // just one UUID is expected.
        exec(
            "DELETE FROM configuration_records; DELETE FROM configuration_accounts; DELETE FROM "
            "configuration_meta;"
            "DELETE FROM accounts; DELETE FROM settings WHERE key='ui.preferences';"
            "INSERT INTO accounts(id,kind,display_name,email,colour,sort_order,settings_json,created_at) "
            "VALUES"
            "(1,'local','Local "
            "Folders','','',0,'{}',0),(2,'imap','W','w@example.org','#fff',0,'{\"kind\":\"Imap\"}',0)");
        if (!c.preferences.empty())
            exec("INSERT INTO settings VALUES('ui.preferences','" + c.preferences + "')");
        EXPECT_EQ(run([](sqlite::Connection& connection) { return configuration::initialize(connection); }),
                  c.want);
        const auto uuid = query("SELECT uuid FROM configuration_accounts");
        auto records = query("SELECT key,counter FROM configuration_records ORDER BY counter");
        // The UUID differs on each run, so it is replaced by a fixed letter. The guard matters in
        // the failing case: searching for an empty string finds position 0, and the replacement
        // would put a stray "U" into the empty result.
        if (!uuid.empty()) records.replace(records.find(uuid), uuid.size(), "U");
        EXPECT_EQ(records, c.records);
    }
}

}  // namespace
}  // namespace quorvane::store
