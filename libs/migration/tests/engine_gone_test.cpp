// Folders that vanish from the source while a run works on them, and a folder whose every read
// fails: each holds up only itself, and the run goes on with the other folders.
#include "quorvane/migration/engine.hpp"

#include <cctype>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "engine_fixture.hpp"

namespace quorvane::migration::testing {
namespace {

using contracts::FolderRole;
using namespace std::chrono_literals;

// Alpha (a1, a2), Bravo (b1, b2, b3) and Charlie (c1) at the source, two messages a page; folders
// are inventoried and items copied in key order, so Bravo's come between Alpha's and Charlie's.
class FakeSourceFolders : public EngineTest {
  protected:
    void SetUp() override {
        source_->add_folder("alpha", "Alpha");
        source_->add_folder("bravo", "Bravo");
        source_->add_folder("charlie", "Charlie");
        add_messages("alpha", {"a1", "a2"});
        add_messages("bravo", {"b1", "b2", "b3"});
        add_messages("charlie", {"c1"});
        destination_->add_folder("dinbox", "Inbox", FolderRole::Inbox);
        run_ = start(
            plan_of({selected(DataKind::Mail, "alpha", "Alpha"), selected(DataKind::Mail, "bravo", "Bravo"),
                     selected(DataKind::Mail, "charlie", "Charlie")}));
        // A run that waits for ever is paused in the end, so that the test reports it instead of
        // never returning: no case here waits for more than a few minutes of the stepping clock.
        clock_->on_sleep = [this](int count) -> asio::awaitable<void> {
            if (count == sleeps_before_pause) (void)co_await journal::control_run(journal_, run_, "pause");
            if (during_wait) co_await during_wait(count);
        };
    }

    void add_messages(const std::string& folder, std::initializer_list<const char*> ids) {
        for (const char* m : ids)
            source_->add_message(folder, m, mime_of(m), meta_of(1'600'000'000));
    }

    // Removes folder `id` at the source, as another client would.
    asio::awaitable<void> delete_source_folder(const std::string& id) {
        auto deleted = co_await source_->delete_folder(source_->ref(id));
        EXPECT_TRUE(deleted);
    }

    // "key|error" of the failed items, in key order.
    std::string failed() {
        return rows("SELECT key||'|'||error FROM items WHERE state='failed' ORDER BY key");
    }

    // "source_id|reason" of the run's report.
    std::string reported() {
        auto failures = await(journal::failed_items(journal_, run_));
        if (!failures) return failures.error().message();
        std::string out;
        for (const auto& f : *failures)
            out += (out.empty() ? "" : "\n") + f.source_id + "|" + f.reason;
        return out;
    }

    static constexpr int sleeps_before_pause = 1000;
    std::function<asio::awaitable<void>(int)> during_wait;
    std::string run_;
};

// The source no longer finds a message: when its folder is gone too, the item says so; when only
// the message is gone, the source's own answer stands. Either way the run copies Charlie and ends.
struct VanishedCase {
    const char* name;
    bool whole_folder;  // Bravo deleted, else only b2 and b3
    const char* failed;
};

void PrintTo(const VanishedCase& c, std::ostream* out) {
    *out << c.name;
}

const VanishedCase vanished_cases[] = {
    {"folder deleted after its first message was copied", true,
     "mail:b2|Folder \"Bravo\" is no longer on the source server\n"
     "mail:b3|Folder \"Bravo\" is no longer on the source server"},
    {"messages deleted, the folder still there", false, "mail:b2|Item not found\nmail:b3|Item not found"},
};

class FakeSourceVanishedItems : public FakeSourceFolders,
                                public ::testing::WithParamInterface<VanishedCase> {};

TEST_P(FakeSourceVanishedItems, ItemsFailWithTheirReasonAndTheRunFinishes) {
    const VanishedCase& c = GetParam();
    // The fourth read (b2, after a1, a2 and b1) is held up for a second; Bravo or its last two
    // messages go meanwhile.
    for (int i = 0; i < 3; ++i)
        source_->script("export_mime", Scripted::fall_through());
    source_->script("export_mime", Scripted::fall_through().after(1s));
    during_wait = [&](int count) -> asio::awaitable<void> {
        if (count != 1) co_return;
        if (c.whole_folder) {
            co_await delete_source_folder("bravo");
        } else {
            source_->remove("b2");
            source_->remove("b3");
        }
    };
    ASSERT_EQ(step(run_), "ok");
    EXPECT_EQ(view(run_), "completed_with_errors|finished|6|4|0|2");
    EXPECT_EQ(failed(), c.failed);
    EXPECT_EQ(mimes_in(*destination_, destination_folder("Charlie", std::nullopt)),
              std::vector<std::string>{mime_of("c1")});
}

INSTANTIATE_TEST_SUITE_P(Table, FakeSourceVanishedItems, ::testing::ValuesIn(vanished_cases),
                         [](const auto& info) {
                             return std::string(info.param.whole_folder ? "Folder" : "Messages");
                         });

// Bravo goes before or during its inventory: it fails as a whole, in the report, and the run
// inventories and copies the other folders and ends. A retry of the failed items after Bravo is
// back inventories it again.
struct GoneBeforeCase {
    const char* name;
    int pages_before;  // migration_page calls that go through before Bravo goes; -1: gone at the start
    const char* end;
    const char* failed;
    const char* reported;  // source id and reason of each failure in the report
};

void PrintTo(const GoneBeforeCase& c, std::ostream* out) {
    *out << c.name;
}

const GoneBeforeCase gone_before_cases[] = {
    {"before its folder mapping", -1, "completed_with_errors|finished|4|3|0|1",
     "mail:bravo::collection|Source folder disappeared; refresh the migration",
     "bravo|Source folder disappeared; refresh the migration"},
    {"after its mapping, before its first page", 1, "completed_with_errors|finished|4|3|0|1",
     "mail:bravo::collection|Source folder disappeared; refresh the migration",
     "bravo|Source folder disappeared; refresh the migration"},
    {"between its pages", 2, "completed_with_errors|finished|6|3|0|3",
     "mail:b1|Folder \"Bravo\" is no longer on the source server\n"
     "mail:b2|Folder \"Bravo\" is no longer on the source server\n"
     "mail:bravo::collection|Source folder disappeared; refresh the migration",
     "b1|Folder \"Bravo\" is no longer on the source server\n"
     "b2|Folder \"Bravo\" is no longer on the source server\n"
     "bravo|Source folder disappeared; refresh the migration"},
};

class FakeSourceGoneBeforeInventory : public FakeSourceFolders,
                                      public ::testing::WithParamInterface<GoneBeforeCase> {};

TEST_P(FakeSourceGoneBeforeInventory, FolderFailsVisiblyAndTheRunGoesOn) {
    const GoneBeforeCase& c = GetParam();
    if (c.pages_before < 0) {
        await(delete_source_folder("bravo"));
    } else {
        for (int i = 0; i < c.pages_before; ++i)
            source_->script("migration_page", Scripted::fall_through());
        source_->script("migration_page", Scripted::fall_through().after(1s));
        during_wait = [&](int count) -> asio::awaitable<void> {
            if (count == 1) co_await delete_source_folder("bravo");
        };
    }
    ASSERT_EQ(step(run_), "ok");
    EXPECT_EQ(view(run_), c.end);
    EXPECT_EQ(failed(), c.failed);
    // The report names the folder by its source id, with the text.
    EXPECT_EQ(reported(), c.reported);
    EXPECT_EQ(mimes_in(*destination_, destination_folder("Charlie", std::nullopt)),
              std::vector<std::string>{mime_of("c1")});

    // Bravo is back (as it was): retrying the failed items inventories and copies it.
    source_->add_folder("bravo", "Bravo");
    add_messages("bravo", {"b1", "b2", "b3"});
    ASSERT_TRUE(await(journal::control_run(journal_, run_, "retry_failed")));
    ASSERT_EQ(step(run_), "ok");
    EXPECT_EQ(view(run_), "completed|finished|6|6|0|0");
    EXPECT_EQ(reported(), "");
    EXPECT_EQ(mimes_in(*destination_, destination_folder("Bravo", std::nullopt)),
              (std::vector<std::string>{mime_of("b1"), mime_of("b2"), mime_of("b3")}));
}

INSTANTIATE_TEST_SUITE_P(Table, FakeSourceGoneBeforeInventory, ::testing::ValuesIn(gone_before_cases),
                         [](const auto& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// Every read of Bravo fails with a network error (a server that cannot open that folder), while
// the other folders read fine. After five failures of b1 the probe takes an item of another folder:
// Charlie copies, so b1 fails with its error, and Bravo's wait holds up no other folder.
TEST_F(FakeSourceFolders, FolderWhoseReadsAllFailHoldsNoOtherFolder) {
    source_->fail_every("export_mime(1:b", ProviderError::network("reset"));
    ASSERT_EQ(step(run_), "ok");
    EXPECT_EQ(rows("SELECT state FROM runs WHERE id=" + run_), "paused");
    EXPECT_EQ(rows("SELECT key||'|'||state FROM items WHERE key IN ('mail:a1','mail:c1') ORDER BY key"),
              "mail:a1|verified\nmail:c1|verified");
    EXPECT_EQ(rows("SELECT key||'|'||state||'|'||ifnull(error,'') FROM items WHERE key='mail:b1'"),
              "mail:b1|failed|Network unavailable: reset");
    // b1 was read five times, then Charlie's item in its place.
    std::vector<std::string> reads;
    for (const auto& call : calls_of(*source_, "export_mime("))
        reads.push_back(call.substr(call.find(':') + 1, 2));
    ASSERT_GE(reads.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(reads.begin(), reads.begin() + 8),
              (std::vector<std::string>{"a1", "a2", "b1", "b1", "b1", "b1", "b1", "c1"}));
}

}  // namespace
}  // namespace quorvane::migration::testing
