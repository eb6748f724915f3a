// Mail server detection's building blocks without a network: document reading, the SRV
// selection order, fallback hosts and the choice of endpoints, and the autoconfiguration fetch and
// the protocol probes against scripted servers on loopback (FakeHttpServer, FakeLineServer).

#include <quorvane/detect/discovery.hpp>
#include <quorvane/detect/discovery_dns.hpp>
#include <quorvane/detect/discovery_probe.hpp>

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_http_server.hpp>
#include <quorvane/testing/fake_line_server.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace quorvane::detect::discovery_test {
namespace {

using namespace std::chrono_literals;
using contracts::AccountKind;
using dns::MxRecord;
using dns::SrvRecord;
using testing::FakeHttpServer;
using testing::FakeLineServer;
using testing::FakeReply;
using testing::TestCa;
namespace ls = testing::line_step;

// The domain goes into each URL as it is spelled, so Example.com keeps its capital letter. All
// three places are https. TheFastestUsableDocumentWins relies on the first and the third of them
// when it decides which fake server stands for which host.
TEST(DiscoveryDocuments, AreLookedForInThreePlaces) {
    EXPECT_EQ(discovery::autoconfig_urls("Example.com"),
              (std::array<std::string, 3>{"https://autoconfig.Example.com/mail/config-v1.1.xml",
                                          "https://Example.com/.well-known/autoconfig/mail/config-v1.1.xml",
                                          "https://Example.com/mail/config-v1.1.xml"}));
}

// Only the exact socket types SSL and STARTTLS give a URL: "ssl" in lower case is turned down just
// like "plain". The host keeps its capitals, but a trailing dot, an empty label as in
// mail..example.com, an unreplaced placeholder or port 0 each give nullopt instead of a repaired
// URL.
TEST(DiscoveryDocuments, ServerUrlsAreEncryptedAndWellFormed) {
    const struct {
        discovery::Server server;
        std::optional<std::string> want;
    } cases[] = {
        {{"imap", "Mail.Example.com", 993, "SSL", "u"}, "imaps://Mail.Example.com:993"},
        {{"imap", "mail.example.com", 143, "STARTTLS", "u"}, "imap+starttls://mail.example.com:143"},
        {{"imap", "mail.example.com", 143, "plain", "u"}, std::nullopt},
        {{"imap", "mail.example.com", 993, "ssl", "u"}, std::nullopt},
        {{"imap", "mail.example.com", 0, "SSL", "u"}, std::nullopt},
        {{"imap", "mail.example.com.", 993, "SSL", "u"}, std::nullopt},
        {{"imap", "%EMAILDOMAIN%", 993, "SSL", "u"}, std::nullopt},
        {{"imap", "mail..example.com", 993, "SSL", "u"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server.hostname + " " + c.server.socket_type);
        EXPECT_EQ(discovery::server_url(c.server.type, c.server), c.want);
    }
}

// The arguments are pasted into the XML without escaping. That lets a case pass broken or unusual
// values such as "+995" or " %EMAILLOCALPART% ", but a value holding < or & would change the
// markup itself.
std::string server(std::string_view element, std::string_view type, std::string_view host,
                   std::string_view port, std::string_view socket, std::string_view user) {
    return std::string("<") + std::string(element) + " type=\"" + std::string(type) + "\"><hostname>" +
           std::string(host) + "</hostname><port>" + std::string(port) + "</port><socketType>" +
           std::string(socket) + "</socketType><username>" + std::string(user) + "</username></" +
           std::string(element) + ">";
}
// The default user is the same placeholder as in out(), so a case that leaves it off gets matching
// incoming and outgoing user names. The cases about user names have to pass it themselves.
std::string in(std::string_view type, std::string_view host, std::string_view port, std::string_view socket,
               std::string_view user = "%EMAILADDRESS%") {
    return server("incomingServer", type, host, port, socket, user);
}
std::string out(std::string_view host, std::string_view port, std::string_view socket,
                std::string_view user = "%EMAILADDRESS%") {
    return server("outgoingServer", "smtp", host, port, socket, user);
}
// Each string becomes one emailProvider. Servers joined with + in one string therefore belong to
// the same provider, while separate strings make separate providers, a difference that
// first_provider_without_smtp_is_skipped depends on.
std::string config(std::vector<std::string> providers) {
    std::string text = "<?xml version=\"1.0\"?>\n<clientConfig version=\"1.1\">";
    for (const auto& p : providers)
        text += "<emailProvider id=\"x\">" + p + "</emailProvider>";
    return text + "</clientConfig>";
}

// Within a provider SSL is preferred to STARTTLS wherever it stands in the list, and with no kind
// asked for IMAP is preferred to POP3 even when only POP3 has SSL. Both an incoming and an SMTP
// server are needed. A malformed server entry costs the whole document, although a complete one
// may follow, while a well-formed entry of no use, such as a plain socket, is just no candidate.
TEST(DiscoveryDocuments, ChooseServersAndUserName) {
    const std::string email = "ann@example.com";
    using Endpoints = std::map<std::string, std::string>;
    const struct {
        const char* name;
        std::string document;
        // Empty means that the caller has no preference. With a value, only that kind will do: a
        // POP3 document gives nothing when IMAP is asked for.
        std::optional<AccountKind> kind;
        // Empty means that parse_kind must find no settings at all.
        std::optional<Endpoints> want;
        std::string username = "ann@example.com";
    } cases[] = {
        {"ssl_beats_starttls_listed_first",
         config({in("imap", "a.example.com", "143", "STARTTLS") + in("imap", "b.example.com", "993", "SSL") +
                 out("s.example.com", "587", "STARTTLS")}),
         AccountKind::Imap,
         Endpoints{{"imap_url", "imaps://b.example.com:993"},
                   {"smtp_url", "smtp+starttls://s.example.com:587"}}},
        {"imap_starttls_beats_pop3_ssl_without_kind",
         config({in("pop3", "p.example.com", "995", "SSL") + in("imap", "i.example.com", "143", "STARTTLS") +
                 out("s.example.com", "465", "SSL")}),
         std::nullopt,
         Endpoints{{"imap_url", "imap+starttls://i.example.com:143"},
                   {"smtp_url", "smtps://s.example.com:465"}}},
        {"pop3_when_asked",
         config({in("imap", "i.example.com", "993", "SSL") + in("pop3", "p.example.com", "+995", "SSL") +
                 out("s.example.com", "465", "SSL")}),
         AccountKind::Pop3,
         Endpoints{{"pop3_url", "pop3s://p.example.com:995"}, {"smtp_url", "smtps://s.example.com:465"}}},
        {"ssl_smtp_beats_starttls_smtp",
         config({in("imap", "i.example.com", "993", "SSL") + out("s1.example.com", "587", "STARTTLS") +
                 out("s2.example.com", "465", "SSL")}),
         AccountKind::Imap,
         Endpoints{{"imap_url", "imaps://i.example.com:993"}, {"smtp_url", "smtps://s2.example.com:465"}}},
        {"interleaved_children_all_read",
         config({in("imap", "a.example.com", "143", "STARTTLS") + out("s.example.com", "465", "SSL") +
                 "<displayName>x</displayName>" + in("imap", "b.example.com", "993", "SSL")}),
         AccountKind::Imap,
         Endpoints{{"imap_url", "imaps://b.example.com:993"}, {"smtp_url", "smtps://s.example.com:465"}}},
        {"first_provider_without_smtp_is_skipped",
         config({in("imap", "old.example.com", "993", "SSL"),
                 in("imap", "new.example.com", "993", "SSL") + out("s.example.com", "465", "SSL")}),
         AccountKind::Imap,
         Endpoints{{"imap_url", "imaps://new.example.com:993"}, {"smtp_url", "smtps://s.example.com:465"}}},
        {"placeholders_agree",
         config({in("imap", "i.example.com", "993", "SSL", "%EMAILADDRESS%") +
                 out("s.example.com", "465", "SSL", "%EMAILLOCALPART%@%EMAILDOMAIN%")}),
         AccountKind::Imap,
         Endpoints{{"imap_url", "imaps://i.example.com:993"}, {"smtp_url", "smtps://s.example.com:465"}}},
        {"placeholders_differ",
         config({in("imap", "i.example.com", "993", "SSL", "%EMAILLOCALPART%") +
                 out("s.example.com", "465", "SSL", "%EMAILADDRESS%")}),
         AccountKind::Imap, std::nullopt},
        {"local_part_user",
         config({in("imap", "i.example.com", "993", "SSL", " %EMAILLOCALPART% ") +
                 out("s.example.com", "465", "SSL", "%EMAILLOCALPART%")}),
         AccountKind::Imap,
         Endpoints{{"imap_url", "imaps://i.example.com:993"}, {"smtp_url", "smtps://s.example.com:465"}},
         "ann"},
        {"capital_type_is_no_candidate",
         config({in("IMAP", "i.example.com", "993", "SSL") + out("s.example.com", "465", "SSL")}),
         std::nullopt, std::nullopt},
        {"plain_socket_is_no_candidate",
         config({in("imap", "i.example.com", "143", "plain") + out("s.example.com", "465", "SSL")}),
         AccountKind::Imap, std::nullopt},
        {"pop3_only_for_imap",
         config({in("pop3", "p.example.com", "995", "SSL") + out("s.example.com", "465", "SSL")}),
         AccountKind::Imap, std::nullopt},
        {"missing_username_spoils_the_document",
         config({"<incomingServer type=\"imap\"><hostname>i.example.com</hostname><port>993</port>"
                 "<socketType>SSL</socketType></incomingServer>" +
                 in("imap", "j.example.com", "993", "SSL") + out("s.example.com", "465", "SSL")}),
         AccountKind::Imap, std::nullopt},
        {"two_hostnames_spoil_the_document",
         config({"<incomingServer type=\"imap\"><hostname>i.example.com</hostname><hostname>j.example.com"
                 "</hostname><port>993</port><socketType>SSL</socketType><username>u</username></"
                 "incomingServer>" +
                 out("s.example.com", "465", "SSL", "u")}),
         AccountKind::Imap, std::nullopt},
        {"port_out_of_range",
         config({in("imap", "i.example.com", "99300", "SSL") + out("s.example.com", "465", "SSL")}),
         AccountKind::Imap, std::nullopt},
        {"doctype_in_a_comment",
         "<!-- <!DOCTYPE x> -->" +
             config({in("imap", "i.example.com", "993", "SSL") + out("s.example.com", "465", "SSL")}),
         AccountKind::Imap, std::nullopt},
        {"not_xml", "imap=i.example.com", AccountKind::Imap, std::nullopt},
        {"no_provider", "<clientConfig/>", AccountKind::Imap, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = discovery::parse_kind(email, c.document, c.kind);
        // This has to be an ASSERT: it ends the test on a mismatch, so once the next line has
        // passed, c.want is known to hold a value and can be dereferenced below.
        ASSERT_EQ(found.has_value(), c.want.has_value());
        if (!found) continue;
        EXPECT_EQ(found->settings.endpoints, *c.want);
        EXPECT_EQ(found->username, c.username);
        EXPECT_EQ(found->settings.email, email);
        EXPECT_EQ(found->settings.display_name, email);
        EXPECT_EQ(found->settings.colour, "#0078d4");
        EXPECT_TRUE(found->settings.sync_window.is_all());
        // The expected kind is read off the endpoint key, since a row without a requested kind
        // still has to report the kind that was chosen.
        EXPECT_EQ(found->settings.kind, c.want->contains("imap_url") ? AccountKind::Imap : AccountKind::Pop3);
    }
}

// The owner of a mail domain answers with a document of under 1 MiB that declares a namespace of
// 600 KB and uses it in 60,000 short elements: the servers are read as from the plain document.
TEST(DiscoveryDocuments, HugeNamespaceUsedManyTimesIsReadOnce) {
    // The string starts with one element and the loop adds 59,999 more, which makes 60,000
    // elements of 6 bytes, or 360,000 bytes.
    std::string flood = "<b:x/>";
    flood.reserve(6 * 60'000);
    for (int i = 1; i < 60'000; ++i)
        flood += "<b:x/>";
    std::string document =
        config({in("imap", "i.example.com", "993", "SSL") + out("s.example.com", "465", "SSL") + flood});
    // "<clientConfig" is 13 characters long, so the attribute lands straight after the tag name
    // and before version. On the root element the prefix b is in scope for every flood element. A
    // reader that copied the 600,000-byte name for each of the 60,000 elements would handle about
    // 36 GB.
    document.insert(document.find("<clientConfig") + 13,
                    " xmlns:b=\"urn:" + std::string(600'000, 'x') + "\"");
    // 600,000 bytes of namespace and 360,000 of elements leave room below the limit for the
    // servers. Raising either number can push the document over it, and the test would then no
    // longer be about namespaces.
    ASSERT_LE(document.size(), discovery::max_document_bytes);

    const auto found = discovery::parse_kind("ann@example.com", document, AccountKind::Imap);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->settings.endpoints,
              (std::map<std::string, std::string>{{"imap_url", "imaps://i.example.com:993"},
                                                  {"smtp_url", "smtps://s.example.com:465"}}));
}

TEST(DiscoveryDns, ServiceRecordsBecomeAtMostFourUrls) {
    // The loop gives each record its own host, so that removing duplicates cannot shorten the list
    // and the outcome depends on the number of records alone.
    std::vector<SrvRecord> many(65, SrvRecord{0, 0, 993, "imap.example.com"});
    for (std::size_t i = 0; i < many.size(); ++i)
        many[i].target = "h" + std::to_string(i) + ".example.com";
    // An answer of 65 records is dropped as a whole, not cut down to its first four. With one
    // record fewer, 64, it is used and gives four URLs.
    EXPECT_TRUE(discovery_dns::urls_from_records(many, "imaps").empty());
    many.pop_back();
    EXPECT_EQ(discovery_dns::urls_from_records(many, "imaps").size(), 4u);

    // Port 0, the target "." and the underscore in bad_name are passed over. "Mail.Example.com."
    // loses its dot and comes first; record 5 is then an exact repeat and is dropped, but record 4
    // differs in case and stays. With b and c that makes four, so d is left out. Skipped records
    // do not use up any of the four places.
    const auto urls = discovery_dns::urls_from_records({{1, 0, 0, "zero.example.com"},
                                                        {2, 0, 993, "."},
                                                        {3, 0, 993, "Mail.Example.com."},
                                                        {4, 0, 993, "mail.example.com"},
                                                        {5, 0, 993, "Mail.Example.com"},
                                                        {6, 0, 993, "bad_name.example.com"},
                                                        {7, 0, 994, "b.example.com"},
                                                        {8, 0, 995, "c.example.com"},
                                                        {9, 0, 996, "d.example.com"}},
                                                       "imaps");
    EXPECT_EQ(urls, (std::vector<std::string>{"imaps://Mail.Example.com:993", "imaps://mail.example.com:993",
                                              "imaps://b.example.com:994", "imaps://c.example.com:995"}));
    // In an SRV answer a single record with the target "." says that the domain does not offer the
    // service, so it must give no URL.
    EXPECT_TRUE(discovery_dns::urls_from_records({{0, 0, 0, "."}}, "imaps").empty());
}

// Only the MX hosts with the lowest preference number are taken, in the order of the answer: with
// 20, 10 and 10, the host at 20 is dropped. Names are lower-cased and lose their trailing dot
// before duplicates are removed, so MAIL.EXAMPLE.COM. merges with the guessed mail.example.com. An
// answer of 65 records counts as no MX at all, and the four guesses from the domain remain in
// every case.
TEST(DiscoveryDns, FallbackHosts) {
    const struct {
        const char* name;
        std::vector<MxRecord> mx;
        std::vector<std::string> want;
    } cases[] = {
        {"none", {}, {"mail.example.com", "imap.example.com", "smtp.example.com", "example.com"}},
        {"two_best_in_answer_order",
         {{20, "c.mx.test"}, {10, "a.mx.test"}, {10, "b.mx.test"}},
         {"a.mx.test", "b.mx.test", "mail.example.com", "imap.example.com", "smtp.example.com",
          "example.com"}},
        {"lower_cased_and_listed_once",
         {{10, "MAIL.EXAMPLE.COM."}},
         {"mail.example.com", "imap.example.com", "smtp.example.com", "example.com"}},
        {"null_mx_skipped",
         {{0, "."}},
         {"mail.example.com", "imap.example.com", "smtp.example.com", "example.com"}},
        {"too_many",
         std::vector<MxRecord>(65, MxRecord{10, "mx.test"}),
         {"mail.example.com", "imap.example.com", "smtp.example.com", "example.com"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(discovery_dns::fallback_hosts("example.com", c.mx), c.want);
    }
}

TEST(DiscoveryDns, AccountKindTakesTheFirstUsableGroups) {
    using Groups = discovery_dns::Groups;
    // The position in Groups carries the meaning: 0 imaps, 1 imap+starttls, 2 pop3s, 3
    // pop3+starttls, 4 and 5 smtps, 6 smtp+starttls. Here the groups before 1 and 6 are empty, so
    // the choice falls through to STARTTLS for both directions.
    Groups starttls_only;
    starttls_only[1] = {"imap+starttls://i.test:143"};
    starttls_only[6] = {"smtp+starttls://s.test:587"};
    auto found = discovery_dns::account_kind("ann@test", starttls_only, AccountKind::Imap);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->settings.endpoints,
              (std::map<std::string, std::string>{{"imap_url", "imap+starttls://i.test:143"},
                                                  {"smtp_url", "smtp+starttls://s.test:587"}}));
    EXPECT_EQ(found->username, "ann@test");

    // The same groups are tried twice: a request for IMAP must not fall back to POP3, but without
    // a requested kind POP3 is acceptable when there is no IMAP.
    Groups pop3;
    pop3[2] = {"pop3s://p.test:995"};
    pop3[4] = {"smtps://s.test:465"};
    EXPECT_FALSE(discovery_dns::account_kind("ann@test", pop3, AccountKind::Imap));
    found = discovery_dns::account_kind("ann@test", pop3, std::nullopt);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->settings.kind, AccountKind::Pop3);

    // Group 4 is empty, so group 5 is next in line and its smtps host wins over the STARTTLS host
    // in group 6.
    Groups smtps_only;
    smtps_only[0] = {"imaps://i.test:993"};
    smtps_only[5] = {"smtps://s5.test:465"};
    smtps_only[6] = {"smtp+starttls://s6.test:587"};
    found = discovery_dns::account_kind("ann@test", smtps_only, AccountKind::Imap);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->settings.endpoints.at("smtp_url"), "smtps://s5.test:465");

    // A server for reading mail without one for sending does not make an account, so the result is
    // empty even though IMAP was found.
    Groups incoming_only;
    incoming_only[0] = {"imaps://i.test:993"};
    EXPECT_FALSE(discovery_dns::account_kind("ann@test", incoming_only, AccountKind::Imap));
}

TEST(DiscoveryProbe, StandardCandidates) {
    const auto none = discovery_probe::standard_candidates({});
    for (const auto& group : none)
        EXPECT_TRUE(group.empty());

    const auto two = discovery_probe::standard_candidates({"a.test", "b.test"});
    EXPECT_EQ(two[0], (std::vector<std::string>{"imaps://a.test:993", "imaps://b.test:993"}));
    EXPECT_EQ(two[3], (std::vector<std::string>{"pop3+starttls://a.test:110", "pop3+starttls://b.test:110"}));
    // Both smtps groups get the same URLs, because a guessed host has only the one implicit TLS
    // port, 465, to try.
    EXPECT_EQ(two[4], two[5]);
    EXPECT_EQ(two[4], (std::vector<std::string>{"smtps://a.test:465", "smtps://b.test:465"}));
    // The port comes before the host in the order: every host is listed at 587 before the first
    // one is listed at 25. Swapping the two loops would change which server is preferred.
    EXPECT_EQ(two[6], (std::vector<std::string>{"smtp+starttls://a.test:587", "smtp+starttls://b.test:587",
                                                "smtp+starttls://a.test:25", "smtp+starttls://b.test:25"}));

    const auto eight = discovery_probe::standard_candidates(
        {"h1.test", "h2.test", "h3.test", "h4.test", "h5.test", "h6.test", "h7.test", "h8.test"});
    std::size_t total = 0;
    // Group 6 is left out of the loop because it has two ports for each host. Only six of the
    // eight hosts are used: six groups of 6 make 36, and 6 hosts at two ports add 12, which gives
    // 48.
    for (std::size_t g = 0; g < 6; ++g) {
        EXPECT_EQ(eight[g].size(), 6u);
        total += eight[g].size();
    }
    EXPECT_EQ(eight[6].size(), 12u);
    EXPECT_EQ(total + eight[6].size(), 48u);
}

// GoogleTest builds a new fixture for each test, so no runtime is shared between tests. The fake
// servers are locals of the test bodies and are therefore gone before runtime_ is destroyed.
class DiscoveryFakeServers : public ::testing::Test {
  protected:
    // The test CA is the only trust anchor, so certificates it issued are accepted without the
    // machine's own root store playing a part.
    [[nodiscard]] tls::Reach probe_options() const {
        return {.trust_anchors = tls::TrustAnchors::only(TestCa::instance().certificate_pem())};
    }
    // Blocks until the probe is over, and looks the URL up in the returned set exactly as it was
    // passed in.
    [[nodiscard]] bool usable(const std::string& url) {
        const auto found = runtime_.block_on(discovery_probe::usable({url}, probe_options()));
        return found.contains(url);
    }
    // Inside this function the parameter hides the free function server() that builds XML. The
    // port is read from the running server, so the fake has to be started before its URL is made.
    static std::string at(std::string_view scheme, const FakeLineServer& server) {
        return std::string(scheme) + "://localhost:" + std::to_string(server.port());
    }
    rt::Runtime runtime_{2, 1};
};

// A usable server greets with 220 and offers AUTH PLAIN or LOGIN once the connection is encrypted;
// OAuth mechanisms alone do not count. After STARTTLS the client must send EHLO again, and it is
// the second list that decides. AUTH PLAIN offered in clear text without STARTTLS is refused. The
// answer to QUIT does not matter, since the verdict is known by then.
TEST_F(DiscoveryFakeServers, SmtpMustOfferPasswordSubmissionOverTls) {
    const std::string greeting = "220 smtp.test ESMTP\r\n";
    const struct {
        const char* name;
        bool implicit_tls;
        std::vector<testing::LineStep> script;
        bool want;
    } cases[] = {
        {"login_with_failed_quit",
         true,
         {ls::Send{greeting}, ls::Expect{"EHLO localhost"}, ls::Send{"250-smtp.test\r\n250 AUTH LOGIN\r\n"},
          ls::Expect{"QUIT"}, ls::Send{"500 no\r\n"}},
         true},
        {"only_xoauth2",
         true,
         {ls::Send{greeting}, ls::Expect{"EHLO localhost"},
          ls::Send{"250-smtp.test\r\n250 AUTH XOAUTH2 OAUTHBEARER\r\n"}, ls::Expect{"QUIT"},
          ls::Send{"221 bye\r\n"}},
         false},
        {"not_ready", true, {ls::Send{"554 go away\r\n"}}, false},
        {"starttls_then_plain",
         false,
         {ls::Send{greeting}, ls::Expect{"EHLO localhost"}, ls::Send{"250-smtp.test\r\n250 STARTTLS\r\n"},
          ls::Expect{"STARTTLS"}, ls::StartTls{"220 go ahead\r\n", ""}, ls::Expect{"EHLO localhost"},
          ls::Send{"250-smtp.test\r\n250 AUTH PLAIN\r\n"}, ls::Expect{"QUIT"}, ls::Send{"221 bye\r\n"}},
         true},
        {"no_starttls_offered",
         false,
         {ls::Send{greeting}, ls::Expect{"EHLO localhost"}, ls::Send{"250-smtp.test\r\n250 AUTH PLAIN\r\n"}},
         false},
        {"endless_greeting", true, {ls::Flood{200000}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh server, because the script describes one conversation. The same
        // flag sets the server's TLS mode and the URL scheme, which keeps the two in step.
        FakeLineServer server({.implicit_tls = c.implicit_tls, .script = c.script});
        EXPECT_EQ(usable(at(c.implicit_tls ? "smtps" : "smtp+starttls", server)), c.want);
    }
}

// The IMAP tags are fixed: CAPABILITY is a2 even over implicit TLS, where no a1 STARTTLS was sent,
// so renumbering them in the probe breaks these scripts. For POP3 the reply to QUIT does decide,
// unlike for SMTP, because QUIT is the only command sent once the connection is encrypted.
TEST_F(DiscoveryFakeServers, ImapAndPop3Exchanges) {
    const struct {
        const char* name;
        std::string scheme;
        bool implicit_tls;
        std::vector<testing::LineStep> script;
        bool want;
    } cases[] = {
        {"imaps_capability",
         "imaps",
         true,
         {ls::Send{"* OK ready\r\n"}, ls::Expect{"a2 CAPABILITY"},
          ls::Send{"* CAPABILITY IMAP4rev1\r\na2 OK done\r\n"}},
         true},
        {"imaps_capability_refused",
         "imaps",
         true,
         {ls::Send{"* OK ready\r\n"}, ls::Expect{"a2 CAPABILITY"}, ls::Send{"a2 BAD no\r\n"}},
         false},
        {"imap_starttls",
         "imap+starttls",
         false,
         {ls::Send{"* OK ready\r\n"}, ls::Expect{"a1 STARTTLS"}, ls::StartTls{"a1 OK begin\r\n", ""},
          ls::Expect{"a2 CAPABILITY"}, ls::Send{"* CAPABILITY IMAP4rev1\r\na2 OK done\r\n"}},
         true},
        {"imap_starttls_refused",
         "imap+starttls",
         false,
         {ls::Send{"* OK ready\r\n"}, ls::Expect{"a1 STARTTLS"}, ls::Send{"a1 NO not here\r\n"}},
         false},
        {"pop3s_quit",
         "pop3s",
         true,
         {ls::Send{"+OK ready\r\n"}, ls::Expect{"QUIT"}, ls::Send{"+OK bye\r\n"}},
         true},
        {"pop3s_quit_refused",
         "pop3s",
         true,
         {ls::Send{"+OK ready\r\n"}, ls::Expect{"QUIT"}, ls::Send{"-ERR no\r\n"}},
         false},
        {"pop3_bad_greeting", "pop3s", true, {ls::Send{"-ERR busy\r\n"}}, false},
        {"pop3_stls",
         "pop3+starttls",
         false,
         {ls::Send{"+OK ready\r\n"}, ls::Expect{"STLS"}, ls::StartTls{"+OK begin\r\n", ""},
          ls::Expect{"QUIT"}, ls::Send{"+OK bye\r\n"}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLineServer server({.implicit_tls = c.implicit_tls, .script = c.script});
        EXPECT_EQ(usable(at(c.scheme, server)), c.want);
    }
}

// The scheme is checked before any connection is made, and its case matters: "IMAPS" is refused
// along with the plaintext schemes. An address without a scheme gets the same error.
TEST_F(DiscoveryFakeServers, PlaintextCandidatesAreRefusedBeforeConnecting) {
    FakeLineServer server({.implicit_tls = false, .script = {ls::Send{"* OK ready\r\n"}}});
    for (const std::string scheme : {"imap", "pop3", "smtp", "IMAPS"}) {
        SCOPED_TRACE(scheme);
        const auto result = runtime_.block_on(discovery_probe::probe(at(scheme, server), probe_options()));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(),
                  "Invalid data or provider response: Discovery requires an encrypted mail endpoint");
    }
    const auto no_scheme = runtime_.block_on(discovery_probe::probe("localhost:993", probe_options()));
    ASSERT_FALSE(no_scheme);
    EXPECT_EQ(no_scheme.error().message(),
              "Invalid data or provider response: Discovery requires an encrypted mail endpoint");
    // The server was running and ready to greet throughout, so an empty transcript shows that the
    // refusals came from the URL alone.
    EXPECT_TRUE(server.transcript().empty());
}

TEST_F(DiscoveryFakeServers, UsableBoundsItsCandidatesAndItsTime) {
    // Ports 1 to 65 make 65 different URLs, so the list stays too long even after duplicates are
    // removed, and the answer is an empty set.
    std::vector<std::string> many;
    for (int i = 0; i < 65; ++i)
        many.push_back("imaps://localhost:" + std::to_string(1 + i));
    EXPECT_TRUE(runtime_.block_on(discovery_probe::usable(many, probe_options())).empty());

    FakeLineServer good({.implicit_tls = true,
                         .script = {ls::Send{"+OK ready\r\n"}, ls::Expect{"QUIT"}, ls::Send{"+OK bye\r\n"}}});
    FakeLineServer silent({.implicit_tls = true, .script = {ls::Silence{}}});
    const std::string answer = at("pop3s", good);
    // The clock starts after both servers are up, so their setup does not count towards the limit.
    const auto started = std::chrono::steady_clock::now();
    // The good URL is passed twice, around the silent one. One server that never answers must not
    // cost the others their result, and the repeated URL must lead to a single probe.
    const auto found =
        runtime_.block_on(discovery_probe::usable({answer, at("pop3s", silent), answer}, probe_options()));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(found, (std::set<std::string>{answer}));
    EXPECT_LT(took, 10s);  // the silent server costs its 3 seconds, not the handshake's 15
    ASSERT_TRUE(good.wait_for_connections(1));
    const auto transcript = good.transcript();
    EXPECT_EQ(std::count(transcript.begin(), transcript.end(), "C: QUIT"), 1);  // probed once
}

TEST_F(DiscoveryFakeServers, DocumentsAreFetchedWithTheAddressAndBounded) {
    auto https =
        FakeHttpServer::start_tls(TestCa::instance().issue({"autoconfig.example.test", "example.test"}, {}));
    discovery::Options options;
    options.reach.trust_anchors = tls::TrustAnchors::only(TestCa::instance().certificate_pem());
    // The URLs keep their public names and port 443, while the connections go to the fake server
    // on loopback. The certificate above is issued for these same names, so a host added here
    // needs to be added there too.
    options.reach.host_overrides = {{"autoconfig.example.test", 443, "127.0.0.1", https->port()},
                                    {"example.test", 443, "127.0.0.1", https->port()}};
    const std::string good =
        config({in("imap", "i.example.test", "993", "SSL") + out("s.example.test", "465", "SSL")});
    // The padding is an XML comment after the root element, where XML allows one, so the document
    // stays valid. After "<!--" is added, the x run is the wanted size less the text so far and
    // less 3 for "-->", which gives exactly size bytes. The size must be at least good.size() + 7,
    // or the unsigned subtraction wraps around.
    auto padded = [&good](std::size_t size) {
        std::string text = good + "<!--";
        text += std::string(size - text.size() - 3, 'x');
        return text + "-->";
    };
    const std::string email = "ann@example.test";
    const struct {
        const char* name;
        FakeReply reply;
        bool want;
    } cases[] = {
        {"valid", FakeReply{.body = good}, true},
        {"exactly_one_mebibyte", FakeReply{.body = padded(1048576)}, true},
        {"one_byte_more", FakeReply{.body = padded(1048577)}, false},
        {"redirect_not_followed",
         FakeReply{.status = 302, .headers = {{"Location", "https://example.test/mail/config-v1.1.xml"}}},
         false},
        {"not_found", FakeReply{.status = 404, .body = good}, false},
        {"doctype", FakeReply{.body = "<!DOCTYPE x>" + good}, false},
        {"not_utf8", FakeReply{.body = good + "<!-- \xff -->"}, false},
    };
    // The redirect case points at this path, and a valid document waits there. If the client
    // followed the redirect it would find a configuration, so the expected failure shows that it
    // stopped at the 302.
    https->route("GET", "/mail/config-v1.1.xml", FakeReply{.body = good});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reply for /doc is replaced in each round while the server keeps running, so the URL
        // stays the same and only the answer changes.
        https->route("GET", "/doc", c.reply);
        const auto found = runtime_.block_on(discovery::fetch_config(http::Client(runtime_.executor()),
                                                                     "https://autoconfig.example.test/doc",
                                                                     email, AccountKind::Imap, options));
        EXPECT_EQ(found.has_value(), c.want);
    }
    const auto requests = https->requests();
    ASSERT_FALSE(requests.empty());
    // The first request belongs to the "valid" case. The address is added as a query parameter
    // with @ written as %40.
    EXPECT_EQ(requests.front().target, "/doc?emailaddress=ann%40example.test");
}

TEST_F(DiscoveryFakeServers, TheFastestUsableDocumentWins) {
    auto https =
        FakeHttpServer::start_tls(TestCa::instance().issue({"autoconfig.example.test", "example.test"}, {}));
    auto slow = FakeHttpServer::start_tls(TestCa::instance().issue({"autoconfig.example.test"}, {}));
    discovery::Options options;
    options.reach.trust_anchors = tls::TrustAnchors::only(TestCa::instance().certificate_pem());
    // The two hosts lead to different servers: the first place in the list answers only after 1500
    // ms, the third at once. The result must come from the third, which shows that speed decides
    // and not the position in the list.
    options.reach.host_overrides = {{"autoconfig.example.test", 443, "127.0.0.1", slow->port()},
                                    {"example.test", 443, "127.0.0.1", https->port()}};
    slow->route("GET", "/mail/config-v1.1.xml",
                FakeReply{.body = config({in("imap", "first.example.test", "993", "SSL") +
                                          out("s.example.test", "465", "SSL")}),
                          .delay = 1500ms});
    https->route("GET", "/mail/config-v1.1.xml",
                 FakeReply{.body = config({in("imap", "third.example.test", "993", "SSL") +
                                           out("s.example.test", "465", "SSL")})});
    const auto found = runtime_.block_on(
        discovery::find_autoconfig("ann@example.test", "example.test", AccountKind::Imap, options));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->settings.endpoints.at("imap_url"), "imaps://third.example.test:993");

    // Nothing anywhere: nothing, once all three have answered.
    https->route("GET", "/mail/config-v1.1.xml", FakeReply{.status = 404});
    // A 404 from one host and a 500 from the other both count as having no document; neither turns
    // the search into an error.
    slow->route("GET", "/mail/config-v1.1.xml", FakeReply{.status = 500});
    EXPECT_FALSE(runtime_.block_on(
        discovery::find_autoconfig("ann@example.test", "example.test", AccountKind::Imap, options)));
}

}  // namespace
}  // namespace quorvane::detect::discovery_test
