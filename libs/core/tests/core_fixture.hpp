#pragma once
// Helpers of the tests of the core object: a profile folder of its own, the vault over a memory
// keychain that can be made to fail, a manual clock, and a provider factory that builds scripted fake
// providers (FakeConnectProvider) and records what it was asked to build.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "account_manager_fixture.hpp"
#include "quorvane/contracts/provider.hpp"
#include "quorvane/core/account_removal.hpp"
#include "quorvane/core/core.hpp"
#include "quorvane/core/provider_factory.hpp"
#include "quorvane/runtime/clock.hpp"
#include "quorvane/runtime/runtime.hpp"
#include "quorvane/store/account_rows.hpp"
#include "test_support.hpp"

namespace quorvane::core::testing {

// What a fake provider answers to verify_settings or connect: after `delay` on the test's clock, the
// error, or success (verify_settings answers `confirmed` when set, else the settings it was given).
struct FakeAnswer {
    std::chrono::nanoseconds delay{0};
    std::optional<contracts::ProviderError> error;
    std::optional<contracts::AccountSettings> confirmed;
};

// A provider with only the calls the core makes of it, scripted per call. Not a protocol fake: the
// core's own logic is what these tests exercise.
class FakeConnectProvider final : public contracts::Provider {
  public:
    FakeConnectProvider(contracts::AccountKind kind, std::shared_ptr<rt::Clock> clock,
                        std::deque<FakeAnswer> verify, std::deque<FakeAnswer> connect,
                        contracts::ConnectInfo info)
        : kind_(kind),
          clock_(std::move(clock)),
          verify_(std::move(verify)),
          connect_(std::move(connect)),
          info_(std::move(info)) {}

    contracts::AccountKind kind() const noexcept override { return kind_; }

    contracts::Async<contracts::ConnectInfo> connect(contracts::AccountSettings,
                                                     contracts::Credentials credentials) override {
        auto answer = next(connect_);
        log("connect(" + describe(credentials) + ")");
        if (answer.delay.count() > 0) co_await clock_->sleep(answer.delay);
        if (answer.error) co_return std::unexpected(*answer.error);
        co_return info_;
    }

    contracts::Async<contracts::AccountSettings> verify_settings(
        contracts::AccountSettings settings, contracts::Credentials credentials) override {
        auto answer = next(verify_);
        log("verify(" + settings.email + "," + describe(credentials) + ")");
        if (answer.delay.count() > 0) {
            const bool slept = co_await clock_->sleep(answer.delay);
            if (!slept) co_return std::unexpected(contracts::ProviderError::network("cancelled"));
        }
        if (answer.error) co_return std::unexpected(*answer.error);
        co_return answer.confirmed.value_or(std::move(settings));
    }

    asio::awaitable<contracts::CapabilitySet> capabilities() override { co_return info_.capabilities; }

    [[nodiscard]] std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    FakeAnswer next(std::deque<FakeAnswer>& queue) {
        std::lock_guard lock(mutex_);
        if (queue.empty()) return {};
        auto answer = std::move(queue.front());
        queue.pop_front();
        return answer;
    }
    void log(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // The user name only: a password never reaches a test's output.
    static std::string describe(const contracts::Credentials& credentials) {
        if (auto password = credentials.get_if<contracts::Credentials::Password>())
            return "password of " + std::string(password->username.reveal());
        if (credentials.is<contracts::Credentials::Bearer>()) return "bearer";
        return "none";
    }

    contracts::AccountKind kind_;
    std::shared_ptr<rt::Clock> clock_;
    mutable std::mutex mutex_;
    std::deque<FakeAnswer> verify_;
    std::deque<FakeAnswer> connect_;
    contracts::ConnectInfo info_;
    std::vector<std::string> calls_;
};

// Builds a FakeConnectProvider for the password kinds and refuses the others as the program's factory
// does. Graph and Google providers are built too, so that the core's way to them can be followed.
class FakeProviderFactory final : public ProviderFactory {
  public:
    explicit FakeProviderFactory(std::shared_ptr<rt::Clock> clock) : clock_(std::move(clock)) {}

    std::expected<std::shared_ptr<contracts::Provider>, contracts::ProviderError> create(
        contracts::LocalId account_id, const contracts::AccountSettings& settings) override {
        using enum contracts::AccountKind;
        if (settings.kind == MicrosoftGraph || settings.kind == Gmail || settings.kind == Local)
            return std::unexpected(
                contracts::ProviderError::unsupported(std::string(provider_not_implemented)));
        {
            std::lock_guard lock(mutex_);
            created_for_.push_back(account_id);
        }
        return make(settings, "create");
    }
    // The account ids create() was asked for, in order.
    [[nodiscard]] std::vector<contracts::LocalId> created_for() const {
        std::lock_guard lock(mutex_);
        return created_for_;
    }
    std::expected<std::shared_ptr<contracts::Provider>, contracts::ProviderError> create_graph(
        const contracts::AccountSettings& settings, GraphSource source) override {
        {
            // Without its token source and state: the token source holds this factory, and keeping it
            // here would keep both alive for ever.
            GraphSource recorded = source;
            recorded.tokens.reset();
            recorded.state.reset();
            std::lock_guard lock(mutex_);
            graph_sources_.push_back(std::move(recorded));
        }
        return make(settings, "create_graph");
    }
    // What create_graph was given, in order, without the token sources and states.
    [[nodiscard]] std::vector<GraphSource> graph_sources() const {
        std::lock_guard lock(mutex_);
        return graph_sources_;
    }
    // Graph's own profile as the test's fake of it answers for a token; Unsupported while unset.
    using GraphMe =
        std::function<std::expected<GraphUser, contracts::ProviderError>(const std::string& token)>;
    void set_graph_me(GraphMe me) {
        std::lock_guard lock(mutex_);
        graph_me_ = std::move(me);
    }
    contracts::Async<GraphUser> graph_identity(std::shared_ptr<contracts::TokenSource> tokens) override {
        GraphMe me;
        {
            std::lock_guard lock(mutex_);
            me = graph_me_;
            calls_.push_back("graph_identity");
        }
        if (!me)
            co_return std::unexpected(
                contracts::ProviderError::unsupported(std::string(provider_not_implemented)));
        auto token = co_await tokens->token();
        if (!token) co_return std::unexpected(std::move(token.error()));
        co_return me(std::string(token->reveal()));
    }
    std::expected<std::shared_ptr<contracts::Provider>, contracts::ProviderError> create_google(
        const contracts::AccountSettings& settings,
        std::shared_ptr<google_accounts::GoogleContext>) override {
        return make(settings, "create_google");
    }

    void script_verify(FakeAnswer answer) {
        std::lock_guard lock(mutex_);
        verify_.push_back(std::move(answer));
    }
    // For the next provider built for the address `email`.
    void script_connect(const std::string& email, FakeAnswer answer) {
        std::lock_guard lock(mutex_);
        connect_[email].push_back(std::move(answer));
    }
    void set_connect_info(contracts::ConnectInfo info) {
        std::lock_guard lock(mutex_);
        info_ = std::move(info);
    }
    // "create(email)" per provider built, then the provider's own calls.
    [[nodiscard]] std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> all = calls_;
        for (const auto& provider : providers_)
            for (auto& call : provider->calls())
                all.push_back(std::move(call));
        return all;
    }

  private:
    std::shared_ptr<contracts::Provider> make(const contracts::AccountSettings& settings,
                                              std::string_view how) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::string(how) + "(" + settings.email + ")");
        auto provider = std::make_shared<FakeConnectProvider>(settings.kind, clock_, std::move(verify_),
                                                              std::move(connect_[settings.email]), info_);
        verify_.clear();
        connect_.erase(settings.email);
        providers_.push_back(provider);
        return provider;
    }

    std::shared_ptr<rt::Clock> clock_;
    mutable std::mutex mutex_;
    std::deque<FakeAnswer> verify_;
    std::map<std::string, std::deque<FakeAnswer>> connect_;
    contracts::ConnectInfo info_;
    std::vector<std::string> calls_;
    std::vector<contracts::LocalId> created_for_;
    std::vector<GraphSource> graph_sources_;
    GraphMe graph_me_;
    std::vector<std::shared_ptr<FakeConnectProvider>> providers_;
};

inline contracts::Credentials password(std::string_view user, std::string_view secret) {
    return contracts::Credentials::Password{.username = contracts::SecretString(user),
                                            .password = contracts::SecretString(secret)};
}

inline contracts::AccountSettings imap_settings(std::string email = "ann@example.com", int port = 993) {
    auto settings = settings_of(contracts::AccountKind::Imap, std::move(email));
    settings.endpoints = {{"imap_url", "imaps://imap.example.com:" + std::to_string(port)}};
    return settings;
}

// A core opened on its own profile folder, with the test's clock, vault and factory. Cores opened here
// are dropped before the runtime stops.
class CoreFixture : public ::testing::Test {
  protected:
    ~CoreFixture() override {
        // A desktop core starts a runner for each server account it starts or resumes; the program
        // that owns such a core ends them before it exits, and so does the test.
        for (const auto& core : cores_)
            end_runners(core);
        cores_.clear();
        // Dropping a core only asks its removal worker to stop; the runtime must deliver that request,
        // and let a store step already under way come back, before it stops: otherwise the worker
        // stays suspended with the store it holds.
        auto running = [this] {
            return std::ranges::any_of(worker_tasks_, [](const auto& task) { return !task.expired(); });
        };
        for (int turn = 0; turn < 10'000 && running(); ++turn) {
            runtime_.block_on(yield_once());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        runtime_.stop();
    }

    void end_runners(const Core& core) {
        if (!core.desktop || core.scheduler->runner_count() == 0) return;
        auto listed = store::account_rows::list_accounts(core.store);
        ASSERT_TRUE(listed) << listed.error().diagnostic();
        for (const auto& account : *listed)
            runtime_.block_on(core.scheduler->remove_account(account.id));
        EXPECT_EQ(core.scheduler->runner_count(), 0U) << "a runner of an account the store no longer lists";
    }

    static asio::awaitable<void> yield_once() {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }

    OpenOptions options(std::optional<MigrationInput> migration = MigrationInput{}) {
        return OpenOptions{.migration = std::move(migration),
                           .profile_dir = dir_.path(),
                           .vault = vault_,
                           .factory = factory_,
                           .configuration_sync = false,
                           .mobile = false,
                           .clock = clock_,
                           .diagnostics =
                               [this](std::string_view line) {
                                   std::lock_guard lock(diagnostics_mutex_);
                                   diagnostics_.emplace_back(line);
                               },
                           .desktop_google_runtime = {}};
    }

    std::expected<Core, CoreError> open_with(OpenOptions options) {
        auto core = runtime_.block_on(open(std::move(options)));
        if (core) {
            cores_.push_back(*core);
            worker_tasks_.push_back(core->removal_worker->task_alive());
        }
        return core;
    }

    Core open_core() {
        auto core = open_with(options());
        EXPECT_TRUE(core) << testing::outcome(core);
        return std::move(*core);
    }

    // An account stored in `core` with the password of `user` in the test's vault, as set-up leaves one.
    contracts::LocalId add_account_with_password(const Core& core, const contracts::AccountSettings& settings,
                                                 const std::string& user, const std::string& password) {
        auto account = store::accounts::insert_account(core.store, settings, std::nullopt);
        EXPECT_TRUE(account) << account.error().diagnostic();
        // Throws, failing the test, when the insert failed.
        const auto id = account.value().id;
        const auto key = core.accounts.credential_key(id);
        EXPECT_TRUE(vault_->put(key, contracts::SecretString(record_text(user, password))));
        EXPECT_TRUE(store::accounts::set_credential_ref(core.store, id, key));
        return id;
    }
    contracts::LocalId add_imap_account(const Core& core, const std::string& email) {
        return add_account_with_password(core, imap_settings(email), "ann", "pw");
    }

    // Has `scheduler` start or wake the account's runner, as a desktop core's account start does.
    void ensure_runner(scheduler::Scheduler& scheduler, const Core& core, contracts::LocalId account,
                       bool reconnect = false) {
        auto ensure = [&]() -> asio::awaitable<std::expected<void, CoreError>> {
            auto executor = co_await asio::this_coro::executor;
            co_return scheduler.ensure_account(executor, core.store, core.accounts, account, reconnect);
        };
        auto ensured = run(ensure());
        EXPECT_TRUE(ensured) << outcome(ensured);
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        return runtime_.block_on(std::move(work));
    }

    // Starts `work` on the runtime and answers at once; the future holds its result.
    template <class T>
    std::future<std::optional<T>> spawn(asio::awaitable<T> work) {
        return asio::co_spawn(runtime_.executor(), held(std::move(work)), asio::use_future);
    }
    template <class T>
    static asio::awaitable<std::optional<T>> held(asio::awaitable<T> work) {
        co_return std::optional<T>(co_await std::move(work));
    }

    // Statements outside the store's operations, to set up or inspect rows.
    static void exec(const store::Store& store, std::string_view sql) {
        auto connection = store.write_connection();
        ASSERT_TRUE(connection) << connection.error().diagnostic();
        auto ran = (*connection)->execute_batch(sql);
        ASSERT_TRUE(ran) << ran.error().message;
    }
    static std::string value(const store::Store& store, std::string_view sql) {
        auto connection = store.read_connection();
        EXPECT_TRUE(connection) << connection.error().diagnostic();
        auto statement = (*connection)->prepare(sql);
        EXPECT_TRUE(statement) << statement.error().message;
        if (!statement) return "<error>";
        auto row = statement->step();
        EXPECT_TRUE(row) << row.error().message;
        if (!row || !*row) return "<none>";
        if (statement->column_type(0) == sqlite::ValueType::integer)
            return std::to_string(*statement->int64(0));
        auto text = statement->get<std::optional<std::string>>(0);
        return text ? text->value_or("NULL") : "<error>";
    }

    // The listed accounts other than Local Folders, as "kind:email" (or "<error>").
    static std::vector<std::string> server_accounts(const store::Store& store) {
        auto listed = store::account_rows::list_accounts(store);
        if (!listed) return {"<error>"};
        std::vector<std::string> out;
        for (const auto& account : *listed)
            if (account.kind != contracts::AccountKind::Local)
                out.push_back(std::string(contracts::to_store_text(account.kind)) + ":" + account.email);
        return out;
    }

    std::vector<std::string> diagnostics() {
        std::lock_guard lock(diagnostics_mutex_);
        return diagnostics_;
    }

    TempDir dir_;
    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
    std::shared_ptr<keychain::MemoryKeychain> memory_ = std::make_shared<keychain::MemoryKeychain>();
    std::shared_ptr<keychain::FaultyKeychain> faulty_ = std::make_shared<keychain::FaultyKeychain>(memory_);
    std::shared_ptr<OsKeychain> vault_ = std::make_shared<OsKeychain>(faulty_);
    std::shared_ptr<FakeProviderFactory> factory_ = std::make_shared<FakeProviderFactory>(clock_);
    std::mutex diagnostics_mutex_;
    std::vector<std::string> diagnostics_;
    std::vector<Core> cores_;
    std::vector<std::weak_ptr<const void>> worker_tasks_;
    rt::Runtime runtime_{2, 2};
};

}  // namespace quorvane::core::testing
