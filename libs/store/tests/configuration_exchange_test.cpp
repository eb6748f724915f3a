/*
 * Checks how the configuration exchange is switched, how its generation rises, and how an
 * account's credential is handed over, all on the fixture's store. The fixture turns errors into
 * text, so a refusal is compared as a string just like a success. Both tests are one running
 * sequence: each step starts from the rows the previous one left, and reordering steps changes the
 * expected values.
 */
#include <quorvane/store/configuration_exchange.hpp>

#include <quorvane/store/accounts.hpp>
#include <quorvane/store/configuration.hpp>

#include "accounts_fixture.hpp"

#include <gtest/gtest.h>

namespace quorvane::store {
namespace {

using testing::id;

class ConfigurationExchange : public testing::StoreFixture {
  protected:
    // A failed read is recorded as a test failure and replaced by a default state, so callers can
    // compare fields without touching an error.
    configuration::ConfigurationState state() {
        auto s = configuration::configuration_state(store_);
        EXPECT_TRUE(s) << s.error().diagnostic();
        return s.value_or(configuration::ConfigurationState{});
    }
    std::string saved(int account, std::int64_t generation) {
        auto r = configuration::configuration_credential_saved(store_, id(account), "cred", generation);
        return r ? "ok" : r.error().diagnostic();
    }
};

TEST_F(ConfigurationExchange, ConfigureSyncRaisesTheGenerationEveryTime) {
    const auto initial = state();
    EXPECT_TRUE(initial.enabled);  // switched on by the upgrade at generation 0
    EXPECT_EQ(initial.generation, 0);
    EXPECT_EQ(initial.device.size(), 36u);
    // The rows build on each other: generations 1, 2 and 3 come from three calls on one store.
    // Passing no directory keeps the stored "/x", even when switching off.
    const struct {
        const char* name;
        bool enabled;
        std::optional<std::string> directory;
        std::optional<std::string> want_directory;
        std::string want_state;
        std::int64_t want_generation;
    } cases[] = {
        {"on_with_directory", true, "/x", "/x", "waiting", 1},
        {"on_without_directory", true, std::nullopt, "/x", "waiting", 2},
        {"off", false, std::nullopt, "/x", "off", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Plants a stale detail, so that finding none afterwards proves configure_sync cleared it.
        exec("UPDATE configuration_meta SET detail='old'");
        ASSERT_TRUE(configuration::configure_sync(store_, c.enabled, c.directory));
        const auto s = state();
        EXPECT_EQ(s.enabled, c.enabled);
        EXPECT_EQ(s.directory, c.want_directory);
        EXPECT_EQ(s.state, c.want_state);
        EXPECT_EQ(s.generation, c.want_generation);
        EXPECT_EQ(s.detail, std::nullopt);
        EXPECT_EQ(s.device, initial.device);
    }
}

TEST_F(ConfigurationExchange, CredentialHandOver) {
    ASSERT_TRUE(accounts::insert_account(
        store_, testing::settings_of(contracts::AccountKind::Imap, "a@example.org"), std::nullopt));
    exec(
        "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES"
        "(5,'local','Local','','','{}',0)");
    auto account = configuration::configuration_credential_account(store_, id(1));
    ASSERT_TRUE(account && *account);
    EXPECT_EQ((*account)->credential_sync_pending, -1);
    EXPECT_EQ((*account)->settings.email, "a@example.org");
    // A local account is no error here: the lookup succeeds with an empty optional.
    EXPECT_EQ(configuration::configuration_credential_account(store_, id(5)).value(), std::nullopt);

    // The store is at generation 0, so a save made for generation 1 is refused before it touches
    // the account, and the reference stays NULL. The same save for generation 0 passes and moves
    // the pending mark from -1 to 0.
    EXPECT_EQ(saved(1, 1), "Conflict(\"Configuration synchronization was stopped or reconfigured\")");
    EXPECT_EQ(query("SELECT credential_ref FROM accounts WHERE id=1"), "NULL");
    EXPECT_EQ(saved(1, 0), "ok");
    EXPECT_EQ(
        query(
            "SELECT a.credential_ref,c.credential_sync_pending FROM accounts a JOIN configuration_accounts c "
            "ON c.account_id=a.id"),
        "cred|0");
    EXPECT_EQ(saved(9, 0), "NotFound");

    // A tombstone hides the account from the hand-over and lists it as removed elsewhere.
    EXPECT_EQ(configuration::configuration_pending_removals(store_).value(),
              std::vector<contracts::LocalId>{});
    EXPECT_EQ(run([](sqlite::Connection& c) { return configuration::write_deletion_record(c, id(1)); }),
              "ok");
    EXPECT_EQ(configuration::configuration_credential_account(store_, id(1)).value(), std::nullopt);
    EXPECT_EQ(configuration::configuration_pending_removals(store_).value(),
              std::vector<contracts::LocalId>{id(1)});
    // A removal is pending only while the account still exists here; deleting its row empties the
    // list.
    exec("DELETE FROM accounts WHERE id=1");
    EXPECT_EQ(configuration::configuration_pending_removals(store_).value(),
              std::vector<contracts::LocalId>{});
}

}  // namespace
}  // namespace quorvane::store
