#include "quorvane/app/service.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "quorvane/core/google_oauth_registration.hpp"
#include "quorvane/migration/engine.hpp"
#include "quorvane/runtime/timeout.hpp"

namespace quorvane::app {

namespace {

constexpr std::string_view lock_file_name = "migration.lock";
constexpr std::string_view journal_file_name = "migration.db";

// Engine steps keep their context in this frame: engine_step borrows it for its whole run.
asio::awaitable<std::expected<void, migration::Error>> run_engine_step(
    std::shared_ptr<rt::Clock> clock, migration::journal::JournalHandle journal, std::string run,
    std::shared_ptr<contracts::Provider> source, std::shared_ptr<contracts::Provider> destination) {
    migration::EngineContext context{.journal = std::move(journal),
                                     .source = std::move(source),
                                     .destination = std::move(destination),
                                     .clock = std::move(clock)};
    co_return co_await migration::engine_step(context, std::move(run));
}

}  // namespace

StepFn engine_step_fn(std::shared_ptr<rt::Clock> clock) {
    return [clock = std::move(clock)](migration::journal::JournalHandle journal, std::string run,
                                      std::shared_ptr<contracts::Provider> source,
                                      std::shared_ptr<contracts::Provider> destination) {
        return run_engine_step(clock, std::move(journal), std::move(run), std::move(source),
                               std::move(destination));
    };
}

CoreError core_error_of(const contracts::ProviderError& error) {
    return core::to_core_error(error);
}

CoreError core_error_of(const migration::Error& error) {
    if (const auto* provider = error.provider_error()) return core_error_of(*provider);
    return CoreError::invalid(error.message());
}

// --- the profile's lock ------------------------------------------------------------------------

ProfileLock& ProfileLock::operator=(ProfileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ProfileLock::~ProfileLock() {
    // Closing the descriptor is what releases flock; the file stays for the next start.
    if (fd_ >= 0) ::close(fd_);
}

std::expected<ProfileLock, CoreError> lock_profile(const std::filesystem::path& profile_dir) {
    std::error_code ec;
    std::filesystem::create_directories(profile_dir, ec);
    if (ec || !std::filesystem::is_directory(profile_dir, ec)) {
        return std::unexpected(CoreError::invalid(std::string(texts::create_profile)));
    }
    // Whatever the directory allowed before, the profile holds account data: owner only.
    if (::chmod(profile_dir.c_str(), 0700) != 0) {
        return std::unexpected(CoreError::invalid(std::string(texts::protect_profile)));
    }
    const auto path = profile_dir / lock_file_name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(CoreError::invalid(std::string(texts::open_lock)));
    ProfileLock lock(fd);
    // Any failure of the lock call counts as another instance: retrying or waiting could leave two
    // processes writing one journal.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return std::unexpected(CoreError::invalid(std::string(texts::already_running)));
    }
    return lock;
}

// --- opening ---------------------------------------------------------------------------------

MigrationService::MigrationService(std::unique_ptr<CoreAccess> core,
                                   migration::journal::JournalHandle journal, ProfileLock lock,
                                   ServiceOptions options)
    : lock_(std::move(lock)),
      core_(std::move(core)),
      journal_(std::move(journal)),
      options_(std::move(options)) {}

MigrationService::~MigrationService() = default;

asio::awaitable<CoreResult<std::shared_ptr<MigrationService>>> MigrationService::open(
    std::filesystem::path profile_dir, std::optional<std::string> google_client_file,
    ServiceOptions options) {
    if (!options.clock) options.clock = rt::default_clock();
    if (!options.open_core) options.open_core = real_core_opener();
    if (!options.step) options.step = engine_step_fn(options.clock);

    auto lock = lock_profile(profile_dir);
    if (!lock) co_return std::unexpected(lock.error());

    // From here on every early return drops `lock`, which releases the profile again.
    std::optional<core::google_oauth::GoogleClientConfig> google;
    if (google_client_file) {
        auto parsed = core::google_oauth::GoogleClientConfig::from_download(*google_client_file);
        if (!parsed) co_return std::unexpected(parsed.error());
        google = std::move(*parsed);
    }

    auto core = co_await options.open_core(profile_dir, std::move(google));
    if (!core) co_return std::unexpected(core.error());

    // The journal only after the core: a profile whose core cannot open keeps its journal as it was.
    auto journal =
        migration::journal::Journal::open((profile_dir / journal_file_name).string(), options.clock);
    if (!journal) co_return std::unexpected(core_error_of(journal.error()));

    co_return std::shared_ptr<MigrationService>(
        new MigrationService(std::move(*core), std::move(*journal), std::move(*lock), std::move(options)));
}

// --- account access --------------------------------------------------------------------------

asio::awaitable<CoreResult<contracts::Account>> MigrationService::find_account(contracts::LocalId id) {
    auto accounts = co_await core_->accounts();
    if (!accounts) co_return std::unexpected(accounts.error());
    for (auto& account : *accounts) {
        if (account.id == id) co_return std::move(account);
    }
    co_return std::unexpected(CoreError::invalid(std::string(texts::account_gone)));
}

asio::awaitable<CoreResult<std::shared_ptr<contracts::Provider>>> MigrationService::connect_provider(
    contracts::LocalId id) {
    auto self = shared_from_this();
    // The deadline abandons (cancels) the attempt, so a server that never answers cannot hold a
    // command or a run step; nothing stored changes.
    auto outcome =
        co_await rt::with_timeout(options_.connect_deadline, core_->migration_provider(id), options_.clock);
    if (!outcome) co_return std::unexpected(CoreError::invalid(std::string(texts::connection_timed_out)));
    if (!*outcome) co_return std::unexpected(outcome->error());
    auto provider = std::move(**outcome);
    {
        auto guard = co_await providers_mutex_.lock();
        if (guard) providers_[id] = provider;
    }
    co_return provider;
}

asio::awaitable<CoreResult<std::shared_ptr<contracts::Provider>>> MigrationService::cached_provider(
    contracts::LocalId id) {
    std::shared_ptr<contracts::Provider> cached;
    {
        auto guard = co_await providers_mutex_.lock();
        if (guard) {
            if (auto it = providers_.find(id); it != providers_.end()) cached = it->second;
        }
    }
    if (cached) co_return cached;
    co_return co_await connect_provider(id);
}

asio::awaitable<void> MigrationService::clear_providers() {
    std::map<contracts::LocalId, std::shared_ptr<contracts::Provider>> dropped;
    {
        auto guard = co_await providers_mutex_.lock();
        if (guard) dropped.swap(providers_);
    }
    // Providers still in use by a step stay alive through that step's own references.
}

asio::awaitable<bool> MigrationService::has_cached_provider(contracts::LocalId id) {
    auto guard = co_await providers_mutex_.lock();
    co_return guard&& providers_.contains(id);
}

asio::awaitable<std::optional<migration::model::Catalog>> MigrationService::stored_catalog(CatalogKey key) {
    auto guard = co_await catalogs_mutex_.lock();
    if (!guard) co_return std::nullopt;
    if (auto it = catalogs_.find(key); it != catalogs_.end()) co_return it->second;
    co_return std::nullopt;
}

}  // namespace quorvane::app
