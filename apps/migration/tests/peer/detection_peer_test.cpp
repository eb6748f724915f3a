// The two probe commands with the program's real server detection, against dnsmasq (dnsmasq.sh)
// answering the detect-*.test zones, Dovecot (dovecot.sh) and Postfix (smtp.sh) on the standard
// ports the detection asks for (mapped to the peers' own ports), and a scripted HTTPS server for the
// autoconfiguration documents and the workspace's session URL. Nothing leaves loopback but the
// system resolver's lookups of names that only these zones know.

#include "quorvane/app/commands.hpp"
#include "quorvane/app/core_access.hpp"

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_http_server.hpp>
#include <quorvane/testing/peer_env.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <asio/ip/address.hpp>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quorvane::app {
namespace {

using contracts::AccountKind;
using Endpoints = std::map<std::string, std::string>;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::TestCa;

class DetectionCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        dovecot_ = testing::load_peer_env("QUORVANE_PEER_DOVECOT");
        smtp_ = testing::load_peer_env("QUORVANE_PEER_SMTP");
        const auto dns_port = testing::dnsmasq_port();
        if (!dovecot_ || !smtp_ || !dns_port) GTEST_SKIP() << "the peers are not running: run through ctest";
        web_ = FakeHttpServer::start_tls(TestCa::instance().issue(
            {"autoconfig.detect-autoconfig.test", "jmap.elsewhere.test", "service.test"}, {}));

        detect::Options o;
        o.autoconfig_service = "https://service.test";
        o.dns_servers = {{asio::ip::make_address("127.0.0.1"), *dns_port}};
        o.mail_trust_anchors = tls::TrustAnchors::only(dovecot_->ca_pem + smtp_->ca_pem);
        o.reach.trust_anchors = tls::TrustAnchors::only(TestCa::instance().certificate_pem());
        for (const auto& [from, to] : testing::standard_mail_ports(*dovecot_, *smtp_))
            o.reach.host_overrides.push_back({"localhost", from, "127.0.0.1", to});
        for (const char* host :
             {"autoconfig.detect-autoconfig.test", "jmap.elsewhere.test", "service.test"}) {
            o.reach.host_overrides.push_back({host, 443, "127.0.0.1", web_->port()});
        }
        detection_ = real_detection(std::move(o));
    }

    CoreResult<ProbeResult> source(std::string email, AccountKind kind) {
        return runtime_.block_on(commands::account_probe_source(detection_, std::move(email), kind));
    }

    rt::Runtime runtime_{2, 1};
    std::optional<testing::PeerEnv> dovecot_;
    std::optional<testing::PeerEnv> smtp_;
    std::unique_ptr<FakeHttpServer> web_;
    std::shared_ptr<Detection> detection_;
};

TEST_F(DetectionCommands, SourceServersFromEachKindOfDomain) {
    web_->route(
        "GET", "/mail/config-v1.1.xml",
        FakeReply{.body = "<clientConfig><emailProvider id=\"x\">"
                          "<incomingServer type=\"pop3\"><hostname>localhost</hostname><port>995</port>"
                          "<socketType>SSL</socketType><username>%EMAILLOCALPART%</username></incomingServer>"
                          "<outgoingServer type=\"smtp\"><hostname>localhost</hostname><port>587</port>"
                          "<socketType>STARTTLS</socketType><username>%EMAILLOCALPART%</username>"
                          "</outgoingServer></emailProvider></clientConfig>"});
    const struct {
        const char* name;
        std::string email;
        AccountKind kind;
        Endpoints want;
        std::string username;
    } cases[] = {
        {"only_srv_records", " ann@detect-srv.test ", AccountKind::Imap,
         Endpoints{{"imap_url", "imaps://localhost:993"},
                   {"imap_host", "localhost:993"},
                   {"smtp_url", "smtp+starttls://localhost:587"},
                   {"smtp_host", "localhost:587"}},
         "ann@detect-srv.test"},
        {"only_mx_records", "ann@detect-mx.test", AccountKind::Pop3,
         Endpoints{{"pop3_url", "pop3s://localhost:995"},
                   {"pop3_host", "localhost:995"},
                   {"smtp_url", "smtps://localhost:465"},
                   {"smtp_host", "localhost:465"}},
         "ann@detect-mx.test"},
        {"only_a_document", "ann@detect-autoconfig.test", AccountKind::Pop3,
         Endpoints{{"pop3_url", "pop3s://localhost:995"},
                   {"pop3_host", "localhost:995"},
                   {"smtp_url", "smtp+starttls://localhost:587"},
                   {"smtp_host", "localhost:587"}},
         "ann"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = source(c.email, c.kind);
        ASSERT_TRUE(found) << found.error().message;
        EXPECT_EQ(found->kind, c.kind);
        EXPECT_EQ(found->settings.endpoints, c.want);
        EXPECT_EQ(found->suggested_username, c.username);
        EXPECT_EQ(found->needs, (std::vector<std::string>{"password"}));
    }
}

TEST_F(DetectionCommands, NothingAtAllIsTheRetryableNotFound) {
    const auto found = source("ann@detect-none.test", AccountKind::Imap);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().code, "DiscoveryNotFound");
    EXPECT_TRUE(found.error().retryable);
    EXPECT_EQ(
        found.error().message,
        "Account settings could not be detected. Enter the incoming and outgoing server hostnames below.");
}

// The workspace's SRV record names a host outside the address's domain. Detection answers it as
// found; the sign-in screen shows such a server before any password goes there. Detection itself
// sends nothing but the address's public lookups: no request carries a credential.
TEST_F(DetectionCommands, AWorkspaceServerOfAnotherDomainIsFoundWithoutCredentials) {
    web_->route("GET", "/.well-known/jmap",
                FakeReply{.status = 401, .headers = {{"WWW-Authenticate", "Basic realm=\"jmap\""}}});
    const auto found = runtime_.block_on(commands::account_probe(detection_, "ann@detect-srv.test"));
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->kind, AccountKind::Vantrel);
    EXPECT_EQ(found->settings.endpoints.at("jmap_session_url"),
              "https://jmap.elsewhere.test/.well-known/jmap");
    EXPECT_EQ(found->needs, (std::vector<std::string>{"password"}));
    const auto requests = web_->requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests)
        EXPECT_FALSE(request.header("authorization")) << request.target;

    // Nothing anywhere: the maker's service is asked last and its 404 is the Dutch refusal.
    const auto none = runtime_.block_on(commands::account_probe(detection_, "ann@detect-none.test"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, "Unsupported");
    EXPECT_EQ(
        none.error().message,
        "Not supported: Het Daderized JMAP-adres is niet automatisch gevonden. Controleer je e-mailadres, "
        "probeer opnieuw of stel de server handmatig in.");
    EXPECT_EQ(web_->requests().back().target, "/v1/autoconfig?email=ann%40detect-none.test");
}

}  // namespace
}  // namespace quorvane::app
