#pragma once
// What the Google tests share: a fake token source and an in-memory state store (fakes of the
// sign-in's implementations, written from the contracts' interfaces), the runtime, and the options
// that point the transport at a scripted server with the test CA.

#include "quorvane/google/transport.hpp"

#include <quorvane/contracts/state_store.hpp>
#include <quorvane/contracts/token_source.hpp>
#include <quorvane/runtime/clock.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::google::testing {

// Hands out "token-1", "token-2", ...: a refused token is never given again.
class FakeTokenSource final : public contracts::GoogleTokenSource {
  public:
    contracts::Async<contracts::SecretString> token() override {
        std::lock_guard lock(mutex_);
        asked_at.push_back(std::chrono::steady_clock::now());
        if (failure) co_return std::unexpected(*failure);
        if (!current) current = "token-" + std::to_string(++issued);
        co_return contracts::SecretString(*current);
    }
    asio::awaitable<void> invalidate(contracts::SecretString refused) override {
        std::lock_guard lock(mutex_);
        invalidated.emplace_back(refused.reveal());
        if (current && *current == refused.reveal()) current.reset();
        co_return;
    }
    contracts::Async<void> authorize_permanent_deletion() override {
        std::lock_guard lock(mutex_);
        ++deletions_authorized;
        co_return std::expected<void, ProviderError>{};
    }

    std::optional<ProviderError> failure;
    std::vector<std::string> invalidated;
    std::size_t deletions_authorized = 0;  // times the person was asked to allow a permanent deletion
    std::vector<std::chrono::steady_clock::time_point> asked_at;

  private:
    std::mutex mutex_;
    std::optional<std::string> current;
    int issued = 0;
};

// The state store as a map, with a failure that the next calls answer.
class MemoryStateStore final : public contracts::StateStore {
  public:
    contracts::Async<std::optional<json::Value>> get(std::string key) override {
        std::shared_ptr<rt::ManualClock> held;
        {
            std::lock_guard lock(mutex);
            held = std::exchange(gate, nullptr);
        }
        // A gated read waits until the test moves the gate's clock on.
        if (held) {
            const bool waited = co_await held->sleep(std::chrono::seconds(1));
            (void)waited;
        }
        std::lock_guard lock(mutex);
        if (failure) co_return std::unexpected(*failure);
        const auto found = records.find(key);
        if (found == records.end()) co_return std::nullopt;
        co_return found->second;
    }
    contracts::Async<void> put(std::string key, json::Value value) override {
        std::lock_guard lock(mutex);
        if (failure) co_return std::unexpected(*failure);
        records.insert_or_assign(std::move(key), std::move(value));
        co_return std::expected<void, ProviderError>{};
    }
    contracts::Async<bool> reserve(std::string key, json::Value value) override {
        std::lock_guard lock(mutex);
        if (failure) co_return std::unexpected(*failure);
        co_return records.emplace(std::move(key), std::move(value)).second;
    }

    std::mutex mutex;
    std::map<std::string, json::Value> records;
    std::optional<ProviderError> failure;
    // When set, the next get() waits on this clock.
    std::shared_ptr<rt::ManualClock> gate;
};

// Options that send every service to `origin` and trust the test CA.
inline transport::TestOptions test_options(const std::string& origin, std::shared_ptr<rt::Clock> clock,
                                           std::chrono::milliseconds pacing_unit) {
    transport::TestOptions options;
    options.origins = {.gmail = origin, .calendar = origin, .people = origin, .tasks = origin};
    options.reach.trust_anchors =
        tls::TrustAnchors::only(quorvane::testing::TestCa::instance().certificate_pem());
    options.reach.clock = std::move(clock);
    options.pacing_unit = pacing_unit;
    return options;
}

class GoogleTest : public ::testing::Test {
  protected:
    template <class T>
    T run(asio::awaitable<T> work) {
        return runtime_.block_on(std::move(work));
    }
    template <class T>
    std::future<T> spawn(asio::awaitable<T> work) {
        return asio::co_spawn(runtime_.executor(), std::move(work), asio::use_future);
    }

    rt::Runtime runtime_{2, 1};
    std::shared_ptr<FakeTokenSource> tokens_ = std::make_shared<FakeTokenSource>();
    std::shared_ptr<MemoryStateStore> state_ = std::make_shared<MemoryStateStore>();
};

}  // namespace quorvane::google::testing
