// How the engine asks the source whether a collection is still there: only the source's own answer
// fails a folder or names it in an item's text, and one engine pass asks it once per folder, not
// once per failed item.
#include "quorvane/migration/engine.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_fixture.hpp"

namespace quorvane::migration::testing {
namespace {

using namespace std::chrono_literals;

// The fake source seen through a provider whose mail view can be withdrawn, as a source that no
// longer offers it: the engine then cannot ask it for its folders.
class WithdrawableMail final : public contracts::Provider {
  public:
    explicit WithdrawableMail(std::shared_ptr<FakeProvider> fake) : fake_(std::move(fake)) {}

    void withdraw() { withdrawn_ = true; }

    [[nodiscard]] contracts::AccountKind kind() const noexcept override { return fake_->kind(); }
    contracts::Async<contracts::ConnectInfo> connect(contracts::AccountSettings settings,
                                                     contracts::Credentials credentials) override {
        return fake_->connect(std::move(settings), std::move(credentials));
    }
    asio::awaitable<contracts::CapabilitySet> capabilities() override { return fake_->capabilities(); }
    [[nodiscard]] contracts::MailProvider* mail() noexcept override {
        return withdrawn_ ? nullptr : fake_->mail();
    }

  private:
    std::shared_ptr<FakeProvider> fake_;
    std::atomic<bool> withdrawn_{false};
};

// Bravo at the source, mapped to "dbravo" from the start, so that every listing of the source's
// folders is one the engine asks to learn whether Bravo is still there; Charlie likewise.
class FakeSourceListing : public EngineTest {
  protected:
    void SetUp() override {
        source_->add_folder("bravo", "Bravo");
        destination_->add_folder("dbravo", "Bravo");
        destination_->add_folder("dcharlie", "Charlie");
        clock_->on_sleep = [this](int count) -> asio::awaitable<void> {
            if (during_sleep) co_await during_sleep(count);
            // A run that would wait for ever is paused, so that the test reports it.
            if (count == 500) (void)co_await journal::control_run(journal_, run_, "pause");
        };
    }

    void add_messages(const std::string& folder, std::initializer_list<const char*> ids) {
        for (const char* m : ids)
            source_->add_message(folder, m, mime_of(m), meta_of(1'600'000'000));
    }

    void start_bravo(bool with_charlie = false) {
        std::vector<Collection> collections{selected(DataKind::Mail, "bravo", "Bravo", "dbravo")};
        if (with_charlie) collections.push_back(selected(DataKind::Mail, "charlie", "Charlie", "dcharlie"));
        run_ = start(plan_of(std::move(collections)));
    }

    asio::awaitable<void> delete_bravo() {
        auto deleted = co_await source_->delete_folder(source_->ref("bravo"));
        EXPECT_TRUE(deleted);
    }

    // "key|error" of the failed items, in key order.
    std::string failed() {
        return rows("SELECT key||'|'||error FROM items WHERE state='failed' ORDER BY key");
    }

    std::size_t listings() { return calls_of(*source_, "list_folders(").size(); }

    std::function<asio::awaitable<void>(int)> during_sleep;
    std::string run_;
};

// Bravo's contents answer "not found" while the source's folder list cannot be had: the source has
// not said that Bravo is gone, so the inventory waits as for any failure, and Bravo is not failed.
struct UnlistedCase {
    const char* name;
    bool withdraw_view;  // else the listing fails
    const char* failed;  // the items' texts when b1 (and b2, where the listing fails) are not found
};

void PrintTo(const UnlistedCase& c, std::ostream* out) {
    *out << c.name;
}

const UnlistedCase unlisted_cases[] = {
    // A failed listing is asked again for b2: it is not remembered as an answer.
    {"ListingFails", false, "mail:b1|Item not found\nmail:b2|Item not found"},
    // Without its mail view the source can no longer be read either.
    {"NoMailViewLeft", true,
     "mail:b1|Item not found\nmail:b2|Mail source unavailable\nmail:b3|Mail source unavailable"},
};

class FakeSourceUnlisted : public FakeSourceListing, public ::testing::WithParamInterface<UnlistedCase> {
  protected:
    // The source without a listing: its folder list fails, or (after the first read of Bravo has
    // begun) the source offers no mail view at all.
    void withhold_listing(std::string_view read) {
        if (GetParam().withdraw_view) {
            auto withdrawable = std::make_shared<WithdrawableMail>(source_);
            context_.source = withdrawable;
            source_->script(std::string(read), Scripted::error(ProviderError::not_found()).after(1s));
            during_sleep = [withdrawable](int count) -> asio::awaitable<void> {
                if (count == 1) withdrawable->withdraw();
                co_return;
            };
        } else {
            source_->fail_every("list_folders(", ProviderError::network("reset"));
        }
    }
};

TEST_P(FakeSourceUnlisted, ContentsNotFoundWithoutTheListingWaits) {
    add_messages("bravo", {"b1"});
    start_bravo();
    if (!GetParam().withdraw_view) source_->fail_every("migration_page(", ProviderError::not_found());
    withhold_listing("migration_page");
    // The first wait the engine begins is the inventory's: it is seen, then the run is paused.
    std::string seen;
    auto hold = std::move(during_sleep);
    during_sleep = [&, hold](int count) -> asio::awaitable<void> {
        if (hold) co_await hold(count);
        if (!seen.empty()) co_return;
        auto state = co_await journal::run_state(journal_, run_);
        if (!state || state->state != "waiting") co_return;
        seen = state->state + (state->retry_at && *state->retry_at > clock_->seconds()
                                   ? " with a retry time"
                                   : " without a retry time");
        (void)co_await journal::control_run(journal_, run_, "pause");
    };
    ASSERT_EQ(step(run_), "ok");
    EXPECT_EQ(seen, "waiting with a retry time");
    EXPECT_EQ(failed(), "");
    EXPECT_EQ(rows("SELECT key||'|'||done FROM collections"), "mail:bravo|0");
}

// b1 is not found at the source while its folder list cannot be had: b1 keeps the source's own
// text, for nothing says its folder is gone.
TEST_P(FakeSourceUnlisted, ItemNotFoundWithoutTheListingKeepsItsText) {
    add_messages("bravo", {"b1", "b2", "b3"});
    start_bravo();
    if (!GetParam().withdraw_view) {
        source_->fail_every("export_mime(1:b1", ProviderError::not_found());
        source_->fail_every("export_mime(1:b2", ProviderError::not_found());
    }
    withhold_listing("export_mime");
    ASSERT_EQ(step(run_), "ok");
    EXPECT_EQ(failed(), GetParam().failed);
}

INSTANTIATE_TEST_SUITE_P(Table, FakeSourceUnlisted, ::testing::ValuesIn(unlisted_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Bravo goes after b1 was copied: its other four messages fail with the folder's text, and the
// source's folders were listed once for all four. The next call of the engine asks again: with
// Bravo back but b2 still missing, b2 fails with the source's own text, not from what the first
// call saw.
TEST_F(FakeSourceListing, AFolderGoneIsListedOncePerCallAndAskedAgainInTheNext) {
    add_messages("bravo", {"b1", "b2", "b3", "b4", "b5"});
    start_bravo();
    source_->script("export_mime", Scripted::fall_through());
    source_->script("export_mime", Scripted::fall_through().after(1s));
    during_sleep = [this](int count) -> asio::awaitable<void> {
        if (count == 1) co_await delete_bravo();
    };
    ASSERT_EQ(step(run_), "ok");
    const std::string gone = "|Folder \"Bravo\" is no longer on the source server";
    EXPECT_EQ(failed(), "mail:b2" + gone + "\nmail:b3" + gone + "\nmail:b4" + gone + "\nmail:b5" + gone);
    EXPECT_EQ(listings(), 1u);

    during_sleep = nullptr;
    source_->add_folder("bravo", "Bravo");
    add_messages("bravo", {"b3", "b4", "b5"});
    ASSERT_TRUE(await(journal::control_run(journal_, run_, "retry_failed")));
    ASSERT_EQ(step(run_), "ok");
    EXPECT_EQ(view(run_), "completed_with_errors|finished|5|4|0|1");
    EXPECT_EQ(failed(), "mail:b2|Item not found");
    EXPECT_EQ(listings(), 2u);
}

// Bravo goes between its two pages: it fails as a whole, and b1 and b2 with its text. While the run
// waits for Charlie's c1, Bravo comes back without b2 and the failed items are retried in the same
// call: Bravo is inventoried again, and b2, not found, is told by a fresh listing, not by the one
// taken before.
TEST_F(FakeSourceListing, AnInventoryTurnForgetsWhatTheListingsSaid) {
    source_->add_folder("charlie", "Charlie");
    add_messages("bravo", {"b1", "b2", "b3"});
    add_messages("charlie", {"c1"});
    start_bravo(true);
    source_->script("migration_page", Scripted::fall_through());
    source_->script("migration_page", Scripted::fall_through().after(1s));
    source_->script("export_mime", Scripted::fall_through());
    source_->script("export_mime", Scripted::fall_through());
    source_->script("export_mime", Scripted::error(ProviderError::network("reset")));
    during_sleep = [this](int count) -> asio::awaitable<void> {
        if (count == 1) co_await delete_bravo();
        if (count != 2) co_return;
        // The run waits for c1: everything before it has failed.
        const std::string gone = "|Folder \"Bravo\" is no longer on the source server";
        EXPECT_EQ(failed(), "mail:b1" + gone + "\nmail:b2" + gone +
                                "\nmail:bravo::collection|Source folder disappeared; refresh the migration");
        EXPECT_EQ(listings(), 2u);  // the inventory's and the first item's
        source_->add_folder("bravo", "Bravo");
        add_messages("bravo", {"b1", "b3"});
        auto retried = co_await journal::control_run(journal_, run_, "retry_failed");
        EXPECT_TRUE(retried) << (retried ? "" : retried.error().message());
    };
    ASSERT_EQ(step(run_), "ok");
    EXPECT_EQ(view(run_), "completed_with_errors|finished|4|3|0|1");
    EXPECT_EQ(failed(), "mail:b2|Item not found");
    EXPECT_EQ(mimes_in(*destination_, "dbravo"), (std::vector<std::string>{mime_of("b1"), mime_of("b3")}));
}

}  // namespace
}  // namespace quorvane::migration::testing
