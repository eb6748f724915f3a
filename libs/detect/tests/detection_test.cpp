// Server detection's outer layers without a DNS server: the workspace search against a scripted
// HTTPS server (FakeHttpServer) standing in for the domain, its well-known URL and the maker's
// service, the probe result's host entries, the kinds without detection, and the 12-second bound.
// DNS goes to a loopback port where nobody listens, so every lookup fails at once.

#include "quorvane/detect/detection.hpp"

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/runtime/timeout.hpp>
#include <quorvane/testing/fake_http_server.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

namespace quorvane::detect {
namespace {

using namespace std::chrono_literals;
using contracts::AccountKind;
using Endpoints = std::map<std::string, std::string>;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::TestCa;

const std::string not_found_dutch = std::string("Not supported: ") + std::string(workspace_not_found_text);
const std::string oauth_dutch = std::string("Not supported: ") + std::string(workspace_oauth_text);

std::string document(std::string_view auth) {
    return std::string(
               R"({"provider":"vantrel","jmap_session_url":"https://jmap.example.test/jmap/session","auth":)") +
           std::string(auth) + "}";
}

class Workspace : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = FakeHttpServer::start_tls(
            TestCa::instance().issue({"autoconfig.example.test", "example.test", "service.test"}, {}));
    }
    [[nodiscard]] Options options() const {
        Options o;
        o.autoconfig_service = "https://service.test/";
        o.dns_servers = {{asio::ip::make_address("127.0.0.1"), 1}};
        o.reach.trust_anchors = tls::TrustAnchors::only(TestCa::instance().certificate_pem());
        for (const char* host : {"autoconfig.example.test", "example.test", "service.test"}) {
            o.reach.host_overrides.push_back({host, 443, "127.0.0.1", server_->port()});
        }
        return o;
    }
    Result<ProbeResult> discover(std::string email = "ann@example.test") {
        return runtime_.block_on(discover_daderized_settings(std::move(email), options()));
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : server_->requests())
            out.push_back(r.target.substr(0, r.target.find('?')));
        return out;
    }
    rt::Runtime runtime_{2, 1};
    std::unique_ptr<FakeHttpServer> server_;
};

TEST_F(Workspace, TheDomainsDocumentAnswersAlone) {
    server_->route("GET", "/.well-known/quorvane.json",
                   FakeReply{.body = document(R"(["oauth","password"])")});
    const auto found = discover("  ann@example.test\t");
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->kind, AccountKind::Vantrel);
    EXPECT_EQ(found->settings.endpoints.at("jmap_session_url"), "https://jmap.example.test/jmap/session");
    EXPECT_EQ(found->suggested_username, "ann@example.test");
    EXPECT_EQ(found->needs, (std::vector<std::string>{"oauth", "password"}));
    EXPECT_EQ(paths(), (std::vector<std::string>{"/.well-known/quorvane.json"}));
}

TEST_F(Workspace, ASlowDocumentGivesWayToTheWellKnownUrl) {
    server_->route("GET", "/.well-known/quorvane.json",
                   FakeReply{.body = document(R"(["password"])"), .delay = 3s});
    server_->route("GET", "/.well-known/jmap",
                   FakeReply{.status = 401, .headers = {{"WWW-Authenticate", "Basic realm=\"jmap\""}}});
    const auto found = discover();
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->settings.endpoints,
              (Endpoints{{"jmap_session_url", "https://example.test/.well-known/jmap"}}));
    EXPECT_EQ(found->needs, (std::vector<std::string>{"password"}));
}

TEST_F(Workspace, OnlyOAuthIsRefusedInDutch) {
    server_->route("GET", "/.well-known/jmap",
                   FakeReply{.status = 401, .headers = {{"WWW-Authenticate", "Bearer realm=\"jmap\""}}});
    const auto found = discover();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(),
              (DetectionError{.code = "Unsupported", .message = oauth_dutch, .retryable = false}));
}

TEST_F(Workspace, TheMakersServiceIsAskedLastWithTheAddressOnly) {
    server_->route("GET", "/v1/autoconfig", FakeReply{.body = document(R"(["password"])")});
    const auto found = discover();
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(paths(), (std::vector<std::string>{"/.well-known/quorvane.json", "/.well-known/jmap",
                                                 "/v1/autoconfig"}));
    const auto requests = server_->requests();
    EXPECT_EQ(requests.back().target, "/v1/autoconfig?email=ann%40example.test");
    // No password, token or other credential leaves with any request of the search.
    for (const auto& request : requests) {
        EXPECT_FALSE(request.header("authorization")) << request.target;
        EXPECT_FALSE(request.header("cookie")) << request.target;
    }
}

TEST_F(Workspace, NothingFoundIsOneDutchRefusal) {
    const struct {
        const char* name;
        FakeReply service;
    } cases[] = {
        {"service_404", FakeReply{.status = 404, .body = document(R"(["password"])")}},
        {"service_refuses_document", FakeReply{.body = R"({"provider":"other"})"}},
        {"service_not_json", FakeReply{.body = "<html/>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->route("GET", "/v1/autoconfig", c.service);
        const auto found = discover();
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error(),
                  (DetectionError{.code = "Unsupported", .message = not_found_dutch, .retryable = false}));
    }
    const auto bad = discover("not an address");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, not_found_dutch);
}

TEST(ProbeResultHosts, AreDerivedFromTheUrls) {
    const struct {
        const char* name;
        Endpoints endpoints;
        std::optional<Endpoints> want;
    } cases[] = {
        {"imaps_port_kept",
         {{"imap_url", "imaps://mail.example.com:993"}, {"smtp_url", "smtp+starttls://Smtp.Example.com:587"}},
         Endpoints{{"imap_url", "imaps://mail.example.com:993"},
                   {"imap_host", "mail.example.com:993"},
                   {"smtp_url", "smtp+starttls://Smtp.Example.com:587"},
                   {"smtp_host", "Smtp.Example.com:587"}}},
        {"ipv6",
         {{"imap_url", "imaps://[2001:db8::1]:993"}},
         Endpoints{{"imap_url", "imaps://[2001:db8::1]:993"}, {"imap_host", "[2001:db8::1]:993"}}},
        {"ews_default_port",
         {{"ews_url", "https://ex.example.com:443/EWS/Exchange.asmx"}},
         Endpoints{{"ews_url", "https://ex.example.com:443/EWS/Exchange.asmx"},
                   {"ews_host", "ex.example.com"}}},
        {"ews_other_port",
         {{"ews_url", "https://ex.example.com:8443/EWS/Exchange.asmx"}},
         Endpoints{{"ews_url", "https://ex.example.com:8443/EWS/Exchange.asmx"},
                   {"ews_host", "ex.example.com:8443"}}},
        {"jmap_only",
         {{"jmap_session_url", "https://jmap.example.com/"}},
         Endpoints{{"jmap_session_url", "https://jmap.example.com/"}}},
        {"stale_host_replaced",
         {{"pop3_url", "pop3s://new.example.com:995"}, {"pop3_host", "old.example.com"}},
         Endpoints{{"pop3_url", "pop3s://new.example.com:995"}, {"pop3_host", "new.example.com:995"}}},
        {"no_host", {{"imap_url", "imaps:opaque"}}, std::nullopt},
        {"not_a_url", {{"smtp_url", "smtp host"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeResult result{.kind = AccountKind::Imap,
                           .settings = {.kind = AccountKind::Imap,
                                        .email = "ann@example.test",
                                        .display_name = "ann@example.test",
                                        .colour = "#0078d4",
                                        .sync_window = contracts::SyncWindow::All{},
                                        .endpoints = c.endpoints},
                           .suggested_username = std::nullopt,
                           .needs = {}};
        const auto derived = with_host_entries(result);
        ASSERT_EQ(derived.has_value(), c.want.has_value());
        if (derived) {
            EXPECT_EQ(derived->settings.endpoints, *c.want);
        } else {
            EXPECT_EQ(derived.error(), discovery_not_found());
        }
    }
    EXPECT_EQ(discovery_not_found(),
              (DetectionError{
                  .code = "DiscoveryNotFound",
                  .message = "Account settings could not be detected. Enter the incoming and outgoing server "
                             "hostnames below.",
                  .retryable = true}));
}

TEST(SourceProbe, KindsWithoutDetectionAreRefusedAtOnce) {
    rt::Runtime runtime{2, 1};
    for (const auto kind :
         {AccountKind::Gmail, AccountKind::MicrosoftGraph, AccountKind::CalDav, AccountKind::Local}) {
        Options options;
        options.dns_servers = {{asio::ip::make_address("127.0.0.1"), 1}};
        const auto found = runtime.block_on(account_probe_view(kind, "ann@example.test", options));
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error(),
                  (DetectionError{.code = "Unsupported",
                                  .message = "Not supported: Enter this source server manually",
                                  .retryable = false}));
    }
}

TEST(SourceProbe, DestinationProbeNeedsPassword) {
    contracts::AccountSettings settings{.kind = AccountKind::Vantrel,
                                        .email = "ann@example.test",
                                        .display_name = "ann@example.test",
                                        .colour = "#2f6db5",
                                        .sync_window = contracts::SyncWindow::All{},
                                        .endpoints = {{"jmap_session_url", "https://jmap.example.test/"}}};
    const auto both = migration_destination_probe({settings, {"oauth", "password"}});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->needs, (std::vector<std::string>{"oauth", "password"}));
    EXPECT_EQ(both->suggested_username, "ann@example.test");
    const auto oauth = migration_destination_probe({settings, {"oauth"}});
    ASSERT_FALSE(oauth);
    EXPECT_EQ(oauth.error().message, oauth_dutch);
}

// Every source of an Exchange detection stays silent: the DNS server never answers (the system
// resolver waits out its own time-outs, the asynchronous one its 4 seconds) and the autodiscover host
// answers only after its request's limit. The source probe still ends at its 12-second bound, with
// the retryable not-found error, well before the front end gives up after 15.
TEST(SourceProbe, ASilentServerEndsInNotFoundAtTheBound) {
    rt::Runtime runtime{2, 1};
    asio::io_context silent_io;
    asio::ip::udp::socket silent_dns(silent_io, {asio::ip::make_address("127.0.0.1"), 0});
    auto server = FakeHttpServer::start_tls(TestCa::instance().issue({"autodiscover.example.test"}, {}));
    server->route("GET", "/EWS/Exchange.asmx",
                  FakeReply{.status = 401, .headers = {{"WWW-Authenticate", "NTLM"}}, .delay = 30s});
    Options options;
    options.dns_servers = {silent_dns.local_endpoint()};
    options.reach.trust_anchors = tls::TrustAnchors::only(TestCa::instance().certificate_pem());
    options.reach.host_overrides = {{"autodiscover.example.test", 443, "127.0.0.1", server->port()}};
    const auto started = std::chrono::steady_clock::now();
    const auto found =
        runtime.block_on(account_probe_view(AccountKind::ExchangeEws, " ann@example.test ", options));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), discovery_not_found());
    EXPECT_GE(took, 11s);
    EXPECT_LT(took, 15s);

    // An Exchange server asking for Negotiate or NTLM is found, its URL without the default port.
    options.dns_servers = {{asio::ip::make_address("127.0.0.1"), 1}};
    server->route("GET", "/EWS/Exchange.asmx",
                  FakeReply{.status = 401,
                            .headers = {{"WWW-Authenticate", "Negotiate"}, {"WWW-Authenticate", "NTLM"}}});
    const auto ews =
        runtime.block_on(account_probe_view(AccountKind::ExchangeEws, "ann@example.test", options));
    ASSERT_TRUE(ews) << ews.error().message;
    EXPECT_EQ(ews->settings.endpoints,
              (Endpoints{{"ews_url", "https://autodiscover.example.test/EWS/Exchange.asmx"},
                         {"ews_host", "autodiscover.example.test"}}));
    EXPECT_EQ(ews->needs, (std::vector<std::string>{"password"}));
    EXPECT_EQ(ews->suggested_username, "ann@example.test");
}

}  // namespace
}  // namespace quorvane::detect
