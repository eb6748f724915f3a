/*
 * Creates a provider on the caller's runtime, connects it and waits for the outcome, so each call
 * gives a test one more independent client of the account.
 */
#pragma once
// A JMAP provider signed in to the scripted JMAP server with its fixed test account.

#include <quorvane/contracts/account.hpp>
#include <quorvane/jmap/provider.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace quorvane::sync::scripted_jmap {

// The runtime must outlive the returned provider, which works on its executor.
inline std::shared_ptr<jmap::JmapProvider> connect(rt::Runtime& runtime, contracts::LocalId account,
                                                   const contracts::AccountSettings& settings) {
    jmap::transport::ClientOptions options;
    options.trust_anchors = tls::TrustAnchors::only(quorvane::testing::TestCa::instance().certificate_pem());
    auto provider = jmap::JmapProvider::create(account, runtime.executor(), options);
    const contracts::Credentials password =
        contracts::Credentials::Password{contracts::SecretString("user"), contracts::SecretString("secret")};
    auto connected = runtime.block_on(provider->connect(settings, password));
    // EXPECT, since ASSERT's bare return cannot compile in a function returning a value; after a
    // failed sign-in the test is marked failed but still receives the provider.
    EXPECT_TRUE(connected) << connected.error().message();
    return provider;
}

}  // namespace quorvane::sync::scripted_jmap
