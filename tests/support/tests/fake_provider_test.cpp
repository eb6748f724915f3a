#include "quorvane/testing/fake_provider.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "quorvane/runtime/runtime.hpp"

namespace quorvane::testing::fake_provider_test {
namespace {

using namespace contracts;

TEST(FakeProvider, ViewsFollowTheKind) {
    const struct {
        const char* name;
        FakeOptions options;
        std::array<bool, 5> want;  // mail, calendar, contacts, tasks, extras
    } cases[] = {
        {"jmap", {.kind = AccountKind::Vantrel}, {true, true, true, true, false}},
        {"ews", {.kind = AccountKind::ExchangeEws}, {true, true, true, true, true}},
        {"graph_plain", {.kind = AccountKind::MicrosoftGraph}, {true, false, false, false, false}},
        {"graph_desktop",
         {.kind = AccountKind::MicrosoftGraph, .graph_desktop = true},
         {true, true, false, false, false}},
        {"imap", {.kind = AccountKind::Imap}, {true, false, false, false, false}},
        {"caldav", {.kind = AccountKind::CalDav}, {false, true, false, false, false}},
        {"pop3", {.kind = AccountKind::Pop3}, {true, false, false, false, false}},
        {"gmail_tasks_on", {.kind = AccountKind::Gmail}, {true, true, true, true, false}},
        {"gmail_tasks_off",
         {.kind = AccountKind::Gmail, .google_tasks = false},
         {true, true, true, false, false}},
        {"local", {.kind = AccountKind::Local}, {true, true, true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<Provider> p = FakeProvider::make(c.options);
        EXPECT_EQ(p->kind(), c.options.kind);
        EXPECT_EQ(p->mail() != nullptr, c.want[0]);
        EXPECT_EQ(p->calendar() != nullptr, c.want[1]);
        EXPECT_EQ(p->contacts() != nullptr, c.want[2]);
        EXPECT_EQ(p->tasks() != nullptr, c.want[3]);
        EXPECT_EQ(p->extras() != nullptr, c.want[4]);
    }
}

TEST(FakeProvider, ReceivedBytesOnlyWhereTheRealKindCounts) {
    rt::Runtime runtime(2, 1);
    const struct {
        const char* name;
        AccountKind kind;
        std::optional<std::uint64_t> before_connect, after_connect;
    } cases[] = {
        {"gmail_always", AccountKind::Gmail, 5, 5},
        {"ews_per_session", AccountKind::ExchangeEws, std::nullopt, 5},
        {"imap_never", AccountKind::Imap, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = FakeProvider::make({.kind = c.kind});
        fake->add_received_bytes(5);
        EXPECT_EQ(fake->received_bytes(), c.before_connect);
        ASSERT_TRUE(runtime.block_on(
            fake->connect(AccountSettings{.kind = c.kind, .sync_window = SyncWindow::All{}}, Credentials{})));
        EXPECT_EQ(fake->received_bytes(), c.after_connect);
    }
}

TEST(FakeProvider, MigrationPagesThroughAFolder) {
    rt::Runtime runtime(2, 1);
    auto fake = FakeProvider::make({.kind = AccountKind::Imap, .page_size = 3});
    const auto inbox = fake->add_folder("INBOX", "Inbox", FolderRole::Inbox);
    for (int i = 1; i <= 7; ++i)
        fake->add_message("INBOX", "m" + std::to_string(i), "Subject: " + std::to_string(i) + "\r\n\r\nx");
    std::vector<std::size_t> sizes;
    std::vector<std::string> ids;
    std::optional<std::string> cursor;
    do {
        auto page = runtime.block_on(fake->migration_page(inbox, cursor));
        ASSERT_TRUE(page) << page.error().message();
        sizes.push_back(page->entries.size());
        for (const auto& e : page->entries)
            ids.push_back(e.remote_id);
        cursor = page->next;
        // A message removed between pages neither shifts nor repeats the rest.
        if (sizes.size() == 1) fake->remove("m2");
    } while (cursor);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 1}));
    EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5", "m6", "m7"}));

    auto other = FakeProvider::make({.kind = AccountKind::Imap, .page_size = 3});
    other->add_folder("INBOX", "Inbox");
    for (int i = 1; i <= 4; ++i)
        other->add_message("INBOX", "m" + std::to_string(i), "x");
    const auto first = runtime.block_on(other->migration_page(inbox, std::nullopt));
    ASSERT_TRUE(first && first->next);
    const auto foreign = runtime.block_on(fake->migration_page(inbox, first->next));
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(),
              ProviderError::invalid("fake: cursor of another provider or container").message());
}

TEST(FakeProvider, ScriptedErrorThenInMemoryValue) {
    rt::Runtime runtime(2, 1);
    auto fake = FakeProvider::make({.kind = AccountKind::Imap});
    fake->add_message("INBOX", "m1", "Subject: hi\r\n\r\nbody");
    fake->script("fetch_mime", Scripted::error(ProviderError::network("reset")));
    fake->script("fetch_mime", Scripted::value(Bytes("scripted")));
    const auto m1 = fake->ref("m1");
    EXPECT_EQ(runtime.block_on(fake->fetch_mime(m1)), std::unexpected(ProviderError::network("reset")));
    EXPECT_EQ(runtime.block_on(fake->fetch_mime(m1)), Bytes("scripted"));
    EXPECT_EQ(runtime.block_on(fake->fetch_mime(m1)), Bytes("Subject: hi\r\n\r\nbody"));
    EXPECT_EQ(fake->calls(),
              (std::vector<std::string>{"fetch_mime(1:m1)", "fetch_mime(1:m1)", "fetch_mime(1:m1)"}));
}

TEST(FakeProvider, ScriptedDelayWaitsForTheClock) {
    rt::Runtime runtime(2, 1);
    auto clock = std::make_shared<rt::ManualClock>();
    auto fake = FakeProvider::make({.kind = AccountKind::Imap, .clock = clock});
    fake->add_folder("INBOX", "Inbox");
    fake->script("list_folders", Scripted::fall_through().after(std::chrono::seconds(30)));
    auto done = asio::co_spawn(runtime.executor(), fake->list_folders(), asio::use_future);
    clock->wait_for_sleepers(1);
    clock->advance(std::chrono::seconds(30));
    const auto folders = done.get();
    ASSERT_TRUE(folders);
    ASSERT_EQ(folders->size(), 1u);
    EXPECT_EQ(folders->front().name, "Inbox");
}

TEST(FakeProvider, KindsRefuseOrDefaultLikeTheRealProvider) {
    rt::Runtime runtime(2, 1);
    const struct {
        const char* name;
        FakeOptions options;
        std::string want;
    } cases[] = {
        {"pop3_import", {.kind = AccountKind::Pop3}, "POP3 source-only account import"},
        {"graph_import",
         {.kind = AccountKind::MicrosoftGraph, .graph_desktop = true},
         "Read-only Microsoft migration source"},
        {"imap_imports", {.kind = AccountKind::Imap}, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = FakeProvider::make(c.options);
        const auto inbox = fake->add_folder("INBOX", "Inbox");
        auto r = runtime.block_on(fake->import_mime(inbox, MimeImport::of({}, SharedBytes::copy_of("x"))));
        EXPECT_EQ(r ? "ok" : r.error().message(),
                  c.want == "ok" ? "ok" : ProviderError::unsupported(c.want).message());
    }
    // Local keeps the interface's default inventory.
    auto local = FakeProvider::make({.kind = AccountKind::Local});
    const auto page = runtime.block_on(local->migration_page(local->add_folder("f", "F"), std::nullopt));
    EXPECT_EQ(page, std::unexpected(ProviderError::unsupported("Mail migration inventory")));
}

TEST(FakeProvider, ImportsAreIdempotent) {
    rt::Runtime runtime(2, 1);
    auto fake = FakeProvider::make({.kind = AccountKind::Vantrel});
    const auto inbox = fake->add_folder("INBOX", "Inbox");
    const auto cal = fake->add_calendar("cal", "Calendar");
    const auto message = MimeImport::of({}, SharedBytes::copy_of("Subject: a\r\n\r\nb"));
    const auto first = runtime.block_on(fake->import_mime(inbox, message));
    const auto second = runtime.block_on(fake->import_mime(inbox, message));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->kind, ImportKind::Imported);
    EXPECT_EQ(second->kind, ImportKind::AlreadyPresent);
    EXPECT_EQ(second->target.remote_id, first->target.remote_id);
    EXPECT_EQ(fake->ids_in("INBOX").size(), 1u);

    const std::string ical = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:e1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    const auto e1 = runtime.block_on(fake->import_ical(cal, ical, "e1"));
    const auto e2 = runtime.block_on(fake->import_ical(cal, ical, "e1"));
    ASSERT_TRUE(e1 && e2);
    EXPECT_EQ(e1->kind, ImportKind::Imported);
    EXPECT_EQ(e2->kind, ImportKind::AlreadyPresent);
    EXPECT_EQ(runtime.block_on(fake->export_ical(e1->target)), ical);

    auto tampered = message;
    tampered.mime = SharedBytes::copy_of("other");
    EXPECT_EQ(runtime.block_on(fake->import_mime(inbox, tampered)),
              std::unexpected(ProviderError::invalid("fake: fingerprint does not match the message")));
}

TEST(FakeProvider, GuardRefusesAForeignAccountBeforeTheScript) {
    rt::Runtime runtime(2, 1);
    auto fake = FakeProvider::make({.kind = AccountKind::Imap});
    fake->add_message("INBOX", "m1", "x");
    fake->script("fetch_mime", Scripted::value(Bytes("scripted")));
    const RemoteRef foreign{.account_id = *LocalId::from_row_id(2), .remote_id = "m1", .remote_rev = {}};
    EXPECT_EQ(runtime.block_on(fake->fetch_mime(foreign)),
              std::unexpected(ProviderError::auth(AuthKind::PermissionDenied)));
    EXPECT_EQ(runtime.block_on(fake->fetch_mime(fake->ref("m1"))), Bytes("scripted"));
    EXPECT_EQ(fake->calls(), (std::vector<std::string>{"fetch_mime(2:m1)", "fetch_mime(1:m1)"}));
}

TEST(FakeProvider, SyncReportsChangesSinceTheCheckpoint) {
    rt::Runtime runtime(2, 1);
    auto fake = FakeProvider::make({.kind = AccountKind::Imap});
    const auto inbox = fake->add_folder("INBOX", "Inbox");
    fake->add_message("INBOX", "m1", "x");
    fake->add_message("INBOX", "m2", "y");
    const auto all = runtime.block_on(fake->sync_folder(inbox, std::nullopt, SyncWindow::All{}));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->envelopes.size(), 2u);
    fake->remove("m1");
    ASSERT_TRUE(runtime.block_on(fake->set_flags({fake->ref("m2")}, FlagsPatch{.seen = true})));
    fake->add_message("INBOX", "m3", "z");
    const auto delta = runtime.block_on(fake->sync_folder(inbox, all->checkpoint, SyncWindow::All{}));
    ASSERT_TRUE(delta);
    EXPECT_EQ(delta->removed, std::vector<std::string>{"m1"});
    ASSERT_EQ(delta->flag_updates.size(), 1u);
    EXPECT_TRUE(delta->flag_updates[0].flags.seen);
    ASSERT_EQ(delta->envelopes.size(), 1u);
    EXPECT_EQ(delta->envelopes[0].remote.remote_id, "m3");
}

}  // namespace
}  // namespace quorvane::testing::fake_provider_test
