// Mail server detection against real servers: dnsmasq (dnsmasq.sh) answers the detect-*.test zones,
// Dovecot (dovecot.sh) and Postfix (smtp.sh) answer the probes, and a scripted HTTPS server serves
// the autoconfiguration documents. Every SRV and MX target is "localhost": the standard ports the
// detection asks for are mapped to the peers' own ports, and certificates are still checked.

#include <quorvane/detect/discovery.hpp>
#include <quorvane/detect/discovery_probe.hpp>

#include <quorvane/runtime/clock.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/runtime/timeout.hpp>
#include <quorvane/testing/fake_http_server.hpp>
#include <quorvane/testing/fake_line_server.hpp>
#include <quorvane/testing/peer_env.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <asio/ip/address.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace quorvane::detect {
namespace {

using contracts::AccountKind;
using Endpoints = std::map<std::string, std::string>;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::TestCa;

// A loopback port nobody listens on: connections to it are refused at once.
constexpr std::uint16_t closed_port = 1;

class DiscoveryPeers : public ::testing::Test {
  protected:
    void SetUp() override {
        dovecot_ = testing::load_peer_env("QUORVANE_PEER_DOVECOT");
        smtp_ = testing::load_peer_env("QUORVANE_PEER_SMTP");
        const auto dns_port = testing::dnsmasq_port();
        if (!dovecot_ || !smtp_ || !dns_port) GTEST_SKIP() << "the peers are not running: run through ctest";
        dns_ = {asio::ip::make_address("127.0.0.1"), *dns_port};
        ports_ = testing::standard_mail_ports(*dovecot_, *smtp_);
    }

    [[nodiscard]] discovery::Options options() const {
        discovery::Options o;
        o.dns_servers = {dns_};
        o.mail_trust_anchors = tls::TrustAnchors::only(dovecot_->ca_pem + smtp_->ca_pem);
        o.reach.trust_anchors = tls::TrustAnchors::only(TestCa::instance().certificate_pem());
        for (const auto& [port, to] : ports_)
            o.reach.host_overrides.push_back({"localhost", port, "127.0.0.1", to});
        if (documents_) {
            for (const char* domain : {"detect-srv.test", "detect-doc.test"}) {
                o.reach.host_overrides.push_back(
                    {std::string("autoconfig.") + domain, 443, "127.0.0.1", documents_->port()});
            }
        }
        return o;
    }

    void serve_document(const std::string& body) {
        documents_ = FakeHttpServer::start_tls(
            TestCa::instance().issue({"autoconfig.detect-srv.test", "autoconfig.detect-doc.test"}, {}));
        documents_->route("GET", "/mail/config-v1.1.xml", FakeReply{.body = body});
    }

    std::optional<discovery::AccountProposal> discover(const std::string& email, AccountKind kind) {
        return runtime_.block_on(discovery::discover(email, kind, options()));
    }

    rt::Runtime runtime_{2, 1};
    std::optional<testing::PeerEnv> dovecot_;
    std::optional<testing::PeerEnv> smtp_;
    asio::ip::udp::endpoint dns_;
    std::map<std::uint16_t, std::uint16_t> ports_;
    std::unique_ptr<FakeHttpServer> documents_;
};

std::string document(const std::string& smtp_port) {
    return "<clientConfig><emailProvider id=\"detect-doc.test\">"
           "<incomingServer type=\"imap\"><hostname>localhost</hostname><port>993</port>"
           "<socketType>SSL</socketType><username>%EMAILLOCALPART%</username></incomingServer>"
           "<outgoingServer type=\"smtp\"><hostname>localhost</hostname><port>" +
           smtp_port +
           "</port><socketType>SSL</socketType><username>%EMAILLOCALPART%</username></outgoingServer>"
           "</emailProvider></clientConfig>";
}

TEST_F(DiscoveryPeers, ProbesProveEachEncryptedService) {
    tls::Reach probe{.trust_anchors = options().mail_trust_anchors,
                     .host_overrides = options().reach.host_overrides};
    const std::vector<std::string> urls = {"imaps://localhost:993",       "imap+starttls://localhost:143",
                                           "pop3s://localhost:995",       "pop3+starttls://localhost:110",
                                           "smtps://localhost:465",       "smtp+starttls://localhost:587",
                                           "smtp+starttls://localhost:25"};
    const auto found = runtime_.block_on(discovery_probe::usable(urls, probe));
    EXPECT_EQ(found, (std::set<std::string>(urls.begin(), urls.end() - 1)));

    // The server is right but the protocol is not: Dovecot's POP3 port is no IMAP server.
    ports_[993] = dovecot_->port("pop3s_port");
    probe.host_overrides = options().reach.host_overrides;
    EXPECT_TRUE(runtime_.block_on(discovery_probe::usable({"imaps://localhost:993"}, probe)).empty());
}

TEST_F(DiscoveryPeers, ServiceRecordsWinWhenTheirServersAnswer) {
    // The document names another outgoing server; the records' answering servers still win.
    serve_document(document("465"));
    const auto found = discover("ann@detect-srv.test", AccountKind::Imap);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->settings.endpoints, (Endpoints{{"imap_url", "imaps://localhost:993"},
                                                    {"smtp_url", "smtp+starttls://localhost:587"}}));
    EXPECT_EQ(found->username, "ann@detect-srv.test");

    const auto pop3 = discover("ann@detect-srv.test", AccountKind::Pop3);
    ASSERT_TRUE(pop3);
    EXPECT_EQ(pop3->settings.kind, AccountKind::Pop3);
    EXPECT_EQ(pop3->settings.endpoints, (Endpoints{{"pop3_url", "pop3s://localhost:995"},
                                                   {"smtp_url", "smtp+starttls://localhost:587"}}));
}

TEST_F(DiscoveryPeers, AnAdvertisedServerThatDoesNotAnswerGivesWayToOneThatDoes) {
    ports_[993] = closed_port;
    const auto found = discover("ann@detect-srv.test", AccountKind::Imap);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->settings.endpoints, (Endpoints{{"imap_url", "imap+starttls://localhost:143"},
                                                    {"smtp_url", "smtp+starttls://localhost:587"}}));
}

TEST_F(DiscoveryPeers, MxHostsAreProbedOnTheStandardPorts) {
    const auto found = discover("ann@detect-mx.test", AccountKind::Imap);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->settings.endpoints,
              (Endpoints{{"imap_url", "imaps://localhost:993"}, {"smtp_url", "smtps://localhost:465"}}));

    // A POP3 account on a host that only serves IMAP is not found.
    ports_[995] = closed_port;
    ports_[110] = closed_port;
    EXPECT_FALSE(discover("ann@detect-mx.test", AccountKind::Pop3));
}

TEST_F(DiscoveryPeers, AConfirmedDocumentGivesItsSettingsAndUserName) {
    serve_document(document("465"));
    const auto found = discover("ann@detect-doc.test", AccountKind::Imap);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->settings.endpoints,
              (Endpoints{{"imap_url", "imaps://localhost:993"}, {"smtp_url", "smtps://localhost:465"}}));
    EXPECT_EQ(found->username, "ann");
}

TEST_F(DiscoveryPeers, ADocumentWhoseServerDoesNotAnswerIsNotUsed) {
    serve_document(document("2465"));
    ports_[2465] = closed_port;
    const auto found = discover("ann@detect-doc.test", AccountKind::Imap);
    ASSERT_TRUE(found);  // from the standard ports of the MX host instead
    EXPECT_EQ(found->username, "ann@detect-doc.test");
    EXPECT_EQ(found->settings.endpoints.at("smtp_url"), "smtps://localhost:465");
}

TEST_F(DiscoveryPeers, NothingAnywhereIsNotFound) {
    EXPECT_FALSE(discover("ann@detect-none.test", AccountKind::Imap));
    EXPECT_FALSE(discover("not an address", AccountKind::Imap));
}

// Dropping a detection closes what it has open: the probe of a server that never answers CAPABILITY
// ends with the detection. The detection's own clock stands still, so its time-outs (the probe's 3
// seconds among them) never fire: only the drop can end that probe. The detection is dropped once the
// server has seen CAPABILITY, so the probe is waiting for its answer then, however slow the machine.
TEST_F(DiscoveryPeers, DroppingTheDetectionAbandonsItsProbes) {
    using namespace std::chrono_literals;
    testing::FakeLineServer silent({.implicit_tls = true, .script = {testing::line_step::Silence{}}});
    ports_[993] = silent.port();
    auto trusting = options();
    trusting.mail_trust_anchors =
        tls::TrustAnchors::only(dovecot_->ca_pem + smtp_->ca_pem + TestCa::instance().certificate_pem());
    auto standing = std::make_shared<rt::ManualClock>();
    trusting.reach.clock = standing;
    const auto seen = [&silent](std::string_view line) {
        const auto transcript = silent.transcript();
        return std::find(transcript.begin(), transcript.end(), line) != transcript.end();
    };
    // Bounds on waits that end at once when the detection behaves: they only keep a broken one from
    // hanging the test.
    const auto wait_until = [](const std::function<bool()>& done) {
        for (int i = 0; i < 6000 && !done(); ++i)
            std::this_thread::sleep_for(10ms);
        return done();
    };
    auto drop = std::make_shared<rt::ManualClock>();
    std::atomic<bool> returned = false;
    bool asked = false;
    bool closed = false;
    std::thread dropper([&] {
        wait_until([&] { return returned || seen("C: a2 CAPABILITY"); });
        asked = seen("C: a2 CAPABILITY");
        drop->advance(1s);
        closed = wait_until([&] { return seen("-- closed by client"); });
        // A probe the drop left behind would otherwise wait for ever.
        standing->advance(std::chrono::hours(1));
    });
    auto detection = discovery::discover("ann@detect-srv.test", AccountKind::Imap, std::move(trusting));
    const auto dropped = runtime_.block_on(rt::with_timeout(1s, std::move(detection), drop));
    returned = true;
    dropper.join();
    EXPECT_FALSE(dropped);  // still waiting on the silent server when dropped
    EXPECT_TRUE(asked);
    EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace quorvane::detect
