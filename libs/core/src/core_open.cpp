#include "quorvane/core/core.hpp"

#include <string>
#include <utility>

#include <asio/this_coro.hpp>

#include "quorvane/core/account_connection.hpp"
#include "quorvane/core/account_removal.hpp"
#include "quorvane/core/calendar_transfers.hpp"
#include "quorvane/core/job_runner.hpp"
#include "quorvane/core/transfers.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/runtime/blocking.hpp"
#include "quorvane/store/configuration_exchange.hpp"
#include "quorvane/store/content_cache.hpp"
#include "quorvane/store/mobile_cache.hpp"
#include "quorvane/store/send_results.hpp"
#include "quorvane/store/settings.hpp"

namespace quorvane::core {

namespace {

struct Bootstrap {
    std::filesystem::path profile_dir;
    bool mobile = false;
    bool configuration_sync = false;
    bool desktop = false;
};

// A mobile core with configuration sync switches the sync on once, the first time, and marks that in
// a settings row; a row that is there (either value) means it was done.
std::expected<void, store::StoreError> initialise_mobile_cloud(const store::Store& store) {
    std::optional<std::string> stored;
    {
        auto connection = store.read_connection();
        if (!connection) return std::unexpected(std::move(connection.error()));
        auto row = store::records::setting_json(**connection, mobile_cloud_initialized_key);
        if (!row) return std::unexpected(std::move(row.error()));
        stored = std::move(*row);
    }
    if (stored) {
        auto value = json::from_text<bool>(*stored);
        if (!value) return std::unexpected(store::StoreError(std::move(value.error())));
        return {};
    }
    if (auto switched = store::configuration::configure_sync(store, true, std::nullopt); !switched)
        return std::unexpected(std::move(switched.error()));
    auto written = store.write([](sqlite::Connection& connection)
                                   -> std::expected<store::Written<std::monostate>, store::StoreError> {
        if (auto put = store::records::put_setting(connection, mobile_cloud_initialized_key, "true"); !put)
            return std::unexpected(std::move(put.error()));
        return store::Written<std::monostate>{};
    });
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
}

std::expected<store::Store, store::StoreError> bootstrap(Bootstrap input) {
    auto opened = store::Store::open(input.profile_dir);
    if (!opened) return std::unexpected(std::move(opened.error()));
    store::Store store = std::move(*opened);
    if (input.mobile) {
        if (auto policy = store::mobile_cache::enable_mobile_mail_policy(store); !policy)
            return std::unexpected(std::move(policy.error()));
        if (input.configuration_sync) {
            if (auto done = initialise_mobile_cloud(store); !done)
                return std::unexpected(std::move(done.error()));
        }
    } else if (input.desktop) {
        auto usage = store::mobile_cache::mobile_cache_usage(store);
        if (!usage) return std::unexpected(std::move(usage.error()));
        if (!*usage) {
            if (auto policy = store::content_cache::enable_desktop_content_policy(store); !policy)
                return std::unexpected(std::move(policy.error()));
        }
    }
    if (!input.configuration_sync) {
        // A core that does not take part in configuration sync must not leave it running for a profile
        // that had it on: every migration core switches it off here.
        auto state = store::configuration::configuration_state(store);
        if (!state) return std::unexpected(std::move(state.error()));
        if (state->enabled) {
            if (auto off = store::configuration::configure_sync(store, false, std::nullopt); !off)
                return std::unexpected(std::move(off.error()));
        }
    }
    return store;
}

CoreError storage_lost() {
    return CoreError::invalid(std::string(storage_worker_stopped));
}

}  // namespace

void request_configuration_sync(const Core& core) {
    if (!core.configuration_sync) return;
    core.configuration_wake->notify_one();
    core.configuration_wake_second->notify_one();
}

asio::awaitable<std::expected<Core, CoreError>> open(OpenOptions options) {
    const bool desktop = !options.migration.has_value();

    // 1. The store, prepared for the kind of core.
    auto load = [input = Bootstrap{.profile_dir = options.profile_dir,
                                   .mobile = options.mobile,
                                   .configuration_sync = options.configuration_sync,
                                   .desktop = desktop}] { return bootstrap(input); };
    auto opened = co_await rt::blocking(std::move(load));
    if (!opened) co_return std::unexpected(storage_lost());
    if (!*opened) co_return std::unexpected(to_core_error(opened->error()));
    store::Store store = std::move(**opened);

    // 2. The Local Folders provider, which makes sure its account exists.
    auto build_local = [store] { return local::LocalProvider::create(store); };
    auto local = co_await rt::blocking(std::move(build_local));
    if (!local) co_return std::unexpected(storage_lost());
    if (!*local) co_return std::unexpected(to_core_error(local->error()));

    // 3. The account manager.
    auto accounts = options.desktop_google_runtime
                        ? accounts::AccountManager(store, options.vault,
                                                   options.desktop_google_runtime(store, options.vault))
                        : accounts::AccountManager(store, options.vault);
    accounts.set_desktop(desktop);
    accounts.set_microsoft_platform(std::move(options.microsoft));

    // 4. A migration core signs in to Google with its own registration, never the mail client's, so
    // that a migration grant cannot be mistaken for (or replace) a grant of the mail client.
    if (options.migration) {
        const auto& own = options.migration->google;
        const auto& existing = accounts.google_runtime();
        if (own && existing && existing->client_id() == own->client_id)
            co_return std::unexpected(CoreError::invalid(std::string(own_google_registration_required)));
        auto runtime =
            google_oauth::GoogleRuntime::create_for_migration(own, options.vault, store.profile_namespace());
        if (!runtime) co_return std::unexpected(std::move(runtime.error()));
        accounts.set_google_runtime(std::move(*runtime));
    }

    // 6. The submission floor.
    auto read_floor = [store] { return store::send_results::submission_event_floor(store); };
    auto floor = co_await rt::blocking(std::move(read_floor));
    if (!floor) co_return std::unexpected(storage_lost());
    if (!*floor) co_return std::unexpected(to_core_error(floor->error()));

    // 5 and 7. The shared state and the assembled core.
    Core core{
        .store = store,
        .local_folders = std::move(**local),
        .accounts = std::move(accounts),
        .scheduler = std::make_shared<scheduler::Scheduler>(options.factory),
        .setup_attempts = account_setup::Attempts::create(options.clock),
        .removal_worker = std::make_shared<account_removal::RemovalWorker>(options.diagnostics),
        .running_jobs = std::make_shared<RunningJobs>(),
        .file_worker_gate = std::make_shared<rt::Semaphore>(1),
        .transfer_worker_gate = std::make_shared<rt::Semaphore>(1),
        .image_loader = images::ImageLoader::make_default(),
        .part_session = std::make_shared<attachments::PartSessionSlot>(),
        .part_session_permit = std::make_shared<rt::Semaphore>(1),
        .shared_lock = std::make_shared<rt::AsyncMutex>(),
        .account_operations = std::make_shared<rt::AsyncMutex>(),
        .configuration_wake = std::make_shared<rt::Notify>(),
        .configuration_wake_second = std::make_shared<rt::Notify>(),
        .lifecycle = std::make_shared<Lifecycle>(),
        .submission_floor = **floor,
        .configuration_sync = options.configuration_sync,
        .desktop = desktop,
        .clock = options.clock,
        .google_sign_in = std::make_shared<rt::AsyncMutex>(),
        .microsoft_sign_in = std::make_shared<rt::AsyncMutex>(),
        .browser = std::move(options.browser),
    };

    // 8. A desktop core resumes its stored jobs; a migration core never does.
    if (desktop) {
        jobs::JobEngines engines;
        engines.messages = transfers::run_mail_transfer;
        engines.calendars = [](Core running, contracts::LocalId job) {
            return calendar_transfers::run_calendar_transfer(std::move(running), job);
        };
        auto resumed_jobs = co_await jobs::resume_jobs(core, std::move(engines));
        if (!resumed_jobs) co_return std::unexpected(std::move(resumed_jobs.error()));
    }

    // 9. The removal worker.
    auto executor = co_await asio::this_coro::executor;
    core.removal_worker->start(executor, core);

    // 10. Accounts (nothing runs in a migration core).
    auto resumed = co_await resume_accounts(core, std::nullopt);
    if (!resumed) co_return std::unexpected(std::move(resumed.error()));
    co_return core;
}

}  // namespace quorvane::core
