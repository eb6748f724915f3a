// The POP3 provider against Dovecot's POP3 on loopback (tests/peers/dovecot.sh), over STLS and
// implicit TLS, sending through Postfix (tests/peers/smtp.sh). Each test that fills or changes a
// mailbox has a user of its own (pop1 ... pop8) and writes the messages into that user's Maildir
// while the server runs; run through CTest.

#include "quorvane/pop3/provider.hpp"

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/peer_env.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::pop3 {
namespace {

namespace fs = std::filesystem;
using contracts::ProviderError;
using contracts::RemoteRef;

const contracts::LocalId account = *contracts::LocalId::from_row_id(11);

std::string text_of(const ProviderError& e) {
    return fmt::format("{}", e);
}

// Message `n` of a mailbox, CR LF throughout as a server stores it; lines that begin with a dot
// exercise the stuffing on the wire.
std::string message_text(int n) {
    return fmt::format(
        "Received: from relay.peer.test by mx.peer.test; Mon, 13 Nov 2023 10:{:02}:00 +0200\r\n"
        "From: Sender {} <sender{}@peer.test>\r\nTo: pop@localhost\r\nSubject: Message {}\r\n"
        "Date: Sun, 12 Nov 2023 10:00:00 +0000\r\nMessage-ID: <m{}@peer.test>\r\n\r\n"
        "Body of message {}.\r\n.\r\n..two dots\r\n.one dot\r\n{}\r\n",
        n % 60, n, n, n, n, n, std::string(static_cast<std::size_t>(n % 7) * 100, 'x'));
}

// The same files under the same names (which carry the flags), with the same content.
void expect_unchanged(const std::map<std::string, std::string>& before,
                      const std::map<std::string, std::string>& after) {
    std::vector<std::string> names_before, names_after;
    for (const auto& [name, content] : before)
        names_before.push_back(name);
    for (const auto& [name, content] : after)
        names_after.push_back(name);
    EXPECT_EQ(names_after, names_before);
    EXPECT_TRUE(after == before) << "a message's content changed";
}

class Pop3Peer : public ::testing::Test {
  protected:
    void SetUp() override {
        auto env = testing::load_peer_env("QUORVANE_PEER_DOVECOT");
        if (!env) GTEST_SKIP() << "the Dovecot peer is not running: run this test through ctest";
        peer_ = std::move(*env);
    }

    [[nodiscard]] tls::Reach transport() const {
        return tls::Reach{.trust_anchors = tls::TrustAnchors::only(peer_.ca_pem)};
    }

    [[nodiscard]] fs::path maildir(const std::string& user) const {
        return fs::path(peer_.values.at("home")) / user / "Maildir";
    }

    // Writes messages first..last into the user's mailbox, unread, in the order of their numbers.
    void seed(const std::string& user, int first, int last) {
        for (int n = first; n <= last; ++n) {
            const auto name = fmt::format("{}.M{}P1.peer:2,", 1700000000 + n, n);
            std::ofstream(maildir(user) / "cur" / name, std::ios::binary) << message_text(n);
        }
    }

    // Every file of the mailbox's cur and new folders with its name (which carries the flags) and
    // content: what must be the same after a migration.
    [[nodiscard]] std::map<std::string, std::string> snapshot(const std::string& user) const {
        std::map<std::string, std::string> files;
        for (const char* folder : {"cur", "new"}) {
            for (const auto& entry : fs::directory_iterator(maildir(user) / folder)) {
                std::ifstream in(entry.path(), std::ios::binary);
                std::ostringstream content;
                content << in.rdbuf();
                files[std::string(folder) + "/" + entry.path().filename().string()] = content.str();
            }
        }
        return files;
    }

    [[nodiscard]] contracts::AccountSettings settings(const std::string& port_key) const {
        const std::string scheme = port_key == "pop3s_port" ? "pop3s" : "pop3+starttls";
        return contracts::AccountSettings{
            .kind = contracts::AccountKind::Pop3,
            .sync_window = contracts::SyncWindow::All{},
            .endpoints = {{"pop3_url", fmt::format("{}://localhost:{}", scheme, peer_.port(port_key))},
                          {"smtp_url", "smtps://localhost:465"}}};
    }

    [[nodiscard]] contracts::Credentials credentials(const std::string& user,
                                                     std::string password = {}) const {
        return contracts::Credentials::Password{
            contracts::SecretString(user),
            contracts::SecretString(password.empty() ? peer_.values.at("pop_password") : password)};
    }

    std::shared_ptr<Pop3Provider> connected(const std::string& user,
                                            const std::string& port_key = "pop3_port") {
        auto p = Pop3Provider::create(account, transport());
        auto info = runtime_.block_on(p->connect(settings(port_key), credentials(user)));
        EXPECT_TRUE(info) << text_of(info.error());
        return p;
    }

    // Every page of the Inbox, in order.
    std::vector<contracts::MigrationPage> all_pages(const std::shared_ptr<Pop3Provider>& p) {
        std::vector<contracts::MigrationPage> pages;
        std::optional<std::string> cursor;
        do {
            auto page = runtime_.block_on(p->migration_page(p->inbox_ref(), cursor));
            EXPECT_TRUE(page) << text_of(page.error());
            if (!page) break;
            cursor = page->next;
            pages.push_back(std::move(*page));
        } while (cursor);
        return pages;
    }

    testing::PeerEnv peer_;
    rt::Runtime runtime_{2, 1};
};

TEST_F(Pop3Peer, SignInOverStlsAndImplicitTls) {
    seed("pop1", 1, 2);
    for (const std::string port_key : {"pop3_port", "pop3s_port"}) {
        SCOPED_TRACE(port_key);
        auto p = Pop3Provider::create(account, transport());
        auto right = runtime_.block_on(p->connect(settings(port_key), credentials("pop1")));
        ASSERT_TRUE(right) << text_of(right.error());
        EXPECT_EQ(right->capabilities, Pop3Provider::fixed_capabilities());
        auto identity = runtime_.block_on(p->migration_identity());
        ASSERT_TRUE(identity);
        EXPECT_EQ(*identity,
                  std::optional<std::string>(fmt::format("pop3:localhost:{}:pop1", peer_.port(port_key))));

        auto fresh = Pop3Provider::create(account, transport());
        auto wrong =
            runtime_.block_on(fresh->connect(settings(port_key), credentials("pop1", "not-the-password")));
        ASSERT_FALSE(wrong);
        EXPECT_EQ(text_of(wrong.error()), "Sign in required");
        // A failed connect leaves the provider as it was: still not connected.
        EXPECT_EQ(runtime_.block_on(fresh->migration_identity()).error(),
                  ProviderError::auth(contracts::AuthKind::SignInRequired));
    }
    // A server certificate the anchors do not trust.
    auto untrusting = Pop3Provider::create(
        account,
        tls::Reach{.trust_anchors = tls::TrustAnchors::only(testing::TestCa::instance().certificate_pem())});
    auto stls = runtime_.block_on(untrusting->connect(settings("pop3_port"), credentials("pop1")));
    ASSERT_FALSE(stls);
    EXPECT_EQ(text_of(stls.error()),
              "TLS certificate validation failed: Check the POP3 hostname and certificate. Encryption was "
              "not disabled.");
}

TEST_F(Pop3Peer, InventoryCheckpointAndRetrievalByteForByte) {
    seed("pop2", 1, 250);
    auto p = connected("pop2", "pop3s_port");
    const auto before = snapshot("pop2");

    // Synchronisation in batches of 100 with the checkpoint of the batch before.
    std::optional<std::string> checkpoint;
    std::vector<std::size_t> sizes;
    std::vector<contracts::RemoteEnvelope> envelopes;
    for (int batch = 0; batch < 4; ++batch) {
        auto synced =
            runtime_.block_on(p->sync_folder(p->inbox_ref(), checkpoint, contracts::SyncWindow::All{}));
        ASSERT_TRUE(synced) << text_of(synced.error());
        sizes.push_back(synced->envelopes.size());
        envelopes.insert(envelopes.end(), synced->envelopes.begin(), synced->envelopes.end());
        checkpoint = synced->checkpoint;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50, 0}));
    auto stored = read_checkpoint(*checkpoint);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->after, envelopes.back().remote.remote_id);
    EXPECT_FALSE(stored->days);

    // Every message retrieved exactly as stored, with the Received date as its receipt time.
    std::set<std::string> subjects;
    for (const auto& envelope : envelopes) {
        auto exported = runtime_.block_on(p->export_mime(envelope.remote));
        ASSERT_TRUE(exported) << text_of(exported.error());
        const int n = std::stoi(envelope.subject.substr(std::string("Message ").size()));
        EXPECT_EQ(exported->mime, message_text(n)) << envelope.subject;
        EXPECT_EQ(exported->mime.size(), envelope.size);
        EXPECT_EQ(text::format_rfc3339(exported->meta.received_at),
                  fmt::format("2023-11-13T08:{:02}:00Z", n % 60));
        EXPECT_EQ(exported->meta.received_at, envelope.received_at);
        EXPECT_EQ(exported->meta.flags, contracts::Flags{});
        subjects.insert(envelope.subject);
    }
    EXPECT_EQ(subjects.size(), 250u);

    // Envelopes of chosen messages, in the order asked; one the server does not hold is left out.
    auto chosen = runtime_.block_on(p->fetch_envelopes(
        p->inbox_ref(), {envelopes[7].remote.remote_id, "NOSUCHUID", envelopes[3].remote.remote_id}));
    ASSERT_TRUE(chosen) << text_of(chosen.error());
    ASSERT_EQ(chosen->size(), 2u);
    EXPECT_EQ((*chosen)[0].subject, envelopes[7].subject);
    EXPECT_EQ((*chosen)[1].subject, envelopes[3].subject);

    // Nothing was deleted, marked or moved by any of it.
    expect_unchanged(before, snapshot("pop2"));
}

TEST_F(Pop3Peer, MigrationPagesAndAMailboxThatChangesMeanwhile) {
    seed("pop3", 1, 201);
    auto p = connected("pop3");
    auto first = runtime_.block_on(p->migration_page(p->inbox_ref(), std::nullopt));
    ASSERT_TRUE(first) << text_of(first.error());
    ASSERT_EQ(first->entries.size(), 200u);
    ASSERT_TRUE(first->next);

    // A message delivered while the inventory runs does not stop it: it comes with a later page.
    seed("pop3", 202, 202);
    auto second = runtime_.block_on(p->migration_page(p->inbox_ref(), first->next));
    ASSERT_TRUE(second) << text_of(second.error());
    EXPECT_EQ(second->entries.size(), 2u);
    EXPECT_FALSE(second->next);
    std::set<std::string> seen;
    for (const auto* page : {&*first, &*second}) {
        for (const auto& ref : page->entries) {
            EXPECT_EQ(ref.account_id, account);
            EXPECT_FALSE(ref.remote_rev);
            EXPECT_TRUE(seen.insert(ref.remote_id).second) << ref.remote_id;
        }
    }
    EXPECT_EQ(seen.size(), 202u);

    // One removed among the messages already paged invalidates the cursor.
    fs::remove(maildir("pop3") / "cur" / fmt::format("{}.M{}P1.peer:2,", 1700000000 + 5, 5));
    auto after_removal = runtime_.block_on(p->migration_page(p->inbox_ref(), first->next));
    ASSERT_FALSE(after_removal);
    EXPECT_EQ(after_removal.error(), ProviderError::conflict());
}

TEST_F(Pop3Peer, MailboxUnchangedAfterAMigration) {
    seed("pop4", 1, 30);
    // Two more delivered to new/, as a mail server drops them.
    for (int n = 31; n <= 32; ++n)
        std::ofstream(maildir("pop4") / "new" / fmt::format("{}.M{}P1.peer", 1700000000 + n, n),
                      std::ios::binary)
            << message_text(n);
    auto p = connected("pop4");
    // Let the server take in the new messages (its first session moves them to cur/) before the
    // snapshot, so only what the migration does is compared.
    (void)runtime_.block_on(p->migration_page(p->inbox_ref(), std::nullopt));
    const auto before = snapshot("pop4");
    for (const auto& page : all_pages(p)) {
        for (const auto& ref : page.entries) {
            auto exported = runtime_.block_on(p->export_mime(ref));
            ASSERT_TRUE(exported) << text_of(exported.error());
        }
    }
    expect_unchanged(before, snapshot("pop4"));
}

// With Postfix as the account's outgoing server, signed in with the POP3 user's own name and password.
class Pop3SmtpPeer : public Pop3Peer {
  protected:
    void SetUp() override {
        Pop3Peer::SetUp();
        if (IsSkipped()) return;
        auto env = testing::load_peer_env("QUORVANE_PEER_SMTP");
        if (!env) GTEST_SKIP() << "the SMTP peer is not running: run this test through ctest";
        smtp_ = std::move(*env);
        testing::add_password_line(std::string(std::getenv("QUORVANE_PEER_SMTP")) + "/auth/passwd",
                                   user_ + ":{PLAIN}" + peer_.values.at("pop_password") + "::::::");
    }

    [[nodiscard]] tls::Reach transport() const {
        return tls::Reach{.trust_anchors = tls::TrustAnchors::only(peer_.ca_pem + smtp_.ca_pem)};
    }

    [[nodiscard]] contracts::AccountSettings smtp_settings() const {
        auto out = settings("pop3s_port");
        out.endpoints["smtp_url"] = fmt::format("smtps://localhost:{}", smtp_.port("smtps_port"));
        return out;
    }

    // The delivered message that holds `token`, waiting up to 30 s for Postfix to store it.
    [[nodiscard]] std::string delivered(const std::string& token) const {
        const fs::path maildir = smtp_.values.at("maildir");
        for (int i = 0; i < 300; ++i) {
            for (const char* sub : {"new", "cur"}) {
                if (!fs::exists(maildir / sub)) continue;
                for (const auto& entry : fs::directory_iterator(maildir / sub)) {
                    std::ifstream in(entry.path(), std::ios::binary);
                    std::string text((std::istreambuf_iterator<char>(in)), {});
                    if (text.find(token) != std::string::npos) return text;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return {};
    }

    const std::string user_ = "pop5";
    testing::PeerEnv smtp_;
};

TEST_F(Pop3SmtpPeer, VerifySettingsChecksTheOutgoingServerToo) {
    auto p = Pop3Provider::create(account, transport());
    auto verified = runtime_.block_on(p->verify_settings(smtp_settings(), credentials(user_)));
    ASSERT_TRUE(verified) << text_of(verified.error());
    EXPECT_EQ(verified->endpoints.at("pop3_url"),
              fmt::format("pop3s://localhost:{}", peer_.port("pop3s_port")));
    EXPECT_EQ(verified->endpoints.at("smtp_url"),
              fmt::format("smtps://localhost:{}", smtp_.port("smtps_port")));
    // Verification leaves the provider connected with what worked.
    EXPECT_EQ(
        *runtime_.block_on(p->migration_identity()),
        std::optional<std::string>(fmt::format("pop3:localhost:{}:{}", peer_.port("pop3s_port"), user_)));

    // The incoming server accepts, the outgoing one does not: verification fails with its answer.
    const struct {
        const char* name;
        std::string smtp_url;
        contracts::Credentials credentials;
        std::optional<ProviderError> expected;
    } refusals[] = {
        // pop7 signs in to POP3, but Postfix does not know it.
        {"SMTP sign-in refused", fmt::format("smtps://localhost:{}", smtp_.port("smtps_port")),
         credentials("pop7"), ProviderError::auth(contracts::AuthKind::SignInRequired)},
        // Dovecot's POP3 port, where no SMTP server answers.
        {"no SMTP server", fmt::format("smtps://localhost:{}", peer_.port("pop3s_port")), credentials(user_),
         std::nullopt},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        auto candidate = smtp_settings();
        candidate.endpoints["smtp_url"] = refusal.smtp_url;
        auto fresh = Pop3Provider::create(account, transport());
        auto refused = runtime_.block_on(fresh->verify_settings(candidate, refusal.credentials));
        ASSERT_FALSE(refused);
        if (refusal.expected) {
            EXPECT_EQ(refused.error(), *refusal.expected);
        }
    }
}

TEST_F(Pop3SmtpPeer, SendGoesOutThroughTheAccountsSmtpServer) {
    const std::string token = fmt::format("{}-{}", ::getpid(), std::time(nullptr));
    const std::string mime = "From: <" + user_ + "@localhost>\r\nTo: <" + smtp_.values.at("recipient") +
                             ">\r\nSubject: sent from POP3 " + token + "\r\n\r\n.leading dot\r\nbody\r\n";
    const contracts::SmtpEnvelope envelope{.from = user_ + "@localhost",
                                           .to = {smtp_.values.at("recipient")}};

    // Not connected: nothing to send with.
    auto unconnected = Pop3Provider::create(account, transport());
    EXPECT_EQ(runtime_.block_on(unconnected->send(contracts::SharedBytes(mime), envelope, false)).error(),
              ProviderError::auth(contracts::AuthKind::SignInRequired));

    auto p = Pop3Provider::create(account, transport());
    auto info = runtime_.block_on(p->connect(smtp_settings(), credentials(user_)));
    ASSERT_TRUE(info) << text_of(info.error());
    // The submission's envelope rule holds here too; nothing reaches the server.
    auto refused = runtime_.block_on(p->send(
        contracts::SharedBytes(mime), {.from = envelope.from, .to = {"b@peer.test> NOTIFY=NEVER"}}, false));
    EXPECT_EQ(refused.error(), ProviderError::invalid("Invalid SMTP envelope"));

    // Keeping a copy in Sent is asked for, but a POP3 account has no Sent folder: the receipt names
    // no stored message, and the mailbox on the POP3 server is left as it was.
    const auto before = snapshot(user_);
    auto receipt = runtime_.block_on(p->send(contracts::SharedBytes(mime), envelope, true));
    ASSERT_TRUE(receipt) << text_of(receipt.error());
    EXPECT_FALSE(receipt->remote);
    const std::string arrived = delivered(token);
    ASSERT_FALSE(arrived.empty()) << "not delivered";
    // Postfix stores lines with LF ends; the body arrives unstuffed.
    EXPECT_NE(arrived.find("\n\n.leading dot\nbody\n"), std::string::npos) << arrived;
    expect_unchanged(before, snapshot(user_));
}

}  // namespace
}  // namespace quorvane::pop3
