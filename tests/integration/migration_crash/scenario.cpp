#include "scenario.hpp"

#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include "quorvane/runtime/clock.hpp"

namespace quorvane::migration_crash {

using contracts::FolderRole;
using migration::Plan;
namespace model = migration::model;
using contracts::LocalId;
using contracts::MessageMeta;
using testing::PersistentCollectionKind;
using testing::PersistentFake;
using testing::PersistentFakeOptions;

namespace {

constexpr int message_count = 200;
constexpr int events_per_calendar = 15;
constexpr int contact_count = 40;
constexpr int task_count = 20;

struct SourceFolder {
    std::string_view id;
    std::string_view name;
    std::optional<FolderRole> role;
    std::optional<std::string_view> parent;
};
// A nested folder under the inbox, one under it, a top-level folder the destination already has
// by name, and two role folders whose names differ at the destination.
constexpr std::array<SourceFolder, 5> source_folders{{
    {"inbox", "Inbox", FolderRole::Inbox, std::nullopt},
    {"sent", "Sent Items", FolderRole::Sent, std::nullopt},
    {"projects", "Projects", std::nullopt, "inbox"},
    {"projects-2024", "2024", std::nullopt, "projects"},
    {"archive", "Archive", std::nullopt, std::nullopt},
}};

std::string crlf(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (auto line : lines) {
        out += line;
        out += "\r\n";
    }
    return out;
}

// Plain messages of varying length, every seventh a multipart message with an attachment, so that
// the attachment count and long payloads cross the journal too.
contracts::Bytes message_text(int i) {
    const std::string n = std::to_string(i);
    std::string body;
    for (int line = 0; line < 1 + (i % 13) * 40; ++line)
        body += "Line " + std::to_string(line) + " of message " + n + ", written to fill the body.\r\n";
    std::string head =
        crlf({"From: Sender " + n + " <sender" + n + "@source.example>", "To: owner@source.example",
              "Subject: Message " + n, "Date: Mon, 04 Mar 2024 09:15:00 +0000",
              "Message-ID: <m" + n + "@source.example>", "MIME-Version: 1.0"});
    if (i % 7 != 0) return head + crlf({"Content-Type: text/plain; charset=utf-8", ""}) + body;
    return head +
           crlf({"Content-Type: multipart/mixed; boundary=\"b" + n + "\"", "", "--b" + n,
                 "Content-Type: text/plain; charset=utf-8", ""}) +
           body +
           crlf({"--b" + n, "Content-Type: application/octet-stream; name=\"data" + n + ".bin\"",
                 "Content-Disposition: attachment; filename=\"data" + n + ".bin\"",
                 "Content-Transfer-Encoding: base64", "",
                 "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "--b" + n + "--"});
}

MessageMeta message_meta(int i) {
    MessageMeta meta{.received_at = *text::Instant::from_unix(1'709'543'700 + i * 60)};
    meta.flags.seen = i % 2 == 0;
    meta.flags.flagged = i % 5 == 0;
    meta.flags.answered = i % 11 == 0;
    if (i % 4 == 0) meta.keywords = {"$label1"};
    return meta;
}

std::string event_text(std::string_view calendar, int i) {
    const std::string n = std::string(calendar) + "-" + std::to_string(i);
    const std::string day = (i + 1 < 10 ? "0" : "") + std::to_string(i + 1);
    return crlf({"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Quorvane Tests//Crash//EN", "BEGIN:VEVENT",
                 "UID:event-" + n + "@source.example", "DTSTAMP:20240301T090000Z",
                 "DTSTART:202404" + day + "T100000Z", "DTEND:202404" + day + "T110000Z", "SUMMARY:Event " + n,
                 "END:VEVENT", "END:VCALENDAR"});
}

// A weekly series with one instance moved: two components under one UID, one calendar object.
std::string series_text() {
    return crlf({"BEGIN:VCALENDAR",
                 "VERSION:2.0",
                 "PRODID:-//Quorvane Tests//Crash//EN",
                 "BEGIN:VEVENT",
                 "UID:series-1@source.example",
                 "DTSTAMP:20240301T090000Z",
                 "DTSTART:20240304T090000Z",
                 "DTEND:20240304T093000Z",
                 "RRULE:FREQ=WEEKLY;COUNT=10",
                 "SUMMARY:Weekly sync",
                 "END:VEVENT",
                 "BEGIN:VEVENT",
                 "UID:series-1@source.example",
                 "DTSTAMP:20240301T090000Z",
                 "RECURRENCE-ID:20240311T090000Z",
                 "DTSTART:20240311T100000Z",
                 "DTEND:20240311T103000Z",
                 "SUMMARY:Weekly sync (moved)",
                 "END:VEVENT",
                 "END:VCALENDAR"});
}

std::string contact_text(int i) {
    const std::string n = std::to_string(i);
    return crlf({"BEGIN:VCARD", "VERSION:3.0", "UID:contact-" + n + "@source.example", "FN:Person " + n,
                 "N:" + n + ";Person;;;", "EMAIL:person" + n + "@example.org", "END:VCARD"});
}

std::string task_text(int i) {
    const std::string n = std::to_string(i);
    return crlf({"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Quorvane Tests//Crash//EN", "BEGIN:VTODO",
                 "UID:task-" + n + "@source.example", "DTSTAMP:20240301T090000Z", "SUMMARY:Task " + n,
                 "STATUS:NEEDS-ACTION", "END:VTODO", "END:VCALENDAR"});
}

template <class T>
std::expected<void, std::string> checked(const std::expected<T, std::string>& done) {
    if (!done) return std::unexpected(done.error());
    return {};
}

contracts::RemoteRef ref(std::int64_t account, std::string_view id) {
    return contracts::RemoteRef{*LocalId::from_row_id(account), std::string(id), std::nullopt};
}

model::Collection collection(model::DataKind kind, std::string id, std::string name,
                             std::optional<std::string_view> target) {
    model::Collection c{.key = std::string(model::wire_name(kind)) + ":" + id,
                        .kind = kind,
                        .remote = ref(source_account, id),
                        .name = std::move(name)};
    if (target) c.target = ref(destination_account, *target);
    return c;
}

// Every source collection, as the user would select them all: mail folders without a target
// (the inventory maps them), the other kinds into the destination's one collection of their kind.
asio::awaitable<std::expected<Plan, std::string>> plan_for(Accounts accounts) {
    Plan plan{*LocalId::from_row_id(source_account),
              *LocalId::from_row_id(destination_account),
              "owner@source.example",
              "owner@destination.example",
              {}};
    auto folders = co_await accounts.source->list_folders();
    if (!folders) co_return std::unexpected("listing the source folders failed");
    for (const auto& f : *folders) {
        auto c = collection(model::DataKind::Mail, f.remote.remote_id, f.full_path, std::nullopt);
        c.folder = f;
        plan.collections.push_back(std::move(c));
    }
    auto calendars = co_await accounts.source->list_calendars();
    auto books = co_await accounts.source->list_addressbooks();
    auto lists = co_await accounts.source->list_task_lists();
    if (!calendars || !books || !lists) co_return std::unexpected("listing the source collections failed");
    for (const auto& c : *calendars)
        plan.collections.push_back(
            collection(model::DataKind::Calendar, c.remote.remote_id, c.name, destination_calendar));
    for (const auto& b : *books)
        plan.collections.push_back(
            collection(model::DataKind::Contacts, b.remote.remote_id, b.name, destination_book));
    for (const auto& l : *lists)
        plan.collections.push_back(
            collection(model::DataKind::Tasks, l.remote.remote_id, l.name, destination_tasks));
    co_return plan;
}

}  // namespace

std::expected<Accounts, std::string> open_accounts(const std::filesystem::path& dir,
                                                   std::uint64_t crash_after_commits) {
    auto source = PersistentFake::open((dir / "source.db").string(),
                                       PersistentFakeOptions{.kind = contracts::AccountKind::ExchangeEws,
                                                             .account = *LocalId::from_row_id(source_account),
                                                             .page_size = 9});
    if (!source) return std::unexpected(source.error());
    auto destination = PersistentFake::open(
        (dir / "destination.db").string(),
        PersistentFakeOptions{.kind = contracts::AccountKind::Vantrel,
                              .account = *LocalId::from_row_id(destination_account),
                              .migration_identity = "owner@destination.example",
                              .crash_after_commits = crash_after_commits,
                              .store_duplicates = std::filesystem::exists(dir / stores_duplicates_marker)});
    if (!destination) return std::unexpected(destination.error());
    return Accounts{std::move(*source), std::move(*destination)};
}

std::expected<void, std::string> seed(const Accounts& accounts) {
    auto& source = *accounts.source;
    for (const auto& f : source_folders) {
        std::optional<std::string> parent;
        if (f.parent) parent = std::string(*f.parent);
        if (auto done = checked(source.add_folder(std::string(f.id), std::string(f.name), f.role, parent));
            !done)
            return done;
    }
    for (int i = 0; i < message_count; ++i) {
        const auto& home = source_folders[static_cast<std::size_t>(i) % source_folders.size()];
        if (auto done = checked(source.add_message(std::string(home.id), "m" + std::to_string(i),
                                                   message_text(i), message_meta(i)));
            !done)
            return done;
        // Every tenth message is also filed in the archive: one item, two memberships.
        if (i % 10 == 0 && home.id != "archive") {
            if (auto done = checked(source.add_message("archive", "m" + std::to_string(i), {}, {})); !done)
                return done;
        }
    }
    for (std::string_view calendar : {"cal-work", "cal-home"}) {
        if (auto done =
                checked(source.add_collection(PersistentCollectionKind::Calendar, std::string(calendar),
                                              calendar == "cal-work" ? "Work" : "Home"));
            !done)
            return done;
        for (int i = 0; i < events_per_calendar; ++i) {
            const std::string id = std::string(calendar) + "-e" + std::to_string(i);
            const std::string text =
                calendar == "cal-work" && i == 0 ? series_text() : event_text(calendar, i);
            if (auto done = checked(source.add_entry(std::string(calendar), id, text)); !done) return done;
        }
    }
    if (auto done =
            checked(source.add_collection(PersistentCollectionKind::AddressBook, "book-main", "Contacts"));
        !done)
        return done;
    for (int i = 0; i < contact_count; ++i) {
        if (auto done = checked(source.add_entry("book-main", "c" + std::to_string(i), contact_text(i)));
            !done)
            return done;
    }
    if (auto done = checked(source.add_collection(PersistentCollectionKind::TaskList, "tasks-main", "Tasks"));
        !done)
        return done;
    for (int i = 0; i < task_count; ++i) {
        if (auto done = checked(source.add_entry("tasks-main", "t" + std::to_string(i), task_text(i))); !done)
            return done;
    }

    auto& destination = *accounts.destination;
    for (auto done : {checked(destination.add_folder("dest-inbox", "INBOX", FolderRole::Inbox)),
                      checked(destination.add_folder("dest-sent", "Sent", FolderRole::Sent)),
                      checked(destination.add_folder("dest-archive", "Archive")),
                      checked(destination.add_collection(PersistentCollectionKind::Calendar,
                                                         std::string(destination_calendar), "Calendar")),
                      checked(destination.add_collection(PersistentCollectionKind::AddressBook,
                                                         std::string(destination_book), "Contacts")),
                      checked(destination.add_collection(PersistentCollectionKind::TaskList,
                                                         std::string(destination_tasks), "Tasks"))}) {
        if (!done) return done;
    }
    return {};
}

std::uint64_t seeded_items() {
    return message_count + 2 * events_per_calendar + contact_count + task_count;
}

asio::awaitable<std::expected<std::string, std::string>> migrate(std::filesystem::path dir,
                                                                 std::uint64_t crash_after_commits,
                                                                 std::function<void()> journal_opened) {
    auto journal = migration::journal::Journal::open((dir / "migration.db").string());
    if (!journal) co_return std::unexpected("opening the journal: " + journal.error().message());
    if (journal_opened) journal_opened();
    auto accounts = open_accounts(dir, crash_after_commits);
    if (!accounts) co_return std::unexpected("opening the accounts: " + accounts.error());

    // start_run is one transaction: after a kill the journal holds the whole run or none.
    auto runs = co_await migration::journal::recent_runs(*journal);
    if (!runs) co_return std::unexpected("listing runs: " + runs.error().message());
    std::string run;
    if (runs->empty()) {
        auto plan = co_await plan_for(*accounts);
        if (!plan) co_return std::unexpected(plan.error());
        auto started = co_await migration::journal::start_run(*journal, std::move(*plan));
        if (!started) co_return std::unexpected("starting the run: " + started.error().message());
        run = *started;
    } else {
        run = runs->front();
    }

    migration::EngineContext context{.journal = *journal,
                                     .source = accounts->source,
                                     .destination = accounts->destination,
                                     .clock = nullptr};
    // The run task's part: call the engine again after a failure it returned, a few times.
    std::string last_failure = "the engine made no progress";
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto stepped = co_await migration::engine_step(context, run);
        if (!stepped) last_failure = stepped.error().message();
        auto state = co_await migration::journal::run_state(*journal, run);
        if (!state) co_return std::unexpected("reading the run: " + state.error().message());
        if (state->state == "completed" || state->state == "completed_with_errors" ||
            state->state == "cancelled")
            co_return state->state;
        if (state->state != "running" && state->state != "waiting")
            co_return std::unexpected("the run stopped in state " + state->state);
        if (!stepped) co_await rt::default_clock()->sleep(std::chrono::milliseconds(50));
    }
    co_return std::unexpected(last_failure);
}

}  // namespace quorvane::migration_crash
