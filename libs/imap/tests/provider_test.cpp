// The provider object: what connect refuses before any traffic, the reference check, and the
// settings check's order of plans (against a scripted line server on loopback, FakeServer).

#include "quorvane/imap/provider.hpp"

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_line_server.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <gtest/gtest.h>

namespace quorvane::imap {
namespace {

using contracts::Credentials;
using contracts::ProviderError;
using contracts::SecretString;
using testing::FakeLineServer;
namespace step = testing::line_step;

// The result of from_row_id is dereferenced unchecked, so n must be a row id it accepts. Tests
// here use 1 and 2, the second only to stand for a foreign account.
contracts::LocalId account_id(std::int64_t n = 1) {
    return *contracts::LocalId::from_row_id(n);
}

// Trust is limited to the test CA, so the outcome of a TLS attempt does not depend on the
// certificates installed on the machine.
tls::Reach test_transport() {
    return tls::Reach{.trust_anchors =
                          tls::TrustAnchors::only(testing::TestCa::instance().certificate_pem())};
}

// The map is taken by value and moved in, so each case can copy a shared one or write its own
// inline. The sign-in name is not set here; it travels in the credentials.
contracts::AccountSettings account(std::map<std::string, std::string> endpoints,
                                   contracts::AccountKind kind = contracts::AccountKind::Imap) {
    contracts::AccountSettings a{
        .kind = kind, .email = "a@example.test", .sync_window = contracts::SyncWindow::All{}};
    a.endpoints = std::move(endpoints);
    return a;
}

// The defaults are tied to plain_imap_fake, whose script expects exactly LOGIN "alice" "secret";
// changing one means changing the other.
Credentials password(const char* user = "alice", const char* pw = "secret") {
    return Credentials::Password{SecretString(user), SecretString(pw)};
}

TEST(ImapProvider, ConnectRefusesBeforeAnyTraffic) {
    rt::Runtime runtime(2, 1);
    // A port that really listens, so a refusal in the cases below cannot be mistaken for a
    // connection that failed, and lines sent by the client would show in the transcript.
    FakeLineServer server({.script = {step::Silence{}}});
    const std::string here = "localhost:" + std::to_string(server.port());
    const std::map<std::string, std::string> good = {{"imap_url", "imaps://" + here},
                                                     {"smtp_url", "smtps://" + here}};
    // Used twice: for credentials that are not a complete user and password, and after the loop
    // for calls on a provider that holds no sign-in.
    const auto auth = ProviderError::auth(contracts::AuthKind::SignInRequired);
    const struct {
        const char* name;
        contracts::AccountSettings settings;
        Credentials credentials;
        ProviderError want;
    } cases[] = {
        {"pop3_account", account(good, contracts::AccountKind::Pop3), password(),
         ProviderError::invalid("IMAP provider requires an IMAP account")},
        {"bearer", account(good), Credentials::Bearer{SecretString("token")}, auth},
        {"none", account(good), Credentials{}, auth},
        {"empty_user", account(good), password("", "secret"), auth},
        {"empty_password", account(good), password("alice", ""), auth},
        {"host_form_only", account({{"imap_host", "localhost"}, {"smtp_host", "localhost"}}), password(),
         ProviderError::invalid("Missing IMAP server")},
        {"no_smtp", account({{"imap_url", "imaps://" + here}}), password(),
         ProviderError::invalid("Missing SMTP server")},
        {"bad_imap_url", account({{"imap_url", "https://" + here}, {"smtp_url", "smtps://" + here}}),
         password(), ProviderError::invalid("Unsupported mail connection type")},
        {"plain_imap", account({{"imap_url", "imap://" + here}, {"smtp_url", "smtps://" + here}}), password(),
         ProviderError::insecure_connection("mail")},
        {"plain_smtp", account({{"imap_url", "imaps://" + here}, {"smtp_url", "smtp://" + here}}), password(),
         ProviderError::insecure_connection("mail")},
    };
    // One provider goes through all the cases. Since each connect must fail, the checks after the
    // loop also show that a refused connect leaves no settings or session behind.
    auto provider = ImapProvider::create(account_id(), test_transport());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = runtime.block_on(provider->connect(c.settings, c.credentials));
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error(), c.want) << info.error().message();
    }
    // Checked after the last case, so it covers all ten refusals at once.
    EXPECT_TRUE(server.transcript().empty());
    EXPECT_EQ(runtime.block_on(provider->connection_settings()).error(), auth);
    EXPECT_EQ(runtime.block_on(provider->session()).error(), auth);
    EXPECT_EQ(provider->kind(), contracts::AccountKind::Imap);
    // No value, rather than a count of zero, for a provider that never connected.
    EXPECT_EQ(provider->received_bytes(), std::nullopt);
}

TEST(ImapProvider, CapabilitiesAreFixed) {
    rt::Runtime runtime(2, 1);
    // Created without a transport and never connected, so this set cannot depend on a server.
    // move_within_account is left out of the expected set: the peer test sees connect report it
    // according to whether the server announces MOVE.
    auto provider = ImapProvider::create(account_id());
    const auto caps = runtime.block_on(provider->capabilities());
    contracts::CapabilitySet want{.mail = true,
                                  .mail_import = true,
                                  .server_search = true,
                                  .folder_hierarchy = true,
                                  .drafts_on_server = true,
                                  .sent_on_server = true};
    EXPECT_EQ(caps, want);
}

TEST(ImapProvider, CheckReference) {
    auto provider = ImapProvider::create(account_id(1));
    const auto invalid = ProviderError::invalid("Invalid IMAP reference");
    // An empty want means the reference is accepted. other_account_first is wrong in two ways,
    // foreign account and empty id, and must answer PermissionDenied: the account is compared
    // before the text. c1_control is valid UTF-8 (bytes C2 85) but a control character, while
    // not_utf8 ends in a lead byte with nothing after it, so the two exercise different rules.
    const struct {
        const char* name;
        contracts::RemoteRef ref;
        std::optional<ProviderError> want;
    } cases[] = {
        {"own", {account_id(1), R"(["INBOX",1,2])"}, std::nullopt},
        {"other_account_first",
         {account_id(2), ""},
         ProviderError::auth(contracts::AuthKind::PermissionDenied)},
        {"empty", {account_id(1), ""}, invalid},
        {"line_feed", {account_id(1), "IN\nBOX"}, invalid},
        {"delete_char", {account_id(1), "IN\x7f"}, invalid},
        {"c1_control", {account_id(1), "IN\u0085"}, invalid},
        {"not_utf8", {account_id(1), "caf\xe9"}, invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = provider->check(c.ref);
        if (c.want) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *c.want);
        } else {
            EXPECT_TRUE(got);
        }
    }
}

// One script serves every plan on the same port: the implicit TLS attempt and the STARTTLS attempt
// meet a line they do not expect and are closed; only a plain LOGIN gets through.
FakeLineServer plain_imap_fake() {
    // The tags A1 to A3 fix the order of commands: sign in, then ask for capabilities, then log
    // out. UIDPLUS is announced because the provider refuses to connect to a server without it.
    return FakeLineServer(
        {.script = {step::Send{"* OK ready\r\n"}, step::Expect{"A1 LOGIN \"alice\" \"secret\""},
                    step::Send{"A1 OK in\r\n"}, step::Expect{"A2 CAPABILITY"},
                    step::Send{"* CAPABILITY IMAP4rev1 UIDPLUS\r\nA2 OK done\r\n"}, step::Expect{"A3 LOGOUT"},
                    step::Send{"* BYE\r\nA3 OK bye\r\n"}}});
}

// In the EHLO reply "250-" marks a line with more to follow and "250 " the last one; STARTTLS is
// not offered. After the 235 the script expects QUIT at once, so the settings check signs in and
// leaves without submitting a message.
FakeLineServer plain_smtp_fake() {
    return FakeLineServer(
        {.script = {step::Send{"220 fake\r\n"}, step::Expect{"EHLO localhost"},
                    step::Send{"250-fake\r\n250 AUTH PLAIN\r\n"}, step::Expect{"", true},
                    step::Send{"235 ok\r\n"}, step::Expect{"QUIT"}, step::Send{"221 bye\r\n"}}});
}

TEST(ImapProvider, VerifySettingsRefusesAPlainPlanWithoutTheSwitch) {
    rt::Runtime runtime(2, 1);
    auto imap = plain_imap_fake();
    auto provider = ImapProvider::create(account_id(), test_transport());
    // Implicit TLS and STARTTLS fail with network errors; the plain plan is then refused, not tried.
    auto verified = runtime.block_on(provider->verify_settings(
        account({{"imap_host", "localhost:" + std::to_string(imap.port())}, {"smtp_host", "localhost:1"}}),
        password()));
    ASSERT_FALSE(verified);
    // The error names incoming mail, so the outcome is settled by the IMAP plans and not by the
    // SMTP host on port 1.
    EXPECT_EQ(verified.error(), ProviderError::insecure_connection("incoming mail"));
    // The two connections are the implicit TLS and the STARTTLS attempt. Waiting for both before
    // copying the transcript keeps the count below from passing merely because the server had not
    // got that far.
    ASSERT_TRUE(imap.wait_for_connections(2));
    const auto t = imap.transcript();
    // Client lines carry the prefix "C: ". Had the plain plan been tried, the script would have
    // let it reach LOGIN and the password would have crossed unencrypted.
    EXPECT_EQ(
        std::count_if(t.begin(), t.end(), [](const std::string& l) { return l.starts_with("C: A1 LOGIN"); }),
        0);
}

TEST(ImapProvider, VerifySettingsKeepsTheSwitchForAPlainServer) {
    rt::Runtime runtime(2, 1);
    auto imap = plain_imap_fake();
    auto smtp = plain_smtp_fake();
    const std::string imap_port = std::to_string(imap.port());
    const std::string smtp_port = std::to_string(smtp.port());
    auto provider = ImapProvider::create(account_id(), test_transport());
    // The two servers are given in different forms: imap_host has no scheme, so the plans are
    // tried in turn, while smtp_url already names its connection type.
    auto verified =
        runtime.block_on(provider->verify_settings(account({{"imap_host", "localhost:" + imap_port},
                                                            {"smtp_url", "smtp://localhost:" + smtp_port},
                                                            {"allow_unencrypted", "true"}}),
                                                   password()));
    ASSERT_TRUE(verified) << verified.error().message();
    EXPECT_EQ(verified->endpoints,
              (std::map<std::string, std::string>{{"allow_unencrypted", "true"},
                                                  {"imap_url", "imap://localhost:" + imap_port},
                                                  {"smtp_url", "smtp://localhost:" + smtp_port}}));
}

// No server is started here; both errors must come from reading the settings, before a network
// failure could take their place.
TEST(ImapProvider, VerifySettingsPlanErrorsComeFirst) {
    rt::Runtime runtime(2, 1);
    auto provider = ImapProvider::create(account_id(), test_transport());
    auto no_smtp =
        runtime.block_on(provider->verify_settings(account({{"imap_host", "localhost"}}), password()));
    EXPECT_EQ(no_smtp.error(), ProviderError::invalid("Enter both incoming and outgoing server hostnames"));
    // The SMTP host is well formed this time, so the space in the IMAP host is the only thing to
    // object to.
    auto bad_imap = runtime.block_on(
        provider->verify_settings(account({{"imap_host", "a b"}, {"smtp_host", "localhost"}}), password()));
    EXPECT_EQ(bad_imap.error(),
              ProviderError::invalid("Enter only the server hostname, optionally followed by a port"));
}

}  // namespace
}  // namespace quorvane::imap
