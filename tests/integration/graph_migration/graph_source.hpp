#pragma once
// The Graph provider of a signed-in Microsoft 365 account on the scripted Graph server, as the
// migration tests' source.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/token_source.hpp>
#include <quorvane/graph/provider.hpp>
#include <quorvane/graph/transport.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_graph_server.hpp>
#include <quorvane/testing/test_ca.hpp>
#include <quorvane/tls/reach.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace quorvane::jmap_migration {

// The tokens of a signed-in account; the sign-in's own source refreshes them, this one never needs to.
class ScriptedGraphToken final : public contracts::TokenSource {
  public:
    contracts::Async<contracts::SecretString> token() override {
        co_return contracts::SecretString("graph-token-1");
    }
    asio::awaitable<void> invalidate(contracts::SecretString) override { co_return; }
};

// The provider of account 1 on `server`, for the user the server's script signs in; `desktop` gives
// it its calendar and writes, which the read-only migration source goes without.
inline std::shared_ptr<graph::GraphProvider> scripted_graph_source(rt::Runtime& runtime,
                                                                   testing::FakeGraphServer& server,
                                                                   bool desktop = false) {
    std::string user;
    server.script([&](testing::GraphScript& s) { user = s.user_id; });
    tls::Reach reach;
    reach.trust_anchors = tls::TrustAnchors::only(testing::TestCa::instance().certificate_pem());
    auto provider = graph::GraphProvider::at_endpoint(
        graph::Endpoint{.base_url = server.base_url(), .reach = std::move(reach)}, desktop,
        *contracts::LocalId::from_row_id(1), std::move(user), std::make_shared<ScriptedGraphToken>(),
        runtime.executor());
    EXPECT_TRUE(provider);
    return provider ? *provider : nullptr;
}

}  // namespace quorvane::jmap_migration
