// A mailbox of messages in nested folders on the scripted EWS server, migrated through the
// migration engine into the workspace provider on the scripted JMAP server: every message arrives
// byte for byte in the folder of the same path and is verified, also when a message is deleted and
// another arrives while the inventory runs (neither skipped nor taken twice).

#include "jmap_migration.hpp"

#include <quorvane/ews/provider.hpp>
#include <quorvane/testing/fake_ews_server.hpp>

#include <fmt/format.h>

namespace quorvane::jmap_migration {
namespace {

using testing::EwsFolder;
using testing::EwsItem;
using testing::JmapScript;

std::string message(std::size_t n) {
    return fmt::format(
        "From: Bob <bob@example.org>\r\nTo: ann@example.com\r\nSubject: Message {0}\r\n"
        "Date: Mon, 13 Nov 2023 10:00:00 +0000\r\nMessage-ID: <m{0}@example.org>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\nBody of message {0}.\r\n",
        n);
}

class EwsMigration : public ::testing::Test {
  protected:
    void SetUp() override {
        target_server_->script([](JmapScript& s) {
            s.account_id = "B7";
            s.mailboxes = {testing::mailbox_record("Mi", "Inbox", "inbox"),
                           testing::mailbox_record("Mt", "Trash", "trash")};
        });
    }

    std::shared_ptr<ews::provider::EwsProvider> source() {
        tls::Reach reach;
        reach.trust_anchors = tls::TrustAnchors::only(testing::TestCa::instance().certificate_pem());
        auto provider = ews::provider::EwsProvider::create(*contracts::LocalId::from_row_id(1), reach);
        contracts::AccountSettings settings{.kind = contracts::AccountKind::ExchangeEws,
                                            .email = "ann@example.com",
                                            .display_name = "Ann",
                                            .colour = "#2f6db5",
                                            .sync_window = contracts::SyncWindow::All{},
                                            .endpoints = {{"ews_url", source_server_->url()}}};
        auto info = runtime_.block_on(provider->connect(
            settings, contracts::Credentials::Password{contracts::SecretString("EXAMPLE\\ann"),
                                                       contracts::SecretString("correct horse")}));
        EXPECT_TRUE(info) << info.error().message();
        return provider;
    }

    rt::Runtime runtime_{2, 2};
    quorvane::testing::TempDir dir_{"ews-migration"};
    std::unique_ptr<testing::FakeJmapServer> target_server_ = testing::FakeJmapServer::start();
    std::unique_ptr<testing::FakeEwsServer> source_server_ = testing::FakeEwsServer::start();
};

TEST_F(EwsMigration, MessagesInNestedFoldersArriveVerifiedAndOnce) {
    // A mailbox of the size a real one starts at; the provider's own cost is one connection, one NTLM
    // handshake and two GetItem requests per message.
    constexpr std::size_t total = 2000;
    constexpr std::size_t inbox = 1210;  // several pages
    source_server_->script([](testing::EwsScript& s) {
        s.sign_in = testing::EwsSignIn::ntlm;
        s.folders.push_back(EwsFolder{.id = "projects", .parent = "AAMk-inbox", .name = "Projects"});
        s.folders.push_back(EwsFolder{.id = "archive", .parent = s.root_id, .name = "Archive"});
        s.folders.push_back(EwsFolder{.id = "y2023", .parent = "archive", .name = "2023"});
        const std::vector<std::string> homes{"AAMk-inbox", "projects", "archive", "y2023", "AAMk-sentitems"};
        for (std::size_t n = 0; n < total; ++n) {
            // The Inbox gets most, so that it takes several pages.
            const std::string& home = n < inbox ? homes[0] : homes[1 + n % 4];
            s.folder(home)->items.push_back(EwsItem{
                .id = fmt::format("msg{}", n),
                .mime = message(n),
                .read = n % 3 == 0,
                .flagged = n % 7 == 0,
                .categories = n % 5 == 0 ? std::vector<std::string>{"Work"} : std::vector<std::string>{}});
        }
        // While the Inbox's second page is asked for, one of its messages not yet listed is deleted and
        // a new one arrives at the front.
        s.before_answer = [done = false](testing::EwsScript& script, const std::string& operation,
                                         const std::string& body) mutable {
            if (done || operation != "FindItem" || body.find("Offset=\"199\"") == std::string::npos ||
                body.find("AAMk-inbox") == std::string::npos)
                return;
            done = true;
            auto& items = script.distinguished("inbox")->items;
            items.erase(items.begin() + 205);
            items.insert(items.begin(), EwsItem{.id = "arrived", .mime = message(total)});
        };
    });
    auto from = source();
    auto destination = connect(runtime_, *target_server_, 2);
    const auto outcome = migrate(runtime_, dir_.path(), from, destination);
    EXPECT_EQ(outcome.state, "completed");
    EXPECT_EQ(outcome.failed, 0u);
    const auto before = contents(runtime_, *from);
    const auto after = contents(runtime_, *destination);
    std::size_t messages = 0;
    for (const auto& [path, bytes] : before)
        messages += bytes.size();
    EXPECT_EQ(messages, total);  // all but msg205, and the arrival
    // The Inbox was listed again from the start once the change was seen, on one signed-in connection.
    EXPECT_EQ(source_server_->http().connections(), 1u);
    const std::map<std::string, std::string> paths{{"Inbox", "Inbox"},
                                                   {"Inbox/Projects", "Inbox/Projects"},
                                                   {"Archive", "Archive"},
                                                   {"Archive/2023", "Archive/2023"},
                                                   {"Sent Items", "Sent Items"}};
    for (const auto& [source_path, target_path] : paths) {
        SCOPED_TRACE(source_path);
        ASSERT_TRUE(before.contains(source_path));
        ASSERT_TRUE(after.contains(target_path));
        EXPECT_EQ(after.at(target_path), before.at(source_path));
    }
    std::size_t stored = 0;
    target_server_->script([&stored](JmapScript& s) { stored = s.mail_store.emails.size(); });
    EXPECT_EQ(stored, total);
}

}  // namespace
}  // namespace quorvane::jmap_migration
