#pragma once
// Helpers of the engine's tests: a journal in a private folder, two fake providers (a source that
// serves every kind and a workspace destination), a clock whose sleeps move time on at once, and
// the standard source contents of a migration.

#include "quorvane/migration/engine.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "journal_fixture.hpp"
#include "quorvane/migration/journal.hpp"
#include "quorvane/runtime/clock.hpp"
#include "quorvane/runtime/runtime.hpp"
#include "quorvane/testing/bounded_wait.hpp"
#include "quorvane/testing/fake_provider.hpp"

namespace quorvane::migration::testing {

using contracts::ProviderError;
using contracts::RemoteRef;
using journal::testing::id;
using journal::testing::TempDir;
using journal::testing::test_now;
using model::Collection;
using model::DataKind;
using quorvane::testing::FakeOptions;
using quorvane::testing::FakeProvider;
using quorvane::testing::Scripted;

// Time stands still except while something sleeps: a sleep moves it on by its whole duration and
// returns at once, after running the test's hook. Retry waits thus pass without real waiting,
// and the hook acts "during" a wait or a slow provider call.
class SteppingClock final : public rt::Clock {
  public:
    explicit SteppingClock(std::int64_t start) : seconds_(start) {}

    [[nodiscard]] text::Instant now() const override { return *text::Instant::from_unix(seconds_.load()); }
    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds_.load()));
    }
    [[nodiscard]] asio::awaitable<bool> sleep(std::chrono::nanoseconds duration) override {
        const auto whole = std::chrono::ceil<std::chrono::seconds>(duration).count();
        if (whole > 0) seconds_ += whole;
        const int count = ++sleeps_;
        if (on_sleep) co_await on_sleep(count);
        co_return true;
    }

    [[nodiscard]] int sleeps() const { return sleeps_; }
    [[nodiscard]] std::int64_t seconds() const { return seconds_; }

    // Called after each sleep with the number of sleeps so far.
    std::function<asio::awaitable<void>(int)> on_sleep;

  private:
    std::atomic<std::int64_t> seconds_;
    std::atomic<int> sleeps_{0};
};

inline std::string mime_of(std::string_view id) {
    return "Subject: message " + std::string(id) + "\r\nMessage-ID: <" + std::string(id) +
           "@example.org>\r\n\r\nBody of " + std::string(id) + "\r\n";
}

inline std::string event_of(std::string_view uid, std::string_view summary) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//engine//EN\r\nBEGIN:VEVENT\r\nUID:" +
           std::string(uid) +
           "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240102T100000Z\r\nDTEND:20240102T110000Z\r\nSUMMARY:" +
           std::string(summary) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

inline std::string contact_of(std::string_view uid, std::string_view name) {
    std::string card = "BEGIN:VCARD\r\nVERSION:4.0\r\n";
    if (!uid.empty()) card += "UID:" + std::string(uid) + "\r\n";
    return card + "FN:" + std::string(name) + "\r\nEND:VCARD\r\n";
}

inline std::string task_of(std::string_view uid, std::string_view summary) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//engine//EN\r\nBEGIN:VTODO\r\nUID:" +
           std::string(uid) + "\r\nSUMMARY:" + std::string(summary) + "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
}

inline contracts::MessageMeta meta_of(std::int64_t received) {
    contracts::MessageMeta meta;
    meta.received_at = *text::Instant::from_unix(received);
    meta.flags.seen = true;
    meta.keywords = {"$Label1"};
    return meta;
}

// A selected collection of the source (account 1), going to `target` on the destination
// (account 2) when given; mail collections leave it to the folder mapping.
inline Collection selected(DataKind kind, std::string remote_id, std::string name,
                           std::optional<std::string> target = std::nullopt) {
    Collection c{.key = std::string(model::wire_name(kind)) + ":" + remote_id,
                 .kind = kind,
                 .remote = RemoteRef{id(1), remote_id, std::nullopt},
                 .name = std::move(name)};
    if (target) c.target = RemoteRef{id(2), *target, std::nullopt};
    return c;
}

inline Plan plan_of(std::vector<Collection> collections) {
    return Plan{id(1), id(2), "source@example.org", "target@example.org", std::move(collections)};
}

class EngineTest : public ::testing::Test {
  protected:
    EngineTest() : clock_(std::make_shared<SteppingClock>(test_now)) {
        auto opened = journal::Journal::open((dir_.path() / "migration.db").string(), clock_);
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
        if (opened) journal_ = std::move(*opened);

        FakeOptions source_options;
        source_options.kind = contracts::AccountKind::ExchangeEws;
        source_options.account = id(1);
        source_options.page_size = 2;
        source_options.clock = clock_;
        source_ = FakeProvider::make(source_options);

        FakeOptions destination_options;
        destination_options.kind = contracts::AccountKind::Vantrel;
        destination_options.account = id(2);
        destination_options.copy_keeps_id = true;
        destination_options.clock = clock_;
        destination_options.migration_identity = "target-mailbox";
        destination_ = FakeProvider::make(destination_options);

        context_ = EngineContext{journal_, source_, destination_, clock_};
    }

    // A step that never ends fails its test within minutes instead of holding the suite.
    template <class T>
    T await(asio::awaitable<T> work) {
        return quorvane::testing::block_on_within(runtime_, std::move(work), wait_bound_);
    }

    std::string start(Plan plan) {
        auto run = await(journal::start_run(journal_, std::move(plan)));
        EXPECT_TRUE(run) << (run ? "" : run.error().message());
        return run ? *run : std::string("0");
    }

    // engine_step's result as "ok" or the error's text.
    std::string step(const std::string& run) {
        auto done = await(engine_step(context_, run));
        return done ? "ok" : done.error().message();
    }

    // summary() of the run's view, or the error's text.
    std::string view(const std::string& run) {
        auto seen = await(journal::run_view(journal_, run));
        return seen ? summary(*seen) : seen.error().message();
    }

    // "state|phase|total|verified|already_present|failed"
    static std::string summary(const model::RunView& v) {
        return v.state + "|" + v.phase + "|" + std::to_string(v.counts.total) + "|" +
               std::to_string(v.counts.verified) + "|" + std::to_string(v.counts.already_present) + "|" +
               std::to_string(v.counts.failed);
    }

    std::string rows(std::string_view sql) { return journal::testing::journal_rows(journal_, sql); }

    // The calls of `fake` whose log entry starts with `prefix`.
    static std::vector<std::string> calls_of(const FakeProvider& fake, std::string_view prefix) {
        std::vector<std::string> out;
        for (auto& call : fake.calls()) {
            if (call.starts_with(prefix)) out.push_back(call);
        }
        return out;
    }

    // The MIME texts of a fake's folder, sorted.
    static std::vector<std::string> mimes_in(const FakeProvider& fake, const std::string& folder) {
        std::vector<std::string> out;
        for (const auto& message_id : fake.ids_in(folder))
            out.push_back(fake.message(message_id)->mime);
        std::ranges::sort(out);
        return out;
    }

    // The destination folder named `name` whose parent is `parent` (none: top level); "" when absent.
    std::string destination_folder(std::string_view name, std::optional<std::string> parent) {
        auto folders = await(destination_->list_folders());
        if (!folders) return "";
        for (const auto& f : *folders) {
            const std::optional<std::string> p =
                f.parent ? std::optional(f.parent->remote_id) : std::optional<std::string>();
            if (f.name == name && p == parent) return f.remote.remote_id;
        }
        return "";
    }

    TempDir dir_;
    std::shared_ptr<SteppingClock> clock_;
    rt::Runtime runtime_{2, 2};
    journal::JournalHandle journal_;
    std::shared_ptr<FakeProvider> source_;
    std::shared_ptr<FakeProvider> destination_;
    EngineContext context_;
    // How long one awaited step may take before its test counts as hung. Suites whose single steps
    // copy thousands of items against real or scripted servers lift it, staying under their own
    // time limit.
    std::chrono::seconds wait_bound_ = quorvane::testing::hang_bound;
};

// The bound for a step that copies a whole run of thousands of items while another test command
// loads the machine: well past its loaded time, still inside the suites' 1,800 s limit.
inline constexpr std::chrono::seconds bulk_wait_bound{1500};

}  // namespace quorvane::migration::testing
