#include "quorvane/testing/persistent_fake.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <span>
#include <utility>

#include "quorvane/contracts/account_guard.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/sqlite/statement.hpp"
#include "quorvane/sqlite/transaction.hpp"

namespace quorvane::testing {

using namespace contracts;

namespace {

// Sequence numbers give every table its storing order; the migration pages of a folder follow
// the order in which messages entered it, which never changes under a cursor.
constexpr std::string_view schema = R"(
CREATE TABLE IF NOT EXISTS folders(seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, name TEXT NOT NULL,
                                   parent TEXT REFERENCES folders(id), role TEXT);
CREATE TABLE IF NOT EXISTS messages(seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, mime BLOB NOT NULL,
                                    meta TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS memberships(seq INTEGER PRIMARY KEY,
                                       message TEXT NOT NULL REFERENCES messages(id),
                                       folder TEXT NOT NULL REFERENCES folders(id),
                                       UNIQUE(message, folder));
CREATE TABLE IF NOT EXISTS collections(seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, kind TEXT NOT NULL,
                                       name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS import_answers(seq INTEGER PRIMARY KEY, object TEXT NOT NULL,
                                          already_present INTEGER NOT NULL,
                                          one_per_content INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS entries(seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE,
                                   collection TEXT NOT NULL REFERENCES collections(id), uid TEXT NOT NULL,
                                   text TEXT NOT NULL);
)";

std::string_view kind_name(PersistentCollectionKind kind) {
    switch (kind) {
        case PersistentCollectionKind::Calendar:
            return "calendar";
        case PersistentCollectionKind::AddressBook:
            return "addressbook";
        case PersistentCollectionKind::TaskList:
            return "tasklist";
    }
    return "calendar";
}

PersistentCollectionKind kind_of(std::string_view name) {
    if (name == "addressbook") return PersistentCollectionKind::AddressBook;
    if (name == "tasklist") return PersistentCollectionKind::TaskList;
    return PersistentCollectionKind::Calendar;
}

// The UID property of iCalendar or vCard text, unfolded lines only; empty when there is none. For
// a recurring series with overridden instances every component carries the series' UID, so the
// first one names the whole object.
std::string uid_in(std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("UID:")) return std::string(line.substr(4));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return {};
}

sqlite::Blob blob(std::string_view bytes) {
    return sqlite::Blob{std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())};
}

ProviderError storage(const sqlite::Error& error) {
    return ProviderError::invalid("persistent fake: " + error.message);
}

template <class T>
std::expected<T, ProviderError> unsupported(std::string_view operation) {
    return std::unexpected(ProviderError::unsupported("Persistent fake: " + std::string(operation)));
}

// Cursors name the folder and the membership sequence of the last entry handed out.
std::string cursor_text(std::string_view folder, std::int64_t seq) {
    return "pf/" + std::string(folder) + "/" + std::to_string(seq);
}

std::expected<std::int64_t, ProviderError> read_cursor(const std::optional<std::string>& cursor,
                                                       std::string_view folder) {
    if (!cursor) return 0;
    const std::string prefix = "pf/" + std::string(folder) + "/";
    std::int64_t seq = 0;
    if (cursor->starts_with(prefix)) {
        const std::string_view digits = std::string_view(*cursor).substr(prefix.size());
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
        if (ec == std::errc{} && end == digits.data() + digits.size()) return seq;
    }
    return std::unexpected(ProviderError::invalid("persistent fake: cursor of another folder"));
}

// A statement prepared and bound in one go; the text names SQLite's failure.
template <class... Args>
std::expected<sqlite::Statement, sqlite::Error> prepared(sqlite::Connection& connection, std::string_view sql,
                                                         const Args&... args) {
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    int index = 0;
    std::expected<void, sqlite::Error> bound;
    ((bound = bound ? statement->bind(++index, args) : bound), ...);
    if (!bound) return std::unexpected(bound.error());
    return statement;
}

template <class... Args>
std::expected<void, sqlite::Error> run(sqlite::Connection& connection, std::string_view sql,
                                       const Args&... args) {
    auto statement = prepared(connection, sql, args...);
    if (!statement) return std::unexpected(statement.error());
    return statement->execute();
}

// The next free number for a generated id of `table`, read inside the writing transaction.
std::expected<std::int64_t, sqlite::Error> next_seq(sqlite::Connection& connection, std::string_view table) {
    auto statement = connection.prepare("SELECT COALESCE(MAX(seq),0)+1 FROM " + std::string(table));
    if (!statement) return std::unexpected(statement.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    return statement->int64(0);
}

std::string to_string(const sqlite::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::expected<std::shared_ptr<PersistentFake>, std::string> PersistentFake::open(
    const std::string& path, PersistentFakeOptions options) {
    auto connection = sqlite::Connection::open(path);
    if (!connection) return std::unexpected(connection.error().message);
    // The tests kill processes, never the machine: a WAL commit is in the kernel's page cache when
    // the call answers, so it survives SIGKILL whole, and the commit frame keeps it atomic. Syncing
    // to disk would add only protection against power loss, which no test causes, at the price of
    // a flush per write.
    if (auto done = connection->execute_batch(
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA foreign_keys=ON;");
        !done)
        return std::unexpected(done.error().message);
    if (auto done = connection->set_busy_timeout(std::chrono::milliseconds(10000)); !done)
        return std::unexpected(done.error().message);
    if (auto done = connection->execute_batch(schema); !done) return std::unexpected(done.error().message);
    return std::make_shared<PersistentFake>(std::move(*connection), std::move(options));
}

PersistentFake::PersistentFake(sqlite::Connection connection, PersistentFakeOptions options)
    : options_(std::move(options)), connection_(std::move(connection)) {}

RemoteRef PersistentFake::ref(std::string remote_id) const {
    return RemoteRef{.account_id = options_.account, .remote_id = std::move(remote_id), .remote_rev = {}};
}

// --- data ----------------------------------------------------------------------------------------

std::expected<RemoteRef, std::string> PersistentFake::add_folder(std::string id, std::string name,
                                                                 std::optional<FolderRole> role,
                                                                 std::optional<std::string> parent) {
    std::lock_guard lock(mutex_);
    std::optional<std::string> role_text;
    if (role) role_text = std::string(to_text(*role));
    auto done = run(connection_, "INSERT INTO folders(id,name,parent,role) VALUES(?1,?2,?3,?4)", id, name,
                    parent, role_text);
    if (!done) return std::unexpected(done.error().message);
    return ref(std::move(id));
}

std::expected<RemoteRef, std::string> PersistentFake::add_message(std::string folder, std::string id,
                                                                  Bytes mime, MessageMeta meta) {
    std::lock_guard lock(mutex_);
    auto transaction = sqlite::Transaction::begin_immediate(connection_);
    if (!transaction) return std::unexpected(transaction.error().message);
    auto done = run(connection_, "INSERT OR IGNORE INTO messages(id,mime,meta) VALUES(?1,?2,?3)", id,
                    blob(mime), json::to_text(meta));
    if (done) done = run(connection_, "INSERT INTO memberships(message,folder) VALUES(?1,?2)", id, folder);
    if (done) done = transaction->commit();
    if (!done) return std::unexpected(done.error().message);
    return ref(std::move(id));
}

std::expected<RemoteRef, std::string> PersistentFake::add_collection(PersistentCollectionKind kind,
                                                                     std::string id, std::string name) {
    std::lock_guard lock(mutex_);
    auto done =
        run(connection_, "INSERT INTO collections(id,kind,name) VALUES(?1,?2,?3)", id, kind_name(kind), name);
    if (!done) return std::unexpected(done.error().message);
    return ref(std::move(id));
}

std::expected<RemoteRef, std::string> PersistentFake::add_entry(std::string collection, std::string id,
                                                                std::string text) {
    std::lock_guard lock(mutex_);
    auto done = run(connection_, "INSERT INTO entries(id,collection,uid,text) VALUES(?1,?2,?3,?4)", id,
                    collection, uid_in(text), text);
    if (!done) return std::unexpected(done.error().message);
    return ref(std::move(id));
}

std::vector<PersistentFolder> PersistentFake::folders() const {
    std::lock_guard lock(mutex_);
    std::vector<PersistentFolder> out;
    auto statement = connection_.prepare("SELECT id,name,parent,role FROM folders ORDER BY seq");
    while (statement && statement->step().value_or(false)) {
        PersistentFolder folder{.id = *statement->text(0), .name = *statement->text(1)};
        if (statement->column_type(2) != sqlite::ValueType::null) folder.parent = *statement->text(2);
        if (statement->column_type(3) != sqlite::ValueType::null)
            folder.role = folder_role_from_text(*statement->text(3));
        out.push_back(std::move(folder));
    }
    return out;
}

std::vector<PersistentMessage> PersistentFake::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<PersistentMessage> out;
    auto statement = connection_.prepare("SELECT id,mime,meta FROM messages ORDER BY seq");
    while (statement && statement->step().value_or(false)) {
        PersistentMessage message{.id = *statement->text(0), .mime = to_string(*statement->bytes(1))};
        if (auto meta = json::from_text<MessageMeta>(*statement->text(2))) message.meta = std::move(*meta);
        auto folders =
            prepared(connection_, "SELECT folder FROM memberships WHERE message=?1 ORDER BY seq", message.id);
        while (folders && folders->step().value_or(false))
            message.folders.push_back(*folders->text(0));
        out.push_back(std::move(message));
    }
    return out;
}

std::vector<PersistentEntry> PersistentFake::entries() const {
    std::lock_guard lock(mutex_);
    std::vector<PersistentEntry> out;
    auto statement = connection_.prepare(
        "SELECT e.id,e.collection,c.kind,e.uid,e.text FROM entries e JOIN collections c ON c.id=e.collection "
        "ORDER BY e.seq");
    while (statement && statement->step().value_or(false)) {
        out.push_back(PersistentEntry{.id = *statement->text(0),
                                      .collection = *statement->text(1),
                                      .kind = kind_of(*statement->text(2)),
                                      .uid = *statement->text(3),
                                      .text = *statement->text(4)});
    }
    return out;
}

std::vector<PersistentImport> PersistentFake::imports() const {
    std::lock_guard lock(mutex_);
    std::vector<PersistentImport> out;
    auto statement =
        connection_.prepare("SELECT object,already_present,one_per_content FROM import_answers ORDER BY seq");
    while (statement && statement->step().value_or(false))
        out.push_back(PersistentImport{.object = *statement->text(0),
                                       .already_present = *statement->int64(1) != 0,
                                       .one_per_content = *statement->int64(2) != 0});
    return out;
}

std::expected<void, sqlite::Error> PersistentFake::log_import(const std::string& object, bool already_present,
                                                              bool one_per_content) {
    return run(connection_,
               "INSERT INTO import_answers(object,already_present,one_per_content) VALUES(?1,?2,?3)", object,
               already_present ? 1 : 0, one_per_content ? 1 : 0);
}

// --- Provider ------------------------------------------------------------------------------------

Async<ConnectInfo> PersistentFake::connect(AccountSettings /*settings*/, Credentials /*credentials*/) {
    co_return ConnectInfo{};
}

asio::awaitable<CapabilitySet> PersistentFake::capabilities() {
    co_return CapabilitySet{};
}

// --- mail, blocking bodies -----------------------------------------------------------------------

PersistentFake::Answer<std::vector<RemoteFolder>> PersistentFake::folder_list() {
    std::lock_guard lock(mutex_);
    auto statement = connection_.prepare("SELECT id,name,parent,role FROM folders ORDER BY seq");
    if (!statement) return std::unexpected(storage(statement.error()));
    std::vector<RemoteFolder> out;
    for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected(storage(row.error()));
        if (!*row) break;
        RemoteFolder folder{.remote = ref(*statement->text(0)),
                            .name = *statement->text(1),
                            .full_path = *statement->text(1),
                            .is_subscribed = true};
        if (statement->column_type(2) != sqlite::ValueType::null) folder.parent = ref(*statement->text(2));
        if (statement->column_type(3) != sqlite::ValueType::null)
            folder.role = folder_role_from_text(*statement->text(3));
        out.push_back(std::move(folder));
    }
    return out;
}

PersistentFake::Answer<RemoteFolder> PersistentFake::insert_folder(const std::optional<RemoteRef>& parent,
                                                                   const std::string& name) {
    std::lock_guard lock(mutex_);
    auto transaction = sqlite::Transaction::begin_immediate(connection_);
    if (!transaction) return std::unexpected(storage(transaction.error()));
    std::optional<std::string> parent_id;
    if (parent) {
        auto known = prepared(connection_, "SELECT 1 FROM folders WHERE id=?1", parent->remote_id);
        if (!known) return std::unexpected(storage(known.error()));
        auto row = known->step();
        if (!row) return std::unexpected(storage(row.error()));
        if (!*row) return std::unexpected(ProviderError::not_found());
        parent_id = parent->remote_id;
    }
    auto seq = next_seq(connection_, "folders");
    if (!seq) return std::unexpected(storage(seq.error()));
    const std::string id = "folder-" + std::to_string(*seq);
    auto done = run(connection_, "INSERT INTO folders(seq,id,name,parent) VALUES(?1,?2,?3,?4)", *seq, id,
                    name, parent_id);
    if (done) done = transaction->commit();
    if (!done) return std::unexpected(storage(done.error()));
    committed();
    return RemoteFolder{
        .remote = ref(id), .parent = parent, .name = name, .full_path = name, .is_subscribed = true};
}

PersistentFake::Answer<MigrationPage> PersistentFake::page_of(const RemoteRef& folder,
                                                              const std::optional<std::string>& cursor) {
    auto after = read_cursor(cursor, folder.remote_id);
    if (!after) return std::unexpected(after.error());
    std::lock_guard lock(mutex_);
    const auto size = static_cast<std::int64_t>(std::max<std::size_t>(options_.page_size, 1));
    // One row more than the page tells whether a next page exists.
    auto statement = prepared(
        connection_, "SELECT seq,message FROM memberships WHERE folder=?1 AND seq>?2 ORDER BY seq LIMIT ?3",
        folder.remote_id, *after, size + 1);
    if (!statement) return std::unexpected(storage(statement.error()));
    MigrationPage page;
    std::int64_t last = *after;
    for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected(storage(row.error()));
        if (!*row) break;
        if (static_cast<std::int64_t>(page.entries.size()) == size) {
            page.next = cursor_text(folder.remote_id, last);
            break;
        }
        last = *statement->int64(0);
        page.entries.push_back(ref(*statement->text(1)));
    }
    return page;
}

PersistentFake::Answer<MimeExport> PersistentFake::message_export(const RemoteRef& message) {
    std::lock_guard lock(mutex_);
    auto statement = prepared(connection_, "SELECT mime,meta FROM messages WHERE id=?1", message.remote_id);
    if (!statement) return std::unexpected(storage(statement.error()));
    auto row = statement->step();
    if (!row) return std::unexpected(storage(row.error()));
    if (!*row) return std::unexpected(ProviderError::not_found());
    auto meta = json::from_text<MessageMeta>(*statement->text(1));
    if (!meta) return std::unexpected(ProviderError::invalid("persistent fake: stored metadata"));
    return MimeExport{.mime = to_string(*statement->bytes(0)), .meta = std::move(*meta)};
}

PersistentFake::Answer<std::vector<RemoteEnvelope>> PersistentFake::envelopes_in(
    const RemoteRef& folder, const std::vector<std::string>& ids) {
    std::lock_guard lock(mutex_);
    std::vector<RemoteEnvelope> out;
    for (const auto& id : ids) {
        auto statement = prepared(connection_,
                                  "SELECT length(m.mime),m.meta FROM messages m JOIN memberships b ON "
                                  "b.message=m.id WHERE m.id=?1 AND b.folder=?2",
                                  id, folder.remote_id);
        if (!statement) return std::unexpected(storage(statement.error()));
        auto row = statement->step();
        if (!row) return std::unexpected(storage(row.error()));
        if (!*row) continue;
        auto meta = json::from_text<MessageMeta>(*statement->text(1));
        if (!meta) return std::unexpected(ProviderError::invalid("persistent fake: stored metadata"));
        out.push_back(RemoteEnvelope{.remote = ref(id),
                                     .folder = folder,
                                     .size = static_cast<std::uint64_t>(*statement->int64(0)),
                                     .received_at = meta->received_at,
                                     .flags = meta->flags,
                                     .keywords = meta->keywords});
    }
    return out;
}

PersistentFake::Answer<std::vector<RemoteRef>> PersistentFake::add_memberships(
    const std::vector<RemoteRef>& messages, const RemoteRef& folder) {
    std::lock_guard lock(mutex_);
    auto transaction = sqlite::Transaction::begin_immediate(connection_);
    if (!transaction) return std::unexpected(storage(transaction.error()));
    auto known = prepared(connection_, "SELECT 1 FROM folders WHERE id=?1", folder.remote_id);
    if (!known) return std::unexpected(storage(known.error()));
    if (auto row = known->step(); !row || !*row)
        return std::unexpected(row ? ProviderError::not_found() : storage(row.error()));
    std::vector<RemoteRef> out;
    for (const auto& m : messages) {
        auto exists = prepared(connection_, "SELECT 1 FROM messages WHERE id=?1", m.remote_id);
        if (!exists) return std::unexpected(storage(exists.error()));
        if (auto row = exists->step(); !row || !*row)
            return std::unexpected(row ? ProviderError::not_found() : storage(row.error()));
        // One message, many folders: a copy into a folder that holds it already changes nothing.
        auto done = run(connection_, "INSERT OR IGNORE INTO memberships(message,folder) VALUES(?1,?2)",
                        m.remote_id, folder.remote_id);
        if (!done) return std::unexpected(storage(done.error()));
        out.push_back(ref(m.remote_id));
    }
    if (auto done = transaction->commit(); !done) return std::unexpected(storage(done.error()));
    committed();
    return out;
}

PersistentFake::Answer<ImportOutcome> PersistentFake::store_message(const RemoteRef& folder,
                                                                    const MimeImport& message) {
    std::lock_guard lock(mutex_);
    auto transaction = sqlite::Transaction::begin_immediate(connection_);
    if (!transaction) return std::unexpected(storage(transaction.error()));
    auto known = prepared(connection_, "SELECT 1 FROM folders WHERE id=?1", folder.remote_id);
    if (!known) return std::unexpected(storage(known.error()));
    if (auto row = known->step(); !row || !*row)
        return std::unexpected(row ? ProviderError::not_found() : storage(row.error()));
    if (options_.one_per_content) {
        auto same = message_with(message);
        if (!same) return std::unexpected(storage(same.error()));
        if (*same) {
            // The server's word: the one message of these bytes, wherever it is and whoever's copy.
            auto in_folder = prepared(connection_, "SELECT 1 FROM memberships WHERE message=?1 AND folder=?2",
                                      **same, folder.remote_id);
            if (!in_folder) return std::unexpected(storage(in_folder.error()));
            auto row = in_folder->step();
            if (!row) return std::unexpected(storage(row.error()));
            const bool present = *row;
            in_folder->reset();
            std::expected<void, sqlite::Error> done;
            if (!present)
                done = run(connection_, "INSERT INTO memberships(message,folder) VALUES(?1,?2)", **same,
                           folder.remote_id);
            if (done) done = log_import("message:" + **same, present, true);
            if (done) done = transaction->commit();
            if (!done) return std::unexpected(storage(done.error()));
            // Counted even when only the log changed: the caller has not recorded this answer yet,
            // and a kill right after it must be one a test can ask for.
            committed();
            return ImportOutcome{.kind = present ? ImportKind::AlreadyPresent : ImportKind::Imported,
                                 .target = ref(**same),
                                 .one_per_content = true};
        }
    }
    // A repeated import finds its earlier copy by content, as destinations that fingerprint do.
    auto held = prepared(
        connection_,
        "SELECT m.id,m.mime FROM messages m JOIN memberships b ON b.message=m.id WHERE b.folder=?1 "
        "AND length(m.mime)=?2 AND ?3=0",
        folder.remote_id, static_cast<std::int64_t>(message.mime.size()), options_.store_duplicates ? 1 : 0);
    if (!held) return std::unexpected(storage(held.error()));
    for (;;) {
        auto row = held->step();
        if (!row) return std::unexpected(storage(row.error()));
        if (!*row) break;
        const std::string candidate = *held->text(0);
        const bool other_copy = std::ranges::any_of(
            message.copies_of_others, [&](const RemoteRef& copy) { return copy.remote_id == candidate; });
        if (!other_copy && Fingerprint::sha256(to_string(*held->bytes(1))) == message.fingerprint) {
            const std::string found = candidate;
            held->reset();  // no statement left in progress before the log's write
            auto logged = log_import("message:" + found, true);
            if (logged) logged = transaction->commit();
            if (!logged) return std::unexpected(storage(logged.error()));
            return ImportOutcome{.kind = ImportKind::AlreadyPresent, .target = ref(found)};
        }
    }
    auto seq = next_seq(connection_, "messages");
    if (!seq) return std::unexpected(storage(seq.error()));
    const std::string id = "imported-" + std::to_string(*seq);
    auto done = run(connection_, "INSERT INTO messages(seq,id,mime,meta) VALUES(?1,?2,?3,?4)", *seq, id,
                    blob(message.mime.view()), json::to_text(message.meta));
    if (done)
        done =
            run(connection_, "INSERT INTO memberships(message,folder) VALUES(?1,?2)", id, folder.remote_id);
    if (done) done = log_import("message:" + id, false);
    if (done) done = transaction->commit();
    if (!done) return std::unexpected(storage(done.error()));
    committed();
    return ImportOutcome{.kind = ImportKind::Imported, .target = ref(id)};
}

std::expected<std::optional<std::string>, sqlite::Error> PersistentFake::message_with(
    const MimeImport& message) {
    auto held = prepared(connection_, "SELECT id,mime FROM messages WHERE length(mime)=?1 ORDER BY seq",
                         static_cast<std::int64_t>(message.mime.size()));
    if (!held) return std::unexpected(held.error());
    for (;;) {
        auto row = held->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<std::string>{};
        if (Fingerprint::sha256(to_string(*held->bytes(1))) == message.fingerprint)
            return std::optional<std::string>(*held->text(0));
    }
}

void PersistentFake::committed() {
    if (++commits_ == options_.crash_after_commits) ::kill(::getpid(), SIGKILL);
}

// --- collections, blocking bodies ----------------------------------------------------------------

PersistentFake::Answer<std::vector<PersistentEntry>> PersistentFake::entries_of(PersistentCollectionKind kind,
                                                                                const RemoteRef& collection) {
    std::lock_guard lock(mutex_);
    auto known = prepared(connection_, "SELECT 1 FROM collections WHERE id=?1 AND kind=?2",
                          collection.remote_id, kind_name(kind));
    if (!known) return std::unexpected(storage(known.error()));
    if (auto row = known->step(); !row || !*row)
        return std::unexpected(row ? ProviderError::not_found() : storage(row.error()));
    auto statement = prepared(connection_, "SELECT id,uid,text FROM entries WHERE collection=?1 ORDER BY seq",
                              collection.remote_id);
    if (!statement) return std::unexpected(storage(statement.error()));
    std::vector<PersistentEntry> out;
    for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected(storage(row.error()));
        if (!*row) break;
        out.push_back(PersistentEntry{.id = *statement->text(0),
                                      .collection = collection.remote_id,
                                      .kind = kind,
                                      .uid = *statement->text(1),
                                      .text = *statement->text(2)});
    }
    return out;
}

PersistentFake::Answer<std::string> PersistentFake::entry_text(PersistentCollectionKind kind,
                                                               const RemoteRef& entry) {
    std::lock_guard lock(mutex_);
    auto statement =
        prepared(connection_,
                 "SELECT e.text FROM entries e JOIN collections c ON c.id=e.collection WHERE e.id=?1 AND "
                 "c.kind=?2",
                 entry.remote_id, kind_name(kind));
    if (!statement) return std::unexpected(storage(statement.error()));
    auto row = statement->step();
    if (!row) return std::unexpected(storage(row.error()));
    if (!*row) return std::unexpected(ProviderError::not_found());
    return *statement->text(0);
}

PersistentFake::Answer<ImportOutcome> PersistentFake::store_entry(PersistentCollectionKind kind,
                                                                  const RemoteRef& collection,
                                                                  const std::string& text,
                                                                  const std::string& uid) {
    std::lock_guard lock(mutex_);
    auto transaction = sqlite::Transaction::begin_immediate(connection_);
    if (!transaction) return std::unexpected(storage(transaction.error()));
    auto known = prepared(connection_, "SELECT 1 FROM collections WHERE id=?1 AND kind=?2",
                          collection.remote_id, kind_name(kind));
    if (!known) return std::unexpected(storage(known.error()));
    if (auto row = known->step(); !row || !*row)
        return std::unexpected(row ? ProviderError::not_found() : storage(row.error()));
    // Without a UID only an identical text counts as the same item.
    const std::int64_t recognise = options_.store_duplicates ? 0 : 1;
    auto held = uid.empty()
                    ? prepared(connection_, "SELECT id FROM entries WHERE collection=?1 AND text=?2 AND ?3=1",
                               collection.remote_id, text, recognise)
                    : prepared(connection_, "SELECT id FROM entries WHERE collection=?1 AND uid=?2 AND ?3=1",
                               collection.remote_id, uid, recognise);
    if (!held) return std::unexpected(storage(held.error()));
    auto row = held->step();
    if (!row) return std::unexpected(storage(row.error()));
    if (*row) {
        const std::string found = *held->text(0);
        held->reset();  // no statement left in progress before the log's write
        auto logged = log_import("entry:" + found, true);
        if (logged) logged = transaction->commit();
        if (!logged) return std::unexpected(storage(logged.error()));
        return ImportOutcome{.kind = ImportKind::AlreadyPresent, .target = ref(found)};
    }
    auto seq = next_seq(connection_, "entries");
    if (!seq) return std::unexpected(storage(seq.error()));
    const std::string id = "imported-" + std::to_string(*seq);
    auto done = run(connection_, "INSERT INTO entries(seq,id,collection,uid,text) VALUES(?1,?2,?3,?4,?5)",
                    *seq, id, collection.remote_id, uid, text);
    if (done) done = log_import("entry:" + id, false);
    if (done) done = transaction->commit();
    if (!done) return std::unexpected(storage(done.error()));
    committed();
    return ImportOutcome{.kind = ImportKind::Imported, .target = ref(id)};
}

PersistentFake::Answer<std::vector<std::pair<std::string, std::string>>> PersistentFake::collections_of(
    PersistentCollectionKind kind) {
    std::lock_guard lock(mutex_);
    auto statement =
        prepared(connection_, "SELECT id,name FROM collections WHERE kind=?1 ORDER BY seq", kind_name(kind));
    if (!statement) return std::unexpected(storage(statement.error()));
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
        auto row = statement->step();
        if (!row) return std::unexpected(storage(row.error()));
        if (!*row) break;
        out.emplace_back(*statement->text(0), *statement->text(1));
    }
    return out;
}

// --- MailProvider --------------------------------------------------------------------------------

Async<std::optional<std::string>> PersistentFake::migration_identity() {
    co_return options_.migration_identity;
}

Async<std::vector<RemoteFolder>> PersistentFake::list_folders() {
    auto self = shared_from_this();
    co_return folder_list();
}

Async<RemoteFolder> PersistentFake::create_folder(std::optional<RemoteRef> parent, std::string name) {
    auto self = shared_from_this();
    if (auto own = check_account(options_.account, parent); !own) co_return std::unexpected(own.error());
    co_return insert_folder(parent, name);
}

Async<void> PersistentFake::rename_folder(RemoteRef /*folder*/, std::string /*new_name*/) {
    co_return unsupported<void>("rename_folder");
}

Async<void> PersistentFake::delete_folder(RemoteRef /*folder*/) {
    co_return unsupported<void>("delete_folder");
}

Async<MigrationPage> PersistentFake::migration_page(RemoteRef folder, std::optional<std::string> cursor) {
    auto self = shared_from_this();
    if (auto own = check_account(options_.account, folder); !own) co_return std::unexpected(own.error());
    co_return page_of(folder, cursor);
}

Async<MailSyncBatch> PersistentFake::sync_folder(RemoteRef /*folder*/,
                                                 std::optional<std::string> /*checkpoint*/,
                                                 SyncWindow /*window*/) {
    co_return unsupported<MailSyncBatch>("sync_folder");
}

Async<std::vector<RemoteEnvelope>> PersistentFake::fetch_envelopes(RemoteRef folder,
                                                                   std::vector<std::string> message_ids) {
    auto self = shared_from_this();
    if (auto own = check_account(options_.account, folder); !own) co_return std::unexpected(own.error());
    co_return envelopes_in(folder, message_ids);
}

Async<Bytes> PersistentFake::fetch_mime(RemoteRef message) {
    auto self = shared_from_this();
    if (auto own = check_account(options_.account, message); !own) co_return std::unexpected(own.error());
    auto exported = message_export(message);
    if (!exported) co_return std::unexpected(exported.error());
    co_return std::move(exported->mime);
}

Async<Bytes> PersistentFake::fetch_part(RemoteRef /*message*/, std::string /*part_id*/) {
    co_return unsupported<Bytes>("fetch_part");
}

Async<std::unique_ptr<PushStream>> PersistentFake::subscribe_push(std::vector<RemoteRef> /*folders*/) {
    co_return unsupported<std::unique_ptr<PushStream>>("subscribe_push");
}

Async<void> PersistentFake::set_flags(std::vector<RemoteRef> /*messages*/, FlagsPatch /*change*/) {
    co_return unsupported<void>("set_flags");
}

Async<void> PersistentFake::set_keywords(std::vector<RemoteRef> /*messages*/,
                                         std::vector<std::string> /*add*/,
                                         std::vector<std::string> /*remove*/) {
    co_return unsupported<void>("set_keywords");
}

Async<std::vector<RemoteRef>> PersistentFake::move_messages(std::vector<RemoteRef> /*messages*/,
                                                            RemoteRef /*target*/) {
    co_return unsupported<std::vector<RemoteRef>>("move_messages");
}

Async<std::vector<RemoteRef>> PersistentFake::copy_messages(std::vector<RemoteRef> messages,
                                                            RemoteRef target) {
    auto self = shared_from_this();
    if (auto own = check_account(options_.account, messages, target); !own)
        co_return std::unexpected(own.error());
    co_return add_memberships(messages, target);
}

Async<void> PersistentFake::delete_messages(std::vector<RemoteRef> /*messages*/, bool /*permanently*/) {
    co_return unsupported<void>("delete_messages");
}

Async<RemoteRef> PersistentFake::save_draft(RemoteRef /*drafts*/, SharedBytes /*mime*/,
                                            std::optional<RemoteRef> /*replaces*/) {
    co_return unsupported<RemoteRef>("save_draft");
}

Async<SendReceipt> PersistentFake::send(SharedBytes /*mime*/, SmtpEnvelope /*envelope*/,
                                        bool /*save_to_sent*/) {
    co_return unsupported<SendReceipt>("send");
}

Async<std::vector<RemoteRef>> PersistentFake::search(SearchQuery /*query*/) {
    co_return unsupported<std::vector<RemoteRef>>("search");
}

Async<MimeExport> PersistentFake::export_mime(RemoteRef message) {
    auto self = shared_from_this();
    if (auto own = check_account(options_.account, message); !own) co_return std::unexpected(own.error());
    co_return message_export(message);
}

Async<MimeExportWithMemberships> PersistentFake::export_mime_with_memberships(
    RemoteRef message, std::vector<RemoteRef> folders) {
    auto self = shared_from_this();
    if (auto own = check_account(options_.account, message, folders); !own)
        co_return std::unexpected(own.error());
    auto exported = message_export(message);
    if (!exported) co_return std::unexpected(exported.error());
    MimeExportWithMemberships result{.message = std::move(*exported), .memberships = {}};
    for (const auto& folder : folders) {
        auto held = envelopes_in(folder, {message.remote_id});
        if (!held) co_return std::unexpected(held.error());
        if (!held->empty()) result.memberships.push_back(folder);
    }
    co_return result;
}

Async<ImportOutcome> PersistentFake::import_mime(RemoteRef folder, MimeImport message) {
    auto self = shared_from_this();
    if (auto own = check_account(options_.account, folder); !own) co_return std::unexpected(own.error());
    if (!message.fingerprint_matches())
        co_return std::unexpected(
            ProviderError::invalid("persistent fake: fingerprint does not match the message"));
    co_return store_message(folder, message);
}

// --- CalendarProvider ----------------------------------------------------------------------------

Async<std::vector<RemoteCalendar>> PersistentFake::list_calendars() {
    auto self = shared_from_this();
    auto listed = collections_of(PersistentCollectionKind::Calendar);
    if (!listed) co_return std::unexpected(listed.error());
    std::vector<RemoteCalendar> out;
    for (auto& [id, name] : *listed)
        out.push_back(
            RemoteCalendar{.remote = ref(id), .name = name, .is_default = out.empty(), .writable = true});
    co_return out;
}

Async<CalendarChanges> PersistentFake::sync_calendar(RemoteRef calendar,
                                                     std::optional<std::string> checkpoint,
                                                     DateRange /*range*/) {
    auto self = shared_from_this();
    if (auto own = check_account(options_.account, calendar); !own) co_return std::unexpected(own.error());
    // Only complete listings: a migration never hands a checkpoint back.
    if (checkpoint) co_return unsupported<CalendarChanges>("sync_calendar from a checkpoint");
    auto listed = entries_of(PersistentCollectionKind::Calendar, calendar);
    if (!listed) co_return std::unexpected(listed.error());
    CalendarChanges out{.checkpoint = "pf/complete"};
    for (auto& e : *listed)
        out.created.push_back(RemoteEvent{.remote = ref(e.id), .uid = e.uid, .ical = std::move(e.text)});
    co_return out;
}

Async<std::string> PersistentFake::fetch_event_ical(RemoteRef event) {
    auto self = shared_from_this();
    if (auto own = check_account(options_.account, event); !own) co_return std::unexpected(own.error());
    co_return entry_text(PersistentCollectionKind::Calendar, event);
}

Async<RemoteRef> PersistentFake::upsert_event(RemoteRef /*calendar*/, std::string /*ical*/,
                                              std::optional<RemoteRef> /*existing*/, bool /*notify*/) {
    co_return unsupported<RemoteRef>("upsert_event");
}

Async<void> PersistentFake::delete_event(RemoteRef /*event*/, bool /*notify*/) {
    co_return unsupported<void>("delete_event");
}

Async<void> PersistentFake::respond(RemoteRef /*event*/, ParticipationStatus /*answer*/,
                                    std::optional<std::string> /*comment*/) {
    co_return unsupported<void>("respond");
}

Async<std::vector<FreeBusy>> PersistentFake::freebusy(std::vector<std::string> /*attendees*/,
                                                      DateRange /*range*/) {
    co_return unsupported<std::vector<FreeBusy>>("freebusy");
}

Async<std::string> PersistentFake::export_ical(RemoteRef event) {
    auto self = shared_from_this();
    if (auto own = check_account(options_.account, event); !own) co_return std::unexpected(own.error());
    co_return entry_text(PersistentCollectionKind::Calendar, event);
}

Async<ImportOutcome> PersistentFake::import_ical(RemoteRef calendar, std::string ical,
                                                 std::string expected_uid) {
    auto self = shared_from_this();
    if (auto own = check_account(options_.account, calendar); !own) co_return std::unexpected(own.error());
    co_return store_entry(PersistentCollectionKind::Calendar, calendar, ical, expected_uid);
}

// --- ContactsProvider ----------------------------------------------------------------------------

Async<std::vector<RemoteAddressBook>> PersistentFake::list_addressbooks() {
    auto self = shared_from_this();
    auto listed = collections_of(PersistentCollectionKind::AddressBook);
    if (!listed) co_return std::unexpected(listed.error());
    std::vector<RemoteAddressBook> out;
    for (auto& [id, name] : *listed)
        out.push_back(
            RemoteAddressBook{.remote = ref(id), .name = name, .is_default = out.empty(), .can_write = true});
    co_return out;
}

Async<ContactChanges> PersistentFake::sync_addressbook(RemoteRef book,
                                                       std::optional<std::string> checkpoint) {
    auto self = shared_from_this();
    if (auto own = check_account(options_.account, book); !own) co_return std::unexpected(own.error());
    if (checkpoint) co_return unsupported<ContactChanges>("sync_addressbook from a checkpoint");
    auto listed = entries_of(PersistentCollectionKind::AddressBook, book);
    if (!listed) co_return std::unexpected(listed.error());
    ContactChanges out{.checkpoint = "pf/complete"};
    for (auto& e : *listed)
        out.created.push_back(RemoteContact{.remote = ref(e.id), .uid = e.uid, .vcard = std::move(e.text)});
    co_return out;
}

Async<std::string> PersistentFake::fetch_vcard(RemoteRef contact) {
    auto self = shared_from_this();
    if (auto own = check_account(options_.account, contact); !own) co_return std::unexpected(own.error());
    co_return entry_text(PersistentCollectionKind::AddressBook, contact);
}

Async<RemoteRef> PersistentFake::upsert_contact(RemoteRef /*book*/, std::string /*vcard*/,
                                                std::optional<RemoteRef> /*existing*/) {
    co_return unsupported<RemoteRef>("upsert_contact");
}

Async<void> PersistentFake::delete_contact(RemoteRef /*contact*/) {
    co_return unsupported<void>("delete_contact");
}

Async<std::vector<DirectoryEntry>> PersistentFake::directory_search(std::string /*query*/,
                                                                    std::uint32_t /*limit*/) {
    co_return unsupported<std::vector<DirectoryEntry>>("directory_search");
}

Async<std::string> PersistentFake::export_vcard(RemoteRef contact) {
    auto self = shared_from_this();
    if (auto own = check_account(options_.account, contact); !own) co_return std::unexpected(own.error());
    co_return entry_text(PersistentCollectionKind::AddressBook, contact);
}

Async<ImportOutcome> PersistentFake::import_vcard(RemoteRef book, std::string vcard,
                                                  std::string expected_uid) {
    auto self = shared_from_this();
    if (auto own = check_account(options_.account, book); !own) co_return std::unexpected(own.error());
    co_return store_entry(PersistentCollectionKind::AddressBook, book, vcard, expected_uid);
}

// --- TaskProvider --------------------------------------------------------------------------------

Async<std::vector<RemoteTaskList>> PersistentFake::list_task_lists() {
    auto self = shared_from_this();
    auto listed = collections_of(PersistentCollectionKind::TaskList);
    if (!listed) co_return std::unexpected(listed.error());
    std::vector<RemoteTaskList> out;
    for (auto& [id, name] : *listed)
        out.push_back(RemoteTaskList{.remote = ref(id), .name = name, .can_write = true});
    co_return out;
}

Async<TaskChanges> PersistentFake::sync_tasks(RemoteRef list, std::optional<std::string> checkpoint) {
    auto self = shared_from_this();
    if (auto own = check_account(options_.account, list); !own) co_return std::unexpected(own.error());
    if (checkpoint) co_return unsupported<TaskChanges>("sync_tasks from a checkpoint");
    auto listed = entries_of(PersistentCollectionKind::TaskList, list);
    if (!listed) co_return std::unexpected(listed.error());
    TaskChanges out{.checkpoint = "pf/complete"};
    for (auto& e : *listed)
        out.created.push_back(RemoteTask{.remote = ref(e.id), .vtodo = std::move(e.text)});
    co_return out;
}

Async<std::string> PersistentFake::export_vtodo(RemoteRef task) {
    auto self = shared_from_this();
    if (auto own = check_account(options_.account, task); !own) co_return std::unexpected(own.error());
    co_return entry_text(PersistentCollectionKind::TaskList, task);
}

Async<ImportOutcome> PersistentFake::import_vtodo(RemoteRef list, std::string vtodo) {
    auto self = shared_from_this();
    if (auto own = check_account(options_.account, list); !own) co_return std::unexpected(own.error());
    // Tasks travel without a separate UID; a task whose text names one is the same task again.
    co_return store_entry(PersistentCollectionKind::TaskList, list, vtodo, uid_in(vtodo));
}

Async<RemoteRef> PersistentFake::upsert_task(RemoteRef /*list*/, std::string /*vtodo*/,
                                             std::optional<RemoteRef> /*existing*/) {
    co_return unsupported<RemoteRef>("upsert_task");
}

Async<void> PersistentFake::delete_task(RemoteRef /*task*/) {
    co_return unsupported<void>("delete_task");
}

}  // namespace quorvane::testing
