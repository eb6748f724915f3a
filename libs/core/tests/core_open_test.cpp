#include "quorvane/core/core.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "core_fixture.hpp"
#include "quorvane/core/account_connection.hpp"
#include "quorvane/runtime/timeout.hpp"
#include "quorvane/store/configuration_exchange.hpp"
#include "quorvane/store/settings.hpp"

namespace quorvane::core {
namespace {

using testing::CoreFixture;
using testing::ok;
using testing::outcome;

const std::string desktop_client = "000000000000-fakefakefakefakefakefakefakefake.apps.googleusercontent.com";
const std::string migration_client = "111111111111-migrationmigrationmigrationmig.apps.googleusercontent.com";

google_oauth::GoogleClientConfig registration(const std::string& client_id) {
    return google_oauth::GoogleClientConfig{.client_id = client_id, .client_secret = std::nullopt};
}

class CoreOpen : public CoreFixture {
  protected:
    // Prepares the profile through a store handle of its own, closed again before the core opens it.
    void before_open(const std::function<void(const store::Store&)>& prepare) {
        auto store = store::Store::open(dir_.path());
        ASSERT_TRUE(store) << store.error().diagnostic();
        prepare(*store);
    }

    static std::string sync_state(const store::Store& store) {
        auto state = store::configuration::configuration_state(store);
        if (!state) return state.error().diagnostic();
        return std::string(state->enabled ? "on " : "off ") + state->state + " " +
               std::to_string(state->generation);
    }

    // Whether `notify` holds a stored wake-up: a wait for it ends at once, or only when a clock of its
    // own is moved past the wait's limit. `expected` tells which of the two to drive.
    bool wake_stored(rt::Notify& notify, bool expected) {
        auto clock = std::make_shared<rt::ManualClock>();
        auto waited = asio::co_spawn(runtime_.executor(),
                                     rt::with_timeout(std::chrono::hours(1), notify.notified(), clock),
                                     asio::use_future);
        if (!expected) {
            clock->wait_for_sleepers(1);
            clock->advance(std::chrono::hours(1));
        }
        return waited.get().has_value();
    }

    // The account manager's own runtime as a build with `client_id` compiled in would make it.
    OpenOptions with_desktop_client(OpenOptions options, const std::string& client_id) {
        options.desktop_google_runtime = [client_id](const store::Store& store,
                                                     const std::shared_ptr<CredentialVault>& vault) {
            auto authorization = google_oauth::GoogleAuthorization::create(registration(client_id), vault,
                                                                           store.profile_namespace());
            EXPECT_TRUE(authorization) << outcome(authorization);
            return std::make_shared<google_oauth::GoogleRuntime>(std::move(*authorization));
        };
        return options;
    }
};

TEST_F(CoreOpen, MigrationCoreSwitchesAnEnabledConfigurationSyncOff) {
    std::string before;
    before_open([&](const store::Store& store) {
        ASSERT_TRUE(store::configuration::configure_sync(store, true, std::nullopt));
        before = sync_state(store);
    });
    EXPECT_EQ(before, "on waiting 1");

    auto core = open_core();
    EXPECT_EQ(sync_state(core.store), "off off 2");
    EXPECT_EQ(
        value(core.store, "SELECT count(*) FROM settings WHERE key='internal.mobile.cloud_initialized'"),
        "0");
    EXPECT_FALSE(core.desktop);
    EXPECT_FALSE(core.configuration_sync);
}

TEST_F(CoreOpen, MigrationCoreLeavesASwitchedOffConfigurationSyncAlone) {
    auto first = open_core();
    const auto before = sync_state(first.store);
    cores_.clear();
    first = open_core();
    EXPECT_EQ(sync_state(first.store), before);
}

TEST_F(CoreOpen, MobileCoreSwitchesConfigurationSyncOnOnlyTheFirstTime) {
    auto mobile = [this] {
        auto opening = options();
        opening.mobile = true;
        opening.configuration_sync = true;
        return opening;
    };
    auto first = open_with(mobile());
    ASSERT_TRUE(first) << outcome(first);
    EXPECT_EQ(sync_state(first->store), "on waiting 1");
    EXPECT_EQ(
        value(first->store, "SELECT value_json FROM settings WHERE key='internal.mobile.cloud_initialized'"),
        "true");
    ASSERT_TRUE(store::configuration::configure_sync(first->store, false, std::nullopt));
    cores_.clear();
    first = std::unexpected(CoreError::invalid("closed"));

    auto second = open_with(mobile());
    ASSERT_TRUE(second) << outcome(second);
    EXPECT_EQ(sync_state(second->store), "off off 2");
}

TEST_F(CoreOpen, MobileCoreRefusesAnUnreadableInitialisedMarker) {
    const struct {
        std::string stored;
        bool opens;
    } cases[] = {
        {"true", true}, {"false", true},     {"true \t\r\n", true},
        {"1", false},   {"\"true\"", false}, {"true x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        testing::TempDir dir;
        {
            auto store = store::Store::open(dir.path());
            ASSERT_TRUE(store) << store.error().diagnostic();
            exec(*store, "INSERT INTO settings(key,value_json) VALUES('internal.mobile.cloud_initialized','" +
                             c.stored + "')");
        }
        auto opening = options();
        opening.profile_dir = dir.path();
        opening.mobile = true;
        opening.configuration_sync = true;
        auto core = open_with(opening);
        EXPECT_EQ(core.has_value(), c.opens) << outcome(core);
        if (core) {
            // Either value counts as done: nothing is switched.
            EXPECT_EQ(sync_state(core->store), "on waiting 0");
        }
        cores_.clear();
    }
}

TEST_F(CoreOpen, GoogleRegistrationOfTheMigrationCore) {
    const struct {
        std::string name;
        std::optional<std::string> desktop;    // the manager's own registration
        std::optional<std::string> migration;  // the migration service's
        std::string result;
        std::optional<std::string> runtime;  // the client id of the core's Google runtime
    } cases[] = {
        {"own registration", desktop_client, migration_client, ok, migration_client},
        {"same as the mail client's", desktop_client, desktop_client,
         "Protocol: Migration requires its own Google desktop registration", std::nullopt},
        {"none given", desktop_client, std::nullopt, ok, std::nullopt},
        {"no registration built in", std::nullopt, migration_client, ok, migration_client},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opening = options(
            MigrationInput{.google = c.migration ? std::optional(registration(*c.migration)) : std::nullopt});
        if (c.desktop) opening = with_desktop_client(std::move(opening), *c.desktop);
        auto core = open_with(std::move(opening));
        EXPECT_EQ(outcome(core), c.result);
        if (core) {
            const auto& runtime = core->accounts.google_runtime();
            EXPECT_EQ(runtime ? std::optional(runtime->client_id()) : std::nullopt, c.runtime);
            EXPECT_FALSE(core->accounts.desktop());
        }
        cores_.clear();
    }
}

TEST_F(CoreOpen, BuildsTheSharedStateAndTheLocalFoldersAccount) {
    auto core = open_core();
    EXPECT_EQ(value(core.store, "SELECT kind||':'||id FROM accounts"),
              "local:" + std::to_string(core.local_folders->account_id().value()));
    EXPECT_TRUE(core.removal_worker->started());
    EXPECT_EQ(core.file_worker_gate->available(), 1u);
    EXPECT_EQ(core.transfer_worker_gate->available(), 1u);
    EXPECT_EQ(core.part_session_permit->available(), 1u);
    EXPECT_FALSE(core.part_session->session.has_value());
    EXPECT_TRUE(core.running_jobs->ids.empty());
    EXPECT_TRUE(core.lifecycle->running);
    EXPECT_EQ(core.image_loader->permits().available(), images::ImageLoader::download_permits);
    EXPECT_TRUE(core.submission_floor.has_value());

    // Opening again finds the same Local Folders account.
    const auto local = core.local_folders->account_id();
    cores_.clear();
    EXPECT_EQ(open_core().local_folders->account_id(), local);
}

TEST_F(CoreOpen, LostBlockingTaskIsTheStorageWorker) {
    runtime_.stop_blocking();
    EXPECT_EQ(outcome(open_with(options())), "Protocol: Storage worker stopped");
}

TEST_F(CoreOpen, UnusableProfileFolderFailsTheOpen) {
    auto opening = options();
    opening.profile_dir = dir_.path() / "file";
    { std::ofstream(opening.profile_dir) << "not a folder"; }
    auto core = open_with(opening);
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error().code, "Protocol");
    EXPECT_FALSE(core.error().retryable);
}

TEST_F(CoreOpen, AccountRunnersNeverStartInAMigrationCore) {
    auto core = open_core();
    for (std::int64_t id : {1, 2, 999}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(outcome(run(start_account(core, testing::id(id)))), ok);
        EXPECT_EQ(outcome(run(resume_accounts(core, testing::id(id)))), ok);
    }
    EXPECT_EQ(outcome(run(resume_accounts(core, std::nullopt))), ok);
    EXPECT_EQ(core.scheduler->runner_count(), 0u);
}

TEST_F(CoreOpen, ConfigurationSyncRequestsWakeOnlyACoreThatTakesPart) {
    for (bool sync : {false, true}) {
        SCOPED_TRACE(sync);
        testing::TempDir dir;
        auto opening = options();
        opening.profile_dir = dir.path();
        opening.configuration_sync = sync;
        auto core = open_with(opening);
        ASSERT_TRUE(core) << outcome(core);
        request_configuration_sync(*core);
        EXPECT_EQ(wake_stored(*core->configuration_wake, sync), sync);
        EXPECT_EQ(wake_stored(*core->configuration_wake_second, sync), sync);
        cores_.clear();
    }
}

}  // namespace
}  // namespace quorvane::core
