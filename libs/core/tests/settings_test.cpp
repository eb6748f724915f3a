#include "quorvane/core/settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include <asio/awaitable.hpp>

#include "account_manager_fixture.hpp"
#include "test_support.hpp"

namespace quorvane::core {
namespace {

using contracts::AccountKind;
using testing::ok;
using testing::outcome;

const std::string host_only = "Protocol: Vul alleen de Exchange-hostnaam in, bijvoorbeeld mail.example.com";
const std::string host_invalid = "Protocol: De Exchange-hostnaam is niet geldig";

TEST(MigrationSettings, ExchangeHost) {
    using Endpoints = std::map<std::string, std::string>;
    const struct {
        const char* name;
        AccountKind kind;
        Endpoints endpoints;
        std::string want;          // outcome
        Endpoints want_endpoints;  // on success
    } cases[] = {
        {"without_host_unchanged",
         AccountKind::Imap,
         {{"imap_url", "imaps://imap.example.com"}},
         ok,
         {{"imap_url", "imaps://imap.example.com"}}},
        {"imap_with_host_refused", AccountKind::Imap, {{"ews_host", "mail.example.com"}}, host_only, {}},
        {"trimmed_host",
         AccountKind::ExchangeEws,
         {{"ews_host", " \t mail.example.com \u3000"}},
         ok,
         {{"ews_url", "https://mail.example.com/EWS/Exchange.asmx"}}},
        {"port_kept",
         AccountKind::ExchangeEws,
         {{"ews_host", "mail.example.com:8443"}},
         ok,
         {{"ews_url", "https://mail.example.com:8443/EWS/Exchange.asmx"}}},
        {"default_port_dropped",
         AccountKind::ExchangeEws,
         {{"ews_host", "mail.example.com:443"}},
         ok,
         {{"ews_url", "https://mail.example.com/EWS/Exchange.asmx"}}},
        {"upper_case_lowered",
         AccountKind::ExchangeEws,
         {{"ews_host", "MAIL.Example.COM"}},
         ok,
         {{"ews_url", "https://mail.example.com/EWS/Exchange.asmx"}}},
        {"international_name_in_ascii",
         AccountKind::ExchangeEws,
         {{"ews_host", "post.bücher.example"}},
         ok,
         {{"ews_url", "https://post.xn--bcher-kva.example/EWS/Exchange.asmx"}}},
        {"replaces_earlier_url_keeps_others",
         AccountKind::ExchangeEws,
         {{"ews_host", "mail.example.com"},
          {"ews_url", "https://old.example.com/EWS/Exchange.asmx"},
          {"caldav_url", "https://dav.example.com/"}},
         ok,
         {{"caldav_url", "https://dav.example.com/"},
          {"ews_url", "https://mail.example.com/EWS/Exchange.asmx"}}},
        {"pasted_address",
         AccountKind::ExchangeEws,
         {{"ews_host", "https://mail.example.com/EWS/Exchange.asmx"}},
         host_only,
         {}},
        {"credentials", AccountKind::ExchangeEws, {{"ews_host", "ann@mail.example.com"}}, host_only, {}},
        {"inner_space", AccountKind::ExchangeEws, {{"ews_host", "mail example.com"}}, host_only, {}},
        {"query", AccountKind::ExchangeEws, {{"ews_host", "mail.example.com?x"}}, host_only, {}},
        {"fragment", AccountKind::ExchangeEws, {{"ews_host", "mail.example.com#x"}}, host_only, {}},
        {"backslash", AccountKind::ExchangeEws, {{"ews_host", "mail.example.com\\ews"}}, host_only, {}},
        {"c0_control", AccountKind::ExchangeEws, {{"ews_host", "mail.example\u0001.com"}}, host_only, {}},
        {"c1_control", AccountKind::ExchangeEws, {{"ews_host", "mail.example\u0090.com"}}, host_only, {}},
        {"white_space_beyond_ascii",
         AccountKind::ExchangeEws,
         {{"ews_host", "mail\u00a0example.com"}},
         host_only,
         {}},
        {"only_spaces", AccountKind::ExchangeEws, {{"ews_host", "   "}}, host_only, {}},
        {"invalid_international_name",
         AccountKind::ExchangeEws,
         {{"ews_host", "xn--a.example"}},
         host_invalid,
         {}},
        {"port_out_of_range",
         AccountKind::ExchangeEws,
         {{"ews_host", "mail.example.com:99999"}},
         host_invalid,
         {}},
        {"percent_sign", AccountKind::ExchangeEws, {{"ews_host", "mail%2fexample.com"}}, host_invalid, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = testing::settings_of(c.kind);
        settings.endpoints = c.endpoints;
        auto got = migration_settings(settings);
        EXPECT_EQ(outcome(got), c.want);
        if (got) {
            auto want = settings;
            want.endpoints = c.want_endpoints;
            EXPECT_EQ(*got, want);
        }
    }
}

TEST(RequestConfigurationSync, WakesBothSignalsWhenOn) {
    rt::Runtime runtime(2, 1);
    rt::Notify wake;
    rt::Notify wake_second;
    // Nobody waits yet: each signal keeps one wake-up for the next wait, however often it is raised.
    request_configuration_sync(true, wake, wake_second);
    request_configuration_sync(true, wake, wake_second);
    const bool woken = runtime.block_on([&]() -> asio::awaitable<bool> {
        auto first = co_await wake.notified();
        auto second = co_await wake_second.notified();
        co_return first.has_value() && second.has_value();
    }());
    EXPECT_TRUE(woken);
}

class CredentialDetail : public testing::AccountManagerFixture {};

TEST_F(CredentialDetail, WritesTextThenNull) {
    const std::string select =
        "SELECT value_json FROM settings WHERE key='internal.configuration.credential_detail'";
    EXPECT_EQ(value(select), "<none>");
    ASSERT_TRUE(set_credential_detail(store_, credential_detail_unavailable));
    EXPECT_EQ(
        value(select),
        "\"iCloud Keychain could not be accessed. Unlock this device and enable Passwords & Keychain in "
        "iCloud settings. Quorvane will retry automatically; local sign-ins are retained.\"");
    ASSERT_TRUE(set_credential_detail(store_, std::nullopt));
    EXPECT_EQ(value(select), "null");
    ASSERT_TRUE(set_credential_detail(store_, "quote \" and \\ kept"));
    EXPECT_EQ(value(select), "\"quote \\\" and \\\\ kept\"");
}

}  // namespace
}  // namespace quorvane::core
