// SMTP sign-in and submission against Postfix on loopback (tests/peers/smtp.sh), which writes
// peer.env and its own CA into its state directory; run through CTest.

#include "quorvane/mailconn/smtp_command.hpp"
#include "quorvane/mailconn/smtp_connection.hpp"

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/peer_env.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace quorvane::mailconn::connection {
namespace {

using contracts::ProviderError;

class SmtpPeer : public ::testing::Test {
  protected:
    struct Peer : testing::PeerEnv {
        [[nodiscard]] contracts::Credentials credentials(std::string password = {}) const {
            return contracts::Credentials::Password{
                contracts::SecretString(values.at("user")),
                contracts::SecretString(password.empty() ? values.at("password") : password)};
        }
    };

    void SetUp() override {
        auto env = testing::load_peer_env("QUORVANE_PEER_SMTP");
        if (!env) GTEST_SKIP() << "the peer is not running: run this test through ctest";
        smtp_ = Peer{std::move(*env)};
    }

    [[nodiscard]] tls::Reach transport() const {
        return tls::Reach{.trust_anchors = tls::TrustAnchors::only(smtp_->ca_pem)};
    }

    rt::Runtime runtime_{2, 1};
    std::optional<Peer> smtp_;
};

TEST_F(SmtpPeer, SignInAndSubmission) {
    for (const auto& [port_key, security] :
         {std::pair{"smtps_port", Security::ImplicitTls}, std::pair{"submission_port", Security::StartTls}}) {
        SCOPED_TRACE(port_key);
        const Endpoint endpoint{"localhost", smtp_->port(port_key), security};
        auto session = runtime_.block_on(smtp_connect(endpoint, smtp_->credentials(), transport()));
        ASSERT_TRUE(session) << session.error().message();
        EXPECT_TRUE(session->extensions().has("ENHANCEDSTATUSCODES"));
        const auto expect_code = [&](std::string line, int code) {
            auto reply = runtime_.block_on(session->command(std::move(line)));
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->code, code);
        };
        expect_code(*smtp::mail_from("alice@localhost", ""), 250);
        expect_code(*smtp::rcpt_to("bob@example.test", ""), 250);
        expect_code(smtp::data(), 354);
        expect_code(smtp::dot_stuffed("Subject: peer test\r\n\r\n.leading dot\r\n"), 250);
        EXPECT_EQ(runtime_.block_on(session->quit())->code, 221);

        auto wrong =
            runtime_.block_on(smtp_connect(endpoint, smtp_->credentials("not-the-password"), transport()));
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error(), ProviderError::auth(contracts::AuthKind::SignInRequired));
    }
    // Postfix offers AUTH only after TLS: a plain session finds no mechanism.
    auto plain = runtime_.block_on(smtp_connect(
        {"localhost", smtp_->port("submission_port"), Security::Plain}, smtp_->credentials(), transport()));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), ProviderError::unsupported("SMTP server authentication method"));
}

}  // namespace
}  // namespace quorvane::mailconn::connection
