#pragma once
// The runtime, the scripted Graph server and a provider pointed at it over HTTPS with the test CA,
// with a token source of the tests' own that hands out tokens in turn and counts what it was asked.

#include "quorvane/graph/provider.hpp"

#include <quorvane/json/codec.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_graph_server.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvane::graph {

// Hands out `tokens` in turn: the first until it is invalidated, then the next (a refresh), and so
// on; the last stays. A set error is answered instead of any token.
class CountingTokenSource final : public TokenSource {
  public:
    explicit CountingTokenSource(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}

    contracts::Async<contracts::SecretString> token() override {
        std::lock_guard lock(mutex_);
        ++token_calls_;
        if (error_) co_return std::unexpected(*error_);
        co_return contracts::SecretString(tokens_[current_]);
    }
    asio::awaitable<void> invalidate(contracts::SecretString refused) override {
        std::lock_guard lock(mutex_);
        invalidated_.emplace_back(refused.reveal());
        if (tokens_[current_] == refused.reveal() && current_ + 1 < tokens_.size()) {
            ++current_;
            ++refreshes_;
        }
        co_return;
    }

    void fail_with(ProviderError error) {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
    }
    std::size_t token_calls() const {
        std::lock_guard lock(mutex_);
        return token_calls_;
    }
    std::size_t refreshes() const {
        std::lock_guard lock(mutex_);
        return refreshes_;
    }
    std::vector<std::string> invalidated() const {
        std::lock_guard lock(mutex_);
        return invalidated_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> tokens_;
    std::size_t current_ = 0;
    std::size_t token_calls_ = 0;
    std::size_t refreshes_ = 0;
    std::vector<std::string> invalidated_;
    std::optional<ProviderError> error_;
};

// The account's state store as a map, with a failure that every later call answers.
class MemoryGraphState final : public StateStore {
  public:
    contracts::Async<std::optional<json::Value>> get(std::string key) override {
        std::lock_guard lock(mutex_);
        if (failure) co_return std::unexpected(*failure);
        const auto found = records.find(key);
        if (found == records.end()) co_return std::nullopt;
        co_return std::optional<json::Value>(found->second);
    }
    contracts::Async<void> put(std::string key, json::Value value) override {
        std::lock_guard lock(mutex_);
        if (failure) co_return std::unexpected(*failure);
        records.insert_or_assign(std::move(key), std::move(value));
        co_return std::expected<void, ProviderError>{};
    }
    contracts::Async<bool> reserve(std::string key, json::Value value) override {
        std::lock_guard lock(mutex_);
        if (failure) co_return std::unexpected(*failure);
        co_return records.emplace(std::move(key), std::move(value)).second;
    }

    // Read and changed by the tests only while no operation runs.
    std::map<std::string, json::Value> records;
    std::optional<ProviderError> failure;

  private:
    std::mutex mutex_;
};

class GraphFakeServerTest : public ::testing::Test {
  protected:
    static constexpr std::int64_t account_number = 7;

    Endpoint endpoint() const {
        tls::Reach reach;
        reach.trust_anchors = tls::TrustAnchors::only(testing::TestCa::instance().certificate_pem());
        return Endpoint{.base_url = server_->base_url(), .reach = std::move(reach)};
    }

    std::shared_ptr<GraphProvider> make_provider(bool desktop, std::shared_ptr<TokenSource> tokens) {
        std::string user;
        server_->script([&](testing::GraphScript& s) { user = s.user_id; });
        auto provider = GraphProvider::at_endpoint(endpoint(), desktop, account(), std::move(user),
                                                   std::move(tokens), runtime_.executor());
        EXPECT_TRUE(provider);
        return *provider;
    }

    static contracts::LocalId account() { return *contracts::LocalId::from_row_id(account_number); }
    static contracts::RemoteRef ref(std::string id) {
        return contracts::RemoteRef{
            .account_id = account(), .remote_id = std::move(id), .remote_rev = std::nullopt};
    }

    template <class T>
    T run(asio::awaitable<T> work) {
        return runtime_.block_on(std::move(work));
    }

    // Requests whose path (the target without its query) is `path`.
    std::vector<testing::ReceivedRequest> requests_to(std::string_view path) const {
        std::vector<testing::ReceivedRequest> out;
        for (auto& r : server_->requests())
            if (std::string_view(r.target).substr(0, r.target.find('?')) == path) out.push_back(std::move(r));
        return out;
    }

    static json::Value parse(std::string_view text) { return *json::from_text<json::Value>(text); }

    rt::Runtime runtime_{2, 1};
    std::unique_ptr<testing::FakeGraphServer> server_ = testing::FakeGraphServer::start();
    std::shared_ptr<CountingTokenSource> tokens_ =
        std::make_shared<CountingTokenSource>(std::vector<std::string>{"graph-token-1"});
    std::shared_ptr<GraphProvider> provider_ = make_provider(false, tokens_);
    std::shared_ptr<GraphProvider> desktop_ = make_provider(true, tokens_);
};

}  // namespace quorvane::graph
