#include "quorvane/mailconn/endpoint.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quorvane::mailconn::connection {
namespace {

using contracts::AccountSettings;
using contracts::ProviderError;

AccountSettings with(std::map<std::string, std::string> endpoints) {
    AccountSettings s{.kind = contracts::AccountKind::Imap, .sync_window = contracts::SyncWindow::All{}};
    s.endpoints = std::move(endpoints);
    return s;
}

constexpr auto tls = Security::ImplicitTls;
constexpr auto starttls = Security::StartTls;
constexpr auto plain = Security::Plain;

TEST(Plans, HostForm) {
    const struct {
        const char* name;
        const char* protocol;
        const char* value;
        std::vector<Endpoint> want;
    } cases[] = {
        {"imap_lower_cased",
         "imap",
         "IMAP.Example.COM",
         {{"imap.example.com", 993, tls},
          {"imap.example.com", 143, starttls},
          {"imap.example.com", 143, plain}}},
        {"smtp_candidates",
         "smtp",
         "mail.example.com",
         {{"mail.example.com", 465, tls},
          {"mail.example.com", 587, starttls},
          {"mail.example.com", 25, starttls},
          {"mail.example.com", 25, plain}}},
        {"smtp_explicit_port",
         "smtp",
         "mail.example.com:2525",
         {{"mail.example.com", 2525, tls},
          {"mail.example.com", 2525, starttls},
          {"mail.example.com", 2525, plain}}},
        {"usual_port_used_as_written",
         "imap",
         "h.example:993",
         {{"h.example", 993, tls}, {"h.example", 993, starttls}, {"h.example", 993, plain}}},
        {"trimmed",
         "pop3",
         " \u00a0pop.example ",
         {{"pop.example", 995, tls}, {"pop.example", 110, starttls}, {"pop.example", 110, plain}}},
        {"trailing_colon_no_port",
         "imap",
         "h.example:",
         {{"h.example", 993, tls}, {"h.example", 143, starttls}, {"h.example", 143, plain}}},
        {"ipv6_with_port",
         "imap",
         "[2001:db8::5]:993",
         {{"2001:db8::5", 993, tls}, {"2001:db8::5", 993, starttls}, {"2001:db8::5", 993, plain}}},
        {"ipv4",
         "imap",
         "127.0.0.1",
         {{"127.0.0.1", 993, tls}, {"127.0.0.1", 143, starttls}, {"127.0.0.1", 143, plain}}},
        {"international_name",
         "imap",
         "Bücher.example",
         {{"xn--bcher-kva.example", 993, tls},
          {"xn--bcher-kva.example", 143, starttls},
          {"xn--bcher-kva.example", 143, plain}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = plans(with({{std::string(c.protocol) + "_host", c.value}}), c.protocol);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->endpoints, c.want);
        EXPECT_FALSE(got->allow_unencrypted);
    }
}

TEST(Plans, Refusals) {
    const auto invalid = [](const char* text) { return ProviderError::invalid(text); };
    const char* host_only = "Enter only the server hostname, optionally followed by a port";
    const struct {
        const char* name;
        std::map<std::string, std::string> endpoints;
        const char* protocol;
        ProviderError want;
    } cases[] = {
        {"inner_blank", {{"imap_host", "a b.example"}}, "imap", invalid(host_only)},
        {"path", {{"imap_host", "h.example/mail"}}, "imap", invalid(host_only)},
        {"user", {{"imap_host", "me@h.example"}}, "imap", invalid(host_only)},
        {"backslash", {{"imap_host", "h\\x"}}, "imap", invalid(host_only)},
        {"query", {{"imap_host", "h?x"}}, "imap", invalid(host_only)},
        {"only_blanks", {{"imap_host", "   "}}, "imap", invalid(host_only)},
        {"tab", {{"imap_host", "h\t.example"}}, "imap", invalid("Enter a valid server hostname")},
        {"line_feed", {{"imap_host", "h.example\n"}}, "imap", invalid("Enter a valid server hostname")},
        {"c1_control", {{"imap_host", "h\u0085x"}}, "imap", invalid("Enter a valid server hostname")},
        {"port_zero",
         {{"imap_host", "h.example:0"}},
         "imap",
         invalid("Server port must be between 1 and 65535")},
        {"port_zeros",
         {{"imap_host", "h.example:000"}},
         "imap",
         invalid("Server port must be between 1 and 65535")},
        {"port_too_big",
         {{"imap_host", "h.example:70000"}},
         "imap",
         invalid("Enter a valid server hostname")},
        {"bad_ipv6", {{"imap_host", "[::zz]"}}, "imap", invalid("Enter a valid server hostname")},
        {"unknown_protocol_host", {{"ftp_host", "h.example"}}, "ftp", invalid("Unsupported mail protocol")},
        {"neither_key",
         {{"smtp_host", "h.example"}},
         "imap",
         invalid("Enter both incoming and outgoing server hostnames")},
        {"plain_url_switch_absent",
         {{"imap_url", "imap://h.example"}},
         "imap",
         ProviderError::insecure_connection("incoming mail")},
        {"plain_url_switch_false",
         {{"imap_url", "imap://h.example"}, {"allow_unencrypted", "false"}},
         "imap",
         ProviderError::insecure_connection("incoming mail")},
        {"plain_url_switch_upper",
         {{"imap_url", "imap://h.example"}, {"allow_unencrypted", "TRUE"}},
         "imap",
         ProviderError::insecure_connection("incoming mail")},
        {"plain_smtp_url",
         {{"smtp_url", "smtp://h.example"}},
         "smtp",
         ProviderError::insecure_connection("SMTP")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = plans(with(c.endpoints), c.protocol);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.want) << got.error().message();
    }
}

TEST(Plans, UrlForm) {
    // The host form wins over the URL form when both are given.
    auto both = plans(with({{"imap_host", "a.example"}, {"imap_url", "imaps://b.example"}}), "imap");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->endpoints.front().host, "a.example");

    auto allowed = plans(with({{"imap_url", "imap://h.example"}, {"allow_unencrypted", "true"}}), "imap");
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->endpoints, (std::vector<Endpoint>{{"h.example", 143, plain}}));
    EXPECT_TRUE(allowed->allow_unencrypted);

    auto url_error = plans(with({{"imap_url", "imaps://me@h.example"}}), "imap");
    ASSERT_FALSE(url_error);
    EXPECT_EQ(url_error.error(),
              ProviderError::invalid("Enter a server hostname without a path or sign-in details"));
}

TEST(EndpointUrl, Parse) {
    const struct {
        const char* name;
        const char* url;
        const char* protocol;
        std::expected<Endpoint, ProviderError> want;
    } cases[] = {
        {"submission_default", "smtp+starttls://mx.example", "smtp", Endpoint{"mx.example", 587, starttls}},
        {"smtp_plain_default", "smtp://mx.example", "smtp", Endpoint{"mx.example", 25, plain}},
        {"explicit_port_kept", "pop3s://pop.example:1995", "pop3", Endpoint{"pop.example", 1995, tls}},
        {"usual_port", "imaps://h.example:993", "imap", Endpoint{"h.example", 993, tls}},
        {"trailing_slash", "imaps://h.example/", "imap", Endpoint{"h.example", 993, tls}},
        {"ipv6", "imaps://[2001:db8::5]:994", "imap", Endpoint{"2001:db8::5", 994, tls}},
        {"not_a_url", "h.example", "imap",
         std::unexpected(ProviderError::invalid("Invalid mail server address"))},
        {"https", "https://h.example", "imap",
         std::unexpected(ProviderError::invalid("Unsupported mail connection type"))},
        {"unknown_protocol", "ftps://h.example", "ftp",
         std::unexpected(ProviderError::invalid("Unsupported mail protocol"))},
        {"user", "imaps://me@h.example", "imap",
         std::unexpected(
             ProviderError::invalid("Enter a server hostname without a path or sign-in details"))},
        {"password", "imaps://me:pw@h.example", "imap",
         std::unexpected(
             ProviderError::invalid("Enter a server hostname without a path or sign-in details"))},
        {"mailbox_path", "imaps://h.example/INBOX", "imap",
         std::unexpected(
             ProviderError::invalid("Enter a server hostname without a path or sign-in details"))},
        {"query", "imaps://h.example?x", "imap",
         std::unexpected(
             ProviderError::invalid("Enter a server hostname without a path or sign-in details"))},
        {"fragment", "imaps://h.example#x", "imap",
         std::unexpected(
             ProviderError::invalid("Enter a server hostname without a path or sign-in details"))},
        {"port_zero", "imaps://h.example:0", "imap",
         std::unexpected(
             ProviderError::invalid("Enter a server hostname without a path or sign-in details"))},
        {"no_host", "imaps:///", "imap",
         std::unexpected(ProviderError::invalid("Enter a valid server hostname"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = endpoint(c.url, c.protocol);
        if (c.want) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.want.error()) << got.error().message();
        }
    }
}

TEST(EndpointUrl, WriteAndReadBack) {
    const struct {
        Endpoint endpoint;
        const char* protocol;
        const char* url;
    } cases[] = {
        {{"imap.example.com", 993, tls}, "imap", "imaps://imap.example.com:993"},
        {{"h.example", 587, starttls}, "smtp", "smtp+starttls://h.example:587"},
        {{"h.example", 110, plain}, "pop3", "pop3://h.example:110"},
        {{"2001:db8::5", 993, tls}, "imap", "imaps://[2001:db8::5]:993"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(c.endpoint.url(c.protocol), c.url);
        const auto back = endpoint(c.url, c.protocol);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.endpoint);
    }
}

TEST(SettingEnabled, OnlyExactTrue) {
    EXPECT_TRUE(setting_enabled(std::string("true")));
    EXPECT_FALSE(setting_enabled(std::string("TRUE")));
    EXPECT_FALSE(setting_enabled(std::string(" true")));
    EXPECT_FALSE(setting_enabled(std::nullopt));
}

}  // namespace
}  // namespace quorvane::mailconn::connection
