#pragma once
// The migration source of the EWS suites: an Exchange provider signed in to the scripted EWS server.

#include <quorvane/ews/provider.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_ews_server.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace quorvane::jmap_migration {

// Ann's mailbox on `server`, as account 1.
inline std::shared_ptr<ews::provider::EwsProvider> connect_ews(rt::Runtime& runtime,
                                                               testing::FakeEwsServer& server) {
    tls::Reach reach;
    reach.trust_anchors = tls::TrustAnchors::only(testing::TestCa::instance().certificate_pem());
    auto provider = ews::provider::EwsProvider::create(*contracts::LocalId::from_row_id(1), reach);
    contracts::AccountSettings settings{.kind = contracts::AccountKind::ExchangeEws,
                                        .email = "ann@example.com",
                                        .display_name = "Ann",
                                        .colour = "#2f6db5",
                                        .sync_window = contracts::SyncWindow::All{},
                                        .endpoints = {{"ews_url", server.url()}}};
    auto info = runtime.block_on(provider->connect(
        settings, contracts::Credentials::Password{contracts::SecretString("EXAMPLE\\ann"),
                                                   contracts::SecretString("correct horse")}));
    EXPECT_TRUE(info) << info.error().message();
    return provider;
}

}  // namespace quorvane::jmap_migration
