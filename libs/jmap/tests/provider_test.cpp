#include "quorvane/jmap/provider.hpp"

#include "jmap_fixture.hpp"

#include <quorvane/json/codec.hpp>

#include <gtest/gtest.h>

namespace quorvane::jmap::provider_test {
namespace {

using contracts::AuthKind;
using contracts::Credentials;
using contracts::ProviderError;
using contracts::SecretString;
using testing::JmapScript;

json::Value parse(std::string_view text) {
    auto v = json::from_text<json::Value>(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

const contracts::LocalId account = *contracts::LocalId::from_row_id(5);

class ProviderFakeServer : public JmapFakeServerTest {
  protected:
    ProviderFakeServer() {
        server_->script([](JmapScript& s) {
            s.identities.push_back(parse(
                R"({"id":"i1","name":"Ann","email":"ann@example.com","replyTo":[{"email":"r1@example.com"},{"email":"r2@example.com"}],"htmlSignature":"<b>A</b>"})"));
            s.identities.push_back(
                parse(R"({"id":"i2","name":"Ann at work","email":"ann@work.example","replyTo":[]})"));
        });
    }

    std::expected<contracts::ConnectInfo, ProviderError> connect(
        Credentials credentials, std::optional<contracts::AccountSettings> s = {}) {
        return run(provider_->connect(s ? *s : settings(), std::move(credentials)));
    }

    std::shared_ptr<JmapProvider> provider_ = JmapProvider::create(account, runtime_.executor(), options());
};

TEST_F(ProviderFakeServer, ConnectsWithPassword) {
    auto info = connect(password());
    ASSERT_TRUE(info) << info.error().message();
    ASSERT_EQ(info->identities.size(), 2u);
    EXPECT_EQ(info->identities[0], (contracts::Identity{.name = "Ann",
                                                        .email = "ann@example.com",
                                                        .signature_html = "<b>A</b>",
                                                        .signature_text = std::nullopt,
                                                        .reply_to = "r1@example.com",
                                                        .is_default = true}));
    EXPECT_FALSE(info->identities[1].reply_to);
    EXPECT_FALSE(info->identities[1].is_default);
    EXPECT_TRUE(info->capabilities.mail_import);
    EXPECT_EQ(info->capabilities.max_message_size, 50000000u);
    EXPECT_FALSE(info->capabilities.contacts);

    const auto session = server_->requests_to(JmapScript::session_path);
    ASSERT_EQ(session.size(), 1u);
    EXPECT_EQ(session[0].header("accept"), "application/json");
    EXPECT_EQ(session[0].header("authorization"), "Basic dXNlcjpzZWNyZXQ=");
    const auto api = server_->requests_to(JmapScript::api_path);
    ASSERT_EQ(api.size(), 1u);
    EXPECT_EQ(
        api[0].body,
        R"({"methodCalls":[["Identity/get",{"accountId":"A1"},"qv0"]],"using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail","urn:ietf:params:jmap:submission"]})");
    EXPECT_EQ(run(provider_->server_host()), "localhost");
    EXPECT_EQ(provider_->received_bytes(), 0u);
    EXPECT_TRUE(run(provider_->writable()));
}

TEST_F(ProviderFakeServer, ConnectsWithBearer) {
    auto info = connect(Credentials::Bearer{SecretString("token-1")});
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(server_->requests_to(JmapScript::session_path)[0].header("authorization"), "Bearer token-1");
}

TEST_F(ProviderFakeServer, RefusedSignIns) {
    const auto sign_in = ProviderError::auth(AuthKind::SignInRequired);
    const struct {
        const char* name;
        Credentials credentials;
        ProviderError want;
        std::size_t requests;
    } cases[] = {
        {"wrong_password", password("user", "wrong"), sign_in, 1},
        {"wrong_user", password("other", "secret"), sign_in, 1},
        {"wrong_token", Credentials::Bearer{SecretString("token-2")}, sign_in, 1},
        {"user_with_colon", password("us:er", "secret"), sign_in, 0},
        {"no_credentials", Credentials(), sign_in, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server_->requests().size();
        auto info = connect(c.credentials);
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error(), c.want);
        EXPECT_EQ(info.error().message(), "Sign in required");
        EXPECT_EQ(server_->requests().size() - before, c.requests);
        EXPECT_EQ(run(provider_->session()).error(), sign_in);
    }
}

TEST_F(ProviderFakeServer, ReadOnlyAccount) {
    server_->script([](JmapScript& s) { s.read_only = true; });
    auto info = connect(password());
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_FALSE(info->capabilities.mail_import);
    EXPECT_FALSE(info->capabilities.arbitrary_keywords);
    EXPECT_FALSE(info->capabilities.move_within_account);
    EXPECT_FALSE(info->capabilities.drafts_on_server);
    EXPECT_TRUE(info->capabilities.mail);
    EXPECT_TRUE(run(provider_->session()));
    auto write = run(provider_->writable());
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().message(), "Permission denied");
}

TEST_F(ProviderFakeServer, SessionRefusals) {
    const struct {
        const char* name;
        std::function<void(JmapScript&)> change;
        std::string message;
    } cases[] = {
        {"no_mail", [](JmapScript& s) { s.mail = false; }, "Not supported: JMAP mail account"},
        {"api_on_other_origin",
         [](JmapScript& s) {
             s.api_url = "https://127.0.0.1:" + s.origin.substr(s.origin.rfind(':') + 1) + "/jmap/api";
         },
         "Invalid data or provider response: JMAP endpoint origin is not configured as trusted"},
        {"not_json", [](JmapScript& s) { s.session_text = "<html>"; },
         "Invalid data or provider response: Server returned invalid JSON"},
        {"malformed", [](JmapScript& s) { s.session_text = R"({"capabilities":{}})"; },
         "Invalid data or provider response: Malformed JMAP session"},
        {"zero_limit", [](JmapScript& s) { s.limits["maxObjectsInSet"] = json::Value(0); },
         "Invalid data or provider response: Invalid JMAP server limits"},
        {"second_identity_without_email",
         [](JmapScript& s) { s.identities[1] = parse(R"({"id":"i2","name":"N"})"); },
         "Invalid data or provider response: JMAP returned malformed records at [1].email"},
        {"identity_list_missing",
         [](JmapScript& s) {
             s.method_faults["Identity/get"].push_back(
                 {.method_responses = parse(R"([["Identity/get",{"accountId":"A1"},"qv0"]])")});
         },
         "Invalid data or provider response: JMAP result list is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::JmapScript saved;
        server_->script([&](JmapScript& s) {
            saved = s;
            c.change(s);
        });
        auto info = connect(password());
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error().message(), c.message);
        EXPECT_FALSE(run(provider_->session()));
        server_->script([&](JmapScript& s) { s = saved; });
    }
}

TEST_F(ProviderFakeServer, OtherOriginTrustedThroughSettings) {
    const std::string port = std::to_string(server_->port());
    server_->script([&](JmapScript& s) { s.api_url = "https://127.0.0.1:" + port + "/jmap/api"; });
    auto s = settings();
    s.endpoints["jmap_api"] = "https://127.0.0.1:" + port + "/";
    auto info = connect(password(), s);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(run(provider_->server_host()), "127.0.0.1");
}

TEST_F(ProviderFakeServer, WithoutSubmissionNoIdentityRequest) {
    server_->script([](JmapScript& s) { s.submission = false; });
    auto info = connect(password());
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_TRUE(info->identities.empty());
    EXPECT_TRUE(server_->requests_to(JmapScript::api_path).empty());
}

TEST_F(ProviderFakeServer, SettingsRefusalsAndKeptConnection) {
    ASSERT_TRUE(connect(password()));
    auto imap = settings();
    imap.kind = contracts::AccountKind::Imap;
    EXPECT_EQ(connect(password(), imap).error(),
              ProviderError::invalid("JMAP requires a Vantrel/JMAP account"));
    EXPECT_TRUE(run(provider_->session()));  // the earlier connection stays

    EXPECT_EQ(connect(password(), settings({})).error(),
              ProviderError::invalid("Configure a JMAP session URL first"));
    EXPECT_EQ(run(provider_->session()).error(), ProviderError::auth(AuthKind::SignInRequired));
    EXPECT_EQ(run(provider_->capabilities()), contracts::CapabilitySet{});
    EXPECT_FALSE(run(provider_->server_host()));
    EXPECT_EQ(connect(password(), settings({{"jmap_session_url", "http://localhost/"}})).error(),
              ProviderError::invalid("Endpoints must use HTTPS without embedded credentials or fragments"));
}

TEST_F(ProviderFakeServer, CheckAndPushRefuseForeignReferences) {
    const auto other = *contracts::LocalId::from_row_id(6);
    EXPECT_EQ(provider_->check({other, "", std::nullopt}).error(),
              ProviderError::auth(AuthKind::PermissionDenied));
    auto push = run(provider_->subscribe_push({{other, "m1", std::nullopt}}));
    EXPECT_EQ(push.error(), ProviderError::auth(AuthKind::PermissionDenied));
    auto not_connected = run(provider_->subscribe_push({{account, "m1", std::nullopt}}));
    EXPECT_EQ(not_connected.error(), ProviderError::auth(AuthKind::SignInRequired));
}

}  // namespace
}  // namespace quorvane::jmap::provider_test
