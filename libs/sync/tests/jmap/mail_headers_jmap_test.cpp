// The mail header run of a workspace account against the scripted JMAP server: 10,000 headers of a
// first synchronisation, then what another client did meanwhile (a new message, flags, moves and
// deletions) reconciled, with the account's folders, messages and flags equal to the server's after
// each run. JMAP keeps a message's id when it moves, so a move reaches the store as a relinked message,
// never as a deletion and a new download.

#include <quorvane/jmap/provider.hpp>
#include <quorvane/sync/mail_headers.hpp>
#include <quorvane/testing/fake_jmap_mail.hpp>
#include <quorvane/testing/fake_jmap_server.hpp>
#include <quorvane/testing/temp_dir.hpp>
#include <quorvane/testing/test_ca.hpp>

#include "../mail_views.hpp"
#include "scripted_jmap.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::sync {
namespace {

using contracts::RemoteRef;

constexpr int jmap_inbox_messages = 10'000;

std::string jmap_message(int index) {
    return fmt::format(
        "From: Ann <ann@example.com>\r\nTo: user@example.com\r\nSubject: Header sync {0}\r\n"
        "Message-ID: <headers{0}@example.com>\r\n\r\nBody {0}.\r\n",
        index);
}

class JmapMailHeaders : public ::testing::Test {
  protected:
    void SetUp() override {
        server_->script([](quorvane::testing::JmapScript& s) {
            s.mailboxes = {quorvane::testing::mailbox_record("inbox", "Inbox", "inbox"),
                           quorvane::testing::mailbox_record("archive", "Archive", "archive"),
                           quorvane::testing::mailbox_record("work", "Work")};
            for (int i = 0; i < jmap_inbox_messages; ++i) {
                std::vector<std::string> keywords;
                if (i % 3 == 0) keywords.push_back("$seen");
                quorvane::testing::add_email(s, jmap_message(i), {"inbox"}, std::move(keywords));
            }
        });
        mail_views::open_account(dir_.path(), settings(), store_, account_);
        if (HasFatalFailure()) return;
        provider_ = connect();
        other_ = connect();  // another client of the same account
    }

    contracts::AccountSettings settings() const {
        return contracts::AccountSettings{.kind = contracts::AccountKind::Vantrel,
                                          .email = "user@example.com",
                                          .display_name = "user@example.com",
                                          .colour = "#2f6db5",
                                          .sync_window = contracts::SyncWindow::All{},
                                          .endpoints = {{"jmap_session_url", server_->session_url()}}};
    }

    std::shared_ptr<jmap::JmapProvider> connect() {
        return scripted_jmap::connect(runtime_, *account_, settings());
    }

    std::expected<std::vector<RemoteRef>, SyncError> synchronise() {
        return mail_views::synchronise_headers(
            runtime_, {.store = *store_, .provider = provider_, .account = *account_});
    }

    RemoteRef ref(std::string id) const { return RemoteRef{*account_, std::move(id), std::nullopt}; }

    // First, so that it goes last: the providers' timers and sockets live on its io_context.
    rt::Runtime runtime_{2, 2};
    quorvane::testing::TempDir dir_;
    std::unique_ptr<quorvane::testing::FakeJmapServer> server_ = quorvane::testing::FakeJmapServer::start();
    std::optional<store::Store> store_;
    std::optional<contracts::LocalId> account_;
    std::shared_ptr<jmap::JmapProvider> provider_;
    std::shared_ptr<jmap::JmapProvider> other_;
};

TEST_F(JmapMailHeaders, TenThousandHeadersThenAnotherClientsChanges) {
    auto listed = synchronise();
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ(listed->front().remote_id, "inbox");
    auto stored = mail_views::stored_mail_view(*store_);
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(jmap_inbox_messages));
    EXPECT_EQ(stored, mail_views::server_mail_view(runtime_, *other_));

    // Another client: a new message, three flagged, two moved to Archive, two deleted for good.
    std::vector<std::string> ids;
    server_->script([&](quorvane::testing::JmapScript& s) {
        for (std::size_t i = 0; i < 80; ++i)
            ids.push_back(s.mail_store.emails[i].id);
    });
    ASSERT_TRUE(runtime_.block_on(other_->set_flags({ref(ids[10]), ref(ids[20]), ref(ids[30])},
                                                    contracts::FlagsPatch{.flagged = true})));
    ASSERT_TRUE(runtime_.block_on(other_->move_messages({ref(ids[40]), ref(ids[50])}, ref("archive"))));
    ASSERT_TRUE(runtime_.block_on(other_->delete_messages({ref(ids[60]), ref(ids[70])}, true)));
    contracts::MessageMeta meta{.received_at = *text::Instant::from_unix(1'700'000'000)};
    auto imported = runtime_.block_on(other_->import_mime(
        ref("inbox"), contracts::MimeImport::of(std::move(meta),
                                                contracts::SharedBytes(jmap_message(jmap_inbox_messages)))));
    ASSERT_TRUE(imported) << imported.error().message();

    listed = synchronise();
    ASSERT_TRUE(listed) << listed.error().message();
    stored = mail_views::stored_mail_view(*store_);
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(jmap_inbox_messages - 2 + 1));
    EXPECT_EQ(stored, mail_views::server_mail_view(runtime_, *other_));
    EXPECT_EQ(
        mail_views::store_rows(
            *store_, fmt::format("SELECT f.remote_id FROM messages m JOIN folders f ON f.id=m.folder_id "
                                 "WHERE m.remote_id IN ('{}','{}')",
                                 ids[40], ids[50])),
        "archive\narchive");
}

}  // namespace
}  // namespace quorvane::sync
