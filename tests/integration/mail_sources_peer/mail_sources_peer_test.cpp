// A migration from a real IMAP source and from a real POP3 source, both served by Dovecot on
// loopback (tests/peers/dovecot.sh), through the migration engine into the fake workspace
// destination: every message must arrive once, byte for byte, and be verified. Run through CTest.

#include "quorvane/imap/provider.hpp"
#include "quorvane/pop3/provider.hpp"

#include <quorvane/testing/peer_env.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine_fixture.hpp"

namespace quorvane::migration::testing {
namespace {

namespace fs = std::filesystem;
using contracts::FolderRole;

class MailSourcesPeer : public EngineTest {
  protected:
    MailSourcesPeer() { wait_bound_ = bulk_wait_bound; }

    void SetUp() override {
        auto env = quorvane::testing::load_peer_env("QUORVANE_PEER_DOVECOT");
        if (!env) GTEST_SKIP() << "the Dovecot peer is not running: run this test through ctest";
        peer_ = std::move(*env);
        destination_->add_folder("dinbox", "Inbox", FolderRole::Inbox);
    }

    [[nodiscard]] tls::Reach transport() const {
        return tls::Reach{.trust_anchors = tls::TrustAnchors::only(peer_.ca_pem)};
    }

    // Runs the plan to its end with `source` in place of the fake source.
    std::string migrate(std::shared_ptr<contracts::Provider> source, Plan plan) {
        context_.source = std::move(source);
        const std::string run = start(std::move(plan));
        EXPECT_EQ(step(run), "ok");
        return run;
    }

    // Every message of a source folder as its provider exports it, by the provider's pages.
    std::vector<std::string> source_mimes(contracts::MailProvider& mail, const RemoteRef& folder) {
        std::vector<std::string> out;
        std::optional<std::string> cursor;
        do {
            auto page = await(mail.migration_page(folder, cursor));
            EXPECT_TRUE(page) << (page ? "" : page.error().message());
            if (!page) break;
            for (const auto& entry : page->entries) {
                auto exported = await(mail.export_mime(entry));
                EXPECT_TRUE(exported) << (exported ? "" : exported.error().message());
                if (exported) out.push_back(std::string(exported->mime.begin(), exported->mime.end()));
            }
            cursor = page->next;
        } while (cursor);
        std::ranges::sort(out);
        return out;
    }

    // An IMAP source signed in to Dovecot's implicit-TLS port as `user`; null (with the failure
    // reported) when connect fails.
    std::shared_ptr<imap::ImapProvider> imap_source(const std::string& user, const std::string& password) {
        contracts::AccountSettings settings{.kind = contracts::AccountKind::Imap,
                                            .email = user + "@localhost",
                                            .display_name = user,
                                            .sync_window = contracts::SyncWindow::All{}};
        settings.endpoints = {{"imap_url", fmt::format("imaps://localhost:{}", peer_.port("imaps_port"))},
                              {"smtp_url", "smtps://localhost:465"}};
        auto source = imap::ImapProvider::create(id(1), transport());
        auto connected = await(
            source->connect(settings, contracts::Credentials::Password{contracts::SecretString(user),
                                                                       contracts::SecretString(password)}));
        EXPECT_TRUE(connected) << connected.error().message();
        return connected ? source : nullptr;
    }

    quorvane::testing::PeerEnv peer_;
};

TEST_F(MailSourcesPeer, ImapFoldersArriveWholeAndVerified) {
    auto source = imap_source(peer_.values.at("user"), peer_.values.at("password"));
    ASSERT_TRUE(source);
    const RemoteRef inbox{id(1), "INBOX", std::nullopt};
    const RemoteRef archive{id(1), "Archive", std::nullopt};
    const auto inbox_before = source_mimes(*source, inbox);
    const auto archive_before = source_mimes(*source, archive);
    // The peer's seed: three messages in the Inbox, two in Archive.
    ASSERT_GE(inbox_before.size(), 3u);
    ASSERT_GE(archive_before.size(), 2u);

    const std::string run = migrate(source, plan_of({selected(DataKind::Mail, "INBOX", "INBOX"),
                                                     selected(DataKind::Mail, "Archive", "Archive")}));
    const std::size_t total = inbox_before.size() + archive_before.size();
    EXPECT_EQ(view(run), fmt::format("completed|finished|{}|{}|0|0", total, total));
    EXPECT_EQ(rows("SELECT count(*) FROM items WHERE state<>'verified'"), "0");

    // The Inbox maps onto the destination's by its role; Archive is created at the top level.
    EXPECT_EQ(mimes_in(*destination_, "dinbox"), inbox_before);
    const std::string archive_target = destination_folder("Archive", std::nullopt);
    ASSERT_NE(archive_target, "");
    EXPECT_EQ(mimes_in(*destination_, archive_target), archive_before);
    // Reading left the source as it was.
    EXPECT_EQ(source_mimes(*source, inbox), inbox_before);
}

TEST_F(MailSourcesPeer, ImapMessageAboveTheLiteralBoundFailsAloneAsTooLarge) {
    // The eighth spare user is this test's own mailbox, filled on disk: a message one line above the
    // 100 MiB the IMAP reader takes in one literal, and a small one.
    std::istringstream spares(peer_.values.at("spare_users"));
    const std::string user = *std::next(std::istream_iterator<std::string>(spares), 7);
    const fs::path cur = fs::path(peer_.values.at("home")) / user / "Maildir" / "cur";
    const std::string header = "From: Sender <big@peer.test>\r\nTo: " + user +
                               "@localhost\r\nSubject: Too large\r\nMessage-ID: <big@peer.test>\r\n\r\n";
    {
        std::ofstream big(cur / "1700000001.M1P1.peer:2,", std::ios::binary);
        big << header;
        const std::string line = std::string(998, 'x') + "\r\n";
        for (std::size_t written = header.size(); written <= 100 * 1024 * 1024; written += line.size())
            big << line;
    }
    const std::string small =
        "From: Sender <small@peer.test>\r\nTo: " + user +
        "@localhost\r\nSubject: Small\r\nMessage-ID: <small@peer.test>\r\n\r\nHello\r\n";
    std::ofstream(cur / "1700000002.M2P1.peer:2,", std::ios::binary) << small;

    auto source = imap_source(user, peer_.values.at("spare_password"));
    ASSERT_TRUE(source);

    context_.source = source;
    const std::string run = start(plan_of({selected(DataKind::Mail, "INBOX", "INBOX")}));
    // A run that only ever waits is paused after a few rounds, so that the test ends with what it saw.
    clock_->on_sleep = [&](int count) -> asio::awaitable<void> {
        if (count != 200) co_return;
        auto pause = journal::control_run(journal_, run, "pause");
        (void)co_await std::move(pause);
    };
    ASSERT_EQ(step(run), "ok");
    EXPECT_EQ(view(run), "completed_with_errors|finished|2|1|0|1");
    EXPECT_EQ(rows("SELECT error FROM items WHERE state='failed'"),
              "Message exceeds the limit of 104857600 bytes");
    EXPECT_EQ(mimes_in(*destination_, "dinbox"), std::vector<std::string>{small});
}

TEST_F(MailSourcesPeer, Pop3InboxArrivesWholeAndVerified) {
    // pop6 is this test's own mailbox: more messages than one migration page holds, CR LF line ends
    // and lines that start with a dot, as a server stores them.
    const std::string user = "pop6";
    const fs::path maildir = fs::path(peer_.values.at("home")) / user / "Maildir";
    std::vector<std::string> seeded;
    for (int n = 1; n <= 205; ++n) {
        seeded.push_back(
            fmt::format("From: Sender {0} <s{0}@peer.test>\r\nTo: {1}@localhost\r\nSubject: Message {0}\r\n"
                        "Date: Sun, 12 Nov 2023 10:00:00 +0000\r\nMessage-ID: <pop-m{0}@peer.test>\r\n\r\n"
                        ".dot {0}\r\n..two\r\n{2}\r\n",
                        n, user, std::string(static_cast<std::size_t>(n % 5) * 80, 'y')));
        std::ofstream(maildir / "cur" / fmt::format("{}.M{}P1.peer:2,", 1700000000 + n, n), std::ios::binary)
            << seeded.back();
    }
    std::ranges::sort(seeded);

    contracts::AccountSettings settings{.kind = contracts::AccountKind::Pop3,
                                        .sync_window = contracts::SyncWindow::All{}};
    settings.endpoints = {{"pop3_url", fmt::format("pop3s://localhost:{}", peer_.port("pop3s_port"))},
                          {"smtp_url", "smtps://localhost:465"}};
    auto source = pop3::Pop3Provider::create(id(1), transport());
    auto connected =
        await(source->connect(settings, contracts::Credentials::Password{
                                            contracts::SecretString(user),
                                            contracts::SecretString(peer_.values.at("pop_password"))}));
    ASSERT_TRUE(connected) << connected.error().message();

    const std::string run = migrate(source, plan_of({selected(DataKind::Mail, "INBOX", "Inbox")}));
    EXPECT_EQ(view(run), fmt::format("completed|finished|{}|{}|0|0", seeded.size(), seeded.size()));
    EXPECT_EQ(rows("SELECT count(*) FROM items WHERE state<>'verified'"), "0");
    EXPECT_EQ(mimes_in(*destination_, "dinbox"), seeded);
}

}  // namespace
}  // namespace quorvane::migration::testing
