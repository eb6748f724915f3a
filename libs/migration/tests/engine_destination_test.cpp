// The person changes the destination while a run copies into it, or between runs: a copy deleted
// there is made again, once; a folder deleted there is found again by its path or made (a network
// failure or a sign-in on the way is waited out), and the items are written there; a calendar
// deleted there fails its items with a text naming it.
#include "quorvane/migration/engine.hpp"

#include <chrono>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine_fixture.hpp"

namespace quorvane::migration::testing {
namespace {

using contracts::FolderRole;
using namespace std::chrono_literals;

// Alpha (a1, a2) and Bravo (b1, b2, b3) of mail, the calendars Work (w1, w2) and Home (h1), the
// address book People (p1), each going to a destination collection of its own.
class FakeDestinationChanged : public EngineTest {
  protected:
    void SetUp() override {
        source_->add_folder("alpha", "Alpha");
        source_->add_folder("bravo", "Bravo");
        for (const char* m : {"a1", "a2"})
            source_->add_message("alpha", m, mime_of(m), meta_of(1'600'000'000));
        for (const char* m : {"b1", "b2", "b3"})
            source_->add_message("bravo", m, mime_of(m), meta_of(1'600'000'000));
        source_->add_calendar("work", "Work");
        source_->add_event("work", "w1", event_of("uid-w1", "W1"));
        source_->add_event("work", "w2", event_of("uid-w2", "W2"));
        source_->add_calendar("home", "Home");
        source_->add_event("home", "h1", event_of("uid-h1", "H1"));
        source_->add_address_book("people", "People");
        source_->add_contact("people", "p1", contact_of("uid-p1", "P One"));
        destination_->add_folder("dinbox", "Inbox", FolderRole::Inbox);
        destination_->add_calendar("dwork", "Work");
        destination_->add_calendar("dhome", "Home");
        destination_->add_address_book("dpeople", "People");
        clock_->on_sleep = [this](int count) -> asio::awaitable<void> {
            if (during_wait) co_await during_wait(count);
        };
    }

    Plan mail_plan() const {
        return plan_of(
            {selected(DataKind::Mail, "alpha", "Alpha"), selected(DataKind::Mail, "bravo", "Bravo")});
    }
    Plan full_plan() const {
        return plan_of({selected(DataKind::Calendar, "home", "Home", "dhome"),
                        selected(DataKind::Contacts, "people", "People", "dpeople"),
                        selected(DataKind::Mail, "alpha", "Alpha"),
                        selected(DataKind::Calendar, "work", "Work", "dwork")});
    }

    // Inventories `run` of mail_plan() without copying anything: its folders are mapped.
    void inventory_only(const std::string& run) {
        for (;;) {
            auto open = await(journal::next_open_collection(journal_, run));
            ASSERT_TRUE(open);
            if (!*open) break;
            ASSERT_TRUE(await(
                engine::inventory_step((*open)->collection, (*open)->cursor, context_, run, mail_plan())));
        }
        ASSERT_TRUE(await(journal::complete_inventory(journal_, run)));
    }

    // The person deletes Bravo's destination folder, its messages with it.
    void delete_bravo_at_destination() {
        ASSERT_TRUE(
            await(destination_->delete_folder(destination_->ref(destination_folder("Bravo", std::nullopt)))));
    }

    // "retry failed" on `run`: it completes, with each of Bravo's messages once in its destination folder.
    void expect_retry_copies_bravo(const std::string& run) {
        ASSERT_TRUE(await(journal::control_run(journal_, run, "retry_failed")));
        ASSERT_EQ(step(run), "ok");
        EXPECT_EQ(view(run), "completed|finished|5|5|0|0");
        EXPECT_EQ(texts_in(destination_folder("Bravo", std::nullopt)),
                  (std::vector<std::string>{"b1 x1", "b2 x1", "b3 x1"}));
    }

    // Runs `sql` on the journal's connection.
    void exec(const std::string& sql) {
        auto body = [&](journal::Locked& locked) -> journal::Result<void> {
            auto done = locked.connection.execute_batch(sql);
            if (!done) return std::unexpected(invalid(done.error().message));
            return {};
        };
        auto done = journal_->with_connection(body);
        ASSERT_TRUE(done) << done.error().message();
    }

    // "key|error" of the failed items of `run`, in key order.
    std::string failed(const std::string& run) {
        return rows("SELECT key||'|'||error FROM items WHERE state='failed' AND run=" + run +
                    " ORDER BY key");
    }

    // The destination's copies of each source text in `container`, counted by content: "text xN".
    std::vector<std::string> texts_in(const std::string& container) {
        std::map<std::string, int> counts;
        for (const auto& id : destination_->ids_in(container)) {
            if (const auto m = destination_->message(id)) {
                ++counts[std::string(m->mime)];
            } else if (const auto i = destination_->item(id)) {
                ++counts[i->uid];
            }
        }
        std::vector<std::string> out;
        for (const auto& [text, count] : counts) {
            const auto subject = text.find("message ");
            const std::string name =
                subject == std::string::npos ? text : text.substr(subject + 8, text.find('\r') - subject - 8);
            out.push_back(name + " x" + std::to_string(count));
        }
        return out;
    }

    // The destination's copy of the item `key` of `run`.
    std::string target_of(const std::string& run, const std::string& key) {
        return rows("SELECT json_extract(target,'$.remote_id') FROM items WHERE run=" + run + " AND key='" +
                    key + "'");
    }

    std::function<asio::awaitable<void>(int)> during_wait;
};

// A copy the destination no longer has, of each kind, is imported once more into its collection:
// one whose target an earlier attempt of this run recorded, and one an earlier run's receipt names.
struct GoneCopyCase {
    const char* name;
    const char* key;        // the item
    const char* container;  // its destination collection
    const char* import;     // the destination's import call
    const char* read_back;  // the destination's call that reads the copy back to verify it
    bool receipt;           // the copy was made by an earlier run, else recorded by this one
    std::size_t imports;    // the destination's imports afterwards: this item's and those after it
};

void PrintTo(const GoneCopyCase& c, std::ostream* out) {
    *out << c.name;
}

const GoneCopyCase gone_copy_cases[] = {
    {"message_recorded", "mail:b1", "", "import_mime(", "export_mime_with_memberships(", false, 3},
    {"message_of_an_earlier_run", "mail:b1", "", "import_mime(", "export_mime_with_memberships(", true, 1},
    {"event_recorded", "calendar:work::calendar:w1", "dwork", "import_ical(", "export_ical(", false, 2},
    {"event_of_an_earlier_run", "calendar:work::calendar:w1", "dwork", "import_ical(", "export_ical(", true,
     1},
    {"contact_recorded", "contacts:people::contacts:p1", "dpeople", "import_vcard(", "export_vcard(", false,
     1},
    {"contact_of_an_earlier_run", "contacts:people::contacts:p1", "dpeople", "import_vcard(", "export_vcard(",
     true, 1},
};

class FakeDestinationGoneCopy : public FakeDestinationChanged,
                                public ::testing::WithParamInterface<GoneCopyCase> {
  protected:
    // Starts `run_` up to the step that meets the item's copy, `copy_`: an earlier run made it and
    // left its receipt, or an earlier attempt of this run recorded it and stopped before verifying it.
    void copy_made_before(const GoneCopyCase& c) {
        run_ = start(plan_);
        if (c.receipt) {
            ASSERT_EQ(step(run_), "ok");
            ASSERT_EQ(view(run_), "completed|finished|6|6|0|0");
            run_ = start(plan_);
            copy_ = rows("SELECT json_extract(target,'$.remote_id') FROM items WHERE key='" +
                         std::string(c.key) + "' AND run<>" + run_);
            return;
        }
        // Every item before this one is copied, this one's import recorded, and the run paused.
        destination_->script(std::string(c.import).substr(0, std::string(c.import).size() - 1),
                             Scripted::fall_through().after(1s));
        during_wait = [&](int count) -> asio::awaitable<void> {
            if (count == 1) (void)co_await journal::control_run(journal_, run_, "pause");
        };
        ASSERT_EQ(step(run_), "ok");
        copy_ = target_of(run_, c.key);
        ASSERT_NE(copy_, "");
        ASSERT_TRUE(await(journal::control_run(journal_, run_, "resume")));
        during_wait = nullptr;
    }

    // The destination collection of the item.
    std::string container_of(const GoneCopyCase& c) {
        return *c.container ? c.container : destination_folder("Bravo", std::nullopt);
    }

    // The destination's copies of the item's collection: each item once.
    void expect_one_copy_each(const GoneCopyCase& c) {
        const auto listed = texts_in(container_of(c));
        for (const auto& text : listed)
            EXPECT_TRUE(text.ends_with(" x1")) << text;
        EXPECT_EQ(listed.size(), *c.container ? (std::string(c.container) == "dwork" ? 2u : 1u) : 3u);
    }

    const Plan plan_ = plan_of({selected(DataKind::Mail, "bravo", "Bravo"),
                                selected(DataKind::Calendar, "work", "Work", "dwork"),
                                selected(DataKind::Contacts, "people", "People", "dpeople")});
    std::string run_;
    std::string copy_;
};

TEST_P(FakeDestinationGoneCopy, IsImportedAgainOnce) {
    const GoneCopyCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(copy_made_before(c));
    ASSERT_TRUE(destination_->remove(copy_));
    destination_->clear_calls();

    ASSERT_EQ(step(run_), "ok");
    EXPECT_EQ(view(run_), c.receipt ? "completed|finished|6|6|5|0" : "completed|finished|6|6|0|0");
    // Imported once, into its collection, and verified there as written by this run.
    EXPECT_EQ(calls_of(*destination_, c.import).size(), c.imports);
    EXPECT_NE(target_of(run_, c.key), copy_);
    EXPECT_EQ(rows("SELECT state||'|'||present FROM items WHERE run=" + run_ + " AND key='" + c.key + "'"),
              "verified|0");
    expect_one_copy_each(c);
}

// The destination takes the import and still answers "not found" to every read of the copy, as a
// server does for an id it has just destroyed. The copy is made again once in the step, not in a
// loop of imports for ever: the item then fails with the destination's answer, and the others copy.
TEST_P(FakeDestinationGoneCopy, NeverFoundOnReadingBackFailsAfterOneImportMore) {
    const GoneCopyCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(copy_made_before(c));
    // The copy stays, so the import finds it again by its content or UID and names the same id. The
    // reads of that copy, as the call log writes them (its revision follows the "@").
    const std::string read_back =
        std::string(c.read_back) + destination_->account().to_string() + ":" + copy_ + "@";
    destination_->fail_every(read_back, ProviderError::not_found());
    destination_->clear_calls();

    ASSERT_EQ(step(run_), "ok");
    EXPECT_EQ(view(run_), c.receipt ? "completed_with_errors|finished|6|5|5|1"
                                    : "completed_with_errors|finished|6|5|0|1");
    EXPECT_EQ(failed(run_), std::string(c.key) + "|Item not found");
    // The item was imported once in this step (its first copy came before): what follows is the
    // imports of the items after it.
    EXPECT_EQ(calls_of(*destination_, c.import).size(), c.imports);
    EXPECT_EQ(calls_of(*destination_, read_back).size(), 2u);
    expect_one_copy_each(c);
}

INSTANTIATE_TEST_SUITE_P(Table, FakeDestinationGoneCopy, ::testing::ValuesIn(gone_copy_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The run stops on the way of a copy made again: after its gone copy is forgotten and before the
// import, or after the import and before the copy is recorded (as a kill would leave either). The
// next attempt makes or finds the copy: each item ends with exactly one.
struct StopCase {
    const char* name;
    const char* key;
    const char* container;
    const char* import;  // the destination's import operation
    bool imported;       // the import took place before the stop
};

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.name;
}

const StopCase stop_cases[] = {
    {"message_before_the_import", "mail:b1", "", "import_mime", false},
    {"message_before_recording", "mail:b1", "", "import_mime", true},
    {"event_before_the_import", "calendar:work::calendar:w1", "dwork", "import_ical", false},
    {"event_before_recording", "calendar:work::calendar:w1", "dwork", "import_ical", true},
    {"contact_before_the_import", "contacts:people::contacts:p1", "dpeople", "import_vcard", false},
    {"contact_before_recording", "contacts:people::contacts:p1", "dpeople", "import_vcard", true},
};

class FakeDestinationStopped : public FakeDestinationChanged,
                               public ::testing::WithParamInterface<StopCase> {};

TEST_P(FakeDestinationStopped, BetweenTheStepsLosesAndDoublesNothing) {
    const StopCase& c = GetParam();
    const Plan plan = plan_of({selected(DataKind::Mail, "bravo", "Bravo"),
                               selected(DataKind::Calendar, "work", "Work", "dwork"),
                               selected(DataKind::Contacts, "people", "People", "dpeople")});
    const std::string first = start(plan);
    ASSERT_EQ(step(first), "ok");
    ASSERT_EQ(view(first), "completed|finished|6|6|0|0");
    const std::string container = *c.container ? c.container : destination_folder("Bravo", std::nullopt);
    ASSERT_TRUE(destination_->remove(target_of(first, c.key)));

    const std::string run = start(plan);
    if (c.imported) {
        // Recording the new copy fails, as a journal cut off right after the import.
        exec(
            "CREATE TEMP TRIGGER stop_recording BEFORE UPDATE OF target ON main.items WHEN NEW.present=0 AND "
            "NEW.target IS NOT NULL BEGIN SELECT RAISE(ABORT,'stopped'); END;");
    } else {
        destination_->script(c.import, Scripted::error(ProviderError::network("stopped")));
    }
    bool paused = false;
    during_wait = [&](int) -> asio::awaitable<void> {
        if (paused) co_return;
        paused = true;
        (void)co_await journal::control_run(journal_, run, "pause");
    };
    ASSERT_EQ(step(run), "ok");
    ASSERT_TRUE(paused);
    EXPECT_EQ(rows("SELECT state||'|'||ifnull(target,'none')||'|'||present FROM items WHERE run=" + run +
                   " AND key='" + c.key + "'"),
              "pending|none|0");
    EXPECT_EQ(destination_->ids_in(container).size(),
              (c.imported ? 1u : 0u) + (*c.container ? (std::string(c.container) == "dwork" ? 1u : 0u) : 2u));

    if (c.imported) exec("DROP TRIGGER stop_recording;");
    during_wait = nullptr;
    ASSERT_TRUE(await(journal::control_run(journal_, run, "resume")));
    ASSERT_EQ(step(run), "ok");
    EXPECT_EQ(rows("SELECT state FROM runs WHERE id=" + run), "completed");
    const auto listed = texts_in(container);
    EXPECT_EQ(listed.size(), *c.container ? (std::string(c.container) == "dwork" ? 2u : 1u) : 3u);
    for (const auto& text : listed)
        EXPECT_TRUE(text.ends_with(" x1")) << text;
}

INSTANTIATE_TEST_SUITE_P(Table, FakeDestinationStopped, ::testing::ValuesIn(stop_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Bravo's destination folder is deleted while b2 is read (b1 is copied into it already): the
// folder is found again by its path when the person made it again, made otherwise, and b2 and b3
// are written there. The destination's folders are listed once for the check and once to map.
struct GoneFolderCase {
    const char* name;
    bool made_again_by_the_person;
};

void PrintTo(const GoneFolderCase& c, std::ostream* out) {
    *out << c.name;
}

const GoneFolderCase gone_folder_cases[] = {{"made_by_the_run", false}, {"made_again_by_the_person", true}};

class FakeDestinationGoneFolder : public FakeDestinationChanged,
                                  public ::testing::WithParamInterface<GoneFolderCase> {};

TEST_P(FakeDestinationGoneFolder, IsMappedAgainAndWrittenThere) {
    const GoneFolderCase& c = GetParam();
    const std::string run = start(mail_plan());
    // The fourth read (b2, after a1, a2 and b1) is held up; the folder goes meanwhile.
    for (int i = 0; i < 3; ++i)
        source_->script("export_mime", Scripted::fall_through());
    source_->script("export_mime", Scripted::fall_through().after(1s));
    std::size_t created_before = 0;
    during_wait = [&](int count) -> asio::awaitable<void> {
        if (count != 1) co_return;
        auto deleted = co_await destination_->delete_folder(
            destination_->ref(destination_folder("Bravo", std::nullopt)));
        EXPECT_TRUE(deleted);
        if (c.made_again_by_the_person) destination_->add_folder("bravo-again", "Bravo");
        created_before = calls_of(*destination_, "create_folder(").size();
        destination_->clear_calls();
    };
    ASSERT_EQ(step(run), "ok");
    EXPECT_EQ(view(run), "completed|finished|5|5|0|0");
    EXPECT_EQ(failed(run), "");
    EXPECT_EQ(calls_of(*destination_, "list_folders(").size(), 2u);
    const std::string bravo = destination_folder("Bravo", std::nullopt);
    if (c.made_again_by_the_person) {
        EXPECT_EQ(bravo, "bravo-again");
    }
    EXPECT_EQ(calls_of(*destination_, "create_folder(").size(), c.made_again_by_the_person ? 0u : 1u);
    EXPECT_EQ(texts_in(bravo), (std::vector<std::string>{"b2 x1", "b3 x1"}));
    EXPECT_EQ(rows("SELECT json_extract(data,'$.target.remote_id') FROM collections WHERE run=" + run +
                   " AND key='mail:bravo'"),
              bravo);
    EXPECT_EQ(created_before, 2u);

    // b1's copy went with the folder: a new run writes it again, and copies nothing twice.
    const std::string second = start(mail_plan());
    ASSERT_EQ(step(second), "ok");
    EXPECT_EQ(view(second), "completed|finished|5|5|4|0");
    EXPECT_EQ(texts_in(bravo), (std::vector<std::string>{"b1 x1", "b2 x1", "b3 x1"}));
    EXPECT_EQ(texts_in(destination_folder("Alpha", std::nullopt)),
              (std::vector<std::string>{"a1 x1", "a2 x1"}));
}

INSTANTIATE_TEST_SUITE_P(Table, FakeDestinationGoneFolder, ::testing::ValuesIn(gone_folder_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// After a completed run the person deletes Bravo at the destination, its messages with it: a new
// run makes Bravo again and writes every message of it there once.
TEST_F(FakeDestinationChanged, FolderDeletedAfterACompletedRunIsMadeAgainByTheNextRun) {
    const std::string first = start(mail_plan());
    ASSERT_EQ(step(first), "ok");
    ASSERT_EQ(view(first), "completed|finished|5|5|0|0");
    ASSERT_NO_FATAL_FAILURE(delete_bravo_at_destination());

    const std::string second = start(mail_plan());
    ASSERT_EQ(step(second), "ok");
    EXPECT_EQ(view(second), "completed|finished|5|5|2|0");
    EXPECT_EQ(texts_in(destination_folder("Bravo", std::nullopt)),
              (std::vector<std::string>{"b1 x1", "b2 x1", "b3 x1"}));
}

// The Work calendar is deleted at the destination before its events are copied. The contracts have
// no way of making a calendar: its events fail naming it, after one listing of the destination's
// calendars; the run ends without waiting for a sign-in, and the other collections are copied.
TEST_F(FakeDestinationChanged, GoneCalendarFailsItsItemsNamingIt) {
    const std::string run = start(full_plan());
    ASSERT_TRUE(destination_->remove_collection("dwork"));
    ASSERT_EQ(step(run), "ok");
    EXPECT_EQ(view(run), "completed_with_errors|finished|6|4|0|2");
    EXPECT_EQ(failed(run),
              "calendar:work::calendar:w1|Calendar \"Work\" is gone at the destination\n"
              "calendar:work::calendar:w2|Calendar \"Work\" is gone at the destination");
    EXPECT_EQ(calls_of(*destination_, "list_calendars(").size(), 1u);
    EXPECT_EQ(texts_in("dhome"), std::vector<std::string>{"uid-h1 x1"});
    EXPECT_EQ(texts_in("dpeople"), std::vector<std::string>{"uid-p1 x1"});
    EXPECT_EQ(texts_in(destination_folder("Alpha", std::nullopt)),
              (std::vector<std::string>{"a1 x1", "a2 x1"}));

    // A retry of the failed items is a new pass: it asks the listing once more and fails the same way.
    ASSERT_TRUE(await(journal::control_run(journal_, run, "retry_failed")));
    ASSERT_EQ(step(run), "ok");
    EXPECT_EQ(view(run), "completed_with_errors|finished|6|4|0|2");
    EXPECT_EQ(calls_of(*destination_, "list_calendars(").size(), 2u);
}

// The destination's listing fails while Bravo's folder is gone: nothing is mapped again and the
// items keep their own failure. A retry of the failed items, with the listing answering, maps the
// folder again and writes them there.
TEST_F(FakeDestinationChanged, FailedDestinationListingMapsNothing) {
    const std::string run = start(mail_plan());
    inventory_only(run);
    ASSERT_NO_FATAL_FAILURE(delete_bravo_at_destination());
    destination_->clear_calls();
    destination_->script("list_folders", Scripted::error(ProviderError::invalid("listing refused")));

    ASSERT_EQ(step(run), "ok");
    EXPECT_EQ(view(run), "completed_with_errors|finished|5|2|0|3");
    EXPECT_EQ(failed(run), "mail:b1|Item not found\nmail:b2|Item not found\nmail:b3|Item not found");
    EXPECT_EQ(calls_of(*destination_, "list_folders(").size(), 1u);
    EXPECT_TRUE(calls_of(*destination_, "create_folder(").empty());

    expect_retry_copies_bravo(run);
}

// Bravo's destination folder is gone and the destination refuses to make it again: its items fail
// naming it, after one listing; a retry of the failed items, with the destination willing, makes it.
TEST_F(FakeDestinationChanged, FolderThatCannotBeMadeAgainFailsItsItemsNamingIt) {
    const std::string run = start(mail_plan());
    inventory_only(run);
    ASSERT_NO_FATAL_FAILURE(delete_bravo_at_destination());
    destination_->clear_calls();
    destination_->script("create_folder", Scripted::error(ProviderError::invalid("no more folders")));

    ASSERT_EQ(step(run), "ok");
    EXPECT_EQ(view(run), "completed_with_errors|finished|5|2|0|3");
    EXPECT_EQ(failed(run),
              "mail:b1|Folder \"Bravo\" is gone at the destination\n"
              "mail:b2|Folder \"Bravo\" is gone at the destination\n"
              "mail:b3|Folder \"Bravo\" is gone at the destination");
    // One listing for the check and one to map; the later items ask nothing.
    EXPECT_EQ(calls_of(*destination_, "list_folders(").size(), 2u);
    EXPECT_EQ(calls_of(*destination_, "create_folder(").size(), 1u);

    expect_retry_copies_bravo(run);
}

// Bravo's destination folder is deleted after the inventory mapped it, so that b1's import is refused
// as missing; while the run makes the folder again, the destination's listing or the creation
// answers a network failure, or asks for a sign-in, once. That says nothing of the folder: the run
// waits (or stops for the sign-in until resumed), then makes the folder and writes Bravo's messages
// there, and nothing fails.
struct RemapWaitCase {
    const char* name;
    const char* call;  // the destination's call that fails once
    int earlier;       // calls of it that answer first: the listing that finds the folder gone
    ProviderError error;
    bool sign_in;  // the failure asks for a sign-in, else the run waits on its own
};

void PrintTo(const RemapWaitCase& c, std::ostream* out) {
    *out << c.name;
}

const RemapWaitCase remap_wait_cases[] = {
    {"listing_network", "list_folders", 1, ProviderError::network("reset"), false},
    {"creation_network", "create_folder", 0, ProviderError::network("reset"), false},
    {"listing_sign_in", "list_folders", 1, ProviderError::auth(contracts::AuthKind::SignInRequired), true},
    {"creation_sign_in", "create_folder", 0, ProviderError::auth(contracts::AuthKind::TokenExpired), true},
};

class FakeDestinationRemapWaits : public FakeDestinationChanged,
                                  public ::testing::WithParamInterface<RemapWaitCase> {};

TEST_P(FakeDestinationRemapWaits, ThenMakesTheFolderAndCopiesItsItems) {
    const RemapWaitCase& c = GetParam();
    const std::string run = start(mail_plan());
    inventory_only(run);
    ASSERT_NO_FATAL_FAILURE(delete_bravo_at_destination());
    destination_->clear_calls();
    for (int i = 0; i < c.earlier; ++i)
        destination_->script(c.call, Scripted::fall_through());
    destination_->script(c.call, Scripted::error(c.error));
    std::string waiting;
    during_wait = [&](int count) -> asio::awaitable<void> {
        if (count == 1) waiting = rows("SELECT state FROM runs WHERE id=" + run);
        co_return;
    };

    ASSERT_EQ(step(run), "ok");
    if (c.sign_in) {
        // Alpha copied, Bravo's messages still pending.
        EXPECT_EQ(view(run), "auth_required|copy|5|2|0|0");
        ASSERT_TRUE(await(journal::control_run(journal_, run, "resume")));
        ASSERT_EQ(step(run), "ok");
    } else {
        EXPECT_EQ(waiting, "waiting");
    }
    EXPECT_EQ(view(run), "completed|finished|5|5|0|0");
    EXPECT_EQ(failed(run), "");
    // Made once, after the wait.
    EXPECT_EQ(calls_of(*destination_, "create_folder(").size(),
              std::string_view(c.call) == "create_folder" ? 2u : 1u);
    const std::string bravo = destination_folder("Bravo", std::nullopt);
    EXPECT_EQ(texts_in(bravo), (std::vector<std::string>{"b1 x1", "b2 x1", "b3 x1"}));
    EXPECT_EQ(rows("SELECT json_extract(data,'$.target.remote_id') FROM collections WHERE run=" + run +
                   " AND key='mail:bravo'"),
              bravo);
}

INSTANTIATE_TEST_SUITE_P(Table, FakeDestinationRemapWaits, ::testing::ValuesIn(remap_wait_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A message of two selected folders whose second destination folder is deleted before its
// membership is copied: the folder is made again and the message added to it.
TEST_F(FakeDestinationChanged, MembershipFolderDeletedIsMadeAgain) {
    source_->add_message("bravo", "a1", mime_of("a1"), meta_of(1'600'000'000));
    const std::string run = start(mail_plan());
    destination_->script("import_mime", Scripted::fall_through().after(1s));
    during_wait = [&](int count) -> asio::awaitable<void> {
        if (count != 1) co_return;
        auto deleted = co_await destination_->delete_folder(
            destination_->ref(destination_folder("Bravo", std::nullopt)));
        EXPECT_TRUE(deleted);
    };
    ASSERT_EQ(step(run), "ok");
    EXPECT_EQ(view(run), "completed|finished|5|5|0|0");
    EXPECT_EQ(texts_in(destination_folder("Bravo", std::nullopt)),
              (std::vector<std::string>{"a1 x1", "b1 x1", "b2 x1", "b3 x1"}));
}

}  // namespace
}  // namespace quorvane::migration::testing
