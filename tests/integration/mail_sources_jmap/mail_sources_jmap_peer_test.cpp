// Migrations from a real IMAP source and a real POP3 source, both served by Dovecot on loopback
// (tests/peers/dovecot.sh), through the migration engine into the workspace provider on the scripted
// JMAP server: every message arrives byte for byte in the folder of the same path with its flags and
// keywords, every item is verified, and a second run finds everything present and imports nothing.

#include "jmap_migration.hpp"
#include "quorvane/imap/provider.hpp"
#include "quorvane/pop3/provider.hpp"

#include <quorvane/testing/peer_env.hpp>

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace quorvane::jmap_migration {
namespace {

namespace fs = std::filesystem;
using testing::JmapScript;

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

class MailSourcesJmapPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        auto env = quorvane::testing::load_peer_env("QUORVANE_PEER_DOVECOT");
        if (!env) GTEST_SKIP() << "the Dovecot peer is not running: run this test through ctest";
        peer_ = std::move(*env);
        target_server_->script([](JmapScript& s) {
            s.account_id = "B7";
            s.mailboxes = {testing::mailbox_record("Mi", "Inbox", "inbox"),
                           testing::mailbox_record("Mt", "Trash", "trash")};
        });
    }

    [[nodiscard]] tls::Reach transport() const {
        return tls::Reach{.trust_anchors = tls::TrustAnchors::only(peer_.ca_pem)};
    }

    // The IMAP provider signed in to the spare mailbox `user` over implicit TLS; null when that fails.
    std::shared_ptr<imap::ImapProvider> imap_source(const std::string& user) {
        contracts::AccountSettings settings{.kind = contracts::AccountKind::Imap,
                                            .email = user + "@localhost",
                                            .display_name = user,
                                            .sync_window = contracts::SyncWindow::All{}};
        settings.endpoints = {{"imap_url", fmt::format("imaps://localhost:{}", peer_.port("imaps_port"))},
                              {"smtp_url", "smtps://localhost:1"}};
        auto source = imap::ImapProvider::create(*contracts::LocalId::from_row_id(1), transport());
        auto connected = runtime_.block_on(source->connect(
            settings,
            contracts::Credentials::Password{contracts::SecretString(user),
                                             contracts::SecretString(peer_.values.at("spare_password"))}));
        EXPECT_TRUE(connected) << connected.error().message();
        return connected ? source : nullptr;
    }

    // The keywords the destination stored, by the Subject of each message.
    std::map<std::string, std::set<std::string>> keywords_by_subject() {
        std::map<std::string, std::set<std::string>> out;
        target_server_->script([&](JmapScript& s) {
            for (const auto& email : s.mail_store.emails) {
                const std::string& bytes = s.blobs.at(email.blob_id);
                const auto at = bytes.find("Subject: ");
                const std::string subject = bytes.substr(at + 9, bytes.find("\r\n", at) - at - 9);
                for (const auto& [keyword, on] : email.keywords)
                    out[subject].insert(keyword);
                out[subject];
            }
        });
        return out;
    }

    std::size_t stored() {
        std::size_t count = 0;
        target_server_->script([&](JmapScript& s) { count = s.mail_store.emails.size(); });
        return count;
    }

    rt::Runtime runtime_{2, 1};
    quorvane::testing::TempDir dir_{"mail-sources-jmap"};
    std::unique_ptr<testing::FakeJmapServer> target_server_ = testing::FakeJmapServer::start();
    quorvane::testing::PeerEnv peer_;
};

std::string message(const std::string& subject, const std::string& body) {
    return fmt::format(
        "From: Bob <bob@peer.test>\r\nTo: heidi@localhost\r\nSubject: {0}\r\n"
        "Date: Mon, 13 Nov 2023 10:00:00 +0000\r\nMessage-ID: <{1}@peer.test>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\n{2}\r\n",
        subject, std::hash<std::string>{}(subject), body);
}

TEST_F(MailSourcesJmapPeer, ImapFoldersFlagsAndKeywordsArriveVerifiedAndOnce) {
    // A spare mailbox of its own, filled over IMAP: the Inbox, a folder and a non-ASCII subfolder.
    const std::string user = words(peer_.values.at("spare_users")).at(4);
    auto source = imap_source(user);
    ASSERT_TRUE(source);

    const auto folder = [&](const std::optional<contracts::RemoteRef>& parent, const std::string& name) {
        auto created = runtime_.block_on(source->create_folder(parent, name));
        EXPECT_TRUE(created) << created.error().message();
        return created ? created->remote
                       : contracts::RemoteRef{source->account_id(), "missing", std::nullopt};
    };
    const contracts::RemoteRef inbox{source->account_id(), "INBOX", std::nullopt};
    const auto archive = folder(std::nullopt, "Archiv");
    const auto greetings = folder(archive, "Grüße aus Köln");
    struct Seed {
        contracts::RemoteRef where;
        std::string subject;
        contracts::Flags flags;
        std::vector<std::string> keywords;
        std::set<std::string> expected;  // the destination's keywords
    };
    const std::vector<Seed> seeds{
        {inbox, "Lunch", {.seen = true, .flagged = true}, {"Projekt"}, {"$seen", "$flagged", "projekt"}},
        {inbox,
         "Report",
         {.answered = true, .forwarded = true},
         std::vector<std::string>{"$Label1", "Work"},
         {"$answered", "$forwarded", "$label1", "work"}},
        {inbox, "Unread", {}, {}, {}},
        {archive, "Old thread", {.seen = true}, {}, {"$seen"}},
        {greetings, "Viele Grüße", {.seen = true, .junk = true}, {"Familie"}, {"$seen", "$junk", "familie"}},
        {greetings, "Draft reply", {.draft = true}, {}, {"$draft"}},
    };
    for (const auto& seed : seeds) {
        auto request = contracts::MimeImport::of(
            {.received_at = *text::Instant::from_unix(1700000000),
             .flags = seed.flags,
             .keywords = seed.keywords},
            contracts::SharedBytes(message(seed.subject, "Body of " + seed.subject)));
        auto outcome = runtime_.block_on(source->import_mime(seed.where, request));
        ASSERT_TRUE(outcome) << outcome.error().message();
    }
    const auto before = contents(runtime_, *source);

    auto destination = connect(runtime_, *target_server_, 2);
    const auto outcome = migrate(runtime_, dir_.path(), source, destination);
    EXPECT_EQ(outcome.state, "completed");
    EXPECT_EQ(outcome.total, seeds.size());
    EXPECT_EQ(outcome.verified, seeds.size());
    EXPECT_EQ(outcome.failed, 0u);

    // The Inbox maps onto the destination's by its role; the others keep their paths, with the
    // server's hierarchy delimiter (Dovecot's Maildir++ ".") turned into the destination's "/".
    const auto after = contents(runtime_, *destination);
    ASSERT_EQ(before.size(), 3u);
    const std::map<std::string, std::string> paths{
        {"INBOX", "Inbox"}, {"Archiv", "Archiv"}, {"Archiv.Grüße aus Köln", "Archiv/Grüße aus Köln"}};
    for (const auto& [source_path, target_path] : paths) {
        SCOPED_TRACE(source_path);
        ASSERT_TRUE(before.contains(source_path));
        ASSERT_TRUE(after.contains(target_path));
        EXPECT_EQ(after.at(target_path), before.at(source_path));
    }
    EXPECT_EQ(stored(), seeds.size());
    const auto keywords = keywords_by_subject();
    for (const auto& seed : seeds) {
        SCOPED_TRACE(seed.subject);
        EXPECT_EQ(keywords.at(seed.subject), seed.expected);
    }
    // The source's received time (its INTERNALDATE) is the destination's.
    target_server_->script([](JmapScript& s) {
        for (const auto& email : s.mail_store.emails)
            EXPECT_EQ(email.received_at, "2023-11-14T22:13:20Z");
    });

    // Reading left the source as it was: the unread message is still unread.
    EXPECT_EQ(contents(runtime_, *source), before);
    auto page = runtime_.block_on(source->migration_page(inbox, std::nullopt));
    ASSERT_TRUE(page);
    for (const auto& ref : page->entries) {
        auto exported = runtime_.block_on(source->export_mime(ref));
        ASSERT_TRUE(exported);
        const std::string bytes(exported->mime.begin(), exported->mime.end());
        if (bytes.find("Subject: Unread\r\n") != std::string::npos) {
            EXPECT_FALSE(exported->meta.flags.seen);
        }
    }

    // A second run with a journal of its own imports nothing again.
    quorvane::testing::TempDir again{"mail-sources-jmap-again"};
    const auto second = migrate(runtime_, again.path(), source, destination);
    EXPECT_EQ(second.state, "completed");
    EXPECT_EQ(second.already_present, seeds.size());
    EXPECT_EQ(second.failed, 0u);
    EXPECT_EQ(stored(), seeds.size());
}

TEST_F(MailSourcesJmapPeer, MaildirHierarchyAndTwinsArriveApart) {
    // A spare mailbox of its own, filled on disk as Maildir++: folders whose parents exist only as
    // their path, two folders named Wien under different parents, a folder named like a role below
    // a folder of the user's own, and two messages in the Inbox with the same bytes but other flags.
    const std::string user = words(peer_.values.at("spare_users")).at(6);
    const fs::path maildir = fs::path(peer_.values.at("home")) / user / "Maildir";
    const std::string owner = peer_.values.at("maildir_owner");
    const passwd* pw = ::getpwnam(owner.substr(0, owner.find(':')).c_str());
    const group* gr = ::getgrnam(owner.substr(owner.find(':') + 1).c_str());
    const auto own = [&](const fs::path& path) {
        if (pw && gr) (void)::chown(path.c_str(), pw->pw_uid, gr->gr_gid);
    };
    int serial = 0;
    const auto put = [&](const std::string& folder, const std::string& subject, const std::string& flags) {
        const fs::path dir = folder.empty() ? maildir : maildir / ("." + folder);
        for (const char* sub : {"cur", "new", "tmp"}) {
            fs::create_directories(dir / sub);
            own(dir / sub);
        }
        own(dir);
        ++serial;
        const fs::path file =
            dir / "cur" / fmt::format("{}.M{}P3.peer:2,{}", 1700000000 + serial, serial, flags);
        std::ofstream(file, std::ios::binary) << message(subject, "Body of " + subject);
        own(file);
    };
    put("", "Twin", "S");
    put("", "Twin", "F");
    put("Klanten.&ANY-sterreich.Wien", "Wien in Oostenrijk", "S");
    put("Klanten.Wien", "Wien bij Klanten", "S");
    put("Leveranciers.Wien", "Wien bij Leveranciers", "S");
    put("Projecten.Inbox", "Projectpost", "S");

    auto source = imap_source(user);
    ASSERT_TRUE(source);
    const auto before = contents(runtime_, *source);

    auto destination = connect(runtime_, *target_server_, 2);
    const auto outcome = migrate(runtime_, dir_.path(), source, destination);
    EXPECT_EQ(outcome.state, "completed");
    EXPECT_EQ(outcome.total, 6u);
    EXPECT_EQ(outcome.verified, 6u);
    EXPECT_EQ(outcome.failed, 0u);

    // Every folder keeps its place; the parents that exist only as a path arrive as empty folders.
    const auto after = contents(runtime_, *destination);
    const std::map<std::string, std::string> paths{{"INBOX", "Inbox"},
                                                   {"Klanten", "Klanten"},
                                                   {"Klanten.Österreich", "Klanten/Österreich"},
                                                   {"Klanten.Österreich.Wien", "Klanten/Österreich/Wien"},
                                                   {"Klanten.Wien", "Klanten/Wien"},
                                                   {"Leveranciers", "Leveranciers"},
                                                   {"Leveranciers.Wien", "Leveranciers/Wien"},
                                                   {"Projecten", "Projecten"},
                                                   {"Projecten.Inbox", "Projecten/Inbox"}};
    ASSERT_EQ(before.size(), paths.size());
    for (const auto& [source_path, target_path] : paths) {
        SCOPED_TRACE(source_path);
        ASSERT_TRUE(before.contains(source_path));
        ASSERT_TRUE(after.contains(target_path));
        EXPECT_EQ(after.at(target_path), before.at(source_path));
    }
    EXPECT_EQ(after.at("Inbox").size(), 2u);
    EXPECT_FALSE(after.contains("Wien"));

    // The twins are two messages, each with its own flags.
    EXPECT_EQ(stored(), 6u);
    std::multiset<std::set<std::string>> twins;
    target_server_->script([&](JmapScript& s) {
        for (const auto& email : s.mail_store.emails) {
            if (s.blobs.at(email.blob_id).find("Subject: Twin\r\n") == std::string::npos) continue;
            std::set<std::string> keywords;
            for (const auto& [keyword, on] : email.keywords)
                keywords.insert(keyword);
            twins.insert(keywords);
        }
    });
    EXPECT_EQ(twins, (std::multiset<std::set<std::string>>{{"$seen"}, {"$flagged"}}));

    // A second run over the same journal finds each twin's own copy.
    const auto second = migrate(runtime_, dir_.path(), source, destination);
    EXPECT_EQ(second.state, "completed");
    EXPECT_EQ(second.already_present, 6u);
    EXPECT_EQ(second.failed, 0u);
    EXPECT_EQ(stored(), 6u);
}

TEST_F(MailSourcesJmapPeer, Pop3InboxThroughStlsArrivesVerifiedAndOnce) {
    // pop8 is this test's own mailbox, filled on disk: more messages than one migration page holds,
    // and lines that start with a dot, which POP3 carries stuffed.
    const std::string user = "pop8";
    const fs::path cur = fs::path(peer_.values.at("home")) / user / "Maildir" / "cur";
    const std::string owner = peer_.values.at("maildir_owner");
    const passwd* pw = ::getpwnam(owner.substr(0, owner.find(':')).c_str());
    const group* gr = ::getgrnam(owner.substr(owner.find(':') + 1).c_str());
    std::vector<std::string> seeded;
    for (int n = 1; n <= 205; ++n) {
        seeded.push_back(message(fmt::format("POP message {}", n),
                                 fmt::format(".dot {0}\r\n..two\r\n{1}", n, std::string(n % 7 * 60, 'p'))));
        const fs::path file = cur / fmt::format("{}.M{}P2.peer:2,", 1700000000 + n, n);
        std::ofstream(file, std::ios::binary) << seeded.back();
        if (pw && gr) (void)::chown(file.c_str(), pw->pw_uid, gr->gr_gid);
    }
    std::ranges::sort(seeded);

    contracts::AccountSettings settings{.kind = contracts::AccountKind::Pop3,
                                        .sync_window = contracts::SyncWindow::All{}};
    settings.endpoints = {{"pop3_url", fmt::format("pop3+starttls://localhost:{}", peer_.port("pop3_port"))},
                          {"smtp_url", "smtps://localhost:1"}};
    auto source = pop3::Pop3Provider::create(*contracts::LocalId::from_row_id(1), transport());
    auto connected = runtime_.block_on(source->connect(
        settings,
        contracts::Credentials::Password{contracts::SecretString(user),
                                         contracts::SecretString(peer_.values.at("pop_password"))}));
    ASSERT_TRUE(connected) << connected.error().message();

    auto destination = connect(runtime_, *target_server_, 2);
    const auto outcome = migrate(runtime_, dir_.path(), source, destination);
    EXPECT_EQ(outcome.state, "completed");
    EXPECT_EQ(outcome.total, seeded.size());
    EXPECT_EQ(outcome.verified, seeded.size());
    EXPECT_EQ(outcome.failed, 0u);
    const auto after = contents(runtime_, *destination);
    EXPECT_EQ(after.at("Inbox"), seeded);
    EXPECT_EQ(stored(), seeded.size());

    quorvane::testing::TempDir again{"mail-sources-jmap-again"};
    const auto second = migrate(runtime_, again.path(), source, destination);
    EXPECT_EQ(second.state, "completed");
    EXPECT_EQ(second.already_present, seeded.size());
    EXPECT_EQ(second.failed, 0u);
    EXPECT_EQ(stored(), seeded.size());
}

}  // namespace
}  // namespace quorvane::jmap_migration
