#include "scenario.hpp"

#include <array>
#include <chrono>
#include <span>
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

// A message besides the numbered ones: the bytes of message `of`, or of its variant `variant` (a
// header line in front, so that the variants of one message are distinct messages of one size), in
// `folder` (empty: the folder of message `of`).
struct Extra {
    std::string_view id;
    int of = 0;
    char variant = 0;
    std::string_view folder;
};

std::string_view home_folder(int i) {
    return source_folders[static_cast<std::size_t>(i) % source_folders.size()].id;
}

contracts::Bytes extra_text(const Extra& extra) {
    if (extra.variant == 0) return message_text(extra.of);
    return "X-Variant: " + std::string(1, extra.variant) + "\r\n" + message_text(extra.of);
}

// Ids sort before ("dup-", "late-") and after ("twin-", "m<n>-") the original's, so that the copy
// step, which takes items in key order, meets the original first for some twins and the twin first
// for others.
constexpr std::array<Extra, 18> seeded_extras{{
    // Twins in the folder of the original, and a triple.
    {"dup-m3", 3, 0, ""},
    {"twin-of-m21", 21, 0, ""},
    {"dup-m44", 44, 0, ""},
    {"twin-of-m88", 88, 0, ""},
    {"dup-m130", 130, 0, ""},
    {"twin-of-m177", 177, 0, ""},
    {"twin-of-m120", 120, 0, ""},
    // Twins in another folder (m50 is in the inbox and the archive; m7 has an attachment).
    {"twin-of-m7", 7, 0, "inbox"},
    {"dup-m50", 50, 0, "projects"},
    {"twin-of-m99", 99, 0, "sent"},
    {"dup-m150", 150, 0, "projects-2024"},
    {"dup-m120", 120, 0, "archive"},
    // Distinct messages of one size, one of them with a twin.
    {"v11b", 11, 'b', ""},
    {"v11c", 11, 'c', ""},
    {"v11d", 11, 'd', ""},
    {"twin-of-v11c", 11, 'c', ""},
    {"v60b", 60, 'b', ""},
    {"v60c", 60, 'c', "archive"},
}};

// Ids spread over the key order, so that the second run meets them from its start to its end.
constexpr std::array<Extra, 20> late_extras{{
    // Twins of copied messages in the same folder under a later id, two of them a third copy.
    {"late-twin-of-m5", 5, 0, ""},
    {"m33-late-twin", 33, 0, ""},
    {"m101-late-twin", 101, 0, ""},
    {"late-third-m3", 3, 0, ""},
    {"twin2-of-m177", 177, 0, ""},
    // Twins of copied messages in another folder, one a third copy.
    {"late-twin-of-m64", 64, 0, "inbox"},
    {"m150-late-twin", 150, 0, "sent"},
    {"twin-of-m42-in-archive", 42, 0, "archive"},
    // New messages, two of a copied group's size.
    {"late-v11e", 11, 'e', ""},
    {"v60d-late", 60, 'd', ""},
    {"late-new-200", 200, 0, ""},
    {"m40-late-new", 203, 0, ""},
    {"new-201", 201, 0, "archive"},
    {"z-new-202", 202, 0, "projects"},
    {"late-new-204", 204, 0, ""},
    {"m90-late-new", 205, 0, "sent"},
    {"m60-late-new", 206, 0, ""},
    {"m120-late-new", 207, 0, "projects-2024"},
    {"m160-late-new", 208, 0, ""},
    {"m180-late-new", 209, 0, "archive"},
}};

// The metadata of an extra message: for a destination that keeps one message per content that of
// message `of` (the one message of the bytes carries one set of flags), else its own, unlike any
// numbered message's (forwarded, another keyword), so that a copy shared with the original fails.
MessageMeta extra_meta(const Extra& extra, int n, bool one_per_content) {
    if (one_per_content) return message_meta(extra.of);
    MessageMeta meta{.received_at = *text::Instant::from_unix(1'709'000'000 + n * 97)};
    meta.flags.seen = n % 2 == 1;
    meta.flags.flagged = n % 3 == 0;
    meta.flags.forwarded = true;
    meta.keywords = {"$label2"};
    return meta;
}

std::expected<void, std::string> add_extras(PersistentFake& source, std::span<const Extra> extras, int first,
                                            bool one_per_content) {
    int n = first;
    for (const auto& extra : extras) {
        const std::string_view folder = extra.folder.empty() ? home_folder(extra.of) : extra.folder;
        auto added = source.add_message(std::string(folder), std::string(extra.id), extra_text(extra),
                                        extra_meta(extra, n++, one_per_content));
        if (!added) return std::unexpected(added.error());
    }
    return {};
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
    const bool one_per_content = std::filesystem::exists(dir / one_per_content_marker);
    auto destination = PersistentFake::open(
        (dir / "destination.db").string(),
        PersistentFakeOptions{.kind = contracts::AccountKind::Vantrel,
                              .account = *LocalId::from_row_id(destination_account),
                              .migration_identity = "owner@destination.example",
                              .crash_after_commits = crash_after_commits,
                              .store_duplicates = std::filesystem::exists(dir / stores_duplicates_marker),
                              .one_per_content = one_per_content});
    if (!destination) return std::unexpected(destination.error());
    return Accounts{std::move(*source), std::move(*destination), one_per_content};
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
    if (auto done = add_extras(source, seeded_extras, 0, accounts.one_per_content); !done) return done;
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
    return message_count + seeded_extras.size() + 2 * events_per_calendar + contact_count + task_count;
}

std::expected<void, std::string> add_late_messages(const Accounts& accounts) {
    return add_extras(*accounts.source, late_extras, static_cast<int>(seeded_extras.size()),
                      accounts.one_per_content);
}

std::uint64_t late_items() {
    return late_extras.size();
}

asio::awaitable<std::expected<std::string, std::string>> migrate(std::filesystem::path dir,
                                                                 std::uint64_t crash_after_commits,
                                                                 std::size_t runs,
                                                                 std::function<void()> journal_opened) {
    auto journal = migration::journal::Journal::open((dir / "migration.db").string());
    if (!journal) co_return std::unexpected("opening the journal: " + journal.error().message());
    if (journal_opened) journal_opened();
    auto accounts = open_accounts(dir, crash_after_commits);
    if (!accounts) co_return std::unexpected("opening the accounts: " + accounts.error());

    // start_run is one transaction: after a kill the journal holds the whole run or none.
    auto started_runs = co_await migration::journal::recent_runs(*journal);
    if (!started_runs) co_return std::unexpected("listing runs: " + started_runs.error().message());
    std::string run;
    if (started_runs->size() < runs) {
        auto plan = co_await plan_for(*accounts);
        if (!plan) co_return std::unexpected(plan.error());
        auto started = co_await migration::journal::start_run(*journal, std::move(*plan));
        if (!started) co_return std::unexpected("starting the run: " + started.error().message());
        run = *started;
    } else {
        run = started_runs->front();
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
