// The mail header run of an IMAP account against Dovecot (tests/peers/dovecot.sh): 10,000 headers of a
// first synchronisation, then what another client did meanwhile (a new message, flags, moves and
// deletions) reconciled, with the account's folders, messages and flags equal to the server's after
// each run. The mailbox is the thirteenth spare user's, filled straight into its Maildir so that seeding
// takes seconds rather than 10,000 APPENDs.

#include <quorvane/imap/provider.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/sync/mail_headers.hpp>
#include <quorvane/testing/peer_env.hpp>
#include <quorvane/testing/temp_dir.hpp>

#include "../mail_views.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace quorvane::sync {
namespace {

namespace fs = std::filesystem;
using contracts::RemoteRef;

// Counted from zero in the peer's list of spare users, so the list needs at least 13 names; at()
// throws on a shorter one.
constexpr std::size_t headers_user = 12;
// Seeding uses the indexes 0 to 9,999, which leaves 10,000 itself free as the index of the message
// that is imported later.
constexpr int inbox_messages = 10'000;

// The index goes into the sender, subject, Message-ID and body, so no two messages are alike and a
// mix-up shows when the views are compared.
std::string dovecot_message(int index) {
    return fmt::format(
        "From: Sender {0} <s{0}@peer.test>\r\nTo: nora@localhost\r\nSubject: Header sync {0}\r\n"
        "Date: Mon, 13 Nov 2023 10:00:00 +0000\r\nMessage-ID: <headers{0}@peer.test>\r\n\r\nBody {0}.\r\n",
        index);
}

class DovecotHeaders : public ::testing::Test {
  protected:
    void SetUp() override {
        dovecot_ = testing::load_peer_env("QUORVANE_PEER_DOVECOT");
        // The skip returns from SetUp at once, so nothing below reads the empty dovecot_, and the
        // test body does not run.
        if (!dovecot_) GTEST_SKIP() << "Dovecot is not running: run this test through ctest";
        // Reads the names as words separated by white space.
        std::istringstream names(dovecot_->values.at("spare_users"));
        const std::vector<std::string> users{std::istream_iterator<std::string>(names), {}};
        user_ = users.at(headers_user);

        mail_views::open_account(dir_.path(), settings(), store_, account_);
        // A fatal assertion in the helper ends only the helper. Without this check, steps added
        // below would run with store_ or account_ still empty.
        if (HasFatalFailure()) return;
    }

    // Needs user_ and dovecot_, so SetUp must have set both before the first call.
    contracts::AccountSettings settings() const {
        contracts::AccountSettings s{.kind = contracts::AccountKind::Imap,
                                     .email = user_ + "@localhost",
                                     .display_name = user_,
                                     .colour = "#2f6db5",
                                     .sync_window = contracts::SyncWindow::All{}};
        s.endpoints = {{"imap_url", "imaps://localhost:" + dovecot_->values.at("imaps_port")},
                       {"smtp_url", "smtps://localhost:1"}};
        return s;
    }

    // Each call makes a provider of its own; the test uses one for the synchronisation and one as
    // the other client. Only the peer's own CA is accepted.
    std::shared_ptr<imap::ImapProvider> connect() {
        auto p = imap::ImapProvider::create(
            *account_, tls::Reach{.trust_anchors = tls::TrustAnchors::only(dovecot_->ca_pem)});
        auto connected = runtime_.block_on(
            p->connect(settings(), contracts::Credentials::Password{
                                       contracts::SecretString(user_),
                                       contracts::SecretString(dovecot_->values.at("spare_password"))}));
        // An EXPECT, because an ASSERT cannot be used in a function that returns a value. The
        // provider is therefore returned even after a failed sign-in.
        EXPECT_TRUE(connected) << connected.error().message();
        return p;
    }

    // INBOX with 10,000 messages (every third seen) and an empty Archive, written as Dovecot stores them.
    void seed() {
        // The value has the form user:group. Both names are turned into numeric ids, which is what
        // chown takes.
        const std::string owner = dovecot_->values.at("maildir_owner");
        const auto colon = owner.find(':');
        const uid_t uid = getpwnam(owner.substr(0, colon).c_str())->pw_uid;
        const gid_t gid = getgrnam(owner.substr(colon + 1).c_str())->gr_gid;
        const fs::path root = fs::path(dovecot_->values.at("home")) / user_ / "Maildir";
        // In the Maildir++ layout the root is INBOX, and a directory with a leading dot is a
        // folder, here Archive.
        for (const fs::path& dir : {root, root / ".Archive"}) {
            for (const char* sub : {"cur", "new", "tmp"}) {
                fs::create_directories(dir / sub);
                // The directories are created under the test's own user, so they are handed to the
                // mail owner for Dovecot to work in them.
                ASSERT_EQ(::chown((dir / sub).c_str(), uid, gid), 0);
            }
            ASSERT_EQ(::chown(dir.c_str(), uid, gid), 0);
        }
        for (int i = 0; i < inbox_messages; ++i) {
            const auto bytes = dovecot_message(i);
            // Dovecot reads the size after S= and the flags after ":2,", so S= must match the
            // bytes written. Index 3 gives 1600000003.M23757P1003.headers, then its size and
            // ":2,S" for seen; index 4 ends in ":2," and is unseen.
            const fs::path file =
                root / "cur" /
                fmt::format("{}.M{}P{}.headers,S={}:2,{}", 1'600'000'000 + i, (i * 7919) % 1'000'000,
                            1000 + i, bytes.size(), i % 3 == 0 ? "S" : "");
            // The temporary stream is closed at the end of this statement, so the file is complete
            // before its owner changes.
            std::ofstream(file, std::ios::binary) << bytes;
            ASSERT_EQ(::chown(file.c_str(), uid, gid), 0);
        }
    }

    // Runs with provider_, which the test must have connected first.
    std::expected<std::vector<RemoteRef>, SyncError> synchronise() {
        return mail_views::synchronise_headers(
            runtime_, {.store = *store_, .provider = provider_, .account = *account_});
    }

    // Declared first and so destroyed last, after the providers that were connected on it.
    rt::Runtime runtime_{2, 2};
    quorvane::testing::TempDir dir_;
    std::optional<testing::PeerEnv> dovecot_;
    std::string user_;
    std::optional<store::Store> store_;
    std::optional<contracts::LocalId> account_;
    std::shared_ptr<imap::ImapProvider> provider_;
};

TEST_F(DovecotHeaders, TenThousandHeadersThenAnotherClientsChanges) {
    // The files are in place before either client signs in, so the first run finds the full
    // mailbox.
    seed();
    provider_ = connect();
    auto other = connect();

    auto listed = synchronise();
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(listed->front().remote_id, "INBOX");
    auto stored = mail_views::stored_mail_view(*store_);
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(inbox_messages));
    // The server's side is read through the other client, so the provider under test does not
    // vouch for its own result.
    EXPECT_EQ(stored, mail_views::server_mail_view(runtime_, *other));
    // Zero rows means that each folder that is not virtual has had a sync token stored.
    EXPECT_EQ(mail_views::store_rows(
                  *store_, "SELECT count(*) FROM folders WHERE is_virtual=0 AND sync_token IS NULL"),
              "0");

    // Another client: a new message, three flagged, two moved to Archive, two deleted for good.
    auto inbox = runtime_.block_on(other->sync_folder(RemoteRef{*account_, "INBOX", std::nullopt},
                                                      std::nullopt, contracts::SyncWindow::All{}));
    ASSERT_TRUE(inbox) << inbox.error().message();
    const auto& e = inbox->envelopes;
    const RemoteRef archive{*account_, "Archive", std::nullopt};
    // The indexes 10 to 70 are all different, so no message gets two of the changes and each
    // effect can be told apart.
    ASSERT_TRUE(runtime_.block_on(other->set_flags({e[10].remote, e[20].remote, e[30].remote},
                                                   contracts::FlagsPatch{.flagged = true})));
    ASSERT_TRUE(runtime_.block_on(other->move_messages({e[40].remote, e[50].remote}, archive)));
    ASSERT_TRUE(runtime_.block_on(other->delete_messages({e[60].remote, e[70].remote}, true)));
    contracts::MessageMeta meta{.received_at = *text::Instant::from_unix(1'700'000'000)};
    auto imported = runtime_.block_on(other->import_mime(
        RemoteRef{*account_, "INBOX", std::nullopt},
        contracts::MimeImport::of(std::move(meta), contracts::SharedBytes(dovecot_message(inbox_messages)))));
    ASSERT_TRUE(imported) << imported.error().message();

    listed = synchronise();
    ASSERT_TRUE(listed) << listed.error().message();
    stored = mail_views::stored_mail_view(*store_);
    // 10,000 less the two deleted plus the one imported makes 9,999. The two moved messages still
    // count, because the view covers Archive as well.
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(inbox_messages - 2 + 1));
    EXPECT_EQ(stored, mail_views::server_mail_view(runtime_, *other));
    // The total would be the same had the moved messages stayed in INBOX, so their new folder is
    // checked separately.
    EXPECT_EQ(
        mail_views::store_rows(
            *store_,
            "SELECT count(*) FROM messages m JOIN folders f ON f.id=m.folder_id WHERE f.remote_id='Archive'"),
        "2");
}

}  // namespace
}  // namespace quorvane::sync
