#pragma once
// A migration run through the engine from a source account into a workspace account on the
// scripted JMAP server, and the comparison of what each mail folder holds on both sides.

#include <quorvane/ical/transfer.hpp>
#include <quorvane/jmap/calendar.hpp>
#include <quorvane/jmap/provider.hpp>
#include <quorvane/migration/catalog.hpp>
#include <quorvane/migration/engine.hpp>
#include <quorvane/migration/journal.hpp>
#include <quorvane/runtime/clock.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/fake_jmap_server.hpp>
#include <quorvane/testing/temp_dir.hpp>
#include <quorvane/testing/test_ca.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace quorvane::jmap_migration {

// Offers the JMAP calendar capability with one writable calendar, "dcal", as the destination of
// a calendar migration.
inline void offer_calendar(testing::JmapScript& s) {
    s.extra_capabilities[std::string(jmap::calendar::capability)] = json::Value(json::Value::Object{});
    s.calendar_store.calendars = {testing::JmapCalendarStore::calendar("dcal", "Calendar", true)};
}

// A JMAP provider for `account`, connected to the scripted server.
inline std::shared_ptr<jmap::JmapProvider> connect(rt::Runtime& runtime, testing::FakeJmapServer& server,
                                                   std::int64_t account) {
    jmap::transport::ClientOptions o;
    o.trust_anchors = tls::TrustAnchors::only(testing::TestCa::instance().certificate_pem());
    auto provider =
        jmap::JmapProvider::create(*contracts::LocalId::from_row_id(account), runtime.executor(), o);
    contracts::AccountSettings settings{.kind = contracts::AccountKind::Vantrel,
                                        .email = "user@example.com",
                                        .display_name = "user",
                                        .colour = "#000000",
                                        .sync_window = contracts::SyncWindow::All{},
                                        .endpoints = {{"jmap_session_url", server.session_url()}}};
    auto info = runtime.block_on(
        provider->connect(settings, contracts::Credentials::Password{contracts::SecretString("user"),
                                                                     contracts::SecretString("secret")}));
    EXPECT_TRUE(info) << info.error().message();
    return provider;
}

// The events the scripted destination stores: `count` of them, no UID twice, and each, exported
// again through `destination` (account `account`), the text the source hands out for its UID
// (`source_by_uid`), as the transfer comparison reads the two.
inline void expect_stored_events_match(rt::Runtime& runtime, testing::FakeJmapServer& server,
                                       contracts::Provider& destination, contracts::LocalId account,
                                       const std::map<std::string, std::string>& source_by_uid,
                                       std::size_t count) {
    testing::JmapCalendarStore stored;
    server.script([&](testing::JmapScript& s) { stored = s.calendar_store; });
    ASSERT_EQ(stored.events.size(), count);
    auto* calendar = destination.calendar();
    ASSERT_NE(calendar, nullptr);
    std::set<std::string> seen;
    for (const auto& [event_id, event] : stored.events) {
        const std::string uid = *event["uid"].as_string();
        SCOPED_TRACE(uid);
        ASSERT_TRUE(seen.insert(uid).second) << "stored twice";
        const auto source = source_by_uid.find(uid);
        ASSERT_NE(source, source_by_uid.end());
        auto exported = runtime.block_on(calendar->export_ical(
            contracts::RemoteRef{.account_id = account, .remote_id = event_id, .remote_rev = std::nullopt}));
        ASSERT_TRUE(exported) << exported.error().message();
        auto same = ical::transfer::transfer_matches(source->second, *exported);
        ASSERT_TRUE(same) << same.error().message();
        EXPECT_TRUE(*same) << source->second << "\n" << *exported;
    }
}

// Every message of every folder by full path, as sorted byte strings.
inline std::map<std::string, std::vector<std::string>> contents(rt::Runtime& runtime,
                                                                contracts::MailProvider& provider) {
    std::map<std::string, std::vector<std::string>> out;
    auto folders = runtime.block_on(provider.list_folders());
    EXPECT_TRUE(folders) << folders.error().message();
    if (!folders) return out;
    for (const auto& folder : *folders) {
        auto& bytes = out[folder.full_path];
        std::optional<std::string> cursor;
        do {
            auto page = runtime.block_on(provider.migration_page(folder.remote, cursor));
            EXPECT_TRUE(page) << page.error().message();
            if (!page) return out;
            for (const auto& entry : page->entries) {
                auto mime = runtime.block_on(provider.fetch_mime(entry));
                EXPECT_TRUE(mime) << mime.error().message();
                if (mime) bytes.push_back(*mime);
            }
            cursor = page->next;
        } while (cursor);
        std::ranges::sort(bytes);
    }
    return out;
}

struct RunOutcome {
    std::string state;
    std::uint64_t total = 0;
    std::uint64_t verified = 0;
    std::uint64_t already_present = 0;
    std::uint64_t failed = 0;
};

// A run of every folder the catalog offers, started in the journal of `folder` and not yet driven.
struct StartedRun {
    migration::journal::JournalHandle journal;
    std::string run;
    migration::EngineContext context;
};

// The source and the destination are any providers with an account id (JMAP, IMAP, POP3, Local
// Folders). With `first_destination`, each
// calendar, address book and task list goes to the first destination of its kind, as a person
// choosing in the window might; otherwise only mail folders, which are mapped by themselves, run.
template <class Source, class Destination = jmap::JmapProvider>
StartedRun start(rt::Runtime& runtime, const std::filesystem::path& folder, std::shared_ptr<Source> source,
                 std::shared_ptr<Destination> destination, bool first_destination = false) {
    auto journal = migration::journal::Journal::open((folder / "migration.db").string());
    EXPECT_TRUE(journal) << journal.error().message();
    auto catalog = runtime.block_on(migration::catalog::build(source, destination));
    EXPECT_TRUE(catalog) << catalog.error().message();
    for (auto& collection : catalog->collections) {
        if (!first_destination || collection.kind == migration::model::DataKind::Mail) continue;
        for (const auto& offered : catalog->destinations) {
            if (offered.kind != collection.kind) continue;
            collection.target = offered.remote;
            break;
        }
    }
    migration::Plan plan{source->account_id(), destination->account_id(), "source@example.org",
                         "target@example.org", catalog->collections};
    auto run = runtime.block_on(migration::journal::start_run(*journal, plan));
    EXPECT_TRUE(run) << run.error().message();
    return StartedRun{*journal, *run, migration::EngineContext{*journal, source, destination, nullptr}};
}

// The engine's clock for a run that is not to wait: time is the system's, and each wait the engine
// begins applies the run control `action` instead ("cancel" by default, so that a run that would
// wait for ever ends; "retry_now" ends the wait at once); waits() counts them.
class RunControlClock final : public rt::Clock {
  public:
    explicit RunControlClock(StartedRun& started, std::string action = "cancel")
        : journal_(started.journal), run_(started.run), action_(std::move(action)) {}

    [[nodiscard]] text::Instant now() const override { return system_.now(); }
    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override {
        return system_.steady_now();
    }
    [[nodiscard]] asio::awaitable<bool> sleep(std::chrono::nanoseconds) override {
        ++waits_;
        auto controlled = co_await migration::journal::control_run(journal_, run_, action_);
        EXPECT_TRUE(controlled) << controlled.error().message();
        co_return true;
    }
    [[nodiscard]] int waits() const { return waits_; }

  private:
    rt::SystemClock system_;
    migration::journal::JournalHandle journal_;
    std::string run_;
    std::string action_;
    std::atomic<int> waits_{0};
};

// Drives a started run through the engine to its end on a RunControlClock, expecting that it never
// waits, and answers the run's counts.
inline RunOutcome drive_without_waiting(rt::Runtime& runtime, StartedRun& started) {
    auto clock = std::make_shared<RunControlClock>(started);
    started.context.clock = clock;
    auto stepped = runtime.block_on(migration::engine_step(started.context, started.run));
    EXPECT_TRUE(stepped) << stepped.error().message();
    EXPECT_EQ(clock->waits(), 0) << "the run waited on the source";
    auto view = runtime.block_on(migration::journal::run_view(started.journal, started.run));
    EXPECT_TRUE(view) << view.error().message();
    if (!view) return RunOutcome{};
    return RunOutcome{view->state, view->counts.total, view->counts.verified, view->counts.already_present,
                      view->counts.failed};
}

// Plans every folder the catalog offers, drives the run through the engine to its end, and answers
// the run's counts.
template <class Source, class Destination = jmap::JmapProvider>
RunOutcome migrate(rt::Runtime& runtime, const std::filesystem::path& folder, std::shared_ptr<Source> source,
                   std::shared_ptr<Destination> destination, bool first_destination = false) {
    auto started = start(runtime, folder, std::move(source), std::move(destination), first_destination);
    auto stepped = runtime.block_on(migration::engine_step(started.context, started.run));
    EXPECT_TRUE(stepped) << stepped.error().message();
    auto view = runtime.block_on(migration::journal::run_view(started.journal, started.run));
    EXPECT_TRUE(view) << view.error().message();
    return RunOutcome{view->state, view->counts.total, view->counts.verified, view->counts.already_present,
                      view->counts.failed};
}

}  // namespace quorvane::jmap_migration
