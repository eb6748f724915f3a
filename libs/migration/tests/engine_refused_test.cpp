// Items a source's reader refused while listing a calendar, an address book or a task list: each is
// recorded without a payload, read on its own by the copy step, and fails alone with the reader's
// text while the refusal stands, without the run ever waiting on the source; an item the source
// reads by then is copied like any other.

#include "engine_fixture.hpp"

#include <string>
#include <vector>

namespace quorvane::migration::testing {
namespace {

using contracts::RefusedItem;

struct KindCase {
    const char* name;
    DataKind kind;
    const char* listing;  // the source operation that lists the collection
    const char* reading;  // the source operation that reads one item
};

class EngineRefusedItems : public EngineTest, public ::testing::WithParamInterface<KindCase> {
  protected:
    void SetUp() override {
        // A run that waited would wait for ever here: the first wait cancels it.
        clock_->on_sleep = [this](int) -> asio::awaitable<void> {
            (void)co_await journal::control_run(journal_, run_, "cancel");
        };
    }

    // The collection with a "good" and a "bad" item on both fakes' sides as the kind needs them, and
    // the source's listing scripted to refuse "bad" with `refusal`.
    Collection prepare(const KindCase& c, const ProviderError& refusal) {
        RefusedItem refused{.remote = RemoteRef{id(1), "bad", std::nullopt}, .error = refusal};
        switch (c.kind) {
            case DataKind::Calendar: {
                source_->add_calendar("src", "Work");
                auto good = source_->add_event("src", "good", event_of("u-good", "Good"));
                source_->add_event("src", "bad", event_of("u-bad", "Bad"));
                destination_->add_calendar("dst", "Work");
                source_->script(c.listing, Scripted::value(contracts::CalendarChanges{
                                               .created = {{good, "u-good", event_of("u-good", "Good")}},
                                               .updated = {},
                                               .removed = {},
                                               .checkpoint = "c1",
                                               .refused = {refused}}));
                break;
            }
            case DataKind::Contacts: {
                source_->add_address_book("src", "Friends");
                auto good = source_->add_contact("src", "good", contact_of("u-good", "Good"));
                source_->add_contact("src", "bad", contact_of("u-bad", "Bad"));
                destination_->add_address_book("dst", "Friends");
                source_->script(c.listing, Scripted::value(contracts::ContactChanges{
                                               .created = {{good, "u-good", contact_of("u-good", "Good")}},
                                               .updated = {},
                                               .removed = {},
                                               .checkpoint = "c1",
                                               .refused = {refused}}));
                break;
            }
            case DataKind::Tasks: {
                source_->add_task_list("src", "Errands");
                auto good = source_->add_task("src", "good", task_of("u-good", "Good"));
                source_->add_task("src", "bad", task_of("u-bad", "Bad"));
                destination_->add_task_list("dst", "Errands");
                source_->script(c.listing, Scripted::value(contracts::TaskChanges{
                                               .created = {{good, task_of("u-good", "Good")}},
                                               .updated = {},
                                               .removed = {},
                                               .checkpoint = "c1",
                                               .refused = {refused}}));
                break;
            }
            case DataKind::Mail:
                break;
        }
        return selected(c.kind, "src", "Work", "dst");
    }

    std::string run_;
};

const KindCase kind_cases[] = {
    {"calendar", DataKind::Calendar, "sync_calendar", "export_ical"},
    {"contacts", DataKind::Contacts, "sync_addressbook", "export_vcard"},
    {"tasks", DataKind::Tasks, "sync_tasks", "export_vtodo"},
};

TEST_P(EngineRefusedItems, ARefusalThatStandsFailsTheItemAlone) {
    const KindCase& c = GetParam();
    const auto refusal = ProviderError::invalid("Invalid calendar date in the source");
    auto collection = prepare(c, refusal);
    // Read on its own, the item is refused again, as the provider's reader would.
    source_->script(c.reading, Scripted::error(refusal));
    run_ = start(plan_of({collection}));
    ASSERT_EQ(step(run_), "ok");
    EXPECT_EQ(clock_->sleeps(), 0);
    EXPECT_EQ(view(run_), "completed_with_errors|finished|2|1|0|1");
    EXPECT_EQ(
        rows("SELECT error FROM items WHERE state='failed' AND source LIKE '%\"bad\"%' AND run=" + run_),
        refusal.message());
    // The good item arrived; the refused one was asked for once, and never went to the destination.
    EXPECT_EQ(destination_->ids_in("dst").size(), 1u);
    EXPECT_EQ(calls_of(*source_, std::string(c.reading) + "(").size(), 1u);
}

TEST_P(EngineRefusedItems, AnItemTheSourceReadsByThenIsCopied) {
    const KindCase& c = GetParam();
    auto collection = prepare(c, ProviderError::invalid("Invalid calendar date in the source"));
    run_ = start(plan_of({collection}));
    ASSERT_EQ(step(run_), "ok");
    EXPECT_EQ(clock_->sleeps(), 0);
    EXPECT_EQ(view(run_), "completed|finished|2|2|0|0");
    EXPECT_EQ(destination_->ids_in("dst").size(), 2u);
    EXPECT_EQ(rows("SELECT uid FROM items WHERE source LIKE '%\"bad\"%' AND run=" + run_), "u-bad");
}

INSTANTIATE_TEST_SUITE_P(Kinds, EngineRefusedItems, ::testing::ValuesIn(kind_cases),
                         [](const ::testing::TestParamInfo<KindCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quorvane::migration::testing
