// A Gmail account on the scripted Gmail API, read through the Google provider, migrated through the
// migration engine into a workspace account on the scripted JMAP server. Its 2,000 messages carry
// system labels, inbox categories, nested user labels, labels whose names are no keywords (spaces,
// non-ASCII letters, characters a keyword forbids), several labels at once or none (All Mail only),
// and each has a size of its own, as real mail has: the destination's duplicate probe downloads
// the messages of the same size. The run is paused while messages are being copied, every object
// of both sides is dropped, and the run goes on from its journal with new providers (a restart: the
// new Gmail provider knows no label names until it lists them). Every message must arrive
// verified, byte for byte, in the folder of each of its labels, with its user labels as keywords,
// and none twice.

#include "../jmap_migration/jmap_migration.hpp"
#include "google_fixture.hpp"

#include <quorvane/google/provider.hpp>
#include <quorvane/testing/fake_google_server.hpp>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <map>

namespace quorvane::jmap_migration {
namespace {

using testing::GmailScript;
using testing::JmapScript;

constexpr std::size_t message_count = 2000;

// Sizes differ from message to message, and every 97th message is large (about 100 KB).
std::string gmail_message(std::size_t n) {
    std::string padding;
    const std::size_t extra = n + (n % 97 == 0 ? 100'000 : 0);
    for (std::size_t line = 0; line * 76 < extra; ++line)
        padding +=
            std::string(std::min<std::size_t>(76, extra - line * 76), static_cast<char>('a' + line % 26)) +
            "\r\n";
    return fmt::format(
        "From: Bob <bob@example.org>\r\nTo: ann@example.com\r\nSubject: Bericht {0} — groet\r\n"
        "Date: Mon, 13 Nov 2023 10:{1:02}:00 +0000\r\nMessage-ID: <g{0}@example.org>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\nInhoud van bericht {0}.\r\n{2}",
        n, n % 60, padding);
}

// The label shapes, each given to every twentieth message.
constexpr std::size_t shape_count = 20;
constexpr std::size_t per_shape = message_count / shape_count;

class GmailMigration : public ::testing::Test {
  protected:
    void SetUp() override {
        source_server_->script([](GmailScript& s) {
            const std::string projects = s.add_user_label("Projecten");
            const std::string omega = s.add_user_label("Projecten/Omega");
            const std::string receipts = s.add_user_label("Receipts");
            const std::string recus = s.add_user_label("Re\u00e7us");
            const std::string plans = s.add_user_label("My Project");
            const std::string client = s.add_user_label("Klant [A] (50%)");
            const std::vector<std::vector<std::string>> shapes{
                {"INBOX", "UNREAD", "CATEGORY_SOCIAL"},
                {"INBOX", "IMPORTANT", "CATEGORY_PROMOTIONS"},
                {"INBOX", projects, "STARRED"},
                {omega},
                {omega, receipts},
                {"SENT"},
                {"INBOX", receipts, "UNREAD"},
                {"TRASH"},
                {},
                {"SPAM"},
                {"INBOX", recus, "CATEGORY_UPDATES"},
                {plans},
                {plans, recus, "STARRED"},
                {client, "UNREAD"},
                {"INBOX", client, omega, "CATEGORY_FORUMS"},
                {"IMPORTANT", recus},
                {"SENT", plans},
                {"TRASH", receipts},
                {"INBOX", "UNREAD", "STARRED"},
                {projects, omega, recus, plans, client},
            };
            ASSERT_EQ(shapes.size(), shape_count);
            for (std::size_t n = 0; n < message_count; ++n)
                s.add_message(gmail_message(n), shapes[n % shape_count],
                              1699869600000 + static_cast<std::int64_t>(n) * 1000);
        });
        target_server_->script([](JmapScript& s) {
            s.account_id = "B7";
            s.mailboxes = {testing::mailbox_record("Mi", "Inbox", "inbox"),
                           testing::mailbox_record("Mt", "Trash", "trash")};
        });
    }

    std::shared_ptr<google::GoogleProvider> source() {
        auto provider = google::GoogleProvider::create(
            *contracts::LocalId::from_row_id(1), runtime_.executor(), tokens_, state_,
            google::testing::test_options(source_server_->origin(), rt::default_clock(),
                                          std::chrono::milliseconds(0)));
        EXPECT_TRUE(provider);
        return *provider;
    }

    std::size_t stored() {
        std::size_t count = 0;
        target_server_->script([&](JmapScript& s) { count = s.mail_store.emails.size(); });
        return count;
    }

    rt::Runtime runtime_{2, 2};
    testing::TempDir dir_{"gmail-migration"};
    std::shared_ptr<google::testing::FakeTokenSource> tokens_ =
        std::make_shared<google::testing::FakeTokenSource>();
    std::shared_ptr<google::testing::MemoryStateStore> state_ =
        std::make_shared<google::testing::MemoryStateStore>();
    std::unique_ptr<testing::FakeGoogleServer> source_server_ = testing::FakeGoogleServer::start();
    std::unique_ptr<testing::FakeJmapServer> target_server_ = testing::FakeJmapServer::start();
};

TEST_F(GmailMigration, EveryMessageArrivesOnceAfterARestartInTheCopyPhase) {
    std::string run;
    {
        auto started = start(runtime_, dir_.path(), source(), connect(runtime_, *target_server_, 2));
        run = started.run;
        auto driving = std::async(std::launch::async, [&] {
            return runtime_.block_on(migration::engine_step(started.context, started.run));
        });
        // Paused once a part of the messages has been copied: the engine stops at its next unit.
        while (stored() < message_count / 4 &&
               driving.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        }
        auto paused = runtime_.block_on(migration::journal::control_run(started.journal, run, "pause"));
        auto stepped = driving.get();
        ASSERT_TRUE(paused) << paused.error().message();
        ASSERT_TRUE(stepped) << stepped.error().message();
        auto view = runtime_.block_on(migration::journal::run_view(started.journal, run));
        ASSERT_TRUE(view);
        EXPECT_EQ(view->state, "paused");
        EXPECT_LT(view->counts.verified, view->counts.total);
    }
    // Everything of the first process is gone; the journal file is all that is left of it.
    auto journal = migration::journal::Journal::open((dir_.path() / "migration.db").string());
    ASSERT_TRUE(journal) << journal.error().message();
    auto from = source();
    auto destination = connect(runtime_, *target_server_, 2);
    auto resumed = runtime_.block_on(migration::journal::control_run(*journal, run, "resume"));
    ASSERT_TRUE(resumed) << resumed.error().message();
    migration::EngineContext context{*journal, from, destination, nullptr};
    auto stepped = runtime_.block_on(migration::engine_step(context, run));
    ASSERT_TRUE(stepped) << stepped.error().message();
    auto view = runtime_.block_on(migration::journal::run_view(*journal, run));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->state, "completed");
    EXPECT_EQ(view->counts.failed, 0u);
    EXPECT_EQ(view->counts.verified, view->counts.total);

    // Each label is a folder of the same name at the destination, holding the same messages; All
    // Mail holds every message once, so none was stored twice.
    const auto before = contents(runtime_, *from);
    const auto after = contents(runtime_, *destination);
    EXPECT_EQ(after, before);
    ASSERT_TRUE(before.contains("All Mail"));
    EXPECT_EQ(before.at("All Mail").size(), message_count);
    EXPECT_EQ(before.at("Projecten/Omega").size(), 4 * per_shape);
    EXPECT_EQ(before.at("Re\u00e7us").size(), 4 * per_shape);
    EXPECT_EQ(before.at("Klant [A] (50%)").size(), 3 * per_shape);
    EXPECT_FALSE(before.contains("CATEGORY_SOCIAL"));
    EXPECT_EQ(stored(), message_count);
    EXPECT_EQ(view->counts.total, message_count);

    // Flags and user labels travel as keywords: the restarted provider listed its labels before it
    // exported a message. A name that is no keyword arrives as the keyword that stands for it.
    std::map<std::string, std::size_t> keywords;
    target_server_->script([&](JmapScript& s) {
        for (const auto& email : s.mail_store.emails) {
            if (!email.keywords.contains("$seen")) ++keywords["unread"];
            for (const auto& [keyword, set] : email.keywords)
                if (keyword != "$seen") ++keywords[keyword];
        }
    });
    EXPECT_EQ(keywords, (std::map<std::string, std::size_t>{
                            {"unread", 4 * per_shape},
                            {"$flagged", 3 * per_shape},
                            {"$qv_deleted", 2 * per_shape},
                            {"$junk", per_shape},
                            {"projecten", 2 * per_shape},
                            {"projecten/omega", 4 * per_shape},
                            {"receipts", 3 * per_shape},
                            {"re&c3&a7us", 4 * per_shape},
                            {"my&20project", 4 * per_shape},
                            {"klant&20[a&5d&20&2850&25&29", 3 * per_shape},
                        }));

    // The source was only read.
    for (const auto& request : source_server_->requests())
        EXPECT_EQ(request.method, "GET") << request.target;
}

}  // namespace
}  // namespace quorvane::jmap_migration
