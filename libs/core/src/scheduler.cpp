#include "quorvane/core/scheduler.hpp"

#include <exception>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>

#include "quorvane/core/account_validation.hpp"
#include "quorvane/runtime/timeout.hpp"

namespace quorvane::core::scheduler {

namespace {

SyncStatus first_status(contracts::LocalId account) {
    return SyncStatus{.state = SyncState::connecting, .account = account};
}

// The task of one runner. Aborting it raises the wake's stop flag and rings the wake: every pause of the
// runner ends on that, and the runner checks the flag after every step, so it ends without connecting or
// publishing again once the step under way (a connect, a store write) has come back.
class RunnerTask final : public Runner, public std::enable_shared_from_this<RunnerTask> {
  public:
    RunnerTask(asio::any_io_executor executor, std::shared_ptr<Wake> wake)
        : executor_(std::move(executor)), wake_(std::move(wake)) {}

    void start(RunnerParts parts) {
        auto body = run_account(std::move(parts));
        asio::co_spawn(executor_, std::move(body), [self = shared_from_this()](std::exception_ptr) {
            self->ended_.send_modify([](bool& ended) { ended = true; });
        });
    }

    void abort() override {
        wake_->stopped->store(true);
        wake_->notify.notify_one();
    }

    asio::awaitable<void> finished() override {
        auto self = shared_from_this();
        auto ended = self->ended_.subscribe();
        while (!ended.borrow()) {
            auto changed = co_await ended.changed();
            if (!changed) break;
        }
    }

    bool has_ended() const override { return ended_.borrow(); }

  private:
    asio::any_io_executor executor_;
    std::shared_ptr<Wake> wake_;
    rt::watch::Sender<bool> ended_ = rt::watch::channel(false).sender;
};

}  // namespace

Scheduler::Scheduler(std::shared_ptr<ProviderFactory> factory, ActorOptions actors,
                     std::shared_ptr<rt::Clock> clock)
    : factory_(std::move(factory)),
      actors_(std::move(actors)),
      clock_(std::move(clock)),
      status_(rt::broadcast::channel<SyncStatus>(status_capacity).sender) {}

std::expected<void, CoreError> Scheduler::ensure_account(asio::any_io_executor executor, store::Store store,
                                                         accounts::AccountManager accounts,
                                                         contracts::LocalId account, bool reconnect) {
    std::lock_guard lock(runners_mutex_);
    auto found = runners_.find(account);
    if (found != runners_.end() && found->second.task->has_ended()) {
        runners_.erase(found);
        found = runners_.end();
    }
    if (found != runners_.end()) {
        auto& wake = *found->second.wake;
        wake.generation.fetch_add(1);
        if (reconnect) wake.reconnect.exchange(true);
        wake.notify.notify_one();
        return {};
    }

    auto channel = rt::watch::channel(first_status(account));
    auto wake = std::make_shared<Wake>();
    auto task = std::make_shared<RunnerTask>(std::move(executor), wake);
    Publication publication{
        .store = store,
        .watch = std::make_shared<rt::watch::Sender<SyncStatus>>(std::move(channel.sender)),
        .broadcast = status_,
        .clock = clock_,
        .stopped = wake->stopped};
    RunnerParts parts{
        .factory = factory_,
        .store = std::move(store),
        .accounts = std::move(accounts),
        .account = account,
        .wake = wake,
        .publication = std::move(publication),
        .actors = actors_,
    };
    task->start(std::move(parts));
    runners_.emplace(
        account, AccountRunner{.wake = std::move(wake), .status = std::move(channel.receiver), .task = task});
    return {};
}

rt::broadcast::Receiver<SyncStatus> Scheduler::subscribe() const {
    return status_.subscribe();
}

std::expected<std::shared_ptr<contracts::Provider>, CoreError> Scheduler::connected_provider(
    contracts::LocalId account) const {
    std::lock_guard lock(runners_mutex_);
    auto found = runners_.find(account);
    if (found == runners_.end()) return nullptr;
    const auto state = found->second.status.borrow().state;
    if (state != SyncState::idle && state != SyncState::syncing) return nullptr;
    std::lock_guard provider_lock(found->second.wake->provider_mutex);
    return found->second.wake->provider.lock();
}

asio::awaitable<void> Scheduler::remove_account(contracts::LocalId account) {
    auto runner = take_runner(account);
    if (!runner) co_return;
    runner->abort();
    co_await runner->finished();
}

bool Scheduler::insert_runner(contracts::LocalId account, std::shared_ptr<Runner> runner) {
    std::lock_guard lock(runners_mutex_);
    if (runners_.contains(account)) return false;
    auto channel = rt::watch::channel(first_status(account));
    runners_.emplace(account, AccountRunner{.wake = std::make_shared<Wake>(),
                                            .status = std::move(channel.receiver),
                                            .task = std::move(runner)});
    return true;
}

std::shared_ptr<Runner> Scheduler::take_runner(contracts::LocalId account) {
    std::lock_guard lock(runners_mutex_);
    auto found = runners_.find(account);
    if (found == runners_.end()) return nullptr;
    auto runner = std::move(found->second.task);
    runners_.erase(found);
    return runner;
}

std::size_t Scheduler::runner_count() const {
    std::lock_guard lock(runners_mutex_);
    return runners_.size();
}

namespace {

// The provider's confirmation of the settings, bounded by the caller.
asio::awaitable<std::expected<contracts::AccountSettings, contracts::ProviderError>> confirm(
    std::shared_ptr<contracts::Provider> provider, contracts::AccountSettings settings,
    contracts::Credentials credentials) {
    co_return co_await provider->verify_settings(std::move(settings), std::move(credentials));
}

}  // namespace

asio::awaitable<std::expected<contracts::AccountSettings, CoreError>> verify_account(
    std::shared_ptr<ProviderFactory> factory, contracts::AccountSettings settings,
    contracts::Credentials credentials, std::shared_ptr<rt::Clock> clock) {
    if (auto valid = accounts::validate_setup_settings(settings); !valid)
        co_return std::unexpected(valid.error());
    if (auto valid = accounts::validate_credentials(credentials); !valid)
        co_return std::unexpected(valid.error());

    auto provider = factory->create(verification_account, settings);
    if (!provider) co_return std::unexpected(to_core_error(provider.error()));

    const auto kind = settings.kind;
    const auto email = settings.email;
    auto bounded = co_await rt::with_timeout(
        verify_deadline, confirm(*provider, std::move(settings), std::move(credentials)), std::move(clock));
    if (!bounded)
        co_return std::unexpected(
            to_core_error(contracts::ProviderError::network(std::string(verify_timed_out))));
    auto confirmed = std::move(*bounded);
    if (!confirmed) {
        const auto* auth = confirmed.error().get_if<contracts::ProviderError::Auth>();
        if (kind == contracts::AccountKind::ExchangeEws && auth &&
            auth->kind == contracts::AuthKind::SignInRequired)
            co_return std::unexpected(CoreError{.code = "AuthRequired",
                                                .message = std::string(exchange_sign_in_refused),
                                                .retryable = false});
        co_return std::unexpected(to_core_error(confirmed.error()));
    }

    if (auto valid = accounts::validate_settings(*confirmed); !valid)
        co_return std::unexpected(valid.error());
    if (confirmed->kind != kind || confirmed->email != email)
        co_return std::unexpected(CoreError::invalid(std::string(identity_changed)));
    co_return std::move(*confirmed);
}

}  // namespace quorvane::core::scheduler
