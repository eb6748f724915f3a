#include "quorvane/core/account_validation.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "account_manager_fixture.hpp"
#include "test_support.hpp"

namespace quorvane::core::accounts {
namespace {

using contracts::AccountKind;
using contracts::Credentials;
using contracts::SecretString;
using testing::ok;
using testing::outcome;

using Endpoints = std::map<std::string, std::string>;

const std::string local_exists = "Protocol: Local Folders already exists";
const std::string bad_email = "Protocol: Enter a valid email address";
const std::string bad_allowance = "Protocol: Invalid unencrypted connection allowance";
const std::string bad_url = "Protocol: Invalid server URL";
const std::string needs_tls =
    "Protocol: Server URLs must use TLS and contain no credentials or query secrets";
const std::string host_mismatch = "Protocol: Server hostname does not match the account type";
const std::string need_credentials = "Protocol: Enter a username and password";

struct SettingsCase {
    const char* name;
    AccountKind kind;
    std::string email;
    Endpoints endpoints;
    std::string want;
};

contracts::AccountSettings settings_of(const SettingsCase& c) {
    auto settings = testing::settings_of(c.kind, c.email);
    settings.endpoints = c.endpoints;
    return settings;
}

TEST(ValidateSettings, Table) {
    const SettingsCase cases[] = {
        {"local_before_its_address", AccountKind::Local, "no address", {}, local_exists},
        {"address_without_at", AccountKind::Imap, "ann.example.com", {}, bad_email},
        {"address_with_control", AccountKind::Imap, "ann@example.com\u0085", {}, bad_email},
        {"address_with_newline", AccountKind::Imap, "ann@example.com\n", {}, bad_email},
        {"address_otherwise_unexamined", AccountKind::Imap, "@", {}, ok},
        {"imap_allowance_with_plain_imap",
         AccountKind::Imap,
         "ann@example.com",
         {{"allow_unencrypted", "true"}, {"imap_url", "imap://imap.example.com:143"}},
         ok},
        {"plain_imap_on_pop3_account",
         AccountKind::Pop3,
         "ann@example.com",
         {{"allow_unencrypted", "true"}, {"imap_url", "imap://imap.example.com:143"}},
         needs_tls},
        {"plain_imap_without_allowance",
         AccountKind::Imap,
         "ann@example.com",
         {{"imap_url", "imap://imap.example.com:143"}},
         needs_tls},
        {"plain_pop3_under_allowance",
         AccountKind::Pop3,
         "ann@example.com",
         {{"allow_unencrypted", "true"}, {"pop3_url", "pop3://pop.example.com"}},
         ok},
        {"plain_pop3_under_imap_key",
         AccountKind::Pop3,
         "ann@example.com",
         {{"allow_unencrypted", "true"}, {"imap_url", "pop3://pop.example.com"}},
         needs_tls},
        {"allowance_false_refused",
         AccountKind::Imap,
         "ann@example.com",
         {{"allow_unencrypted", "false"}, {"imap_url", "imaps://imap.example.com"}},
         bad_allowance},
        {"allowance_in_capitals_refused",
         AccountKind::Imap,
         "ann@example.com",
         {{"allow_unencrypted", "TRUE"}},
         bad_allowance},
        {"allowance_for_exchange_refused",
         AccountKind::ExchangeEws,
         "ann@example.com",
         {{"allow_unencrypted", "true"}},
         bad_allowance},
        {"plain_smtp_for_imap",
         AccountKind::Imap,
         "ann@example.com",
         {{"allow_unencrypted", "true"}, {"smtp_url", "smtp://smtp.example.com:25"}},
         ok},
        {"plain_smtp_for_pop3",
         AccountKind::Pop3,
         "ann@example.com",
         {{"allow_unencrypted", "true"}, {"smtp_url", "smtp://smtp.example.com:25"}},
         ok},
        {"plain_smtp_for_caldav",
         AccountKind::CalDav,
         "ann@example.com",
         {{"smtp_url", "smtp://smtp.example.com:25"}},
         needs_tls},
        {"https_host_only_for_workspace",
         AccountKind::Vantrel,
         "ann@example.com",
         {{"jmap_session_url", "https://jmap.example.com"}},
         ok},
        {"https_host_only_for_exchange",
         AccountKind::ExchangeEws,
         "ann@example.com",
         {{"ews_url", "https://mail.example.com"}},
         ok},
        {"starttls_schemes",
         AccountKind::Imap,
         "ann@example.com",
         {{"imap_url", "imap+starttls://imap.example.com:143"},
          {"smtp_url", "smtp+starttls://smtp.example.com"}},
         ok},
        {"upper_case_scheme_read_lower",
         AccountKind::CalDav,
         "ann@example.com",
         {{"caldav_url", "HTTPS://dav.example.com/"}},
         ok},
        {"https_with_query",
         AccountKind::CalDav,
         "ann@example.com",
         {{"caldav_url", "https://dav.example.com/?token=x"}},
         needs_tls},
        {"https_with_bare_query_mark",
         AccountKind::CalDav,
         "ann@example.com",
         {{"caldav_url", "https://dav.example.com/?"}},
         needs_tls},
        {"https_with_bare_fragment_mark",
         AccountKind::CalDav,
         "ann@example.com",
         {{"caldav_url", "https://dav.example.com/#"}},
         needs_tls},
        {"https_with_user",
         AccountKind::CalDav,
         "ann@example.com",
         {{"caldav_url", "https://ann@dav.example.com/"}},
         needs_tls},
        {"https_with_user_and_password",
         AccountKind::CalDav,
         "ann@example.com",
         {{"caldav_url", "https://ann:s3cret@dav.example.com/"}},
         needs_tls},
        {"imaps_without_host",
         AccountKind::Imap,
         "ann@example.com",
         {{"imap_url", "imaps:/inbox"}},
         needs_tls},
        {"imaps_with_empty_host",
         AccountKind::Imap,
         "ann@example.com",
         {{"imap_url", "imaps:///inbox"}},
         needs_tls},
        {"http_refused",
         AccountKind::CalDav,
         "ann@example.com",
         {{"caldav_url", "http://dav.example.com/"}},
         needs_tls},
        {"bare_host_is_no_url",
         AccountKind::CalDav,
         "ann@example.com",
         {{"caldav_url", "dav.example.com"}},
         bad_url},
        {"unknown_key_read_as_url",
         AccountKind::Vantrel,
         "ann@example.com",
         {{"avatar", "not a url"}},
         bad_url},
        // allow_unencrypted sorts before every _url key, so its refusal wins.
        {"first_wrong_entry_in_key_order",
         AccountKind::Imap,
         "ann@example.com",
         {{"smtp_url", "nope"}, {"caldav_url", "http://dav.example.com"}, {"allow_unencrypted", "yes"}},
         bad_allowance},
        {"caldav_before_smtp",
         AccountKind::Imap,
         "ann@example.com",
         {{"smtp_url", "nope"}, {"caldav_url", "http://dav.example.com"}},
         needs_tls},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(validate_settings(settings_of(c))), c.want);
    }
}

TEST(ValidateSetupSettings, Table) {
    const SettingsCase cases[] = {
        {"imap_with_hosts_only",
         AccountKind::Imap,
         "ann@example.com",
         {{"imap_host", "imap.example.com"}, {"smtp_host", "smtp.example.com"}},
         ok},
        {"pop3_with_hosts_only",
         AccountKind::Pop3,
         "ann@example.com",
         {{"pop3_host", "pop.example.com"}, {"smtp_host", "smtp.example.com"}},
         ok},
        {"pop3_host_on_imap",
         AccountKind::Imap,
         "ann@example.com",
         {{"pop3_host", "pop.example.com"}},
         host_mismatch},
        {"imap_host_on_pop3",
         AccountKind::Pop3,
         "ann@example.com",
         {{"imap_host", "imap.example.com"}},
         host_mismatch},
        {"smtp_host_on_workspace",
         AccountKind::Vantrel,
         "ann@example.com",
         {{"smtp_host", "smtp.example.com"}},
         host_mismatch},
        {"host_replaces_given_url",
         AccountKind::Imap,
         "ann@example.com",
         {{"imap_host", "imap.example.com"}, {"imap_url", "imaps://imap.example.com/?secret=1"}},
         ok},
        {"host_itself_unexamined",
         AccountKind::Imap,
         "ann@example.com",
         {{"imap_host", "not a host at all"}},
         ok},
        {"other_urls_still_examined",
         AccountKind::Imap,
         "ann@example.com",
         {{"imap_host", "imap.example.com"}, {"smtp_url", "smtp://smtp.example.com"}},
         needs_tls},
        {"address_still_examined", AccountKind::Imap, "ann", {{"imap_host", "imap.example.com"}}, bad_email},
        {"allowance_still_examined",
         AccountKind::Imap,
         "ann@example.com",
         {{"imap_host", "imap.example.com"}, {"allow_unencrypted", "1"}},
         bad_allowance},
        {"local_refused", AccountKind::Local, "ann@example.com", {}, local_exists},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto settings = settings_of(c);
        const auto before = settings;
        EXPECT_EQ(outcome(validate_setup_settings(settings)), c.want);
        EXPECT_EQ(settings, before);
    }
}

TEST(ValidateCredentials, Table) {
    const struct {
        const char* name;
        Credentials credentials;
        std::string want;
    } cases[] = {
        {"none", Credentials::None{}, need_credentials},
        {"password", Credentials::Password{SecretString("ann"), SecretString("s3cret")}, ok},
        {"spaces_around_user_name", Credentials::Password{SecretString("  ann  "), SecretString("s3cret")},
         ok},
        {"password_of_spaces", Credentials::Password{SecretString("ann"), SecretString("   ")}, ok},
        {"empty_user_name", Credentials::Password{SecretString(""), SecretString("s3cret")},
         need_credentials},
        {"blank_user_name", Credentials::Password{SecretString("   "), SecretString("s3cret")},
         need_credentials},
        {"tab_in_user_name", Credentials::Password{SecretString("an\tn"), SecretString("s3cret")},
         need_credentials},
        {"empty_password", Credentials::Password{SecretString("ann"), SecretString("")}, need_credentials},
        {"bearer", Credentials::Bearer{SecretString("ya29.token")},
         "Unsupported: Not supported: OAuth account setup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(validate_credentials(c.credentials)), c.want);
    }
}

}  // namespace
}  // namespace quorvane::core::accounts
