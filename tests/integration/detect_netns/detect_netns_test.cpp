// Server detection on its real names and ports, as the program runs it: the command registry built
// the way the program builds it (its own detection, every default untouched) and the detection entry
// points with default options. tests/peers/netns.sh starts this binary inside a network namespace
// of its own with only loopback, where dnsmasq on port 53 is the system resolver, Dovecot and
// Postfix listen on the standard mail ports, this process serves HTTPS on port 443, and the
// system's CA bundle holds the test CAs. Outside that namespace (QUORVANE_NETNS_WEB unset) every
// case is skipped.

#include "quorvane/app/core_access.hpp"
#include "quorvane/app/registry.hpp"

#include <quorvane/detect/detection.hpp>
#include <quorvane/json/json.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_http_server.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quorvane::app {
namespace {

using contracts::AccountKind;
using Endpoints = std::map<std::string, std::string>;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::ReceivedRequest;

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// What the HTTPS server on port 443 answers, by host name and path; everything else is 404.
struct Site {
    std::string host;
    std::string path;
    FakeReply reply;
};

FakeReply challenge(std::string scheme) {
    return FakeReply{.status = 401, .headers = {{"WWW-Authenticate", std::move(scheme)}}};
}

// A mail autoconfiguration document with one incoming and one outgoing server on localhost.
FakeReply mail_document(std::string type, int in_port, std::string in_socket, int out_port,
                        std::string out_socket, std::string username) {
    return FakeReply{
        .body = fmt::format("<clientConfig><emailProvider id=\"test\">"
                            "<incomingServer type=\"{}\"><hostname>localhost</hostname><port>{}</port>"
                            "<socketType>{}</socketType><username>{}</username></incomingServer>"
                            "<outgoingServer type=\"smtp\"><hostname>localhost</hostname><port>{}</port>"
                            "<socketType>{}</socketType><username>{}</username></outgoingServer>"
                            "</emailProvider></clientConfig>",
                            type, in_port, in_socket, username, out_port, out_socket, username)};
}

FakeReply workspace_document(std::string session_url) {
    return FakeReply{
        .body = fmt::format(R"({{"provider":"vantrel","jmap_session_url":"{}","auth":["password"]}})",
                            session_url)};
}

ProbeResult found(AccountKind kind, std::string email, Endpoints endpoints, std::string username,
                  std::vector<std::string> needs = {"password"}) {
    const bool workspace = kind == AccountKind::Vantrel;
    return ProbeResult{.kind = kind,
                       .settings = contracts::AccountSettings{.kind = kind,
                                                              .email = email,
                                                              .display_name = email,
                                                              .colour = workspace ? "#2f6db5" : "#0078d4",
                                                              .sync_window = contracts::SyncWindow::All{},
                                                              .endpoints = std::move(endpoints)},
                       .suggested_username = std::move(username),
                       .needs = std::move(needs)};
}

CoreResult<ProbeResult> refused(std::string code, std::string message, bool retryable) {
    return std::unexpected(
        CoreError{.code = std::move(code), .message = std::move(message), .retryable = retryable});
}

const CoreResult<ProbeResult> not_found = refused(
    "DiscoveryNotFound",
    "Account settings could not be detected. Enter the incoming and outgoing server hostnames below.", true);
const CoreResult<ProbeResult> workspace_not_found = refused(
    "Unsupported",
    "Not supported: Het Daderized JMAP-adres is niet automatisch gevonden. Controleer je e-mailadres, "
    "probeer opnieuw of stel de server handmatig in.",
    false);
const CoreResult<ProbeResult> workspace_oauth_only = refused(
    "Unsupported",
    "Not supported: Deze Daderized-server vereist OAuth-aanmelding. De migrator ondersteunt hier alleen "
    "een wachtwoord of app-wachtwoord.",
    false);

// One probe: `kind` Vantrel is the destination's `account_probe`, any other kind
// `account_probe_source`.
struct Case {
    std::string name;
    std::string email;
    AccountKind kind;
    std::vector<Site> sites;
    CoreResult<ProbeResult> want;
};

class DetectionInNamespace : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* web = std::getenv("QUORVANE_NETNS_WEB");
        if (web == nullptr) GTEST_SKIP() << "runs only inside the network namespace that netns.sh makes";
        dovecot_log_ = std::string(std::getenv("QUORVANE_PEER_DOVECOT")) + "/dovecot.log";
        postfix_log_ = std::string(std::getenv("QUORVANE_PEER_SMTP")) + "/postfix.log";
        server_ = FakeHttpServer::start_tls(
            testing::TestCertificate{.certificate_pem = read_file(std::string(web) + "/server.pem"),
                                     .private_key_pem = read_file(std::string(web) + "/server.key")},
            443);
        server_->fallback([this](const ReceivedRequest& request) {
            std::string host = request.header("host").value_or("");
            host = host.substr(0, host.find(':'));
            const std::string path = request.target.substr(0, request.target.find('?'));
            const std::lock_guard lock(mutex_);
            for (const auto& site : sites_) {
                if (site.host == host && site.path == path) return site.reply;
            }
            return FakeReply{.status = 404};
        });
        // As the program builds it: no service is needed for the probes, and no detection is handed
        // in, so the registry makes the product's own.
        registry_ = std::make_unique<CommandRegistry>(CommandRegistry::Environment{
            .executor = runtime_.executor(), .service = {}, .save_dialog = nullptr, .detection = nullptr});
    }

    void serve(std::vector<Site> sites) {
        const std::lock_guard lock(mutex_);
        sites_ = std::move(sites);
    }

    // The command's answer, read back from the JSON the front end receives.
    CoreResult<ProbeResult> command(const std::string& email, AccountKind kind) {
        const bool workspace = kind == AccountKind::Vantrel;
        const std::string name = workspace ? "account_probe" : "account_probe_source";
        const std::string args =
            workspace ? fmt::format(R"({{"email":{}}})", json::to_text(email))
                      : fmt::format(R"({{"email":{},"kind":{}}})", json::to_text(email), json::to_text(kind));
        auto promise = std::make_shared<std::promise<Answer>>();
        auto answer_future = promise->get_future();
        const bool taken =
            registry_->handle_call(name, *json::from_text<json::Value>(args),
                                   [promise](Answer answer) { promise->set_value(std::move(answer)); });
        if (!taken) return refused("test", "the registry did not take " + name, false);
        const Answer answer = answer_future.get();
        if (const auto* ok = std::get_if<Success>(&answer)) {
            auto result = json::from_text<ProbeResult>(ok->body);
            if (!result) return refused("test", "unreadable answer " + ok->body, false);
            return *result;
        }
        const std::string text = json::to_text(std::get<Failure>(answer).value);
        auto error = json::from_text<CoreError>(text);
        if (!error) return refused("test", "refused call " + text, false);
        return std::unexpected(*error);
    }

    // The detection entry point that command reaches, with the product's default options.
    CoreResult<ProbeResult> entry_point(const std::string& email, AccountKind kind) {
        if (kind == AccountKind::Vantrel)
            return from_detection(runtime_.block_on(detect::discover_daderized_settings(email)));
        return from_detection(runtime_.block_on(detect::account_probe_view(kind, email)));
    }

    void run(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            serve(c.sites);
            // Compared as the JSON the front end reads, so that a difference shows as text.
            EXPECT_EQ(describe(command(c.email, c.kind)), describe(c.want)) << "through the command";
            EXPECT_EQ(describe(entry_point(c.email, c.kind)), describe(c.want)) << "through the entry point";
        }
    }

    static std::string describe(const CoreResult<ProbeResult>& result) {
        return result ? json::to_text(*result) : "error " + json::to_text(result.error());
    }

    rt::Runtime runtime_{2, 1};
    std::unique_ptr<FakeHttpServer> server_;
    std::unique_ptr<CommandRegistry> registry_;
    std::mutex mutex_;
    std::vector<Site> sites_;
    std::string dovecot_log_;
    std::string postfix_log_;
};

TEST_F(DetectionInNamespace, EachKindOfDomainThroughTheCommands) {
    const std::vector<Case> cases = {
        {"only SRV records, IMAP",
         " ann@detect-srv.test ",
         AccountKind::Imap,
         {},
         found(AccountKind::Imap, "ann@detect-srv.test",
               {{"imap_url", "imaps://localhost:993"},
                {"imap_host", "localhost:993"},
                {"smtp_url", "smtp+starttls://localhost:587"},
                {"smtp_host", "localhost:587"}},
               "ann@detect-srv.test")},
        {"only SRV records, POP3",
         "ann@detect-srv.test",
         AccountKind::Pop3,
         {},
         found(AccountKind::Pop3, "ann@detect-srv.test",
               {{"pop3_url", "pop3s://localhost:995"},
                {"pop3_host", "localhost:995"},
                {"smtp_url", "smtp+starttls://localhost:587"},
                {"smtp_host", "localhost:587"}},
               "ann@detect-srv.test")},
        {"only SRV records, Exchange",
         "ann@detect-srv.test",
         AccountKind::ExchangeEws,
         {{"exchange.detect-srv.test", "/EWS/Exchange.asmx", challenge("NTLM")}},
         found(AccountKind::ExchangeEws, "ann@detect-srv.test",
               {{"ews_url", "https://exchange.detect-srv.test/EWS/Exchange.asmx"},
                {"ews_host", "exchange.detect-srv.test"}},
               "ann@detect-srv.test")},
        {"only SRV records, workspace",
         "ann@detect-srv.test",
         AccountKind::Vantrel,
         {{"jmap.elsewhere.test", "/.well-known/jmap", challenge("Basic realm=\"jmap\"")}},
         found(AccountKind::Vantrel, "ann@detect-srv.test",
               {{"jmap_session_url", "https://jmap.elsewhere.test/.well-known/jmap"}},
               "ann@detect-srv.test")},
        {"only MX records, IMAP: the standard ports of the MX host",
         "ann@detect-mx.test",
         AccountKind::Imap,
         {},
         found(AccountKind::Imap, "ann@detect-mx.test",
               {{"imap_url", "imaps://localhost:993"},
                {"imap_host", "localhost:993"},
                {"smtp_url", "smtps://localhost:465"},
                {"smtp_host", "localhost:465"}},
               "ann@detect-mx.test")},
        {"only MX records, POP3",
         "ann@detect-mx.test",
         AccountKind::Pop3,
         {},
         found(AccountKind::Pop3, "ann@detect-mx.test",
               {{"pop3_url", "pop3s://localhost:995"},
                {"pop3_host", "localhost:995"},
                {"smtp_url", "smtps://localhost:465"},
                {"smtp_host", "localhost:465"}},
               "ann@detect-mx.test")},
        {"only MX records, workspace: no workspace source",
         "ann@detect-mx.test",
         AccountKind::Vantrel,
         {},
         workspace_not_found},
        {"only a document, POP3",
         "ann@detect-autoconfig.test",
         AccountKind::Pop3,
         {{"autoconfig.detect-autoconfig.test", "/mail/config-v1.1.xml",
           mail_document("pop3", 995, "SSL", 587, "STARTTLS", "%EMAILLOCALPART%")}},
         found(AccountKind::Pop3, "ann@detect-autoconfig.test",
               {{"pop3_url", "pop3s://localhost:995"},
                {"pop3_host", "localhost:995"},
                {"smtp_url", "smtp+starttls://localhost:587"},
                {"smtp_host", "localhost:587"}},
               "ann")},
        {"only a document, IMAP: a POP3-only document is not taken",
         "ann@detect-autoconfig.test",
         AccountKind::Imap,
         {{"autoconfig.detect-autoconfig.test", "/mail/config-v1.1.xml",
           mail_document("pop3", 995, "SSL", 587, "STARTTLS", "%EMAILLOCALPART%")}},
         not_found},
        {"only a document, workspace",
         "ann@detect-autoconfig.test",
         AccountKind::Vantrel,
         {{"autoconfig.detect-autoconfig.test", "/.well-known/quorvane.json",
           workspace_document("https://jmap.elsewhere.test/jmap/session")}},
         found(AccountKind::Vantrel, "ann@detect-autoconfig.test",
               {{"jmap_session_url", "https://jmap.elsewhere.test/jmap/session"}},
               "ann@detect-autoconfig.test")},
        {"nothing at all, IMAP", "ann@detect-none.test", AccountKind::Imap, {}, not_found},
        {"nothing at all, POP3", "ann@detect-none.test", AccountKind::Pop3, {}, not_found},
        {"nothing at all, Exchange", "ann@detect-none.test", AccountKind::ExchangeEws, {}, not_found},
        {"nothing at all, workspace: the Dutch refusal",
         "ann@detect-none.test",
         AccountKind::Vantrel,
         {},
         workspace_not_found},
    };
    run(cases);
}

TEST_F(DetectionInNamespace, WhereSeveralSourcesAnswerTheOrderDecides) {
    const std::vector<Case> cases = {
        {"IMAP: SRV records before the document",
         "ann@detect-srv.test",
         AccountKind::Imap,
         {{"autoconfig.detect-srv.test", "/mail/config-v1.1.xml",
           mail_document("imap", 143, "STARTTLS", 465, "SSL", "%EMAILADDRESS%")}},
         found(AccountKind::Imap, "ann@detect-srv.test",
               {{"imap_url", "imaps://localhost:993"},
                {"imap_host", "localhost:993"},
                {"smtp_url", "smtp+starttls://localhost:587"},
                {"smtp_host", "localhost:587"}},
               "ann@detect-srv.test")},
        {"POP3: the document before the MX host's standard ports",
         "ann@detect-doc.test",
         AccountKind::Pop3,
         {{"autoconfig.detect-doc.test", "/mail/config-v1.1.xml",
           mail_document("pop3", 110, "STARTTLS", 587, "STARTTLS", "%EMAILLOCALPART%")}},
         found(AccountKind::Pop3, "ann@detect-doc.test",
               {{"pop3_url", "pop3+starttls://localhost:110"},
                {"pop3_host", "localhost:110"},
                {"smtp_url", "smtp+starttls://localhost:587"},
                {"smtp_host", "localhost:587"}},
               "ann")},
        {"IMAP: a document whose outgoing server does not answer gives way to the standard ports",
         "ann@detect-doc.test",
         AccountKind::Imap,
         {{"detect-doc.test", "/mail/config-v1.1.xml",
           mail_document("imap", 993, "SSL", 25, "STARTTLS", "ann")}},
         found(AccountKind::Imap, "ann@detect-doc.test",
               {{"imap_url", "imaps://localhost:993"},
                {"imap_host", "localhost:993"},
                {"smtp_url", "smtps://localhost:465"},
                {"smtp_host", "localhost:465"}},
               "ann@detect-doc.test")},
        {"Exchange: the SRV target before the autodiscover host",
         "ann@detect-srv.test",
         AccountKind::ExchangeEws,
         {{"exchange.detect-srv.test", "/EWS/Exchange.asmx", challenge("NTLM")},
          {"autodiscover.detect-srv.test", "/EWS/Exchange.asmx", challenge("Negotiate")}},
         found(AccountKind::ExchangeEws, "ann@detect-srv.test",
               {{"ews_url", "https://exchange.detect-srv.test/EWS/Exchange.asmx"},
                {"ews_host", "exchange.detect-srv.test"}},
               "ann@detect-srv.test")},
        {"Exchange: the autodiscover host when the SRV target asks for no Exchange sign-in",
         "ann@detect-srv.test",
         AccountKind::ExchangeEws,
         {{"exchange.detect-srv.test", "/EWS/Exchange.asmx", challenge("Bearer")},
          {"autodiscover.detect-srv.test", "/EWS/Exchange.asmx", challenge("Basic realm=\"ews\"")}},
         found(AccountKind::ExchangeEws, "ann@detect-srv.test",
               {{"ews_url", "https://autodiscover.detect-srv.test/EWS/Exchange.asmx"},
                {"ews_host", "autodiscover.detect-srv.test"}},
               "ann@detect-srv.test")},
        {"workspace: the document before the SRV records",
         "ann@detect-srv.test",
         AccountKind::Vantrel,
         {{"autoconfig.detect-srv.test", "/.well-known/quorvane.json",
           workspace_document("https://detect-srv.test/jmap/session")},
          {"jmap.elsewhere.test", "/.well-known/jmap", challenge("Basic")}},
         found(AccountKind::Vantrel, "ann@detect-srv.test",
               {{"jmap_session_url", "https://detect-srv.test/jmap/session"}}, "ann@detect-srv.test")},
        {"workspace: the SRV records before the domain's well-known URL",
         "ann@detect-srv.test",
         AccountKind::Vantrel,
         {{"jmap.elsewhere.test", "/.well-known/jmap", challenge("Basic")},
          {"detect-srv.test", "/.well-known/jmap", challenge("Basic")}},
         found(AccountKind::Vantrel, "ann@detect-srv.test",
               {{"jmap_session_url", "https://jmap.elsewhere.test/.well-known/jmap"}},
               "ann@detect-srv.test")},
        {"workspace: the well-known URL when the SRV target is no session endpoint",
         "ann@detect-srv.test",
         AccountKind::Vantrel,
         {{"detect-srv.test", "/.well-known/jmap", challenge("Basic")}},
         found(AccountKind::Vantrel, "ann@detect-srv.test",
               {{"jmap_session_url", "https://detect-srv.test/.well-known/jmap"}}, "ann@detect-srv.test")},
        {"workspace: a session that offers only OAuth is refused in Dutch",
         "ann@detect-doc.test",
         AccountKind::Vantrel,
         {{"detect-doc.test", "/.well-known/jmap", challenge("Bearer realm=\"jmap\"")}},
         workspace_oauth_only},
    };
    run(cases);
}

// A found server is shown to the user before any password goes there: the lookups send nothing
// but the address's public requests. Here the workspace's session lies on a host outside the
// address's domain, which the sign-in screen shows for confirmation; no request of any detection
// carried a credential, and the mail servers saw connections but no sign-in attempt.
TEST_F(DetectionInNamespace, NoCredentialReachesAFoundServer) {
    serve({{"jmap.elsewhere.test", "/.well-known/jmap", challenge("Basic realm=\"jmap\"")},
           {"exchange.detect-srv.test", "/EWS/Exchange.asmx", challenge("NTLM")}});
    const auto workspace = command("ann@detect-srv.test", AccountKind::Vantrel);
    ASSERT_TRUE(workspace) << workspace.error().message;
    EXPECT_EQ(workspace->settings.endpoints.at("jmap_session_url"),
              "https://jmap.elsewhere.test/.well-known/jmap");
    for (const auto kind : {AccountKind::Imap, AccountKind::Pop3, AccountKind::ExchangeEws}) {
        const auto source = command("ann@detect-srv.test", kind);
        ASSERT_TRUE(source) << source.error().message;
        EXPECT_EQ(source->needs, (std::vector<std::string>{"password"}));
    }
    // And a domain whose servers are found only on the standard ports.
    ASSERT_TRUE(command("ann@detect-mx.test", AccountKind::Imap));

    const auto requests = server_->requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        SCOPED_TRACE(request.header("host").value_or("") + request.target);
        EXPECT_FALSE(request.header("authorization"));
        EXPECT_FALSE(request.header("cookie"));
    }

    // Dovecot logs every sign-in ("Login: user=<...>") and failed attempt ("auth failed"); a
    // connection that never tried closes with "no auth attempts".
    const std::string dovecot = read_file(dovecot_log_);
    EXPECT_NE(dovecot.find("no auth attempts"), std::string::npos) << dovecot;
    EXPECT_EQ(dovecot.find("Login: "), std::string::npos) << dovecot;
    EXPECT_EQ(dovecot.find("auth failed"), std::string::npos) << dovecot;
    // Postfix counts the commands of every session at its end; AUTH would appear as "auth=".
    const std::string postfix = read_file(postfix_log_);
    EXPECT_NE(postfix.find("disconnect from"), std::string::npos) << postfix;
    EXPECT_EQ(postfix.find(" auth="), std::string::npos) << postfix;
    EXPECT_EQ(postfix.find("sasl_username"), std::string::npos) << postfix;
}

}  // namespace
}  // namespace quorvane::app
