// A mailbox of messages in nested folders on the scripted EWS server, migrated through the
// migration engine into the workspace provider on the scripted JMAP server: every message arrives
// byte for byte in the folder of the same path and is verified, also when a message is deleted and
// another arrives while the inventory runs: the listing goes on without starting again, no message
// that stays is skipped or taken twice, and the arrival, in front of where the listing stands, is not
// part of the run. A calendar of single,
// all-day, floating, zoned and recurring events, series with deleted, moved and renamed occurrences,
// written into the Exchange calendar by the provider itself, migrates the same way, every event
// verified. So do an address book and a task list, into the DAV collections beside the
// destination's JMAP API.

#include "ews_source.hpp"
#include "jmap_migration.hpp"

#include <quorvane/jmap/calendar.hpp>
#include <quorvane/testing/fake_ews_server.hpp>
#include <quorvane/testing/fake_jmap_dav.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quorvane::jmap_migration {
namespace {

using testing::EwsFolder;
using testing::EwsItem;
using testing::JmapScript;

// Bodies of varied length: the destination compares a new message with every stored one of its size,
// so a mailbox of near-equal sizes would make the run quadratic.
std::string message(std::size_t n) {
    return fmt::format(
        "From: Bob <bob@example.org>\r\nTo: ann@example.com\r\nSubject: Message {0}\r\n"
        "Date: Mon, 13 Nov 2023 10:00:00 +0000\r\nMessage-ID: <m{0}@example.org>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\nBody of message {0}.{1}\r\n",
        n, std::string(n % 101, '.'));
}

class EwsMigration : public ::testing::Test {
  protected:
    void SetUp() override {
        target_server_->script([](JmapScript& s) {
            s.account_id = "B7";
            s.mailboxes = {testing::mailbox_record("Mi", "Inbox", "inbox"),
                           testing::mailbox_record("Mt", "Trash", "trash")};
        });
    }

    std::shared_ptr<ews::provider::EwsProvider> source() { return connect_ews(runtime_, *source_server_); }

    // One run of the engine over the source's collections of the kinds in `targets`, each into the
    // destination collection named for its kind, journaled in `folder`; the run's counts.
    RunOutcome run_into(const std::shared_ptr<ews::provider::EwsProvider>& from,
                        const std::shared_ptr<jmap::JmapProvider>& destination,
                        const std::filesystem::path& folder,
                        const std::map<migration::model::DataKind, std::string>& targets) {
        auto journal = migration::journal::Journal::open((folder / "migration.db").string());
        EXPECT_TRUE(journal) << journal.error().message();
        auto catalog = runtime_.block_on(migration::catalog::build(from, destination));
        EXPECT_TRUE(catalog) << catalog.error().message();
        std::vector<migration::model::Collection> collections;
        for (auto c : catalog->collections) {
            const auto target = targets.find(c.kind);
            if (target == targets.end()) continue;
            c.target = contracts::RemoteRef{
                .account_id = destination->account_id(), .remote_id = target->second, .remote_rev = {}};
            collections.push_back(std::move(c));
        }
        EXPECT_EQ(collections.size(), targets.size());  // the mailbox's one folder of each kind
        migration::Plan plan{from->account_id(), destination->account_id(), "ann@example.com",
                             "user@example.com", collections};
        auto run = runtime_.block_on(migration::journal::start_run(*journal, plan));
        EXPECT_TRUE(run) << run.error().message();
        migration::EngineContext context{*journal, from, destination, nullptr};
        auto stepped = runtime_.block_on(migration::engine_step(context, *run));
        EXPECT_TRUE(stepped) << stepped.error().message();
        auto failures = runtime_.block_on(migration::journal::failed_items(*journal, *run));
        EXPECT_TRUE(failures);
        for (std::size_t i = 0; failures && i < failures->size() && i < 3; ++i)
            ADD_FAILURE() << (*failures)[i].source_id << ": " << (*failures)[i].reason;
        auto view = runtime_.block_on(migration::journal::run_view(*journal, *run));
        EXPECT_TRUE(view) << view.error().message();
        return RunOutcome{view->state, view->counts.total, view->counts.verified,
                          view->counts.already_present, view->counts.failed};
    }

    rt::Runtime runtime_{2, 2};
    quorvane::testing::TempDir dir_{"ews-migration"};
    std::unique_ptr<testing::FakeJmapServer> target_server_ = testing::FakeJmapServer::start();
    std::unique_ptr<testing::FakeEwsServer> source_server_ = testing::FakeEwsServer::start();
};

TEST_F(EwsMigration, MessagesInNestedFoldersArriveVerifiedAndOnce) {
    // A mailbox of the size a real one starts at; the provider's own cost is one connection, one NTLM
    // handshake and two GetItem requests per message.
    constexpr std::size_t total = 2000;
    constexpr std::size_t inbox = 1210;  // several pages
    source_server_->script([](testing::EwsScript& s) {
        s.sign_in = testing::EwsSignIn::ntlm;
        s.folders.push_back(EwsFolder{.id = "projects", .parent = "AAMk-inbox", .name = "Projects"});
        s.folders.push_back(EwsFolder{.id = "archive", .parent = s.root_id, .name = "Archive"});
        s.folders.push_back(EwsFolder{.id = "y2023", .parent = "archive", .name = "2023"});
        const std::vector<std::string> homes{"AAMk-inbox", "projects", "archive", "y2023", "AAMk-sentitems"};
        for (std::size_t n = 0; n < total; ++n) {
            // The Inbox gets most, so that it takes several pages.
            const std::string& home = n < inbox ? homes[0] : homes[1 + n % 4];
            s.folder(home)->items.push_back(EwsItem{
                .id = fmt::format("msg{}", n),
                .mime = message(n),
                .read = n % 3 == 0,
                .flagged = n % 7 == 0,
                .categories = n % 5 == 0 ? std::vector<std::string>{"Work"} : std::vector<std::string>{}});
        }
        // While the Inbox's second page is asked for, one of its messages not yet listed is deleted and
        // a new one arrives at the front.
        s.before_answer = [pages = 0](testing::EwsScript& script, const std::string& operation,
                                      const std::string& body) mutable {
            if (operation != "FindItem" || body.find("AAMk-inbox") == std::string::npos || ++pages != 2)
                return;
            auto& items = script.distinguished("inbox")->items;
            items.erase(items.begin() + 205);
            items.insert(items.begin(), EwsItem{.id = "arrived", .mime = message(total)});
        };
    });
    auto from = source();
    auto destination = connect(runtime_, *target_server_, 2);
    const auto outcome = migrate(runtime_, dir_.path(), from, destination);
    EXPECT_EQ(outcome.state, "completed");
    EXPECT_EQ(outcome.failed, 0u);
    // The Inbox was listed from its start once, on one signed-in connection.
    std::size_t inbox_starts = 0;
    for (const auto& r : source_server_->requests())
        if (testing::ews_operation(r.body) == "FindItem" && r.body.find("AAMk-inbox") != std::string::npos &&
            r.body.find("Offset=\"0\"") != std::string::npos)
            ++inbox_starts;
    EXPECT_EQ(inbox_starts, 1u);
    EXPECT_EQ(source_server_->http().connections(), 1u);
    auto before = contents(runtime_, *from);
    const auto after = contents(runtime_, *destination);
    std::size_t messages = 0;
    for (const auto& [path, bytes] : before)
        messages += bytes.size();
    EXPECT_EQ(messages, total);  // all but msg205, and the arrival
    auto& inbox_before = before["Inbox"];
    const auto arrival = std::ranges::find(inbox_before, message(total));
    ASSERT_NE(arrival, inbox_before.end());
    inbox_before.erase(arrival);
    const std::map<std::string, std::string> paths{{"Inbox", "Inbox"},
                                                   {"Inbox/Projects", "Inbox/Projects"},
                                                   {"Archive", "Archive"},
                                                   {"Archive/2023", "Archive/2023"},
                                                   {"Sent Items", "Sent Items"}};
    for (const auto& [source_path, target_path] : paths) {
        SCOPED_TRACE(source_path);
        ASSERT_TRUE(before.contains(source_path));
        ASSERT_TRUE(after.contains(target_path));
        EXPECT_EQ(after.at(target_path), before.at(source_path));
    }
    std::size_t stored = 0;
    target_server_->script([&stored](JmapScript& s) { stored = s.mail_store.emails.size(); });
    EXPECT_EQ(stored, total - 1);
}

// Exchange categories take spaces and any letter; a keyword takes neither. Such a category used to
// make the destination refuse the whole message.
TEST_F(EwsMigration, CategoriesThatAreNoKeywordsArriveAsTheKeywordsThatStandForThem) {
    source_server_->script([](testing::EwsScript& s) {
        auto& items = s.distinguished("inbox")->items;
        items.push_back(EwsItem{.id = "c0",
                                .mime = message(0),
                                .read = true,
                                .categories = {"Work", "Rood project",
                                               "\xc3\x87"
                                               "a va",
                                               "Klant [A]"}});
        items.push_back(
            EwsItem{.id = "c1", .mime = message(1), .read = true, .categories = {"Rood project"}});
    });
    auto from = source();
    auto destination = connect(runtime_, *target_server_, 2);
    const auto outcome = migrate(runtime_, dir_.path(), from, destination);
    EXPECT_EQ(outcome.state, "completed");
    EXPECT_EQ(outcome.verified, 2u);
    EXPECT_EQ(outcome.failed, 0u);
    std::multiset<std::string> stored;
    target_server_->script([&](JmapScript& s) {
        for (const auto& email : s.mail_store.emails) {
            std::string keywords;
            for (const auto& [keyword, set] : email.keywords)
                if (!keyword.starts_with('$')) keywords += keyword + " ";
            stored.insert(keywords);
        }
    });
    EXPECT_EQ(stored, (std::multiset<std::string>{"&c3&87a&20va klant&20[a&5d rood&20project work ",
                                                  "rood&20project "}));
}

// Event n of the Exchange calendar; its shape cycles through what a calendar holds.
std::string calendar_event(std::size_t n) {
    const std::size_t day = 1 + n % 27;
    // The day `weeks` weeks after the n-th day of April 2024, as YYYYMMDD.
    const auto april = [day](std::size_t weeks) {
        const std::chrono::year_month_day d{std::chrono::sys_days{std::chrono::year{2024} / 4 / 1} +
                                            std::chrono::days{day - 1 + 7 * weeks}};
        return fmt::format("{:04}{:02}{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                           static_cast<unsigned>(d.day()));
    };
    const std::string head = fmt::format(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other client//EN\r\nBEGIN:VEVENT\r\n"
        "UID:ews-{}@example.org\r\nDTSTAMP:20240101T000000Z\r\n",
        n);
    // The day `days` days after the first of `month` 2024, as YYYYMMDD.
    const auto day_of = [](unsigned month, std::size_t days) {
        const std::chrono::year_month_day d{std::chrono::sys_days{std::chrono::year{2024} / month / 1} +
                                            std::chrono::days{days}};
        return fmt::format("{:04}{:02}{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                           static_cast<unsigned>(d.day()));
    };
    std::string body;
    switch (n % 7) {
        case 0:  // all day, free
            body = fmt::format(
                "DTSTART;VALUE=DATE:202403{0:02}\r\nDTEND;VALUE=DATE:202403{1:02}\r\nSUMMARY:Holiday {2}\r\n"
                "TRANSP:TRANSPARENT\r\nEND:VEVENT\r\n",
                day, day + 1, n);
            break;
        case 1:  // weekly in Berlin, the third occurrence left out, the second moved and renamed
            body = fmt::format(
                "DTSTART;TZID=Europe/Berlin:{0}T090000\r\nDTEND;TZID=Europe/Berlin:{0}T100000\r\n"
                "SUMMARY:Weekly {1}\r\nRRULE:FREQ=WEEKLY;COUNT=6\r\nEXDATE;TZID=Europe/Berlin:{2}T090000\r\n"
                "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:ews-{1}@example.org\r\nDTSTAMP:20240101T000000Z\r\n"
                "RECURRENCE-ID;TZID=Europe/Berlin:{3}T090000\r\nDTSTART;TZID=Europe/Berlin:{3}T110000\r\n"
                "DTEND;TZID=Europe/Berlin:{3}T120000\r\nSUMMARY:Weekly {1} (moved)\r\nEND:VEVENT\r\n",
                april(0), n, april(2), april(1));
            break;
        case 2:  // floating time with a reminder
            body = fmt::format(
                "DTSTART:202402{0:02}T083000\r\nDURATION:PT45M\r\nSUMMARY:Call {1}\r\nBEGIN:VALARM\r\n"
                "ACTION:DISPLAY\r\nDESCRIPTION:Soon\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\nEND:VEVENT\r\n",
                day, n);
            break;
        case 3:  // monthly in New York until a date, private, with categories
            body = fmt::format(
                "DTSTART;TZID=America/New_York:202401{0:02}T180000\r\nDURATION:PT2H\r\nSUMMARY:Club {1}\r\n"
                "CLASS:PRIVATE\r\nCATEGORIES:Personal,Sport\r\nRRULE:FREQ=MONTHLY;UNTIL=20240630T220000Z\r\n"
                "END:VEVENT\r\n",
                day, n);
            break;
        case 5:  // daily in UTC, two occurrences deleted, a later one renamed in place with a note
            body = fmt::format(
                "DTSTART:{0}T070000Z\r\nDTEND:{0}T073000Z\r\nSUMMARY:Stand-up "
                "{1}\r\nRRULE:FREQ=DAILY;COUNT=10\r\n"
                "EXDATE:{2}T070000Z,{3}T070000Z\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:ews-{1}@example.org\r\n"
                "DTSTAMP:20240101T000000Z\r\nRECURRENCE-ID:{4}T070000Z\r\nDTSTART:{4}T070000Z\r\n"
                "DTEND:{4}T073000Z\r\nSUMMARY:Stand-up {1} (demo)\r\nDESCRIPTION:Demo "
                "instead\r\nEND:VEVENT\r\n",
                day_of(6, day - 1), n, day_of(6, day + 2), day_of(6, day + 3), day_of(6, day + 5));
            break;
        case 6:  // all day, weekly until a date, one week left out, a later one moved a day on
            body = fmt::format(
                "DTSTART;VALUE=DATE:{0}\r\nDTEND;VALUE=DATE:{1}\r\nSUMMARY:Gym {2}\r\n"
                "RRULE:FREQ=WEEKLY;UNTIL={3}\r\nEXDATE;VALUE=DATE:{4}\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\n"
                "UID:ews-{2}@example.org\r\nDTSTAMP:20240101T000000Z\r\nRECURRENCE-ID;VALUE=DATE:{5}\r\n"
                "DTSTART;VALUE=DATE:{6}\r\nDTEND;VALUE=DATE:{7}\r\nSUMMARY:Gym {2} (moved)\r\nEND:VEVENT\r\n",
                day_of(7, day - 1), day_of(7, day), n, day_of(7, day - 1 + 56), day_of(7, day - 1 + 14),
                day_of(7, day - 1 + 21), day_of(7, day + 21), day_of(7, day + 22));
            break;
        default:  // a meeting in UTC with people
            body = fmt::format(
                "DTSTART:202405{0:02}T120000Z\r\nDTEND:202405{0:02}T130000Z\r\nSUMMARY:Meeting {1}\r\n"
                "LOCATION:Hall\\; east wing\r\nORGANIZER;CN=Ann:mailto:ann@example.com\r\n"
                "ATTENDEE;CN=Bob;PARTSTAT=ACCEPTED:mailto:bob@example.org\r\n"
                "ATTENDEE;ROLE=OPT-PARTICIPANT;RSVP=TRUE:mailto:eve@example.org\r\nEND:VEVENT\r\n",
                day, n);
            break;
    }
    return head + body + "END:VCALENDAR\r\n";
}

class EwsCalendarMigration : public EwsMigration {};

TEST_F(EwsCalendarMigration, CalendarEventsArriveVerifiedAndOnce) {
    // A calendar of the size a real one reaches: every shape hundreds of times over and ten FindItem
    // pages. Under AddressSanitizer on a loaded machine the run takes about five minutes, most of it
    // the provider's own writes that fill the calendar and the engine's two runs.
    constexpr std::size_t total = 2000;
    auto from = source();
    const contracts::RemoteRef calendar{
        .account_id = from->account_id(), .remote_id = "AAMk-calendar", .remote_rev = {}};
    for (std::size_t n = 0; n < total; ++n) {
        auto written = runtime_.block_on(
            from->import_ical(calendar, calendar_event(n), fmt::format("ews-{}@example.org", n)));
        ASSERT_TRUE(written.has_value()) << n << ": " << written.error().message();
    }
    target_server_->script([](JmapScript& s) {
        s.extra_capabilities[std::string(jmap::calendar::capability)] = json::Value(json::Value::Object{});
        s.calendar_store.calendars = {testing::JmapCalendarStore::calendar("dcal", "Calendar", true)};
    });
    auto destination = connect(runtime_, *target_server_, 2);
    // The Exchange calendar, the one calendar the catalog offers, into the destination's calendar.
    const std::map<migration::model::DataKind, std::string> targets{
        {migration::model::DataKind::Calendar, "dcal"}};
    const auto run_once = [&](const std::filesystem::path& folder) {
        return run_into(from, destination, folder, targets);
    };
    const auto outcome = run_once(dir_.path());
    EXPECT_EQ(outcome.state, "completed");
    EXPECT_EQ(outcome.failed, 0u);
    EXPECT_EQ(outcome.verified, total);
    std::size_t stored = 0;
    target_server_->script([&stored](JmapScript& s) { stored = s.calendar_store.events.size(); });
    EXPECT_GE(stored, total);  // a moved occurrence may be kept as an event of its own

    // A second run finds every event already there.
    quorvane::testing::TempDir again{"ews-migration-again"};
    const auto second = run_once(again.path());
    EXPECT_EQ(second.failed, 0u);
    EXPECT_EQ(second.already_present, total);
}

// Contact n of the Exchange address book; its shape cycles through what an address book holds.
std::string contact_card(std::size_t n) {
    const std::string head =
        fmt::format("BEGIN:VCARD\r\nVERSION:4.0\r\nUID:ews-contact-{}@example.org\r\n", n);
    std::string body;
    switch (n % 4) {
        case 0:  // every field Exchange has a place for
            body = fmt::format(
                "FN:Jane Doe {0}\r\nN:Doe {0};Jane;;;\r\nORG:Example\r\nTITLE:Engineer\r\n"
                "NOTE:Met at the fair\\, in May\\nSecond line\r\nEMAIL:jane{0}@example.com\r\n"
                "EMAIL:j.doe{0}@example.org\r\nTEL;TYPE=CELL:+31 6 {0}\r\nTEL;TYPE=HOME:+31 20 {0}\r\n"
                "TEL;TYPE=WORK:+31 30 {0}\r\nADR;TYPE=HOME:;;Elm {0};Shelbyville;;1234 AB;NL\r\n"
                "ADR;TYPE=WORK:;;Main 1;Springfield;IL;62701;US\r\n",
                n);
            break;
        case 1:  // a name alone
            body = fmt::format("FN:Bob {0}\r\nN:;Bob {0};;;\r\n", n);
            break;
        case 2:  // what Exchange has no field for: kept beside the fields
            body = fmt::format(
                "FN:Zoë Ørsted {0}\r\nN:Ørsted;Zoë;;;\r\nBDAY:19800102\r\nURL:https://example.com/{0}\r\n"
                "EMAIL:zoe{0}@example.net\r\nX-PET;X-KIND=cat:Rex {0}\r\n",
                n);
            break;
        default:  // a company without a person
            body =
                fmt::format("FN:Acme desk {0}\r\nN:;;;;\r\nORG:Acme {0}\r\nTEL;TYPE=WORK:+1 555 {0}\r\n", n);
            break;
    }
    return head + body + "END:VCARD\r\n";
}

// Task n of the Exchange task list: recurring, completed, under way, or private with a time.
std::string task_todo(std::size_t n) {
    const std::size_t day = 1 + n % 27;
    const std::string head = fmt::format(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other client//EN\r\nBEGIN:VTODO\r\n"
        "UID:ews-task-{}@example.org\r\nDTSTAMP:20240101T000000Z\r\n",
        n);
    std::string body;
    switch (n % 4) {
        case 0:  // weekly, due on a date, with a reminder
            body = fmt::format(
                "SUMMARY:Water the plants "
                "{0}\r\nPRIORITY:1\r\nSTATUS:NEEDS-ACTION\r\nDTSTART;VALUE=DATE:202401{1:02}\r\n"
                "DUE;VALUE=DATE:202401{1:02}\r\nRRULE:FREQ=WEEKLY;BYDAY=MO\r\nCATEGORIES:Home\r\nBEGIN:"
                "VALARM\r\n"
                "ACTION:DISPLAY\r\nDESCRIPTION:Now\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n",
                n, day);
            break;
        case 1:  // done
            body = fmt::format(
                "SUMMARY:Report {0}\r\nDESCRIPTION:Sent\\; filed\r\nPRIORITY:9\r\nSTATUS:COMPLETED\r\n"
                "PERCENT-COMPLETE:100\r\nCOMPLETED:202402{1:02}T120000Z\r\nDUE;VALUE=DATE:202402{1:02}\r\n",
                n, day);
            break;
        case 2:  // half done, monthly until a date
            body = fmt::format(
                "SUMMARY:Invoices "
                "{0}\r\nSTATUS:IN-PROCESS\r\nPERCENT-COMPLETE:50\r\nDTSTART;VALUE=DATE:202403{1:02}\r\n"
                "DUE;VALUE=DATE:202403{1:02}\r\nRRULE:FREQ=MONTHLY;UNTIL=20241231\r\n",
                n, day);
            break;
        default:  // private, due at a time
            body = fmt::format(
                "SUMMARY:Dentist "
                "{0}\r\nCLASS:PRIVATE\r\nDUE:202404{1:02}T103000Z\r\nCATEGORIES:Personal,Health\r\n",
                n, day);
            break;
    }
    return head + body + "END:VTODO\r\nEND:VCALENDAR\r\n";
}

class EwsPeopleMigration : public EwsMigration {};

TEST_F(EwsPeopleMigration, ContactsAndTasksArriveVerifiedAndOnce) {
    constexpr std::size_t contacts = 1000;
    constexpr std::size_t tasks = 200;
    auto from = source();
    const auto folder = [&from](const char* id) {
        return contracts::RemoteRef{.account_id = from->account_id(), .remote_id = id, .remote_rev = {}};
    };
    for (std::size_t n = 0; n < contacts; ++n) {
        auto written = runtime_.block_on(from->import_vcard(folder("AAMk-contacts"), contact_card(n),
                                                            fmt::format("ews-contact-{}@example.org", n)));
        ASSERT_TRUE(written.has_value()) << n << ": " << written.error().message();
    }
    for (std::size_t n = 0; n < tasks; ++n) {
        auto written = runtime_.block_on(from->import_vtodo(folder("AAMk-tasks"), task_todo(n)));
        ASSERT_TRUE(written.has_value()) << n << ": " << written.error().message();
    }
    // The destination keeps contacts and tasks over DAV on the origin of its JMAP API, and tells
    // what changed since a sync token, so that an import need not list the collection again.
    const std::string book = std::string(testing::JmapDavStore::home) + "book/";
    const std::string list = std::string(testing::JmapDavStore::home) + "chores/";
    target_server_->script([&](JmapScript& s) {
        s.extra_capabilities["urn:ietf:params:jmap:contacts"] = json::Value(json::Value::Object{});
        s.dav_store.enabled = true;
        s.dav_store.sync_collection = true;
        s.dav_store.collections[book] =
            testing::FakeDavCollection{.displayname = "People", .addressbook = true};
        s.dav_store.collections[list] =
            testing::FakeDavCollection{.displayname = "Chores", .components = {"VTODO"}};
    });
    auto destination = connect(runtime_, *target_server_, 2);
    const std::map<migration::model::DataKind, std::string> targets{
        {migration::model::DataKind::Contacts, target_server_->origin() + book},
        {migration::model::DataKind::Tasks, target_server_->origin() + list}};

    const auto outcome = run_into(from, destination, dir_.path(), targets);
    EXPECT_EQ(outcome.state, "completed");
    EXPECT_EQ(outcome.failed, 0u);
    EXPECT_EQ(outcome.verified, contacts + tasks);

    // Each side's texts, sorted: the destination holds what the source hands out, each item once.
    auto cards = runtime_.block_on(from->sync_addressbook(folder("AAMk-contacts"), std::nullopt));
    ASSERT_TRUE(cards) << cards.error().message();
    auto todos = runtime_.block_on(from->sync_tasks(folder("AAMk-tasks"), std::nullopt));
    ASSERT_TRUE(todos) << todos.error().message();
    std::vector<std::string> sent_cards;
    for (const auto& c : cards->created)
        sent_cards.push_back(c.vcard);
    std::vector<std::string> sent_todos;
    for (const auto& t : todos->created)
        sent_todos.push_back(t.vtodo);
    std::vector<std::string> stored_cards;
    std::vector<std::string> stored_todos;
    target_server_->script([&](JmapScript& s) {
        for (const auto& [name, resource] : s.dav_store.collections[book].resources)
            stored_cards.push_back(resource.text);
        for (const auto& [name, resource] : s.dav_store.collections[list].resources)
            stored_todos.push_back(resource.text);
    });
    for (auto* texts : {&sent_cards, &sent_todos, &stored_cards, &stored_todos})
        std::ranges::sort(*texts);
    EXPECT_EQ(sent_cards.size(), contacts);
    EXPECT_EQ(sent_todos.size(), tasks);
    EXPECT_TRUE(stored_cards == sent_cards);  // a thousand cards: no listing of both on failure
    EXPECT_TRUE(stored_todos == sent_todos);

    // A second run finds every item already there.
    quorvane::testing::TempDir again{"ews-migration-people-again"};
    const auto second = run_into(from, destination, again.path(), targets);
    EXPECT_EQ(second.failed, 0u);
    EXPECT_EQ(second.already_present, contacts + tasks);
}

}  // namespace
}  // namespace quorvane::jmap_migration
