// The provider object against the scripted EWS server: what it answers before a connect, the
// connect's checks and its ten distinguished folders, and the failures that leave it disconnected.
#include <quorvane/ews/provider.hpp>

#include "ews_fixture.hpp"

#include <gtest/gtest.h>

namespace quorvane::ews::provider {
namespace {

using contracts::AuthKind;
using testing::FakeReply;

class EwsProviderTest : public EwsServerTest {};

TEST_F(EwsProviderTest, BeforeConnectOnlyTheFixedAnswers) {
    auto p = EwsProvider::create(account(), reach());
    EXPECT_EQ(run(p->list_folders()), std::unexpected(ProviderError::auth(AuthKind::SignInRequired)));
    EXPECT_EQ(run(p->capabilities()), EwsProvider::fixed_capabilities());
    EXPECT_EQ(run(p->server_host()), std::nullopt);
    EXPECT_EQ(p->received_bytes(), std::nullopt);
    EXPECT_EQ(p->kind(), contracts::AccountKind::ExchangeEws);
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(EwsProviderTest, ConnectRefusesBeforeAnyRequest) {
    auto other_kind = settings();
    other_kind.kind = contracts::AccountKind::Imap;
    auto no_url = settings();
    no_url.endpoints.clear();
    const struct {
        const char* name;
        contracts::AccountSettings settings;
        contracts::Credentials credentials;
        ProviderError want;
    } cases[] = {
        {"other_kind", other_kind, password(), ProviderError::invalid("Expected an Exchange EWS account")},
        {"bearer", settings(), contracts::Credentials::Bearer{contracts::SecretString("t")},
         ProviderError::auth(AuthKind::SignInRequired)},
        {"none", settings(), contracts::Credentials{}, ProviderError::auth(AuthKind::SignInRequired)},
        {"no_url", no_url, password(), ProviderError::invalid("EWS server URL is missing")},
        {"empty_password", settings(), password("EXAMPLE\\ann", ""),
         ProviderError::auth(AuthKind::SignInRequired)},
    };
    auto p = connected();
    const std::size_t before = server_->requests().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(p->connect(c.settings, c.credentials)), std::unexpected(c.want));
        // A failed connect leaves the provider disconnected, even when it was connected before.
        EXPECT_EQ(run(p->list_folders()), std::unexpected(ProviderError::auth(AuthKind::SignInRequired)));
    }
    EXPECT_EQ(server_->requests().size(), before);
}

TEST_F(EwsProviderTest, ConnectResolvesTheTenDistinguishedFolders) {
    auto s = settings();
    s.email = "ann&bob@example.com";
    auto p = EwsProvider::create(account(), reach());
    auto info = run(p->verify_settings(s, password()));
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(*info, s);
    EXPECT_EQ(server_->count("GetFolder"), 10u);
    const auto log = server_->requests();
    EXPECT_NE(log.back().body.find(
                  "<t:DistinguishedFolderId Id=\"tasks\"><t:Mailbox><t:EmailAddress>"
                  "ann&amp;bob@example.com</t:EmailAddress></t:Mailbox></t:DistinguishedFolderId>"),
              std::string::npos);
    auto current = run(p->session());
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ((*current)->folders.size(), 10u);
    EXPECT_EQ((*current)->folders.at("inbox"), "AAMk-inbox");
    EXPECT_EQ((*current)->folders.at("msgfolderroot"), "root");
    EXPECT_EQ(run(p->server_host()), "localhost");
    EXPECT_GT(p->received_bytes().value_or(0), 0u);

    auto connect_info = run(p->connect(settings(), password()));
    ASSERT_TRUE(connect_info.has_value());
    ASSERT_EQ(connect_info->identities.size(), 1u);
    EXPECT_EQ(connect_info->identities.front().name, "Ann");
    EXPECT_TRUE(connect_info->identities.front().is_default);
}

TEST_F(EwsProviderTest, ConnectFailsOnAnUnusableFolderAnswer) {
    const auto two_ids = testing::ews_envelope(
        "<m:GetFolderResponse xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
        "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"><m:ResponseMessages>"
        "<m:GetFolderResponseMessage "
        "ResponseClass=\"Success\"><m:ResponseCode>NoError</m:ResponseCode><m:Folders>"
        "<t:Folder><t:FolderId Id=\"a\"/></t:Folder><t:Folder><t:FolderId Id=\"b\"/></t:Folder></m:Folders>"
        "</m:GetFolderResponseMessage></m:ResponseMessages></m:GetFolderResponse>");
    const auto empty_id = testing::ews_envelope(
        "<m:GetFolderResponse xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
        "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"><m:ResponseMessages>"
        "<m:GetFolderResponseMessage "
        "ResponseClass=\"Success\"><m:ResponseCode>NoError</m:ResponseCode><m:Folders>"
        "<t:Folder><t:FolderId Id=\"\"/></t:Folder></m:Folders>"
        "</m:GetFolderResponseMessage></m:ResponseMessages></m:GetFolderResponse>");
    const struct {
        const char* name;
        FakeReply reply;
        ProviderError want;
    } cases[] = {
        {"two_folder_ids", FakeReply{.body = two_ids},
         ProviderError::invalid("Exchange did not return a mailbox folder ID")},
        {"empty_id", FakeReply{.body = empty_id},
         ProviderError::invalid("Exchange did not return a mailbox folder ID")},
        {"access_denied", testing::ews_error("GetFolder", "ErrorAccessDenied"),
         ProviderError::auth(AuthKind::PermissionDenied)},
    };
    auto p = EwsProvider::create(account(), reach());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->queue("GetFolder", c.reply);
        EXPECT_EQ(run(p->connect(settings(), password())), std::unexpected(c.want));
        EXPECT_EQ(run(p->server_host()), std::nullopt);
    }
}

TEST_F(EwsProviderTest, AMailboxWithoutTasksFolderDoesNotConnect) {
    server_->script([](testing::EwsScript& s) {
        std::erase_if(s.folders, [](auto& f) { return f.distinguished == "tasks"; });
    });
    auto p = EwsProvider::create(account(), reach());
    EXPECT_EQ(run(p->connect(settings(), password())), std::unexpected(ProviderError::not_found()));
    EXPECT_EQ(server_->count("GetFolder"), 10u);
}

TEST_F(EwsProviderTest, WrongPasswordIsSignInRequired) {
    auto p = EwsProvider::create(account(), reach());
    EXPECT_EQ(run(p->connect(settings(), password("EXAMPLE\\ann", "wrong"))),
              std::unexpected(ProviderError::auth(AuthKind::SignInRequired)));
}

}  // namespace
}  // namespace quorvane::ews::provider
