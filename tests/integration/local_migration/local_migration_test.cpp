// Local Folders as a migration source, driven by the migration engine into the scripted JMAP server
// (every message arrives byte for byte, verified, and the source is left as it was), and as the target
// of the exports and imports a transfer is made of.

#include "../jmap_migration/jmap_migration.hpp"

#include <quorvane/local/provider.hpp>
#include <quorvane/store/store.hpp>

#include <fmt/format.h>

namespace quorvane::jmap_migration {
namespace {

using testing::JmapScript;

// Message n is n bytes longer than its padding-free form, so no two messages of the folder have one
// size, as in a real mailbox: the destination's duplicate probe looks for candidates of the same size,
// and a thousand messages of one size would make every import read all earlier ones.
std::string local_message(int n) {
    std::string padding;
    for (int line = 0; line < n / 60; ++line)
        padding += std::string(58, '.') + "\r\n";
    padding += std::string(static_cast<std::size_t>(n % 60), '.');
    return fmt::format(
        "From: Ann <ann@example.test>\r\nTo: Bob <bob@example.test>\r\nSubject: Local {0}\r\n"
        "Message-ID: <local-{0}@example.test>\r\nDate: Tue, 02 Jan 2024 08:00:00 +0000\r\n\r\nKept only "
        "here, {0}.\r\n{1}\r\n",
        n, padding);
}

class LocalMigration : public ::testing::Test {
  protected:
    void SetUp() override {
        auto store = store::Store::open(dir_.path() / "profile");
        ASSERT_TRUE(store) << store.error().diagnostic();
        auto local = local::LocalProvider::create(std::move(*store));
        ASSERT_TRUE(local) << local.error().message();
        local_ = std::move(*local);
    }

    contracts::RemoteRef local_folder(std::string remote_id) const {
        return contracts::RemoteRef{.account_id = local_->account_id(), .remote_id = std::move(remote_id)};
    }

    rt::Runtime runtime_{2, 4};
    testing::TempDir dir_{"local-migration"};
    std::shared_ptr<local::LocalProvider> local_;
    std::unique_ptr<testing::FakeJmapServer> server_ = testing::FakeJmapServer::start();
};

TEST_F(LocalMigration, AThousandLocalMessagesArriveVerifiedAtTheJmapDestination) {
    auto created = runtime_.block_on(local_->create_folder(std::nullopt, "Projects"));
    ASSERT_TRUE(created) << created.error().message();
    constexpr int count = 1000;
    for (int n = 0; n < count; ++n) {
        contracts::MessageMeta meta{.received_at = text::Instant::from_unix(1'704'182'400 + n).value(),
                                    .flags = {.seen = n % 3 == 0},
                                    .keywords = {}};
        auto imported = runtime_.block_on(local_->import_mime(
            created->remote,
            contracts::MimeImport::of(std::move(meta), contracts::SharedBytes(local_message(n)))));
        ASSERT_TRUE(imported) << n << ": " << imported.error().message();
    }
    server_->script([](JmapScript& s) {
        s.account_id = "B7";
        s.mailboxes = {testing::mailbox_record("Mi", "Inbox", "inbox"),
                       testing::mailbox_record("Mt", "Trash", "trash")};
    });
    auto destination = connect(runtime_, *server_, 2);
    const auto source_before = contents(runtime_, *local_);

    const auto outcome = migrate(runtime_, dir_.path(), local_, destination);
    EXPECT_EQ(outcome.state, "completed");
    EXPECT_EQ(outcome.total, static_cast<std::uint64_t>(count));
    EXPECT_EQ(outcome.verified, static_cast<std::uint64_t>(count));
    EXPECT_EQ(outcome.failed, 0u);

    const auto after = contents(runtime_, *destination);
    ASSERT_TRUE(after.contains("Projects"));
    EXPECT_EQ(after.at("Projects").size(), static_cast<std::size_t>(count));
    EXPECT_EQ(after.at("Projects"), source_before.at("Projects"));
    std::size_t seen = 0;
    server_->script([&](JmapScript& s) {
        for (const auto& email : s.mail_store.emails)
            seen += email.keywords.contains("$seen") ? 1 : 0;
    });
    EXPECT_EQ(seen, static_cast<std::size_t>((count + 2) / 3));
    // The source was only read.
    EXPECT_EQ(contents(runtime_, *local_), source_before);
}

// The migration engine writes only into a workspace account, so Local Folders as a transfer target is
// shown with the provider operations a transfer uses: each message of a JMAP folder exported, imported
// into a Local folder with its fingerprint and meta, and read back as it was exported; a second pass
// finds every message already there.
TEST_F(LocalMigration, LocalFoldersTakeAJmapAccountsMessagesAsATransferTarget) {
    server_->script([](JmapScript& s) {
        s.mailboxes = {testing::mailbox_record("in", "Inbox", "inbox")};
        for (int i = 0; i < 8; ++i)
            testing::add_email(s, fmt::format("From: a@example.com\r\nSubject: {0}\r\n\r\nBody {0}\r\n", i),
                               {"in"}, {"$seen", "later"}, fmt::format("2024-01-01T00:00:{:02}Z", i));
    });
    // The store's first account is Local Folders; the source is another.
    auto source = connect(runtime_, *server_, 7);
    const contracts::RemoteRef inbox{.account_id = source->account_id(), .remote_id = "in"};
    auto page = runtime_.block_on(source->migration_page(inbox, std::nullopt));
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->entries.size(), 8U);

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        for (const auto& entry : page->entries) {
            auto exported = runtime_.block_on(source->export_mime(entry));
            ASSERT_TRUE(exported) << exported.error().message();
            const auto meta = exported->meta;
            const auto bytes = exported->mime;
            auto imported = runtime_.block_on(local_->import_mime(
                local_folder("inbox"),
                contracts::MimeImport::of(meta, contracts::SharedBytes(std::move(exported->mime)))));
            ASSERT_TRUE(imported) << imported.error().message();
            EXPECT_EQ(imported->kind,
                      pass == 0 ? contracts::ImportKind::Imported : contracts::ImportKind::AlreadyPresent);
            auto stored = runtime_.block_on(local_->export_mime(imported->target));
            ASSERT_TRUE(stored) << stored.error().message();
            EXPECT_EQ(stored->mime, bytes);
            EXPECT_EQ(stored->meta, meta);
        }
    }
    EXPECT_EQ(contents(runtime_, *local_).at("Inbox"), contents(runtime_, *source).at("Inbox"));
}

}  // namespace
}  // namespace quorvane::jmap_migration
