// A folder deleted on the server while references into it are kept (a migration's inventory, a
// queued change), against Dovecot: every operation that opens or appends to it answers NotFound,
// and a permanent deletion still tells a folder that is gone from one made anew under its name.
//
// The mailbox is a spare one of the Dovecot that announces no MOVE (dovecot-nomove.sh, the same
// server otherwise; these operations never use MOVE): the spare mailboxes of the other one all
// belong to other tests, and of this one only the second is written by another test.

#include "quorvane/imap/mailbox.hpp"
#include "quorvane/imap/message_ref.hpp"
#include "quorvane/imap/provider.hpp"

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/peer_env.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quorvane::imap::missing_folder_peer_test {
namespace {

using contracts::ProviderError;
using contracts::RemoteRef;

constexpr std::size_t spare_mailbox = 2;  // by its index in spare_users
constexpr auto limit = std::chrono::seconds(60);

std::string spare_user(const testing::PeerEnv& peer) {
    std::istringstream in(peer.values.at("spare_users"));
    std::vector<std::string> users;
    for (std::string user; in >> user;)
        users.push_back(user);
    return users.at(spare_mailbox);
}

std::string mime(const std::string& subject) {
    return "From: a@peer.test\r\nTo: b@peer.test\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
           "@peer.test>\r\n\r\nBody of " + subject + "\r\n";
}

template <typename T>
std::expected<void, ProviderError> outcome(const std::expected<T, ProviderError>& result) {
    if (!result) return std::unexpected(result.error());
    return {};
}

class MissingFolderPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        dovecot_ = testing::load_peer_env("QUORVANE_PEER_DOVECOT_NOMOVE");
        if (!dovecot_) GTEST_SKIP() << "the peers are not running: run this test through ctest";
        provider_ = ImapProvider::create(
            account_, tls::Reach{.trust_anchors = tls::TrustAnchors::only(dovecot_->ca_pem)});
        const std::string user = spare_user(*dovecot_);
        contracts::AccountSettings settings{.kind = contracts::AccountKind::Imap,
                                            .email = user + "@localhost",
                                            .sync_window = contracts::SyncWindow::All{}};
        settings.endpoints = {{"imap_url", "imaps://localhost:" + dovecot_->values.at("imaps_port")},
                              {"smtp_url", "smtps://localhost:1"}};
        auto connected = runtime_.block_on(provider_->connect(
            settings, contracts::Credentials::Password{
                          contracts::SecretString(user),
                          contracts::SecretString(dovecot_->values.at("spare_password"))}));
        ASSERT_TRUE(connected) << connected.error().message();
    }

    [[nodiscard]] RemoteRef folder(const std::string& name) const {
        return RemoteRef{.account_id = account_, .remote_id = name};
    }

    // CREATE or DELETE of `name` on a session of its own, as another client would.
    void on_server(const char* verb, const std::string& name) {
        auto session = runtime_.block_on(provider_->session());
        ASSERT_TRUE(session) << session.error().message();
        protocol::Command command(verb);
        command.string(name);
        auto done = runtime_.block_on(session->run(std::move(command), limit));
        ASSERT_TRUE(done) << verb << " " << name;
    }

    RemoteRef stored(const std::string& where, const std::string& subject) {
        auto outcome = runtime_.block_on(provider_->import_mime(
            folder(where), contracts::MimeImport::of({.received_at = *text::Instant::from_unix(1700000000)},
                                                     contracts::SharedBytes::copy_of(mime(subject)))));
        EXPECT_TRUE(outcome) << outcome.error().message();
        return outcome ? outcome->target : folder("none");
    }

    std::uint32_t uidvalidity(const std::string& name) {
        auto selected = runtime_.block_on(mail::select_folder(*provider_, name, mail::Access::read_only));
        EXPECT_TRUE(selected) << selected.error().message();
        return selected ? selected->uidvalidity : 0;
    }

    const contracts::LocalId account_ = *contracts::LocalId::from_row_id(41);
    rt::Runtime runtime_{2, 1};
    std::optional<testing::PeerEnv> dovecot_;
    std::shared_ptr<ImapProvider> provider_;
};

TEST_F(MissingFolderPeer, FolderDeletedOnTheServerIsNotFoundForEveryOperation) {
    on_server("CREATE", "Vanished");
    const RemoteRef message = stored("Vanished", "vanished");
    const std::string bytes = mime("vanished");
    on_server("DELETE", "Vanished");

    ImapProvider& p = *provider_;
    auto& runtime = runtime_;
    const RemoteRef gone = folder("Vanished");
    const struct {
        const char* name;
        std::function<std::expected<void, ProviderError>()> run;
    } operations[] = {
        {"fetch_mime", [&] { return outcome(runtime.block_on(p.fetch_mime(message))); }},
        {"fetch_part", [&] { return outcome(runtime.block_on(p.fetch_part(message, "1"))); }},
        {"export_mime", [&] { return outcome(runtime.block_on(p.export_mime(message))); }},
        {"copy_messages",
         [&] { return outcome(runtime.block_on(p.copy_messages({message}, folder("INBOX")))); }},
        {"migration_page, first",
         [&] { return outcome(runtime.block_on(p.migration_page(gone, std::nullopt))); }},
        {"migration_page, resumed",
         [&] { return outcome(runtime.block_on(p.migration_page(gone, message.remote_id))); }},
        {"fetch_envelopes",
         [&] { return outcome(runtime.block_on(p.fetch_envelopes(gone, {message.remote_id}))); }},
        {"sync_folder",
         [&] {
             return outcome(
                 runtime.block_on(p.sync_folder(gone, std::nullopt, contracts::SyncWindow::All{})));
         }},
        {"set_flags", [&] { return outcome(runtime.block_on(p.set_flags({message}, {.seen = true}))); }},
        {"set_keywords", [&] { return outcome(runtime.block_on(p.set_keywords({message}, {"Work"}, {}))); }},
        {"find_fingerprint",
         [&] {
             return outcome(runtime.block_on(
                 p.find_fingerprint("Vanished", bytes.size(), contracts::Fingerprint::sha256(bytes))));
         }},
        {"import_mime",
         [&] {
             return outcome(runtime.block_on(p.import_mime(
                 gone, contracts::MimeImport::of({}, contracts::SharedBytes::copy_of(mime("new"))))));
         }},
        {"delete_messages for good",
         [&] { return outcome(runtime.block_on(p.delete_messages({message}, true))); }},
        // An import's APPEND meets the folder gone only when it goes between the import's search and
        // its APPEND; this is how the server refuses it there.
        {"APPEND",
         [&]() -> std::expected<void, ProviderError> {
             auto session = runtime.block_on(p.session());
             if (!session) return std::unexpected(session.error());
             protocol::Command append("APPEND");
             append.string("Vanished").raw("()").literal(bytes);
             auto appended = runtime.block_on(session->client().run(std::move(append), limit));
             if (appended) return {};
             auto missing =
                 runtime.block_on(mail::refused_for_missing_folder(*session, "Vanished", appended.error()));
             if (!missing) return std::unexpected(missing.error());
             return std::unexpected(*missing ? ProviderError::not_found() : operation_failed());
         }},
    };
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.name);
        auto got = operation.run();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), ProviderError::not_found()) << got.error().message();
    }
}

// A message of a folder that is gone is gone with it; a folder made anew under the same name may
// hold another message under the same UID, so its stale reference deletes nothing.
TEST_F(MissingFolderPeer, PermanentDeletionTellsAGoneFolderFromOneMadeAnew) {
    const struct {
        const char* folder;
        bool deleted;
        bool made_anew;
        std::expected<void, ProviderError> want;
    } cases[] = {
        {"Deleted", true, false, std::unexpected(ProviderError::not_found())},
        {"MadeAnew", true, true, std::unexpected(ProviderError::conflict())},
        {"Kept", false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        on_server("CREATE", c.folder);
        const RemoteRef message = stored(c.folder, std::string("deletion-") + c.folder);
        const auto ref = mail::parse_message_id(message.remote_id);
        ASSERT_TRUE(ref);
        if (c.deleted) on_server("DELETE", c.folder);
        if (c.made_anew) {
            on_server("CREATE", c.folder);
            // The premise: the new folder has another UIDVALIDITY, and a message under the old UID.
            ASSERT_NE(uidvalidity(c.folder), ref->uidvalidity);
            (void)stored(c.folder, std::string("other-") + c.folder);
        }
        auto deleted = runtime_.block_on(provider_->delete_messages({message}, true));
        ASSERT_EQ(deleted.has_value(), c.want.has_value())
            << (deleted ? std::string("deleted") : deleted.error().message());
        if (!deleted) {
            EXPECT_EQ(deleted.error(), c.want.error());
        }
        if (c.made_anew) {
            auto page = runtime_.block_on(provider_->migration_page(folder(c.folder), std::nullopt));
            ASSERT_TRUE(page) << page.error().message();
            EXPECT_EQ(page->entries.size(), 1u);  // the other message stays
        }
        if (!c.deleted) {
            EXPECT_EQ(runtime_.block_on(provider_->fetch_mime(message)).error(), ProviderError::not_found());
        }
    }
}

}  // namespace
}  // namespace quorvane::imap::missing_folder_peer_test
