#pragma once
// The IMAP provider against the scripted line server of the test support, signed in as alice: the
// server's side of connect() and of an operation's sign-in, and a provider connected to the server.

#include "quorvane/imap/provider.hpp"

#include <quorvane/contracts/account.hpp>
#include <quorvane/contracts/credentials.hpp>
#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/provider.hpp>
#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/runtime/clock.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/bounded_wait.hpp>
#include <quorvane/testing/fake_line_server.hpp>
#include <quorvane/testing/test_ca.hpp>
#include <quorvane/tls/reach.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::imap::scripted {

inline const std::string greeting = "* OK ready\r\n";
inline const std::string login = "A1 LOGIN \"alice\" \"secret\"";

// What connect() asks of the server: sign-in, UIDPLUS, LOGOUT.
inline std::vector<quorvane::testing::LineStep> connect_script() {
    namespace step = quorvane::testing::line_step;
    return {step::Send{greeting},
            step::Expect{login},
            step::Send{"A1 OK signed in\r\n"},
            step::Expect{"A2 CAPABILITY"},
            step::Send{"* CAPABILITY IMAP4rev1 UIDPLUS\r\nA2 OK\r\n"},
            step::Expect{"A3 LOGOUT"},
            step::Send{"* BYE\r\nA3 OK\r\n"}};
}

// An operation's session: sign-in, then `command` as A2 and the steps of its answer.
inline std::vector<quorvane::testing::LineStep> signed_in_then(
    const std::string& command, const std::vector<quorvane::testing::LineStep>& answer) {
    namespace step = quorvane::testing::line_step;
    std::vector<quorvane::testing::LineStep> steps = {step::Send{greeting}, step::Expect{login},
                                                      step::Send{"A1 OK signed in\r\n"},
                                                      step::Expect{"A2 " + command}};
    steps.insert(steps.end(), answer.begin(), answer.end());
    return steps;
}

// A provider of `account` that trusts the test CA and waits on `clock`.
inline std::shared_ptr<ImapProvider> provider_for_script(
    contracts::LocalId account, std::shared_ptr<rt::Clock> clock = rt::default_clock()) {
    return ImapProvider::create(account,
                                tls::Reach{.trust_anchors = tls::TrustAnchors::only(
                                               quorvane::testing::TestCa::instance().certificate_pem()),
                                           .clock = std::move(clock)});
}

// Connects `provider` as alice to `server` without encryption; the server's first connection plays
// connect_script(). Mail would be submitted to `smtp_url`, which these tests never reach.
inline std::expected<contracts::ConnectInfo, contracts::ProviderError> connect_as_alice(
    rt::Runtime& runtime, ImapProvider& provider, const quorvane::testing::FakeLineServer& server,
    std::string smtp_url = "smtps://localhost:465") {
    contracts::AccountSettings settings{.kind = contracts::AccountKind::Imap,
                                        .email = "alice@example.test",
                                        .sync_window = contracts::SyncWindow::All{}};
    settings.endpoints = {{"imap_url", fmt::format("imap://localhost:{}", server.port())},
                          {"smtp_url", std::move(smtp_url)},
                          {"allow_unencrypted", "true"}};
    return quorvane::testing::block_on_within(
        runtime,
        provider.connect(settings, contracts::Credentials::Password{contracts::SecretString("alice"),
                                                                    contracts::SecretString("secret")}));
}

// Both: a provider connected to `server`; a failed connection fails the test, and the provider is
// answered all the same.
inline std::shared_ptr<ImapProvider> connected_provider(
    rt::Runtime& runtime, const quorvane::testing::FakeLineServer& server, contracts::LocalId account,
    std::shared_ptr<rt::Clock> clock = rt::default_clock(), std::string smtp_url = "smtps://localhost:465") {
    auto p = provider_for_script(account, std::move(clock));
    auto info = connect_as_alice(runtime, *p, server, std::move(smtp_url));
    EXPECT_TRUE(info) << info.error().message();
    return p;
}

}  // namespace quorvane::imap::scripted
