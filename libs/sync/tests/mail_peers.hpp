#pragma once
// The synchronisation against Dovecot (tests/peers/dovecot.sh) and Postfix (smtp.sh) through the real
// IMAP provider: the peers' spare users, a provider of account 1 signed in as one of them, what the
// server's folders hold, and the messages Postfix delivered.

#include <quorvane/contracts/account.hpp>
#include <quorvane/contracts/bytes.hpp>
#include <quorvane/contracts/credentials.hpp>
#include <quorvane/contracts/identity.hpp>
#include <quorvane/contracts/mail_provider.hpp>
#include <quorvane/contracts/message.hpp>
#include <quorvane/contracts/remote_records.hpp>
#include <quorvane/imap/provider.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/peer_env.hpp>
#include <quorvane/text/instant.hpp>
#include <quorvane/tls/reach.hpp>

#include "replay_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane::sync::testing {

// Dovecot's special-use folders of the peer; none exists until a test creates it.
inline const FolderNames dovecot_folders{
    .inbox = "INBOX", .drafts = "Unsent", .sent = "Outgoing", .trash = "Binned"};

inline std::string spare_user(const quorvane::testing::PeerEnv& dovecot, std::size_t index) {
    std::istringstream names(dovecot.values.at("spare_users"));
    std::vector<std::string> users{std::istream_iterator<std::string>(names), {}};
    return users.at(index);
}

// The index in spare_users of the spare mailbox `name`.
inline std::size_t spare_index(const quorvane::testing::PeerEnv& dovecot, std::string_view name) {
    std::istringstream names(dovecot.values.at("spare_users"));
    const std::vector<std::string> users{std::istream_iterator<std::string>(names), {}};
    return static_cast<std::size_t>(std::ranges::find(users, name) - users.begin());
}

// The IMAP provider of account 1, signed in as a spare user, sending through Postfix as that user.
inline std::shared_ptr<imap::ImapProvider> connect_provider(rt::Runtime& runtime,
                                                            const quorvane::testing::PeerEnv& dovecot,
                                                            const quorvane::testing::PeerEnv& smtp,
                                                            std::size_t index, bool add_smtp_login) {
    const auto user = spare_user(dovecot, index);
    const auto password = dovecot.values.at("spare_password");
    // Postfix asks its own Dovecot instance, which knows only the users added to its password file.
    if (add_smtp_login)
        quorvane::testing::add_password_line(
            std::filesystem::path(std::getenv("QUORVANE_PEER_SMTP")) / "auth" / "passwd",
            user + ":{PLAIN}" + password + "::::::");
    contracts::AccountSettings settings{.kind = contracts::AccountKind::Imap,
                                        .email = user + "@localhost",
                                        .display_name = user,
                                        .sync_window = contracts::SyncWindow::All{}};
    settings.endpoints = {{"imap_url", "imaps://localhost:" + dovecot.values.at("imaps_port")},
                          {"smtp_url", "smtps://localhost:" + smtp.values.at("smtps_port")}};
    auto provider = imap::ImapProvider::create(
        local(1), tls::Reach{.trust_anchors = tls::TrustAnchors::only(dovecot.ca_pem + smtp.ca_pem)});
    auto connected = runtime.block_on(provider->connect(
        settings,
        contracts::Credentials::Password{contracts::SecretString(user), contracts::SecretString(password)}));
    EXPECT_TRUE(connected) << connected.error().message();
    return provider;
}

// "<prefix>-" and a random number, unique to one run of a test on the shared peers.
inline std::string random_token(std::string_view prefix) {
    std::random_device device;
    return std::string(prefix) + "-" + std::to_string(device()) + "-" + std::to_string(device());
}

// Messages in Postfix's delivered mailbox whose Subject is `subject`.
inline std::size_t delivered(const quorvane::testing::PeerEnv& smtp, const std::string& subject) {
    namespace fs = std::filesystem;
    std::size_t count = 0;
    for (const auto* sub : {"new", "cur"}) {
        const fs::path dir = fs::path(smtp.values.at("maildir")) / sub;
        if (!fs::exists(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir)) {
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string text{std::istreambuf_iterator<char>(in), {}};
            count += text.find("Subject: " + subject + "\r\n") != std::string::npos ||
                     text.find("Subject: " + subject + "\n") != std::string::npos;
        }
    }
    return count;
}

// Waits until at least `count` such messages arrived; Postfix delivers after it answered the client.
inline void await_delivery(const quorvane::testing::PeerEnv& smtp, const std::string& subject,
                           std::size_t count) {
    for (int i = 0; i < 600 && delivered(smtp, subject) < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The peers' environments, skipping the test where they are not running, and what a test asks of the
// server through a provider of account 1.
class MailPeers : public ::testing::Test {
  protected:
    void SetUp() override {
        dovecot_ = quorvane::testing::load_peer_env("QUORVANE_PEER_DOVECOT");
        smtp_ = quorvane::testing::load_peer_env("QUORVANE_PEER_SMTP");
        if (!dovecot_ || !smtp_) GTEST_SKIP() << "the peers are not running: run this test through ctest";
    }

    std::shared_ptr<imap::ImapProvider> provider(std::size_t index, bool add_smtp_login) {
        return connect_provider(runtime_, *dovecot_, *smtp_, index, add_smtp_login);
    }

    // Creates the folders that are missing.
    void ensure_folders(imap::ImapProvider& p, std::vector<std::string> names) {
        auto listed = runtime_.block_on(p.list_folders());
        ASSERT_TRUE(listed) << listed.error().message();
        std::set<std::string> present;
        for (const auto& folder : *listed)
            present.insert(folder.remote.remote_id);
        for (auto& name : names) {
            if (present.contains(name)) continue;
            auto created = runtime_.block_on(p.create_folder(std::nullopt, name));
            ASSERT_TRUE(created) << created.error().message();
        }
    }

    contracts::RemoteRef append(imap::ImapProvider& p, std::string folder, std::string mime,
                                contracts::Flags flags = {}) {
        auto request =
            contracts::MimeImport::of({.received_at = *text::Instant::from_unix(1700000000), .flags = flags},
                                      contracts::SharedBytes(std::move(mime)));
        auto stored = runtime_.block_on(
            p.import_mime(contracts::RemoteRef{local(1), std::move(folder), std::nullopt}, request));
        EXPECT_TRUE(stored) << stored.error().message();
        return stored ? stored->target : contracts::RemoteRef{local(1), "missing", std::nullopt};
    }

    // How many messages of the server folder carry `subject`.
    std::size_t on_server(imap::ImapProvider& p, const std::string& folder, const std::string& subject) {
        auto listed = runtime_.block_on(p.sync_folder(contracts::RemoteRef{local(1), folder, std::nullopt},
                                                      std::nullopt, contracts::SyncWindow::All{}));
        EXPECT_TRUE(listed) << folder << ": " << listed.error().message();
        if (!listed) return 0;
        return static_cast<std::size_t>(std::ranges::count_if(
            listed->envelopes, [&](const contracts::RemoteEnvelope& e) { return e.subject == subject; }));
    }

    // Submits "<run>-sentinel" straight to Postfix and waits until it was delivered: submitted after a
    // test's messages, it arrives after them, and then every delivery of theirs has been counted.
    void await_sentinel(imap::ImapProvider& p, const std::string& run) {
        const std::string sentinel = run + "-sentinel";
        auto sent = runtime_.block_on(p.send(
            contracts::SharedBytes("From: me@peer.test\r\nTo: replay@peer.test\r\nSubject: " + sentinel +
                                   "\r\n\r\nlast\r\n"),
            contracts::SmtpEnvelope{.from = "me@peer.test", .to = {"replay@peer.test"}}, false));
        ASSERT_TRUE(sent) << sent.error().message();
        await_delivery(*smtp_, sentinel, 1);
    }

    rt::Runtime runtime_{2, 1};
    std::optional<quorvane::testing::PeerEnv> dovecot_, smtp_;
};

}  // namespace quorvane::sync::testing
