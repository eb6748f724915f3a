// Sessions and the provider against real servers on loopback, started by tests/peers:
// Dovecot (dovecot.sh), the same Dovecot announcing an older server's capabilities
// (dovecot-lean.sh) and Postfix (smtp.sh). Each peer writes peer.env and its own CA into its state
// directory; run through CTest.

#include "quorvane/imap/folder_names.hpp"
#include "quorvane/imap/provider.hpp"
#include "quorvane/imap/session.hpp"
#include "quorvane/mailconn/smtp_connection.hpp"

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_line_server.hpp>
#include <quorvane/testing/peer_env.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

namespace quorvane::imap {
namespace {

using contracts::ProviderError;
using mailconn::connection::Security;

struct Peer : testing::PeerEnv {
    [[nodiscard]] contracts::Credentials credentials(std::string password = {}) const {
        return contracts::Credentials::Password{
            contracts::SecretString(values.at("user")),
            contracts::SecretString(password.empty() ? values.at("password") : password)};
    }
};

std::optional<Peer> load_peer(const char* variable) {
    auto env = testing::load_peer_env(variable);
    if (!env) return std::nullopt;
    return Peer{std::move(*env)};
}

const std::string tls_text = "Check the server hostname and certificate. Encryption was not disabled.";

class ImapPeers : public ::testing::Test {
  protected:
    void SetUp() override {
        dovecot_ = load_peer("QUORVANE_PEER_DOVECOT");
        lean_ = load_peer("QUORVANE_PEER_DOVECOT_LEAN");
        smtp_ = load_peer("QUORVANE_PEER_SMTP");
        if (!dovecot_ || !lean_ || !smtp_)
            GTEST_SKIP() << "the peers are not running: run this test through ctest";
    }

    // Trusts the CAs of all three peers, as the product trusts the system store.
    [[nodiscard]] tls::Reach transport() const {
        return tls::Reach{.trust_anchors =
                              tls::TrustAnchors::only(dovecot_->ca_pem + lean_->ca_pem + smtp_->ca_pem)};
    }

    [[nodiscard]] ConnectionSettings settings(const Peer& peer, const std::string& port_key,
                                              Security security, std::string password = {}) const {
        return ConnectionSettings{
            .username = contracts::SecretString(peer.values.at("user")),
            .password = contracts::SecretString(password.empty() ? peer.values.at("password") : password),
            .incoming = {"localhost", peer.port(port_key), security},
            .outgoing = {"localhost", smtp_->port("smtps_port"), Security::ImplicitTls}};
    }

    [[nodiscard]] contracts::AccountSettings account(std::map<std::string, std::string> endpoints) const {
        contracts::AccountSettings a{.kind = contracts::AccountKind::Imap,
                                     .email = "alice@localhost",
                                     .display_name = "Alice Example",
                                     .sync_window = contracts::SyncWindow::All{}};
        a.endpoints = std::move(endpoints);
        return a;
    }

    rt::Runtime runtime_{2, 1};
    std::optional<Peer> dovecot_, lean_, smtp_;
};

TEST_F(ImapPeers, SessionsReadMailOverBothSecurityModes) {
    for (const auto& [port_key, security] :
         {std::pair{"imaps_port", Security::ImplicitTls}, std::pair{"imap_port", Security::StartTls}}) {
        SCOPED_TRACE(port_key);
        auto session = runtime_.block_on(open_session(settings(*dovecot_, port_key, security), transport()));
        ASSERT_TRUE(session) << session.error().message();

        protocol::Command list("LIST");
        list.string("").string("*");
        auto folders = runtime_.block_on(session->run(std::move(list), std::chrono::seconds(10)));
        ASSERT_TRUE(folders) << folders.error().message();
        std::vector<std::string> names;
        for (const auto& r : folders->untagged)
            if (const auto* l = std::get_if<protocol::data::List>(&r)) names.push_back(l->mailbox);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"Archive", "INBOX"}));

        protocol::Command examine("EXAMINE");
        examine.string("INBOX");
        auto selected = runtime_.block_on(session->run(std::move(examine), std::chrono::seconds(10)));
        ASSERT_TRUE(selected) << selected.error().message();
        bool saw_validity = false;
        for (const auto& r : selected->untagged) {
            if (const auto* s = std::get_if<protocol::Status>(&r); s && s->code)
                if (const auto* n = std::get_if<protocol::code::Number>(&*s->code);
                    n && n->name == "UIDVALIDITY")
                    saw_validity = n->value > 0;
        }
        EXPECT_TRUE(saw_validity);

        protocol::Command fetch("UID FETCH");
        fetch.raw("1:*").raw("(UID FLAGS RFC822.SIZE ENVELOPE BODY.PEEK[])");
        auto messages = runtime_.block_on(session->run(std::move(fetch), std::chrono::seconds(10)));
        ASSERT_TRUE(messages) << messages.error().message();
        std::vector<std::string> subjects;
        for (const auto& r : messages->untagged) {
            const auto* f = std::get_if<protocol::data::Fetch>(&r);
            if (!f) continue;
            const auto* body = f->find("BODY[]");
            ASSERT_NE(body, nullptr);
            EXPECT_EQ(f->find("RFC822.SIZE")->value.number, body->value.text.size());
            subjects.push_back(f->find("ENVELOPE")->value.items.at(1).text);
        }
        EXPECT_EQ(subjects.size(), 3u);
        EXPECT_NE(std::find(subjects.begin(), subjects.end(), "Lunch on Friday"), subjects.end());
    }
}

TEST_F(ImapPeers, LiteralsAndModifiedUtf7Names) {
    // The second user, whose mailbox no other test reads.
    auto s = settings(*dovecot_, "imaps_port", Security::ImplicitTls, dovecot_->values.at("password2"));
    s.username = contracts::SecretString(dovecot_->values.at("user2"));
    auto session = runtime_.block_on(open_session(s, transport()));
    ASSERT_TRUE(session) << session.error().message();

    // 8-bit text goes as a synchronising literal; this server wants modified UTF-7 and says NO,
    // after the go-ahead and the literal: the conversation stays in step.
    protocol::Command raw_utf8("CREATE");
    raw_utf8.string("Entwürfe");
    auto refused = runtime_.block_on(session->client().run(std::move(raw_utf8), std::chrono::seconds(10)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().failure, protocol::Failure::no);

    const std::string server_name = folder_names::encode("Größe & Maß 😀");
    protocol::Command create("CREATE");
    create.string(server_name);
    ASSERT_TRUE(runtime_.block_on(session->run(std::move(create), std::chrono::seconds(10))));
    protocol::Command list("LIST");
    list.string("").string("*");
    auto listed = runtime_.block_on(session->run(std::move(list), std::chrono::seconds(10)));
    ASSERT_TRUE(listed);
    std::vector<std::string> shown;
    for (const auto& r : listed->untagged) {
        if (const auto* l = std::get_if<protocol::data::List>(&r)) {
            auto decoded = folder_names::decode(l->mailbox);
            ASSERT_TRUE(decoded) << l->mailbox;
            shown.push_back(*decoded);
        }
    }
    EXPECT_NE(std::find(shown.begin(), shown.end(), "Größe & Maß 😀"), shown.end());
    protocol::Command remove("DELETE");
    remove.string(server_name);
    EXPECT_TRUE(runtime_.block_on(session->run(std::move(remove), std::chrono::seconds(10))));
}

TEST_F(ImapPeers, SignInRefusals) {
    auto wrong = runtime_.block_on(open_session(
        settings(*dovecot_, "imaps_port", Security::ImplicitTls, "not-the-password"), transport()));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), ProviderError::auth(contracts::AuthKind::SignInRequired));

    // A certificate valid for localhost, reached under another name.
    auto other_host = transport();
    auto s = settings(*dovecot_, "imaps_port", Security::ImplicitTls);
    s.incoming.host = "imap.wrong.test";
    other_host.host_overrides = {{.host = s.incoming.host,
                                  .port = s.incoming.port,
                                  .address = "127.0.0.1",
                                  .to_port = s.incoming.port}};
    auto misnamed = runtime_.block_on(open_session(s, other_host));
    ASSERT_FALSE(misnamed);
    EXPECT_EQ(misnamed.error(), ProviderError::tls(tls_text));

    // A chain to a CA this client does not trust.
    auto untrusted =
        tls::Reach{.trust_anchors = tls::TrustAnchors::only(testing::TestCa::instance().certificate_pem())};
    auto refused =
        runtime_.block_on(open_session(settings(*dovecot_, "imap_port", Security::StartTls), untrusted));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ProviderError::tls(tls_text));
}

// The sign-in, the mailbox open and a FETCH written together: Dovecot answers each in turn; with
// a wrong password it refuses the sign-in and the commands behind it, and the session fails as a
// session opened one command at a time does.
TEST_F(ImapPeers, SignInWrittenWithTheCommandsBehindIt) {
    const struct {
        const char* name;
        const char* port_key;
        Security security;
        std::string password;
    } cases[] = {
        {"implicit TLS", "imaps_port", Security::ImplicitTls, {}},
        {"STARTTLS", "imap_port", Security::StartTls, {}},
        {"implicit TLS, wrong password", "imaps_port", Security::ImplicitTls, "not-the-password"},
        {"STARTTLS, wrong password", "imap_port", Security::StartTls, "not-the-password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        protocol::Command examine("EXAMINE");
        examine.string("INBOX");
        protocol::Command fetch("UID FETCH");
        fetch.raw("1:*").raw("(UID BODY.PEEK[])");
        auto session = runtime_.block_on(open_session(settings(*dovecot_, c.port_key, c.security, c.password),
                                                      transport(), {examine, fetch}));
        if (!c.password.empty()) {
            ASSERT_FALSE(session);
            EXPECT_EQ(session.error(), ProviderError::auth(contracts::AuthKind::SignInRequired));
            continue;
        }
        ASSERT_TRUE(session) << session.error().message();
        auto opened = runtime_.block_on(session->run(examine, std::chrono::seconds(10)));
        ASSERT_TRUE(opened) << opened.error().message();
        auto fetched = runtime_.block_on(session->run(fetch, std::chrono::seconds(10)));
        ASSERT_TRUE(fetched) << fetched.error().message();
        std::size_t bodies = 0;
        for (const auto& r : fetched->untagged)
            if (const auto* f = std::get_if<protocol::data::Fetch>(&r); f && f->find("BODY[]")) ++bodies;
        EXPECT_EQ(bodies, 3u);
        // Written and answered in order, the session goes on as any other.
        auto noop = runtime_.block_on(session->run(protocol::Command("NOOP"), std::chrono::seconds(10)));
        EXPECT_TRUE(noop) << noop.error().message();
    }
}

TEST_F(ImapPeers, ConnectChecksTheServer) {
    const auto endpoints = [&](const Peer& p) {
        return std::map<std::string, std::string>{
            {"imap_url", "imaps://localhost:" + p.values.at("imaps_port")},
            {"smtp_url", "smtps://localhost:" + smtp_->values.at("smtps_port")}};
    };
    auto full = ImapProvider::create(*contracts::LocalId::from_row_id(1), transport());
    auto info = runtime_.block_on(full->connect(account(endpoints(*dovecot_)), dovecot_->credentials()));
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_TRUE(info->capabilities.move_within_account);
    EXPECT_FALSE(runtime_.block_on(full->capabilities()).move_within_account);
    auto session = runtime_.block_on(full->session());
    EXPECT_TRUE(session) << session.error().message();

    auto lean = ImapProvider::create(*contracts::LocalId::from_row_id(2), transport());
    auto refused = runtime_.block_on(lean->connect(account(endpoints(*lean_)), lean_->credentials()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              ProviderError::unsupported("IMAP server must support UIDPLUS for safe per-message deletion"));
    EXPECT_EQ(runtime_.block_on(lean->session()).error(),
              ProviderError::auth(contracts::AuthKind::SignInRequired));
}

// The peers keep different passwords, so the outgoing side of these checks is a scripted SMTP server
// (SmtpFake) that accepts any PLAIN sign-in; the incoming side is the real Dovecot.
testing::FakeLineServer smtp_fake(bool implicit_tls) {
    namespace step = testing::line_step;
    std::vector<testing::LineStep> script = {step::Send{"220 fake ESMTP\r\n"},
                                             step::Expect{"EHLO localhost"}};
    if (!implicit_tls) {
        script.push_back(step::Send{"250-fake\r\n250 STARTTLS\r\n"});
        script.push_back(step::Expect{"STARTTLS"});
        script.push_back(step::StartTls{"220 go ahead\r\n", ""});
        script.push_back(step::Expect{"EHLO localhost"});
    }
    for (testing::LineStep s :
         {testing::LineStep{step::Send{"250-fake\r\n250 AUTH PLAIN\r\n"}},
          testing::LineStep{step::Expect{"", true}}, testing::LineStep{step::Send{"235 ok\r\n"}},
          testing::LineStep{step::Expect{"QUIT"}}, testing::LineStep{step::Send{"221 bye\r\n"}}})
        script.push_back(s);
    return testing::FakeLineServer({.implicit_tls = implicit_tls, .script = script});
}

TEST_F(ImapPeers, VerifySettingsRewritesToWorkingUrlsWithSmtpFake) {
    auto anchors = transport();
    anchors.trust_anchors.extra_pem += testing::TestCa::instance().certificate_pem();
    const struct {
        const char* name;
        std::string imap_port;
        bool smtp_implicit_tls;
        std::string want_imap;
        std::string want_smtp;
    } cases[] = {
        {"implicit_tls_first", dovecot_->values.at("imaps_port"), true, "imaps", "smtps"},
        {"starttls_after_tls_fails", dovecot_->values.at("imap_port"), false, "imap+starttls",
         "smtp+starttls"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto smtp = smtp_fake(c.smtp_implicit_tls);
        const std::string smtp_port = std::to_string(smtp.port());
        auto provider = ImapProvider::create(*contracts::LocalId::from_row_id(1), anchors);
        auto verified =
            runtime_.block_on(provider->verify_settings(account({{"imap_host", "localhost:" + c.imap_port},
                                                                 {"smtp_host", "LocalHost:" + smtp_port},
                                                                 {"allow_unencrypted", "true"}}),
                                                        dovecot_->credentials()));
        ASSERT_TRUE(verified) << verified.error().message();
        EXPECT_EQ(verified->endpoints, (std::map<std::string, std::string>{
                                           {"imap_url", c.want_imap + "://localhost:" + c.imap_port},
                                           {"smtp_url", c.want_smtp + "://localhost:" + smtp_port}}));
        auto stored = runtime_.block_on(provider->connection_settings());
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->incoming.port, std::stoi(c.imap_port));
    }
    auto provider = ImapProvider::create(*contracts::LocalId::from_row_id(1), anchors);
    auto smtp = smtp_fake(true);
    auto wrong = runtime_.block_on(
        provider->verify_settings(account({{"imap_host", "localhost:" + dovecot_->values.at("imaps_port")},
                                           {"smtp_host", "localhost:" + std::to_string(smtp.port())}}),
                                  dovecot_->credentials("not-the-password")));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), ProviderError::auth(contracts::AuthKind::SignInRequired));
    EXPECT_TRUE(smtp.transcript().empty());
}

}  // namespace
}  // namespace quorvane::imap
