#pragma once
// The migration that the crash test interrupts: a source account with mail in nested folders (some
// messages in two folders at once, some with attachments, some with the bytes of another), two
// calendars with single events and a recurring series with an overridden instance, an address book
// and a task list; a destination workspace with its standard folders and one collection per kind.
// Both accounts are persistent fakes in one directory beside the journal, so every process that
// opens the directory sees the same state: the test seeds it, the child process migrates it, the
// test checks the outcome.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "quorvane/migration/engine.hpp"
#include "quorvane/migration/journal.hpp"
#include "quorvane/testing/persistent_fake.hpp"

namespace quorvane::migration_crash {

inline constexpr std::int64_t source_account = 1;
inline constexpr std::int64_t destination_account = 2;

// The destination collections every calendar, address book and task list is copied into.
inline constexpr std::string_view destination_calendar = "dest-calendar";
inline constexpr std::string_view destination_book = "dest-book";
inline constexpr std::string_view destination_tasks = "dest-tasks";

struct Accounts {
    std::shared_ptr<testing::PersistentFake> source;
    std::shared_ptr<testing::PersistentFake> destination;
    // The destination keeps one message per content (one_per_content_marker).
    bool one_per_content = false;
};

// A file of this name in the directory makes the destination one that stores duplicates: every
// import stores a new object, nothing is answered as already present. Every process opening the
// directory sees the same destination that way.
inline constexpr std::string_view stores_duplicates_marker = "destination-stores-duplicates";
// A file of this name makes the destination keep one message per content: an import of bytes it
// holds in any folder names that message, as a JMAP server answering "alreadyExists" does.
inline constexpr std::string_view one_per_content_marker = "destination-one-per-content";

// The line the child prints once its journal is open.
inline constexpr std::string_view journal_open_report = "journal open";

// Opens (creating when missing) the two accounts' files in `dir`. A destination that is to crash
// the process after some committed writes gets `crash_after_commits` (0: never).
[[nodiscard]] std::expected<Accounts, std::string> open_accounts(const std::filesystem::path& dir,
                                                                 std::uint64_t crash_after_commits = 0);

// Writes the scenario's data into freshly created accounts; the text names the first failure.
// Besides distinct messages the source holds twins (two source messages with the same bytes, in one
// folder and in two) and groups of distinct messages of one size. Twins carry metadata of their own,
// except for a destination that keeps one message per content, where the one message can carry
// only one set of flags.
[[nodiscard]] std::expected<void, std::string> seed(const Accounts& accounts);

// What the source holds after seed(): the first run must end with exactly this many items.
[[nodiscard]] std::uint64_t seeded_items();

// Messages that arrive after a first run copied everything: twins of copied messages (in the same
// folder under a later id, and in another folder) and new messages, some of a copied group's size.
[[nodiscard]] std::expected<void, std::string> add_late_messages(const Accounts& accounts);

// How many messages add_late_messages() adds.
[[nodiscard]] std::uint64_t late_items();

// The newest run of the journal in `dir`: a run is started (with every source collection
// selected) while the journal holds fewer than `runs`, else the newest is resumed. Then engine_step
// until the run is finished. Answers the finished run's state, or the text of a failure the child
// cannot get past. `journal_opened`, when given, is called once the journal is open: the moment the
// process's own work begins.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> migrate(
    std::filesystem::path dir, std::uint64_t crash_after_commits, std::size_t runs = 1,
    std::function<void()> journal_opened = {});

}  // namespace quorvane::migration_crash
