#include "quorvane/migration/engine.hpp"

#include <ostream>

#include "engine_fixture.hpp"

namespace quorvane::migration::testing {
namespace {

constexpr const char* differs = "Destination content differs from the source; the original is retained";

// One event in the source calendar, going to the destination calendar "dcal".
class EngineRepair : public EngineTest {
  protected:
    void SetUp() override {
        source_->add_calendar("cal", "Work");
        source_->add_event("cal", "e1", event_of("uid-e1", "Planning"));
        destination_->add_calendar("dcal", "Calendar");
    }

    static Plan calendar_plan() { return plan_of({selected(DataKind::Calendar, "cal", "Work", "dcal")}); }

    // A first run that ends as `want`; the destination's call log is cleared afterwards.
    void first_run(const char* want) {
        const std::string run = start(calendar_plan());
        ASSERT_EQ(step(run), "ok");
        ASSERT_EQ(view(run), want);
        destination_->clear_calls();
    }

    // The event the first run left at the destination.
    RemoteRef stored_event() {
        const auto ids = destination_->ids_in("dcal");
        EXPECT_EQ(ids.size(), 1u);
        return destination_->ref(ids.empty() ? "" : ids.front());
    }

    // The destination answers the first export with a changed copy of the event.
    void changed_on_export(int times = 1) {
        for (int i = 0; i < times; ++i)
            destination_->script("export_ical", Scripted::value(event_of("uid-e1", "Changed elsewhere")));
    }

    std::string failures() { return rows("SELECT run, error FROM items WHERE state='failed' ORDER BY run"); }
};

struct RepairCase {
    const char* name;
    int changed_exports;   // exports that answer the changed event
    const char* repair;    // what repair answers: "same", "other", "nothing"
    const char* end;       // view() of the second run
    const char* failures;  // run|error of failed items
    std::size_t repairs;   // repair calls made
};

void PrintTo(const RepairCase& c, std::ostream* out) {
    *out << c.name;
}

class EngineRepairOfAnEarlierImport : public EngineRepair,
                                      public ::testing::WithParamInterface<RepairCase> {};

// The first run imported the event but could not verify it (the item failed and kept its payload);
// the second run finds it through that run's receipt, and its export still does not match.
TEST_P(EngineRepairOfAnEarlierImport, IsTriedOnceAndVerifiedAgain) {
    const RepairCase& c = GetParam();
    changed_on_export();
    first_run("completed_with_errors|finished|1|0|0|1");
    const RemoteRef stored = stored_event();
    changed_on_export(c.changed_exports);
    const std::string repair = c.repair;
    if (repair == "same") {
        destination_->script("repair_imported_ical", Scripted::value(std::optional<RemoteRef>(stored)));
    } else if (repair == "other") {
        destination_->script("repair_imported_ical",
                             Scripted::value(std::optional<RemoteRef>(destination_->ref("someone-else"))));
    } else {
        destination_->script("repair_imported_ical", Scripted::value(std::optional<RemoteRef>()));
    }

    const std::string second = start(calendar_plan());
    ASSERT_EQ(step(second), "ok");
    EXPECT_EQ(view(second), c.end);
    EXPECT_EQ(failures(), c.failures);
    EXPECT_EQ(calls_of(*destination_, "repair_imported_ical(").size(), c.repairs);
    if (c.repairs > 0) {
        // The event the receipt names (with the revision the import answered), the source text and
        // the calendar.
        EXPECT_EQ(calls_of(*destination_, "repair_imported_ical(").front(),
                  "repair_imported_ical(2:imported-1@r1, <205 bytes>, 2:dcal)");
    }
    // Nothing new was created, and the recorded target is still the stored event.
    EXPECT_TRUE(calls_of(*destination_, "import_ical(").empty());
    EXPECT_EQ(rows("SELECT json_extract(target,'$.remote_id') FROM items WHERE run=" + second),
              stored.remote_id);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EngineRepairOfAnEarlierImport,
    ::testing::Values(RepairCase{"repaired", 1, "same", "completed|finished|1|1|1|0",
                                 "1|Destination content differs from the source; the original is retained",
                                 1},
                      RepairCase{"still_different", 2, "same", "completed_with_errors|finished|1|0|0|1",
                                 "1|Destination content differs from the source; the original is retained\n"
                                 "2|Destination content differs from the source; the original is retained",
                                 1},
                      RepairCase{"moved", 1, "other", "completed_with_errors|finished|1|0|0|1",
                                 "1|Destination content differs from the source; the original is retained\n"
                                 "2|Calendar repair changed the destination identity",
                                 1},
                      RepairCase{"nothing_repaired", 1, "nothing", "completed_with_errors|finished|1|0|0|1",
                                 "1|Destination content differs from the source; the original is retained\n"
                                 "2|Destination content differs from the source; the original is retained",
                                 1}),
    [](const ::testing::TestParamInfo<RepairCase>& info) { return std::string(info.param.name); });

TEST_F(EngineRepair, EventImportedInThisAttemptIsNotRepaired) {
    changed_on_export();
    destination_->script("repair_imported_ical", Scripted::value(std::optional<RemoteRef>()));
    const std::string run = start(calendar_plan());
    ASSERT_EQ(step(run), "ok");
    EXPECT_EQ(view(run), "completed_with_errors|finished|1|0|0|1");
    EXPECT_EQ(failures(), std::string("1|") + differs);
    EXPECT_TRUE(calls_of(*destination_, "repair_imported_ical(").empty());
}

TEST_F(EngineRepair, EventImportedByAnEarlierAttemptOfThisRunIsRepaired) {
    // The first attempt imports the event and cannot export it; the next one finds it changed.
    destination_->script("export_ical", Scripted::error(ProviderError::network("down")));
    changed_on_export();
    // During the wait, the destination is told to repair the event it now holds.
    clock_->on_sleep = [this](int count) -> asio::awaitable<void> {
        if (count == 1)
            destination_->script("repair_imported_ical",
                                 Scripted::value(std::optional<RemoteRef>(stored_event())));
        co_return;
    };
    const std::string run = start(calendar_plan());
    ASSERT_EQ(step(run), "ok");
    EXPECT_EQ(view(run), "completed|finished|1|1|0|0");
    EXPECT_EQ(calls_of(*destination_, "repair_imported_ical(").size(), 1u);
    EXPECT_EQ(calls_of(*destination_, "import_ical(").size(), 1u);
    EXPECT_EQ(failures(), "");
}

TEST_F(EngineRepair, EventTheDestinationHeldBeforeTheMigrationIsNeverRepaired) {
    // The destination already had the event: the first run only found it, it never created it.
    destination_->add_event("dcal", "theirs", event_of("uid-e1", "Planning"));
    changed_on_export();
    first_run("completed_with_errors|finished|1|0|0|1");
    changed_on_export();
    destination_->script("repair_imported_ical", Scripted::value(std::optional<RemoteRef>(stored_event())));
    const std::string second = start(calendar_plan());
    ASSERT_EQ(step(second), "ok");
    EXPECT_EQ(view(second), "completed_with_errors|finished|1|0|0|1");
    EXPECT_EQ(failures(), std::string("1|") + differs + "\n2|" + differs);
    EXPECT_TRUE(calls_of(*destination_, "repair_imported_ical(").empty());
}

}  // namespace
}  // namespace quorvane::migration::testing
