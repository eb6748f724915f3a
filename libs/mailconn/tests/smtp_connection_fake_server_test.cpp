// SMTP sign-in against a scripted line server on loopback (tests/support): the mechanism order and
// its outcomes, a STARTTLS endpoint without STARTTLS, silence, and a QUIT that is never answered.

#include "quorvane/mailconn/smtp_connection.hpp"

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_line_server.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

namespace quorvane::mailconn::connection {
namespace {

using contracts::ProviderError;
using testing::FakeLineServer;
using testing::LineStep;
namespace step = testing::line_step;

tls::Reach test_transport(std::shared_ptr<rt::Clock> clock = rt::default_clock()) {
    return tls::Reach{.trust_anchors = tls::TrustAnchors::only(testing::TestCa::instance().certificate_pem()),
                      .clock = std::move(clock)};
}

contracts::Credentials password(const char* user = "alice", const char* pw = "secret") {
    return contracts::Credentials::Password{contracts::SecretString(user), contracts::SecretString(pw)};
}

const std::string network_text =
    "SMTP connection failed. Check the hostname, encryption support and network connection.";

std::vector<LineStep> greet_and_ehlo(std::string extensions) {
    return {step::Send{"220 fake ESMTP\r\n"}, step::Expect{"EHLO localhost"},
            step::Send{"250-fake\r\n" + extensions + "250 8BITMIME\r\n"}};
}

std::vector<LineStep> operator+(std::vector<LineStep> a, const std::vector<LineStep>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SmtpBuilder, AddressAndServerName) {
    const auto v6 = smtp_builder({"2001:db8::5", 465, Security::ImplicitTls}, test_transport());
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->address, "[2001:db8::5]:465");
    EXPECT_EQ(v6->tls_server_name, "2001:db8::5");
    EXPECT_TRUE(v6->implicit_tls);
    const auto name = smtp_builder({"mail.example", 587, Security::StartTls}, test_transport());
    EXPECT_EQ(name->address, "mail.example:587");
    EXPECT_FALSE(name->implicit_tls);
    EXPECT_EQ(name->local_host, "localhost");
}

class SmtpFakeServer : public ::testing::Test {
  protected:
    rt::Runtime runtime_{2, 1};

    std::expected<SmtpSession, ProviderError> connect(const FakeLineServer& server, Security security,
                                                      contracts::Credentials c = password()) {
        return runtime_.block_on(
            smtp_connect({"localhost", server.port(), security}, std::move(c), test_transport()));
    }
};

TEST_F(SmtpFakeServer, MechanismsInOrder) {
    const struct {
        const char* name;
        std::vector<LineStep> script;
        std::optional<ProviderError> want;  // none: signed in
    } cases[] = {
        {"plain_accepted",
         greet_and_ehlo("250-AUTH PLAIN LOGIN\r\n") +
             std::vector<LineStep>{step::Expect{"AUTH PLAIN AGFsaWNlAHNlY3JldA=="},
                                   step::Send{"235 2.7.0 ok\r\n"}},
         std::nullopt},
        {"plain_rejected_login_not_tried",
         greet_and_ehlo("250-AUTH PLAIN LOGIN\r\n") +
             std::vector<LineStep>{step::Expect{"", true}, step::Send{"535 5.7.8 no\r\n"}, step::Silence{}},
         ProviderError::auth(contracts::AuthKind::SignInRequired)},
        {"plain_454_then_login",
         greet_and_ehlo("250-AUTH PLAIN LOGIN\r\n") +
             std::vector<LineStep>{step::Expect{"", true}, step::Send{"454 4.7.0 later\r\n"},
                                   step::Expect{"AUTH LOGIN"}, step::Send{"334 VXNlcm5hbWU6\r\n"},
                                   step::Expect{"YWxpY2U="}, step::Send{"334 UGFzc3dvcmQ6\r\n"},
                                   step::Expect{"c2VjcmV0"}, step::Send{"235 ok\r\n"}},
         std::nullopt},
        {"login_only_rejected",
         greet_and_ehlo("250-AUTH LOGIN\r\n") +
             std::vector<LineStep>{step::Expect{"AUTH LOGIN"}, step::Send{"334 VXNlcm5hbWU6\r\n"},
                                   step::Expect{"", true}, step::Send{"334 UGFzc3dvcmQ6\r\n"},
                                   step::Expect{"", true}, step::Send{"535 no\r\n"}},
         ProviderError::auth(contracts::AuthKind::SignInRequired)},
        {"both_refused_otherwise",
         greet_and_ehlo("250-AUTH PLAIN LOGIN\r\n") +
             std::vector<LineStep>{step::Expect{"", true}, step::Send{"454 later\r\n"},
                                   step::Expect{"AUTH LOGIN"}, step::Send{"504 no\r\n"}},
         ProviderError::auth(contracts::AuthKind::SignInRequired)},
        {"prompt_not_base64",
         greet_and_ehlo("250-AUTH LOGIN\r\n") +
             std::vector<LineStep>{step::Expect{"AUTH LOGIN"}, step::Send{"334 !!!\r\n"}, step::Silence{}},
         ProviderError::network(network_text)},
        {"only_cram_md5", greet_and_ehlo("250-AUTH CRAM-MD5\r\n"),
         ProviderError::unsupported("SMTP server authentication method")},
        {"no_auth_at_all", greet_and_ehlo(""),
         ProviderError::unsupported("SMTP server authentication method")},
        {"greeting_refused", {step::Send{"554 go away\r\n"}}, ProviderError::network(network_text)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLineServer server({.script = c.script});
        auto session = connect(server, Security::Plain);
        if (!c.want) {
            EXPECT_TRUE(session) << session.error().message();
        } else {
            ASSERT_FALSE(session);
            EXPECT_EQ(session.error(), *c.want) << session.error().message();
        }
    }
}

TEST_F(SmtpFakeServer, StartTlsMissingEndsTheConversation) {
    FakeLineServer server(
        {.script = greet_and_ehlo("250-AUTH PLAIN\r\n") + std::vector<LineStep>{step::Silence{}}});
    auto session = connect(server, Security::StartTls);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), ProviderError::network(network_text));
    ASSERT_TRUE(server.wait_for_connections(1));
    const auto t = server.transcript();
    EXPECT_EQ(std::count_if(t.begin(), t.end(), [](const std::string& l) { return l.starts_with("C: "); }),
              1);
}

TEST_F(SmtpFakeServer, PlaintextInjectedAfterStartTlsIsNeverRead) {
    // Were "250 AUTH PLAIN" read as the EHLO answer over TLS, PLAIN would be tried; the real answer
    // offers no mechanism at all.
    FakeLineServer server(
        {.script = greet_and_ehlo("250-STARTTLS\r\n") +
                   std::vector<LineStep>{step::Expect{"STARTTLS"},
                                         step::StartTls{"220 go ahead\r\n", "250-fake\r\n250 AUTH PLAIN\r\n"},
                                         step::Expect{"EHLO localhost"},
                                         step::Send{"250-fake\r\n250 SIZE 100\r\n"}}});
    auto session = connect(server, Security::StartTls);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), ProviderError::unsupported("SMTP server authentication method"));
}

TEST_F(SmtpFakeServer, CertificateRefused) {
    FakeLineServer server({.implicit_tls = true,
                           .certificate = testing::TestCa::self_signed({"localhost"}, {"127.0.0.1"}),
                           .script = {step::Send{"220 x\r\n"}}});
    auto session = connect(server, Security::ImplicitTls);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(),
              ProviderError::tls("Check the SMTP hostname and certificate. Encryption was not disabled."));
}

TEST_F(SmtpFakeServer, CredentialsOtherThanAPasswordOpenNothing) {
    FakeLineServer server({.script = {step::Silence{}}});
    for (auto c :
         {contracts::Credentials{},
          contracts::Credentials{contracts::Credentials::Bearer{contracts::SecretString("token")}}}) {
        for (auto security : {Security::ImplicitTls, Security::StartTls, Security::Plain}) {
            auto session = connect(server, security, c);
            ASSERT_FALSE(session);
            EXPECT_EQ(session.error(), ProviderError::auth(contracts::AuthKind::SignInRequired));
        }
    }
    EXPECT_TRUE(server.transcript().empty());
}

TEST_F(SmtpFakeServer, SilentPlainServerTimesOut) {
    FakeLineServer server({.script = {step::Silence{}}});
    auto clock = std::make_shared<rt::ManualClock>();
    auto pending = std::async(std::launch::async, [&] {
        return runtime_.block_on(
            smtp_connect({"localhost", server.port(), Security::Plain}, password(), test_transport(clock)));
    });
    // The connect's own timer ends with the sign-in limit: advance only once the greeting is awaited
    // (its read timer runs far longer), or the two would race to answer.
    clock->wait_for_sleepers_beyond(smtp_sign_in_limit);
    clock->advance(smtp_sign_in_limit);
    auto session = pending.get();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), ProviderError::network("SMTP sign-in timed out"));
}

TEST_F(SmtpFakeServer, CheckSucceedsWhenQuitIsNeverAnswered) {
    FakeLineServer server({.script = greet_and_ehlo("250-AUTH PLAIN\r\n") +
                                     std::vector<LineStep>{step::Expect{"", true}, step::Send{"235 ok\r\n"},
                                                           step::Expect{"QUIT"}, step::Silence{}}});
    auto clock = std::make_shared<rt::ManualClock>();
    contracts::AccountSettings settings{.kind = contracts::AccountKind::Imap,
                                        .sync_window = contracts::SyncWindow::All{}};
    settings.endpoints = {{"smtp_url", "smtp://localhost:" + std::to_string(server.port())},
                          {"allow_unencrypted", "true"}};
    auto pending = std::async(std::launch::async, [&] {
        return runtime_.block_on(verify_smtp(settings, password(), test_transport(clock)));
    });
    // QUIT's own 2 s, the check's 8 s and the read inside QUIT.
    clock->wait_for_sleepers(4);
    clock->advance(smtp_quit_limit);
    auto found = pending.get();
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->port, server.port());
}

TEST_F(SmtpFakeServer, CheckOrder) {
    contracts::AccountSettings settings{.kind = contracts::AccountKind::Imap,
                                        .sync_window = contracts::SyncWindow::All{}};
    // No plan at all.
    settings.endpoints = {{"imap_url", "imaps://localhost"}};
    auto none = runtime_.block_on(verify_smtp(settings, password(), test_transport()));
    EXPECT_EQ(none.error(), ProviderError::invalid("Enter both incoming and outgoing server hostnames"));
    // Implicit TLS fails with a network error, then the plain plan is refused without the switch.
    FakeLineServer server({.script = {step::Close{}}});
    settings.endpoints = {{"smtp_host", "localhost:" + std::to_string(server.port())}};
    auto insecure = runtime_.block_on(verify_smtp(settings, password(), test_transport()));
    EXPECT_EQ(insecure.error(), ProviderError::insecure_connection("SMTP"));
}

}  // namespace
}  // namespace quorvane::mailconn::connection
