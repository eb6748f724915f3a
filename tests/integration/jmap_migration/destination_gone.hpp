#pragma once
// A destination folder that the person destroys with its messages while a migration copies into it,
// and again after a completed run, on a workspace account reached through the JMAP provider (the
// scripted JMAP server or Cyrus). The source is a scripted in-memory provider: its read of one
// message is held while the folder goes, so nothing depends on timing. After each run, a retry of
// the failed items and a new run, every source message is at the destination exactly once.

#include "jmap_migration.hpp"

#include <quorvane/testing/fake_provider.hpp>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quorvane::jmap_migration {

// The clock of the scripted source: a held step "waits" by running `hold` once, at once.
class HoldClock final : public rt::Clock {
  public:
    [[nodiscard]] text::Instant now() const override { return system_.now(); }
    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override {
        return system_.steady_now();
    }
    [[nodiscard]] asio::awaitable<bool> sleep(std::chrono::nanoseconds) override {
        if (hold) {
            auto run = std::exchange(hold, nullptr);
            co_await run();
        }
        co_return true;
    }
    std::function<asio::awaitable<void>()> hold;

  private:
    rt::SystemClock system_;
};

// Destroys mailbox `id` with the messages that are only there, as another client would.
inline asio::awaitable<bool> destroy_mailbox(jmap::JmapProvider& provider, std::string id) {
    auto connection = co_await provider.session();
    if (!connection) co_return false;
    json::Value arguments(json::Value::Object{{"destroy", json::Value(json::Value::Array{json::Value(id)})},
                                              {"onDestroyRemoveEmails", json::Value(true)}});
    auto destroyed = co_await (*connection)->call("Mailbox/set", std::move(arguments));
    if (!destroyed) co_return false;
    const auto* list = (*destroyed)["destroyed"].as_array();
    co_return list != nullptr && list->size() == 1;
}

class DestinationGone {
  public:
    // `tag` keeps this test's folders and messages apart from others in the same account.
    DestinationGone(rt::Runtime& runtime, std::filesystem::path folder,
                    std::shared_ptr<jmap::JmapProvider> destination, std::string tag)
        : runtime_(runtime),
          dir_(std::move(folder)),
          destination_(std::move(destination)),
          tag_(std::move(tag)) {
        testing::FakeOptions options;
        options.kind = contracts::AccountKind::ExchangeEws;
        options.account = *contracts::LocalId::from_row_id(1);
        options.page_size = 2;
        options.clock = clock_;
        source_ = testing::FakeProvider::make(options);
        source_->add_folder("alpha", alpha());
        source_->add_folder("bravo", bravo());
        for (const char* id : {"a1", "a2"})
            source_->add_message("alpha", id, mime_of(id), meta());
        for (const char* id : {"b1", "b2", "b3", "b4"})
            source_->add_message("bravo", id, mime_of(id), meta());
    }

    [[nodiscard]] std::string alpha() const { return "Alpha-" + tag_; }
    [[nodiscard]] std::string bravo() const { return "Bravo-" + tag_; }

    // The whole scenario: Bravo destroyed while b2 is read in the first run, then again after the
    // second run completed; each run followed by a retry of its failed items.
    void run() {
        // The fourth read (b2, after a1, a2 and b1) is held while Bravo goes, b1's copy with it.
        for (int i = 0; i < 3; ++i)
            source_->script("export_mime", testing::Scripted::fall_through());
        source_->script("export_mime", testing::Scripted::fall_through().after(std::chrono::seconds(1)));
        clock_->hold = [this]() -> asio::awaitable<void> {
            auto folders = co_await destination_->list_folders();
            EXPECT_TRUE(folders);
            if (!folders) co_return;
            const std::string id = id_of(*folders, bravo());
            EXPECT_FALSE(id.empty());
            const bool destroyed = co_await destroy_mailbox(*destination_, id);
            EXPECT_TRUE(destroyed);
        };
        {
            SCOPED_TRACE("Bravo destroyed during the first run");
            migrate_and_retry();
            // b1's copy went with the folder; the first run verified it before.
            expect_once({"a1", "a2", "b2", "b3", "b4"});
        }
        {
            SCOPED_TRACE("a new run");
            migrate_and_retry();
            expect_once({"a1", "a2", "b1", "b2", "b3", "b4"});
        }
        {
            SCOPED_TRACE("Bravo destroyed after a completed run");
            ASSERT_TRUE(runtime_.block_on(destroy_mailbox(*destination_, folder_id(bravo()))));
            migrate_and_retry();
            expect_once({"a1", "a2", "b1", "b2", "b3", "b4"});
        }
    }

    // Removes this test's folders from the destination.
    void clean_up() {
        for (const auto& name : {alpha(), bravo()}) {
            const std::string id = folder_id(name);
            if (!id.empty()) (void)runtime_.block_on(destroy_mailbox(*destination_, id));
        }
    }

  private:
    std::string mime_of(std::string_view id) const {
        return fmt::format(
            "From: a@example.com\r\nSubject: {0} {1}\r\nMessage-ID: <{0}.{1}@example.com>\r\n\r\n"
            "Body of {0}\r\n",
            id, tag_);
    }
    static contracts::MessageMeta meta() {
        return contracts::MessageMeta{
            .received_at = *text::Instant::from_unix(1704067200), .flags = {.seen = true}, .keywords = {}};
    }

    // The folder called `name` at the top level of `folders`; "" when there is none.
    static std::string id_of(const std::vector<contracts::RemoteFolder>& folders, const std::string& name) {
        for (const auto& f : folders) {
            if (f.name == name && !f.parent) return f.remote.remote_id;
        }
        return "";
    }
    std::string folder_id(const std::string& name) {
        auto folders = runtime_.block_on(destination_->list_folders());
        EXPECT_TRUE(folders) << folders.error().message();
        return folders ? id_of(*folders, name) : "";
    }

    // A new run of both folders, driven to its end without waiting; then, when items failed, a retry
    // of them. The run ends completed.
    void migrate_and_retry() {
        const std::filesystem::path journal = dir_ / "journal";
        std::filesystem::create_directories(journal);
        if (!started_) {
            auto opened = migration::journal::Journal::open((journal / "migration.db").string());
            ASSERT_TRUE(opened) << opened.error().message();
            journal_ = *opened;
            started_ = true;
        }
        migration::Plan plan{source_->account(),
                             destination_->account_id(),
                             "source@example.org",
                             "target@example.org",
                             {collection("alpha", alpha()), collection("bravo", bravo())}};
        auto run = runtime_.block_on(migration::journal::start_run(journal_, plan));
        ASSERT_TRUE(run) << run.error().message();
        StartedRun started{journal_, *run,
                           migration::EngineContext{journal_, source_, destination_, nullptr}};
        auto outcome = drive_without_waiting(runtime_, started);
        if (outcome.state == "completed_with_errors") {
            auto failures = runtime_.block_on(migration::journal::failed_items(journal_, *run));
            ASSERT_TRUE(failures);
            for (const auto& f : *failures)
                ADD_FAILURE() << "failed before the retry: " << f.source_id << ": " << f.reason;
            ASSERT_TRUE(runtime_.block_on(migration::journal::control_run(journal_, *run, "retry_failed")));
            outcome = drive_without_waiting(runtime_, started);
        }
        EXPECT_EQ(outcome.state, "completed");
        EXPECT_EQ(outcome.total, 6u);
        EXPECT_EQ(outcome.verified, 6u);
        EXPECT_EQ(outcome.failed, 0u);
    }

    migration::model::Collection collection(const std::string& id, const std::string& name) const {
        return migration::model::Collection{.key = "mail:" + id,
                                            .kind = migration::model::DataKind::Mail,
                                            .remote = source_->ref(id),
                                            .name = name};
    }

    // Each of `ids` is at the destination exactly once, counted by content over every folder.
    void expect_once(const std::vector<std::string>& ids) {
        std::map<std::string, int> copies;
        for (const auto& [path, messages] : contents(runtime_, *destination_)) {
            for (const auto& bytes : messages)
                ++copies[bytes];
        }
        for (const auto& id : {"a1", "a2", "b1", "b2", "b3", "b4"}) {
            const bool wanted = std::ranges::find(ids, id) != ids.end();
            EXPECT_EQ(copies[mime_of(id)], wanted ? 1 : 0) << id;
        }
    }

    rt::Runtime& runtime_;
    std::filesystem::path dir_;
    std::shared_ptr<jmap::JmapProvider> destination_;
    std::string tag_;
    std::shared_ptr<HoldClock> clock_ = std::make_shared<HoldClock>();
    std::shared_ptr<testing::FakeProvider> source_;
    migration::journal::JournalHandle journal_;
    bool started_ = false;
};

}  // namespace quorvane::jmap_migration
