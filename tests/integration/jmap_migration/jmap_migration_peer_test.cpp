// A migration from a real JMAP account (Cyrus 3.6 behind its HTTPS front, tests/peers/cyrus.sh) into
// a workspace account on the scripted JMAP server, through the migration engine. The messages are
// put into Cyrus first through the front's lane that takes "ifInState" out of Email/import, which
// Cyrus refuses; the migration itself reads Cyrus on the plain path.

#include "jmap_migration.hpp"

#include <quorvane/testing/fake_jmap_server.hpp>
#include <quorvane/testing/peer_env.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <fmt/format.h>

#include <random>

namespace quorvane::jmap_migration {
namespace {

using testing::JmapScript;

// Overload for a server given by URL and certificate, so that one function reaches both Cyrus and
// the scripted server. A failed connection is recorded with EXPECT, because ASSERT cannot be used
// in a function that returns a value; the provider is returned even then, and the caller's next
// calls run on it.
std::shared_ptr<jmap::JmapProvider> connect(rt::Runtime& runtime, std::int64_t account,
                                            std::string session_url, std::string ca, std::string user,
                                            std::string password) {
    jmap::transport::ClientOptions o;
    // The certificate passed in replaces the default trust anchors, so each caller must hand over
    // the CA of the very server it names.
    o.trust_anchors = tls::TrustAnchors::only(ca);
    o.total_timeout = std::chrono::seconds(60);
    auto provider =
        jmap::JmapProvider::create(*contracts::LocalId::from_row_id(account), runtime.executor(), o);
    contracts::AccountSettings settings{.kind = contracts::AccountKind::Vantrel,
                                        .email = user,
                                        .display_name = "user",
                                        .colour = "#000000",
                                        .sync_window = contracts::SyncWindow::All{},
                                        .endpoints = {{"jmap_session_url", std::move(session_url)}}};
    auto info = runtime.block_on(provider->connect(
        settings,
        contracts::Credentials::Password{contracts::SecretString(user), contracts::SecretString(password)}));
    EXPECT_TRUE(info) << info.error().message();
    return provider;
}

TEST(JmapMigrationCyrusPeer, MessagesOfCyrusArriveVerifiedInTheScriptedAccount) {
    auto env = testing::load_peer_env("QUORVANE_PEER_CYRUS");
    ASSERT_TRUE(env) << "QUORVANE_PEER_CYRUS is not set; run this test through ctest";
    rt::Runtime runtime{2, 1};
    testing::TempDir dir{"jmap-migration-cyrus"};
    const std::string user = env->values["user"];
    const std::string password = env->values["password"];
    // Writer and source are the same Cyrus account under the same local id, 1; only the session
    // URL differs.
    auto writer = connect(runtime, 1, env->values["base_url"] + "lane/unguarded-import/jmap/", env->ca_pem,
                          user, password);
    std::random_device random;
    // The folder stays in Cyrus after the test, so each run needs a name of its own: a draw of
    // 0x2a gives "migrated-0000002a". A reused name would break the count of five at the end.
    const std::string name = fmt::format("migrated-{:08x}", random());
    auto folder = runtime.block_on(writer->create_folder(std::nullopt, name));
    ASSERT_TRUE(folder) << folder.error().message();
    for (int i = 0; i < 5; ++i) {
        const std::string bytes = fmt::format(
            "From: {0}\r\nTo: {0}\r\nSubject: migrated {1}\r\nMessage-ID: <m{1}.{2}@peer.test>\r\n\r\n"
            "Body {1}\r\n",
            user, i, name);
        // Arrival times run one second apart from 2024-01-01T00:00:00Z, and messages 0, 2 and 4
        // are marked seen.
        auto imported = runtime.block_on(writer->import_mime(
            folder->remote,
            contracts::MimeImport::of(
                contracts::MessageMeta{.received_at = *text::Instant::from_unix(1704067200 + i),
                                       .flags = {.seen = i % 2 == 0},
                                       .keywords = {}},
                contracts::SharedBytes(bytes))));
        ASSERT_TRUE(imported) << imported.error().message();
    }

    auto server = testing::FakeJmapServer::start();
    // None of these folders bears the random name, so the migration has to create that one itself.
    server->script([](JmapScript& s) {
        s.mailboxes = {testing::mailbox_record("Mi", "Inbox", "inbox"),
                       testing::mailbox_record("Md", "Drafts", "drafts"),
                       testing::mailbox_record("Ms", "Sent", "sent"),
                       testing::mailbox_record("Mt", "Trash", "trash"),
                       testing::mailbox_record("Mj", "Junk", "junk"),
                       testing::mailbox_record("Ma", "Archive", "archive")};
    });
    auto source = connect(runtime, 1, env->values["session_url"], env->ca_pem, user, password);
    auto destination = connect(runtime, 2, server->session_url(),
                               testing::TestCa::instance().certificate_pem(), "user", "secret");
    const auto outcome = migrate(runtime, dir.path(), source, destination);
    EXPECT_EQ(outcome.state, "completed");
    // A lower bound, since the run takes every mail folder of the account, including what earlier
    // runs left there.
    EXPECT_GE(outcome.verified, 5u);
    EXPECT_EQ(outcome.failed, 0u);

    const auto before = contents(runtime, *source);
    const auto after = contents(runtime, *destination);
    // Stops here if the folder is absent, as at() below would throw.
    ASSERT_TRUE(after.contains(name));
    EXPECT_EQ(after.at(name), before.at(name));
    // Equality alone would also hold for two equally incomplete lists; the size ties both to the
    // five messages imported above.
    EXPECT_EQ(after.at(name).size(), 5u);
}

}  // namespace
}  // namespace quorvane::jmap_migration
