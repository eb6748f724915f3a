// The workspace provider signing in to Cyrus through its HTTPS front: what a real JMAP server
// nobody here wrote answers to our connection, capabilities and identities. Cyrus 3.6 as Debian
// builds it answers its event source with 204 and no stream, so push is proved against the scripted
// server only.

#include <quorvane/jmap/provider.hpp>
#include <quorvane/runtime/runtime.hpp>

#include "quorvane/testing/peer_env.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::cyrus_peer {
namespace {

// Holds the peer's values and a runtime for each test. The provider is a local of the test body,
// so it is gone before the runtime whose executor it was given.
class CyrusProvider : public ::testing::Test {
  protected:
    void SetUp() override {
        auto peer = testing::load_peer_env("QUORVANE_PEER_CYRUS");
        ASSERT_TRUE(peer.has_value())
            << "QUORVANE_PEER_CYRUS is not set; run this test through ctest, whose peer fixture starts Cyrus";
        peer_ = std::move(*peer);
        ASSERT_FALSE(peer_.ca_pem.empty());
    }

    // The session URL is handed over as an endpoint entry, next to the address the provider signs
    // in for.
    contracts::AccountSettings settings() {
        return {.kind = contracts::AccountKind::Vantrel,
                .email = peer_.values["user"],
                .display_name = "Alice",
                .colour = "#2f6db5",
                .sync_window = contracts::SyncWindow::All{},
                .endpoints = {{"jmap_session_url", peer_.values["session_url"]}}};
    }

    // The user name is the peer's own; only the secret varies, so a test can sign in wrongly by
    // its password alone.
    contracts::Credentials password(std::string secret) {
        return contracts::Credentials::Password{contracts::SecretString(peer_.values["user"]),
                                                contracts::SecretString(std::move(secret))};
    }

    std::shared_ptr<jmap::JmapProvider> provider() {
        jmap::transport::ClientOptions options;
        // The peer's certificate is signed by its own CA, so without this the TLS handshake would
        // fail before any sign-in.
        options.trust_anchors = tls::TrustAnchors::only(peer_.ca_pem);
        return jmap::JmapProvider::create(*contracts::LocalId::from_row_id(2), runtime_.executor(),
                                          std::move(options));
    }

    testing::PeerEnv peer_;
    rt::Runtime runtime_{2, 1};
};

TEST_F(CyrusProvider, ConnectsAndReportsTheServersCapabilitiesAndIdentities) {
    auto p = provider();
    auto info = runtime_.block_on(p->connect(settings(), password(peer_.values["password"])));
    // Fatal, because the lines below read through `info`, which holds an error when connecting
    // failed.
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_TRUE(info->capabilities.mail);
    EXPECT_TRUE(info->capabilities.mail_import);
    ASSERT_FALSE(info->identities.empty());
    EXPECT_EQ(info->identities.front().email, peer_.values["user"]);
    // Asked after connect() has succeeded, on the same provider.
    EXPECT_TRUE(runtime_.block_on(p->writable()));
    EXPECT_EQ(runtime_.block_on(p->server_host()), "127.0.0.1");
}

TEST_F(CyrusProvider, AWrongPasswordIsRefusedAsASignInFailure) {
    auto p = provider();
    auto info = runtime_.block_on(p->connect(settings(), password("not-the-password")));
    ASSERT_FALSE(info);
    // Null when the error is of another kind, so an unreachable server or a TLS failure does not
    // pass for a refused password.
    const auto* auth = info.error().get_if<contracts::ProviderError::Auth>();
    ASSERT_NE(auth, nullptr) << info.error().message();
    EXPECT_EQ(auth->kind, contracts::AuthKind::SignInRequired);
}

}  // namespace
}  // namespace quorvane::cyrus_peer
