#include "quorvane/migration/engine.hpp"

#include <functional>
#include <map>

#include "engine_fixture.hpp"

namespace quorvane::migration::testing {
namespace {

using contracts::FolderRole;
using contracts::MigrationPage;

class EngineInventory : public EngineTest {
  protected:
    // Runs one inventory step for the plan's only collection and answers "ok" or the error's text.
    std::string inventory(const Plan& plan, std::optional<std::string> cursor = std::nullopt) {
        run_ = start(plan);
        auto open = await(journal::next_open_collection(journal_, run_));
        if (!open || !*open) return "no open collection";
        auto done =
            await(engine::inventory_step((*open)->collection, std::move(cursor), context_, run_, plan));
        return done ? "ok" : done.error().message();
    }

    // The path of a destination folder, top-most first, joined by '/'.
    std::string destination_path(const std::string& folder_id) {
        auto folders = await(destination_->list_folders());
        std::map<std::string, contracts::RemoteFolder> by_id;
        for (auto& f : *folders)
            by_id.emplace(f.remote.remote_id, f);
        std::string path;
        std::optional<std::string> at = folder_id;
        while (at && by_id.contains(*at)) {
            path = by_id.at(*at).name + (path.empty() ? "" : "/" + path);
            at = by_id.at(*at).parent ? std::optional(by_id.at(*at).parent->remote_id) : std::nullopt;
        }
        return path;
    }

    std::string run_;
};

TEST_F(EngineInventory, MapsTheSelectedFolderByRoleAndNameOrCreatesIt) {
    const struct {
        const char* name;
        std::function<void(FakeProvider&, FakeProvider&)> folders;  // source, destination
        const char* selected;
        const char* want;  // "ok <destination path> created <n>" or the error
    } cases[] = {
        {"child of the inbox, created under the destination's inbox",
         [](FakeProvider& s, FakeProvider& d) {
             s.add_folder("in", "Posteingang", FolderRole::Inbox);
             s.add_folder("work", "Work", std::nullopt, "in");
             d.add_folder("din", "Inbox", FolderRole::Inbox);
         },
         "work", "ok Inbox/Work created 1"},
        {"child of the inbox, found under the destination's inbox",
         [](FakeProvider& s, FakeProvider& d) {
             s.add_folder("in", "Posteingang", FolderRole::Inbox);
             s.add_folder("work", "Work", std::nullopt, "in");
             d.add_folder("dwork-top", "Work");
             d.add_folder("din", "Inbox", FolderRole::Inbox);
             d.add_folder("dwork", "Work", std::nullopt, "din");
         },
         "work", "ok Inbox/Work created 0"},
        {"role found wherever it stands",
         [](FakeProvider& s, FakeProvider& d) {
             s.add_folder("sent", "Gesendet", FolderRole::Sent);
             d.add_folder("top", "Top");
             d.add_folder("dsent", "Sent Items", FolderRole::Sent, "top");
         },
         "sent", "ok Top/Sent Items created 0"},
        {"top-level name reused",
         [](FakeProvider& s, FakeProvider& d) {
             s.add_folder("arch", "Archive");
             d.add_folder("darch", "Archive");
         },
         "arch", "ok Archive created 0"},
        {"same name under another parent is not reused",
         [](FakeProvider& s, FakeProvider& d) {
             s.add_folder("arch", "Archive");
             d.add_folder("din", "Inbox", FolderRole::Inbox);
             d.add_folder("darch", "Archive", std::nullopt, "din");
         },
         "arch", "ok Archive created 1"},
        {"name compared byte for byte",
         [](FakeProvider& s, FakeProvider& d) {
             s.add_folder("arch", "Archive");
             d.add_folder("darch", "archive");
         },
         "arch", "ok Archive created 1"},
        {"role without a destination counterpart falls back to the name",
         [](FakeProvider& s, FakeProvider& d) {
             s.add_folder("junk", "Junk", FolderRole::Junk);
             d.add_folder("djunk", "Junk");
         },
         "junk", "ok Junk created 0"},
        {"cycle",
         [](FakeProvider& s, FakeProvider&) {
             s.add_folder("a", "A", std::nullopt, "b");
             s.add_folder("b", "B", std::nullopt, "a");
         },
         "a", "Source folder hierarchy is cyclic or too deep"},
        {"selected folder gone", [](FakeProvider& s, FakeProvider&) { s.add_folder("other", "Other"); },
         "gone", "Source folder disappeared; refresh the migration"},
        {"ancestor gone",
         [](FakeProvider& s, FakeProvider&) { s.add_folder("child", "Child", std::nullopt, "gone"); },
         "child", "Source folder disappeared; refresh the migration"},
        {"129 levels",
         [](FakeProvider& s, FakeProvider&) {
             s.add_folder("f128", "F128");
             for (int i = 127; i >= 0; --i)
                 s.add_folder("f" + std::to_string(i), "F" + std::to_string(i), std::nullopt,
                              "f" + std::to_string(i + 1));
         },
         "f0", "ok * created 129"},
        {"130 levels",
         [](FakeProvider& s, FakeProvider&) {
             s.add_folder("f129", "F129");
             for (int i = 128; i >= 0; --i)
                 s.add_folder("f" + std::to_string(i), "F" + std::to_string(i), std::nullopt,
                              "f" + std::to_string(i + 1));
         },
         "f0", "Source folder hierarchy is cyclic or too deep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOptions options;
        options.kind = contracts::AccountKind::ExchangeEws;
        options.account = id(1);
        source_ = FakeProvider::make(options);
        options.kind = contracts::AccountKind::Vantrel;
        options.account = id(2);
        destination_ = FakeProvider::make(options);
        context_.source = source_;
        context_.destination = destination_;
        c.folders(*source_, *destination_);

        const Plan plan = plan_of({selected(DataKind::Mail, c.selected, "Selected")});
        std::string got = inventory(plan);
        if (got == "ok") {
            const std::string target = rows(
                "SELECT json_extract(data,'$.target.remote_id') FROM collections "
                "WHERE run=" +
                run_);
            const std::string path = destination_path(target);
            got += " " + (std::string_view(c.want).starts_with("ok * ") ? std::string("*") : path) +
                   " created " + std::to_string(calls_of(*destination_, "create_folder(").size());
        }
        EXPECT_EQ(got, c.want);
        // A finished or refused run does not block the next case's start.
        ASSERT_TRUE(await(journal::control_run(journal_, run_, "cancel")));
    }
}

TEST_F(EngineInventory, TwoSourceFoldersNeverFillOneDestinationFolder) {
    // Both Sent folders go to the destination's Sent by their role; what lies below them keeps apart.
    source_->add_folder("sent", "Sent", FolderRole::Sent);
    source_->add_folder("sentitems", "Sent Items", FolderRole::Sent);
    source_->add_folder("s2019", "2019", std::nullopt, "sent");
    source_->add_folder("si2019", "2019", std::nullopt, "sentitems");
    source_->add_folder("siq1", "Q1", std::nullopt, "si2019");
    source_->add_folder("wien", "Wien");
    destination_->add_folder("din", "Inbox", FolderRole::Inbox);
    destination_->add_folder("dsent", "Verzonden", FolderRole::Sent);
    destination_->add_folder("dwien", "Wien");
    const auto map_all = [&](const std::vector<std::pair<std::string, std::string>>& folders) {
        std::vector<Collection> collections;
        for (const auto& [remote_id, name] : folders)
            collections.push_back(selected(DataKind::Mail, remote_id, name));
        const Plan plan = plan_of(collections);
        run_ = start(plan);
        for (;;) {
            auto open = await(journal::next_open_collection(journal_, run_));
            EXPECT_TRUE(open);
            if (!open || !*open) break;
            auto done =
                await(engine::inventory_step((*open)->collection, (*open)->cursor, context_, run_, plan));
            EXPECT_TRUE(done) << done.error().message();
            if (!done) break;
        }
        std::map<std::string, std::string> paths;
        for (const auto& [remote_id, name] : folders)
            paths[remote_id] =
                destination_path(rows("SELECT json_extract(data,'$.target.remote_id') FROM "
                                      "collections WHERE key='mail:" +
                                      remote_id + "' AND run=" + run_));
        EXPECT_TRUE(await(journal::control_run(journal_, run_, "cancel")));
        return paths;
    };

    const std::map<std::string, std::string> want = {{"sent", "Verzonden"},
                                                     {"sentitems", "Verzonden"},
                                                     {"s2019", "Verzonden/2019"},
                                                     {"si2019", "Verzonden/2019 (2)"},
                                                     {"siq1", "Verzonden/2019 (2)/Q1"},
                                                     {"wien", "Wien"}};
    EXPECT_EQ(map_all({{"sent", "Sent"},
                       {"sentitems", "Sent Items"},
                       {"s2019", "Sent/2019"},
                       {"si2019", "Sent Items/2019"},
                       {"siq1", "Sent Items/2019/Q1"},
                       {"wien", "Wien"}}),
              want);
    EXPECT_EQ(calls_of(*destination_, "create_folder(").size(), 3u);
    // A later run between the same accounts maps each source folder where the first one did, even
    // when the folder that took the plain name is not selected this time.
    EXPECT_EQ(map_all({{"si2019", "Sent Items/2019"}}),
              (std::map<std::string, std::string>{{"si2019", "Verzonden/2019 (2)"}}));
    EXPECT_EQ(calls_of(*destination_, "create_folder(").size(), 3u);
}

TEST_F(EngineInventory, ChecksEachMailPageBeforeRecordingIt) {
    auto entries = [](std::size_t count, std::int64_t account = 1, std::string prefix = "m") {
        std::vector<RemoteRef> out;
        for (std::size_t i = 0; i < count; ++i)
            out.push_back(RemoteRef{id(account), prefix + std::to_string(i), std::nullopt});
        return out;
    };
    const struct {
        const char* name;
        MigrationPage page;
        std::optional<std::string> cursor;  // given to the step
        const char* want;
        const char* recorded;  // items count|cursor|done
    } cases[] = {
        {"200 entries", MigrationPage{entries(200), "next"}, std::nullopt, "ok", "200|next|0"},
        {"201 entries", MigrationPage{entries(201), "next"}, std::nullopt, "Source inventory did not advance",
         "0|NULL|0"},
        {"cursor handed back", MigrationPage{entries(2), "c1"}, "c1", "Source inventory did not advance",
         "0|NULL|0"},
        {"new cursor", MigrationPage{entries(2), "c2"}, "c1", "ok", "2|c2|0"},
        {"first page", MigrationPage{entries(2), "c1"}, std::nullopt, "ok", "2|c1|0"},
        {"empty last page", MigrationPage{{}, std::nullopt}, "c1", "ok", "0|NULL|1"},
        {"entry of another account", MigrationPage{entries(2, 3), std::nullopt}, std::nullopt,
         "Source returned an invalid migration identity", "0|NULL|0"},
        {"entry without an id", MigrationPage{{RemoteRef{id(1), "", std::nullopt}}, std::nullopt},
         std::nullopt, "Source returned an invalid migration identity", "0|NULL|0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        source_->script("migration_page", Scripted::value(c.page));
        Collection inbox = selected(DataKind::Mail, "inbox", "Inbox");
        inbox.target = RemoteRef{id(2), "dinbox", std::nullopt};
        EXPECT_EQ(inventory(plan_of({inbox}), c.cursor), c.want);
        EXPECT_EQ(rows("SELECT (SELECT count(*) FROM items WHERE run=" + run_ +
                       "), ifnull(cursor,'NULL'), done FROM collections WHERE run=" + run_),
                  c.recorded);
        ASSERT_TRUE(await(journal::control_run(journal_, run_, "cancel")));
    }
}

TEST_F(EngineInventory, RefusesWhatItCannotReadOrTrust) {
    FakeOptions imap;
    imap.kind = contracts::AccountKind::Imap;
    imap.account = id(1);
    FakeOptions caldav = imap;
    caldav.kind = contracts::AccountKind::CalDav;
    Collection foreign = selected(DataKind::Contacts, "book", "People", "dbook");
    foreign.remote.account_id = id(3);
    const struct {
        const char* name;
        FakeOptions source;
        Collection collection;
        const char* want;
    } cases[] = {
        {"collection of another account", imap, foreign, "Invalid source account reference"},
        {"no calendars", imap, selected(DataKind::Calendar, "cal", "Work", "dcal"),
         "Calendar source unavailable"},
        {"no contacts", imap, selected(DataKind::Contacts, "book", "People", "dbook"),
         "Contact source unavailable"},
        {"no tasks", imap, selected(DataKind::Tasks, "todo", "Chores", "dlist"), "Task source unavailable"},
        {"no mail", caldav, selected(DataKind::Mail, "inbox", "Inbox"), "Mail source unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        context_.source = FakeProvider::make(c.source);
        EXPECT_EQ(inventory(plan_of({c.collection})), c.want);
        ASSERT_TRUE(await(journal::control_run(journal_, run_, "cancel")));
    }
}

TEST_F(EngineInventory, RecordsWholeCollectionsOfTheOtherKindsInOnePage) {
    source_->add_address_book("b1", "Friends");
    source_->add_address_book("b2", "Work");
    source_->add_address_book("empty", "Nobody");
    source_->add_contact("b1", "c1", contact_of("uid-c1", "Ann"));
    source_->add_contact("b2", "c1", contact_of("uid-c1", "Ann"));
    const Plan plan = plan_of({selected(DataKind::Contacts, "b1", "Friends", "dbook"),
                               selected(DataKind::Contacts, "b2", "Work", "dbook"),
                               selected(DataKind::Contacts, "empty", "Nobody", "dbook")});
    const std::string run = start(plan);
    for (int page = 0; page < 3; ++page) {
        auto open = await(journal::next_open_collection(journal_, run));
        ASSERT_TRUE(open && *open);
        ASSERT_TRUE(await(engine::inventory_step((*open)->collection, (*open)->cursor, context_, run, plan)));
    }
    // The same contact id in two address books is two items; the empty book is done as well.
    EXPECT_EQ(rows("SELECT key, uid FROM items ORDER BY key"),
              "contacts:b1::contacts:c1|uid-c1\ncontacts:b2::contacts:c1|uid-c1");
    EXPECT_EQ(rows("SELECT key, done FROM collections ORDER BY key"),
              "contacts:b1|1\ncontacts:b2|1\ncontacts:empty|1");
}

TEST_F(EngineInventory, TaskThatDoesNotParseStopsItsList) {
    source_->add_task_list("todo", "Chores");
    source_->add_task("todo", "t1", task_of("uid-t1", "Fine"));
    source_->add_task("todo", "t2",
                      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nSUMMARY:No uid\r\n"
                      "END:VTODO\r\nEND:VCALENDAR\r\n");
    EXPECT_EQ(inventory(plan_of({selected(DataKind::Tasks, "todo", "Chores", "dlist")})),
              "Invalid data or provider response: Task UID is required");
    EXPECT_EQ(rows("SELECT count(*) FROM items"), "0");
}

}  // namespace
}  // namespace quorvane::migration::testing
