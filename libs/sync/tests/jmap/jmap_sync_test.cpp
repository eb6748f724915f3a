// The contacts, tasks and calendar phases and the replay of local edits of a workspace account against
// the scripted JMAP server, whose origin also serves the account's CardDAV and CalDAV collections: what
// another client writes there arrives in the store, what the user edits locally reaches the server, a
// conflict keeps the local edit, and while the mail header phase gives way to a transfer job the server
// sees the collections listed once a minute, not on every retry.

#include <quorvane/jmap/calendar.hpp>
#include <quorvane/jmap/provider.hpp>
#include <quorvane/store/accounts.hpp>
#include <quorvane/store/address_books.hpp>
#include <quorvane/store/collections.hpp>
#include <quorvane/store/sync.hpp>
#include <quorvane/sync/actor.hpp>
#include <quorvane/sync/calendar.hpp>
#include <quorvane/sync/collaboration.hpp>
#include <quorvane/sync/outbound.hpp>
#include <quorvane/testing/fake_jmap_server.hpp>
#include <quorvane/testing/sqlite_rows.hpp>
#include <quorvane/testing/temp_dir.hpp>
#include <quorvane/testing/test_ca.hpp>

#include "../collaboration_edits.hpp"
#include "scripted_jmap.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::sync {
namespace {

using contracts::RemoteRef;

// A minimal vCard. Writing the same uid with another name makes a new version of the same contact
// rather than a second one.
std::string card(std::string_view uid, std::string_view name) {
    return fmt::format("BEGIN:VCARD\r\nVERSION:4.0\r\nUID:{}\r\nFN:{}\r\nEND:VCARD\r\n", uid, name);
}

// The smallest task the tests need: an iCalendar object with one VTODO, in which only the uid and
// the summary vary.
std::string todo(std::string_view uid, std::string_view summary) {
    return fmt::format(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//quorvane//sync test//EN\r\nBEGIN:VTODO\r\nUID:{}\r\n"
        "DTSTAMP:20260101T000000Z\r\nSUMMARY:{}\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
        uid, summary);
}

// Sets up one account with a local store and two clients: provider_ does the profile's
// synchronisation, and other_ plays the second device whose writes and reads go straight to the
// server. Tests change one side, run a phase or the replay, and then look at the opposite side.
class JmapAccountSync : public ::testing::Test {
  protected:
    // Paths only; collection() puts the server's origin in front to form the remote id.
    static constexpr const char* book = "/dav/home/contacts/";
    static constexpr const char* list = "/dav/home/tasks/";

    void SetUp() override {
        // The server is scripted before either client connects, so that both find these
        // capabilities and collections when they sign in.
        server_->script([](quorvane::testing::JmapScript& s) {
            s.extra_capabilities["urn:ietf:params:jmap:contacts"] = json::Value(json::Value::Object{});
            s.dav_store.enabled = true;
            s.dav_store.collections[book] =
                quorvane::testing::FakeDavCollection{.displayname = "Contacts", .addressbook = true};
            // The VTODO component is what marks this collection as a task list, as the addressbook
            // flag does for the one above.
            s.dav_store.collections[list] =
                quorvane::testing::FakeDavCollection{.displayname = "Tasks", .components = {"VTODO"}};
        });
        auto store = store::Store::open(dir_.path() / "profile");
        ASSERT_TRUE(store) << store.error().diagnostic();
        // The store is opened only here, hence the optional that is filled now and dereferenced
        // afterwards.
        store_.emplace(std::move(*store));
        settings_.emplace(
            contracts::AccountSettings{.kind = contracts::AccountKind::Vantrel,
                                       .email = "user@example.com",
                                       .display_name = "user@example.com",
                                       .colour = "#2f6db5",
                                       .sync_window = contracts::SyncWindow::All{},
                                       .endpoints = {{"jmap_session_url", server_->session_url()}}});
        // The account must be in the store before the clients connect, because connect() needs the
        // id that the insertion gives it.
        auto account = store::accounts::insert_account(*store_, *settings_, std::nullopt);
        ASSERT_TRUE(account) << account.error().diagnostic();
        account_ = account->id;
        provider_ = connect(*settings_);
        other_ = connect(*settings_);  // another client of the same account
    }

    // The server also offers JMAP calendars, with the writable calendar "work"; both clients sign in
    // again to see it.
    void with_calendar() {
        server_->script([](quorvane::testing::JmapScript& s) {
            // Added next to the capabilities that SetUp scripted, which stay in place.
            s.extra_capabilities[std::string(jmap::calendar::capability)] =
                json::Value(json::Value::Object{});
            s.calendar_store.calendars = {
                quorvane::testing::JmapCalendarStore::calendar("work", "Work", true)};
        });
        // Both old clients are replaced. Call this at the start of a test, since a SyncContext
        // made earlier would still hold the former provider.
        provider_ = connect(*settings_);
        other_ = connect(*settings_);
    }

    std::shared_ptr<jmap::JmapProvider> connect(const contracts::AccountSettings& settings) {
        return scripted_jmap::connect(runtime_, *account_, settings);
    }

    // Made anew for each call, so it takes whichever provider is current, including the one that
    // with_calendar() connects.
    SyncContext context() const {
        return SyncContext{.store = *store_, .provider = provider_, .account = *account_, .clock = clock_};
    }
    // DAV collections are known by their absolute URL, so the remote id is the origin followed by
    // the path.
    RemoteRef collection(std::string_view path) const {
        return RemoteRef{*account_, server_->origin() + std::string(path), std::nullopt};
    }
    // Gives the result as one string, with columns separated by a bar and rows by a line break, as
    // in "anna|Anna de Vries\nbram|Bram". Queries that can return several rows need an ORDER BY
    // for a stable answer.
    std::string rows(std::string_view sql) {
        auto connection = store_->read_connection();
        EXPECT_TRUE(connection);
        return quorvane::testing::sqlite_rows(**connection, sql);
    }

    // First, so that it goes last: the providers' timers and sockets live on its io_context.
    rt::Runtime runtime_{2, 2};
    quorvane::testing::TempDir dir_;
    // Time stands still at this instant until a test advances it, so pauses and age limits pass
    // only when a test says so.
    std::shared_ptr<rt::ManualClock> clock_ =
        std::make_shared<rt::ManualClock>(*text::Instant::from_unix(1'780'000'000));
    // Started while the fixture is constructed, so it is already running when SetUp scripts it and
    // asks for its session URL.
    std::unique_ptr<quorvane::testing::FakeJmapServer> server_ = quorvane::testing::FakeJmapServer::start();
    std::optional<store::Store> store_;
    std::optional<contracts::LocalId> account_;
    // Kept so that with_calendar() can sign in again with the same settings.
    std::optional<contracts::AccountSettings> settings_;
    std::shared_ptr<jmap::JmapProvider> provider_;
    std::shared_ptr<jmap::JmapProvider> other_;
};

TEST_F(JmapAccountSync, ContactsAndTasksWrittenByAnotherClientArrive) {
    // The empty last argument means that no earlier version is replaced. The returned reference is
    // kept, because the rename below passes it as the version it replaces.
    auto anna =
        runtime_.block_on(other_->upsert_contact(collection(book), card("anna", "Anna"), std::nullopt));
    ASSERT_TRUE(anna) << anna.error().message();
    auto taxes =
        runtime_.block_on(other_->upsert_task(collection(list), todo("taxes", "Belasting"), std::nullopt));
    ASSERT_TRUE(taxes) << taxes.error().message();

    // Contacts and tasks are separate phases, and each needs its own run before its table can be
    // checked.
    ASSERT_TRUE(runtime_.block_on(collaboration::refresh_contacts(context())));
    ASSERT_TRUE(runtime_.block_on(collaboration::refresh_tasks(context())));
    EXPECT_EQ(rows("SELECT uid, display_name FROM contacts"), "anna|Anna");
    EXPECT_EQ(rows("SELECT uid, title FROM tasks"), "taxes|Belasting");
    // Remembered so that the end of the test can show that the second phase stored a newer token.
    const auto token = rows("SELECT sync_token FROM addressbooks");

    // The other client renames the contact and adds one; the next phase brings both.
    ASSERT_TRUE(
        runtime_.block_on(other_->upsert_contact(collection(book), card("anna", "Anna de Vries"), *anna)));
    ASSERT_TRUE(
        runtime_.block_on(other_->upsert_contact(collection(book), card("bram", "Bram"), std::nullopt)));
    // A single run has to bring a changed contact and a new one together.
    ASSERT_TRUE(runtime_.block_on(collaboration::refresh_contacts(context())));
    EXPECT_EQ(rows("SELECT uid, display_name FROM contacts ORDER BY uid"), "anna|Anna de Vries\nbram|Bram");
    EXPECT_NE(rows("SELECT sync_token FROM addressbooks"), token);
}

// The real actor runs with its standard phases, except that the header phase is replaced by one
// that reports the store as busy while a transfer job is waiting. The test then counts the
// server's requests while the manual clock drives the retries.
TEST_F(JmapAccountSync, ABusyHeaderPhaseLeavesTheServerAlone) {
    {
        // The block gives the write connection back before the actor starts and needs the store
        // itself.
        auto connection = store_->write_connection();
        ASSERT_TRUE(connection);
        // A running job for this account is what the replaced phase looks for. The kind is stored
        // as a JSON string, quotes included, and the doubled braces are fmt's escape: for account
        // 1 the source becomes {"account_id":1}.
        ASSERT_TRUE(
            (*connection)
                ->execute_batch(fmt::format(
                    "INSERT INTO jobs (kind, source_json, target_json, state, created_at, updated_at) "
                    "VALUES ('\"MoveMessages\"', '{{\"account_id\":{}}}', '{{}}', 'running', 0, 0)",
                    account_->value())));
    }
    auto phases = actor::standard_phases();
    // The context is taken by value, so it lives in the coroutine's frame across the suspension
    // below.
    phases.sync_headers_with_progress = [](SyncContext context, std::shared_ptr<actor::StatusSender>)
        -> asio::awaitable<std::expected<std::vector<RemoteRef>, SyncError>> {
        // The check has its own copies of the store and the account, as it runs outside this
        // coroutine.
        auto check = [store = context.store, account = context.account] {
            return store::sync::has_ready_transfer_work(store, account);
        };
        auto busy = co_await run_blocking(std::move(check));
        // Two different questions: busy without a star asks whether the check itself succeeded,
        // and *busy on the next line whether there is transfer work.
        if (!busy) co_return std::unexpected(std::move(busy.error()));
        // Busy is the error after which the actor pauses and tries again, rather than ending the
        // pass as finished.
        if (*busy) co_return std::unexpected(SyncError(store::StoreError(store::StoreError::Busy{})));
        co_return std::vector<RemoteRef>{};
    };
    auto handle = actor::SyncHandle::spawn(runtime_.executor(), context(), std::move(phases));
    // Returns once the actor has settled in its pause. The status alone is not enough: if the
    // clock moved before the pause had begun, that step would not count towards it and the test
    // would hang.
    const auto wait_busy_pause = [&] {
        for (;;) {
            const auto now = handle.status.borrow();
            if (now.state == actor::SyncState::syncing && !now.detail) break;
            ASSERT_TRUE(runtime_.block_on(handle.status.changed()));
        }
        // The retries come four a second, so a pause lasts 250 ms; a bound of 249 lets it count
        // while leaving out shorter sleeps.
        clock_->wait_for_sleepers_beyond(std::chrono::milliseconds(249), 2);  // the sampler and the pause
    };
    wait_busy_pause();
    const auto first_pass = server_->requests().size();
    // Without this, a first pass that never reached the server would make the comparison after the
    // loop hold for nothing.
    EXPECT_GT(first_pass, 0u);
    // A minute of retries, four a second: the server hears nothing more.
    for (int i = 0; i < 240; ++i) {
        (void)handle.status.borrow_and_update();
        clock_->advance(actor::busy_pause);
        ASSERT_TRUE(runtime_.block_on(handle.status.changed()));
        wait_busy_pause();
    }
    // 240 pauses of 250 ms make 60 seconds, and the request count must be exactly what it was
    // after the first pass.
    EXPECT_EQ(server_->requests().size(), first_pass);
    // The retry that finds the last listing a minute old lists the collections again.
    (void)handle.status.borrow_and_update();
    // This is pause 241, which takes the clock to 60.25 seconds after the first one began.
    clock_->advance(actor::busy_pause);
    ASSERT_TRUE(runtime_.block_on(handle.status.changed()));
    wait_busy_pause();
    EXPECT_GT(server_->requests().size(), first_pass);
}

// Local edits of each kind reach the server through the replay, where another client of the account sees
// them: a contact and a task over the account's DAV side, an event over JMAP; the event's deletion is
// queued by the store's own event deletion.
TEST_F(JmapAccountSync, LocalEditsReachTheServerWhereAnotherClientSeesThem) {
    using testing::ItemFamily;
    // Comes first because it replaces both clients; the calendar exists only for sessions opened
    // after it.
    with_calendar();
    // A JMAP calendar is addressed by its bare id, unlike the DAV collections with their URLs.
    const RemoteRef work{*account_, "work", std::nullopt};
    ASSERT_TRUE(
        runtime_.block_on(other_->upsert_contact(collection(book), card("anna", "Anna"), std::nullopt)));
    auto plan = runtime_.block_on(other_->upsert_event(
        work, testing::item_text(ItemFamily::Event, "plan", "Planning"), std::nullopt, false));
    ASSERT_TRUE(plan) << plan.error().message();
    // The server's state is pulled in before anything is edited, so that the contact and the event
    // have local rows to change. There is no task yet, but the new one needs its list.
    ASSERT_TRUE(runtime_.block_on(collaboration::refresh_contacts(context())));
    ASSERT_TRUE(runtime_.block_on(collaboration::refresh_tasks(context())));
    auto calendars = runtime_.block_on(calendar::refresh_calendars(context()));
    ASSERT_TRUE(calendars) << calendars.error().message();
    ASSERT_EQ(rows("SELECT title FROM events"), "Planning");

    testing::CollaborationEdits edits(*store_, *account_);
    // An edit names the local row id, so it is looked up by uid first.
    edits.change(ItemFamily::Contact, std::stoll(rows("SELECT id FROM contacts WHERE uid='anna'")),
                 "Anna de Vries", card("anna", "Anna de Vries"));
    // A new task has no row yet, so it is given the remote id of its list instead.
    edits.create(ItemFamily::Task, collection(list).remote_id, "call", "Call the bank",
                 todo("call", "Call the bank"));
    // Kept beyond this edit, because the deletion further down needs the same row.
    const auto event = std::stoll(rows("SELECT id FROM events WHERE uid='plan'"));
    edits.change(ItemFamily::Event, event, "Planning (moved)",
                 testing::item_text(ItemFamily::Event, "plan", "Planning (moved)"));
    auto replayed = runtime_.block_on(outbound::replay_outbound(*store_, provider_, *account_, 20));
    ASSERT_TRUE(replayed) << replayed.error().message();
    // One operation each for the contact, the task and the event.
    EXPECT_EQ(*replayed, 3u);

    // Reads the remote id from the store at the moment of the call. For the task this must come
    // after the replay, since it was created locally.
    const auto remote_of = [&](std::string_view table, std::string_view uid) {
        return RemoteRef{*account_, rows(fmt::format("SELECT remote_id FROM {} WHERE uid='{}'", table, uid)),
                         std::nullopt};
    };
    auto anna = runtime_.block_on(other_->fetch_vcard(remote_of("contacts", "anna")));
    ASSERT_TRUE(anna) << anna.error().message();
    // Only the edited line is looked for, as the server's copy need not match the local text byte
    // for byte; the whole text is printed on a failure.
    EXPECT_NE(anna->find("FN:Anna de Vries"), std::string::npos) << *anna;
    auto call = runtime_.block_on(other_->export_vtodo(remote_of("tasks", "call")));
    ASSERT_TRUE(call) << call.error().message();
    EXPECT_NE(call->find("SUMMARY:Call the bank"), std::string::npos) << *call;
    auto moved = runtime_.block_on(other_->fetch_event_ical(remote_of("events", "plan")));
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_NE(moved->find("SUMMARY:Planning (moved)"), std::string::npos) << *moved;

    ASSERT_TRUE(store::collections::delete_event(*store_, *contracts::LocalId::from_row_id(event),
                                                 std::nullopt, true, false));
    replayed = runtime_.block_on(outbound::replay_outbound(*store_, provider_, *account_, 20));
    ASSERT_TRUE(replayed) << replayed.error().message();
    // Only the deletion is left to send. A higher count would mean that one of the three earlier
    // edits went out again.
    EXPECT_EQ(*replayed, 1u);
    EXPECT_EQ(rows("SELECT count(*) FROM events"), "0");
    // The range runs from 1970 into 2096, so the event could not be missing from the answer merely
    // because of its date.
    const contracts::DateRange all{.start = *text::Instant::from_unix(0),
                                   .end = *text::Instant::from_unix(4'000'000'000)};
    // No checkpoint is given, so this is a full listing: empty lists mean that the calendar holds
    // no event, not just that nothing changed.
    auto left = runtime_.block_on(other_->sync_calendar(work, std::nullopt, all));
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_TRUE(left->created.empty() && left->updated.empty());
    // No operation may stay behind as pending, in flight or failed.
    EXPECT_EQ(rows("SELECT count(*) FROM local_ops WHERE state<>'done'"), "0");
}

// Another client changed the event after the profile read it: the server keeps that client's version,
// the profile keeps the user's, the row fails with the notice and the calendar's token stays.
TEST_F(JmapAccountSync, AnEventChangedByAnotherClientKeepsTheLocalEdit) {
    using testing::ItemFamily;
    with_calendar();
    const RemoteRef work{*account_, "work", std::nullopt};
    auto plan = runtime_.block_on(other_->upsert_event(
        work, testing::item_text(ItemFamily::Event, "plan", "Planning"), std::nullopt, false));
    ASSERT_TRUE(plan) << plan.error().message();
    ASSERT_TRUE(runtime_.block_on(calendar::refresh_calendars(context())));
    // Taken before the other client's change, so it stands for the version that the profile has
    // read.
    const auto token = rows("SELECT sync_token FROM calendars");
    // The other client passes the version it got from its own first write, so the server accepts
    // this as an ordinary update. The profile's row still carries that older version, which is
    // what makes the later replay conflict.
    ASSERT_TRUE(runtime_.block_on(other_->upsert_event(
        work, testing::item_text(ItemFamily::Event, "plan", "Planning (other client)"), *plan, false)));

    testing::CollaborationEdits edits(*store_, *account_);
    // Keeps the id of the queued operation so that its row can be checked after the replay.
    const auto change =
        edits.change(ItemFamily::Event, std::stoll(rows("SELECT id FROM events")), "Planning (here)",
                     testing::item_text(ItemFamily::Event, "plan", "Planning (here)"));
    auto replayed = runtime_.block_on(outbound::replay_outbound(*store_, provider_, *account_, 20));
    ASSERT_FALSE(replayed);
    // Null if the error is of another kind, hence the assertion before it is used. The pointer
    // refers into replayed, which must not be reassigned while notice is in use.
    const auto* notice = replayed.error().get_if<SyncError::Notice>();
    ASSERT_TRUE(notice) << replayed.error().message();
    EXPECT_EQ(notice->text, outbound::collaboration_conflict);
    EXPECT_EQ(rows(fmt::format("SELECT state,last_error FROM local_ops WHERE id={}", change)),
              "failed|Collaboration revision conflict; local content retained");
    // Only the id is taken from plan, because its version dates from before the other client's
    // change.
    auto on_server =
        runtime_.block_on(other_->fetch_event_ical(RemoteRef{*account_, plan->remote_id, std::nullopt}));
    ASSERT_TRUE(on_server) << on_server.error().message();
    EXPECT_NE(on_server->find("SUMMARY:Planning (other client)"), std::string::npos) << *on_server;
    EXPECT_EQ(rows("SELECT title FROM events"), "Planning (here)");

    // The refresh fails too while the conflict stands. Storing a new token here would mark the
    // other client's change as taken in although the profile never received it.
    EXPECT_FALSE(runtime_.block_on(calendar::refresh_calendars(context())));
    EXPECT_EQ(rows("SELECT sync_token FROM calendars"), token);
    // The failed refresh must not have replaced the user's title with the server's either.
    EXPECT_EQ(rows("SELECT title FROM events"), "Planning (here)");
}

}  // namespace
}  // namespace quorvane::sync
