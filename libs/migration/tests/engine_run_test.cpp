#include "quorvane/migration/engine.hpp"

#include "engine_fixture.hpp"
#include "quorvane/migration/report.hpp"

namespace quorvane::migration::testing {
namespace {

using contracts::FolderRole;

// Source: an inbox (under another name than the destination's) with six messages, a child folder
// "Projects" with two, one message selected in both; a calendar, an address book and a task list.
// Destination: an inbox, a calendar, an address book and a task list, all empty.
class EngineRun : public EngineTest {
  protected:
    void SetUp() override {
        source_->add_folder("inbox", "Posteingang", FolderRole::Inbox);
        source_->add_folder("projects", "Projects", std::nullopt, "inbox");
        for (const char* m : {"m1", "m2", "m3", "m4", "m5", "s1"})
            source_->add_message("inbox", m, mime_of(m), meta_of(1'600'000'000));
        for (const char* m : {"p1", "s1"})
            source_->add_message("projects", m, mime_of(m), meta_of(1'600'000'100));
        source_->add_calendar("cal", "Work");
        source_->add_event("cal", "e1", event_of("uid-e1", "Planning"));
        source_->add_event("cal", "e2", event_of("uid-e2", "Review"));
        source_->add_address_book("book", "People");
        source_->add_contact("book", "c1", contact_of("uid-c1", "Ann"));
        source_->add_contact("book", "c2", contact_of("uid-c2", "Bob"));
        source_->add_task_list("todo", "Chores");
        source_->add_task("todo", "t1", task_of("uid-t1", "Water plants"));

        destination_->add_folder("dinbox", "Inbox", FolderRole::Inbox);
        destination_->add_calendar("dcal", "Calendar");
        destination_->add_address_book("dbook", "Contacts");
        destination_->add_task_list("dlist", "Tasks");
    }

    static Plan whole_plan() {
        return plan_of({selected(DataKind::Mail, "inbox", "Posteingang"),
                        selected(DataKind::Mail, "projects", "Posteingang/Projects"),
                        selected(DataKind::Calendar, "cal", "Work", "dcal"),
                        selected(DataKind::Contacts, "book", "People", "dbook"),
                        selected(DataKind::Tasks, "todo", "Chores", "dlist")});
    }

    // The texts of a destination collection, sorted.
    std::vector<std::string> texts_in(const std::string& collection) {
        std::vector<std::string> out;
        for (const auto& item_id : destination_->ids_in(collection))
            out.push_back(destination_->item(item_id)->text);
        std::ranges::sort(out);
        return out;
    }
};

TEST_F(EngineRun, CopiesEveryKindInPagesAndVerifiesEachItemOnce) {
    const std::string run = start(whole_plan());
    ASSERT_EQ(step(run), "ok");

    // 7 messages (s1 once), 2 events, 2 contacts, 1 task.
    EXPECT_EQ(view(run), "completed|finished|12|12|0|0");
    EXPECT_EQ(rows("SELECT count(*) FROM items WHERE state<>'verified' OR payload IS NOT NULL"), "0");

    // The inbox was paged (six entries, two per page) and each page asked with the cursor before it.
    const auto pages = calls_of(*source_, "migration_page(1:inbox,");
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0], "migration_page(1:inbox, none)");
    EXPECT_NE(pages[1], pages[2]);

    // Folder mapping: the inbox by its role, "Projects" created under the destination's inbox.
    const std::string projects = destination_folder("Projects", "dinbox");
    ASSERT_NE(projects, "");
    EXPECT_EQ(calls_of(*destination_, "create_folder(").size(), 1u);

    // Every message is byte for byte at its place, once; s1 was imported once and then added to
    // the second folder.
    std::vector<std::string> inbox, in_projects;
    for (const char* m : {"m1", "m2", "m3", "m4", "m5", "s1"})
        inbox.push_back(mime_of(m));
    for (const char* m : {"p1", "s1"})
        in_projects.push_back(mime_of(m));
    std::ranges::sort(inbox);
    std::ranges::sort(in_projects);
    EXPECT_EQ(mimes_in(*destination_, "dinbox"), inbox);
    EXPECT_EQ(mimes_in(*destination_, projects), in_projects);
    EXPECT_EQ(calls_of(*destination_, "import_mime(").size(), 7u);
    EXPECT_EQ(calls_of(*destination_, "copy_messages(").size(), 1u);

    EXPECT_EQ(texts_in("dcal"), (std::vector{event_of("uid-e1", "Planning"), event_of("uid-e2", "Review")}));
    EXPECT_EQ(texts_in("dbook"), (std::vector{contact_of("uid-c1", "Ann"), contact_of("uid-c2", "Bob")}));
    EXPECT_EQ(texts_in("dlist"), (std::vector{task_of("uid-t1", "Water plants")}));

    // The source was only read.
    for (const char* write : {"import_", "create_folder(", "copy_messages(", "upsert_", "delete_"})
        EXPECT_TRUE(calls_of(*source_, write).empty()) << write;

    auto report = await(report_builder(journal_, run));
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->scope, report_scope);
    EXPECT_TRUE(report->failures.empty());
    EXPECT_EQ(summary(report->run), "completed|finished|12|12|0|0");
}

TEST_F(EngineRun, SecondRunOverTheSameAccountsImportsNothingAndCountsItemsPresent) {
    const std::string first = start(whole_plan());
    ASSERT_EQ(step(first), "ok");
    ASSERT_EQ(view(first), "completed|finished|12|12|0|0");
    destination_->clear_calls();

    const std::string second = start(whole_plan());
    ASSERT_EQ(step(second), "ok");
    EXPECT_EQ(view(second), "completed|finished|12|12|12|0");
    for (const char* write : {"import_", "create_folder(", "copy_messages("})
        EXPECT_TRUE(calls_of(*destination_, write).empty()) << write;
    EXPECT_EQ(destination_->ids_in("dinbox").size(), 6u);
    EXPECT_EQ(destination_->ids_in("dcal").size(), 2u);
    EXPECT_EQ(destination_->ids_in("dbook").size(), 2u);
    EXPECT_EQ(destination_->ids_in("dlist").size(), 1u);
}

TEST_F(EngineRun, FailedItemsAreReportedAndRetriedOnRequest) {
    source_->script("export_mime", Scripted::error(ProviderError::not_found()));
    const std::string run = start(whole_plan());
    ASSERT_EQ(step(run), "ok");
    EXPECT_EQ(view(run), "completed_with_errors|finished|12|11|0|1");
    EXPECT_EQ(rows("SELECT key,error FROM items WHERE state='failed'"), "mail:m1|Item not found");

    auto report = await(report_builder(journal_, run));
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_EQ(report->failures.size(), 1u);
    EXPECT_EQ(report->failures[0], (model::Failure{"mail", "m1", "Item not found"}));
    EXPECT_EQ(report->scope, report_scope);

    ASSERT_TRUE(await(journal::control_run(journal_, run, "retry_failed")));
    ASSERT_EQ(step(run), "ok");
    EXPECT_EQ(view(run), "completed|finished|12|12|0|0");
    EXPECT_EQ(destination_->ids_in("dinbox").size(), 6u);
}

TEST_F(EngineRun, DestinationOfAnotherKindIsRefusedBeforeAnyWork) {
    FakeOptions options;
    options.kind = contracts::AccountKind::Imap;
    options.account = id(2);
    auto imap = FakeProvider::make(options);
    context_.destination = imap;
    const std::string run = start(whole_plan());
    EXPECT_EQ(step(run), "Migration destination must be Vantrel Daderized");
    EXPECT_TRUE(source_->calls().empty());
    EXPECT_TRUE(imap->calls().empty());
    EXPECT_EQ(view(run), "running|inventory|0|0|0|0");
}

TEST_F(EngineRun, SameMailboxOnBothSidesIsRefusedBeforeAnyWork) {
    FakeOptions options;
    options.kind = contracts::AccountKind::Vantrel;
    options.account = id(1);
    options.migration_identity = "target-mailbox";
    context_.source = FakeProvider::make(options);
    const std::string run = start(whole_plan());
    EXPECT_EQ(step(run), "Source and destination connect to the same server mailbox");
    EXPECT_TRUE(calls_of(*destination_, "list_folders(").empty());
}

TEST_F(EngineRun, FinishedInventoryWithNothingPendingFinishesWithoutProviderWork) {
    const std::string run = start(plan_of({selected(DataKind::Calendar, "cal", "Work", "dcal")}));
    rows("UPDATE collections SET done=1");
    source_->clear_calls();
    ASSERT_EQ(step(run), "ok");
    EXPECT_EQ(view(run), "completed|finished|0|0|0|0");
    for (const auto& call : source_->calls())
        EXPECT_EQ(call, "migration_identity()");
    for (const auto& call : destination_->calls())
        EXPECT_EQ(call, "migration_identity()");
}

}  // namespace
}  // namespace quorvane::migration::testing
