// Server delta apply on a mailbox of 100,000 message rows: one call applying 1,000 changes to the Inbox
// and the Archive (250 new headers, 250 flag changes, 250 messages deleted on the server, 250 moved from
// the Inbox to the Archive), with its token compare-and-set, counts and notices, against a bare sqlite3
// loop running the statements it rests on for the same 1,000 changes (lookups by server id, the inserts
// with thread and full-text entry, the flag updates, the deletions with their full-text delete command,
// the re-homing, the store's own count statement and the token update) in one transaction with statements
// prepared once. Each iteration works on messages no earlier iteration touched, so every iteration
// changes the same amounts. Printed: the time per delta of both, their ratio, and the peak resident
// memory of the process.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "quorvane/store/records/accounts.hpp"
#include "quorvane/store/records/conventions.hpp"
#include "quorvane/store/remote.hpp"
#include "quorvane/store/server_delta.hpp"
#include "quorvane/store/store.hpp"
#include "quorvane/testing/temp_dir.hpp"
#include "rate_reporter.hpp"

namespace {

using quorvane::testing::TempDir;
namespace contracts = quorvane::contracts;
namespace store = quorvane::store;

constexpr int mailbox_rows = 100000;
constexpr int per_kind = 250;  // four kinds: 1,000 changes per delta
constexpr int iterations = 20;
constexpr std::int64_t base_seconds = 1'700'000'000;

contracts::LocalId id(std::int64_t value) {
    return *contracts::LocalId::from_row_id(value);
}

// Account 1 (IMAP), INBOX (folder 1, token "t0") with the 100,000 messages r1..r100000, each with its
// thread, sidecar and full-text entry, and Archive (folder 2, token "a0").
std::string mailbox_sql() {
    const contracts::AccountSettings settings{.kind = contracts::AccountKind::Imap,
                                              .email = "ann@example.org",
                                              .display_name = "Ann",
                                              .colour = "#2f6db5",
                                              .sync_window = contracts::SyncWindow::All{},
                                              .endpoints = {}};
    return fmt::format(
        "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) "
        "VALUES(1,'imap','Ann','ann@example.org','#2f6db5','{0}',0);"
        "INSERT INTO folders(id,account_id,name,full_path,role,remote_id,sync_token) VALUES"
        "(1,1,'INBOX','INBOX','inbox','INBOX','t0'),(2,1,'Archive','Archive','archive','Archive','a0');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{1}) "
        "INSERT INTO threads(id,account_id,subject_norm,newest_at) SELECT i,1,'subject '||i,{2}+i FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{1}) "
        "INSERT INTO messages(id,account_id,folder_id,remote_id,thread_id,size,received_at,from_json,to_json,"
        "cc_json,subject,snippet,sidecar_json) SELECT i,1,1,'r'||i,i,1000,{2}+i,'[]','[]','[]','Subject "
        "'||i,'',"
        "json_object('received_at',strftime('%Y-%m-%dT%H:%M:%SZ',{2}+i,'unixepoch'),'index',json_object("
        "'subject','Subject '||i,'from_text','Bo bo@example.net','to_text',' ann@example.org','body','',"
        "'attachment_names','')) FROM n;"
        "INSERT INTO messages_fts(rowid,subject,from_text,to_text,body,attachment_names) SELECT id,'Subject "
        "'||id,"
        "'Bo bo@example.net',' ann@example.org','','' FROM messages;"
        "INSERT INTO messages_fts_map(message_id,fts_rowid) SELECT id,id FROM messages;",
        quorvane::store::records::to_json(settings), mailbox_rows, base_seconds);
}

bool exec(const store::Store& handle, const std::string& sql) {
    auto connection = handle.write_connection();
    if (!connection) return false;
    auto done = (*connection)->execute_batch(sql);
    if (!done) std::fprintf(stderr, "%s\n", done.error().message.c_str());
    return done.has_value();
}

contracts::RemoteRef ref(std::string remote_id) {
    return contracts::RemoteRef{.account_id = id(1), .remote_id = std::move(remote_id), .remote_rev = {}};
}

// A header without thread, dates other than its receipt, copies or attachments; members in declaration order.
contracts::RemoteEnvelope envelope(std::string remote_id, std::string folder, std::int64_t second) {
    std::vector<contracts::Address> from{{"Bo", "bo@example.net"}};
    std::vector<contracts::Address> to{{std::nullopt, "ann@example.org"}};
    return contracts::RemoteEnvelope{ref(std::move(remote_id)),
                                     ref(std::move(folder)),
                                     std::nullopt,
                                     std::nullopt,
                                     1000,
                                     *quorvane::text::Instant::from_unix(base_seconds + second),
                                     std::nullopt,
                                     std::move(from),
                                     std::move(to),
                                     {},
                                     {},
                                     {},
                                     "New " + std::to_string(second),
                                     {},
                                     {},
                                     {},
                                     contracts::Importance::Normal,
                                     false,
                                     {}};
}

// The messages iteration `round` works on: flags on r(1000k+1..), deletions after them, then moves.
int first_of(int round, int kind) {
    return 1 + round * 3 * per_kind + kind * per_kind;
}

std::vector<store::remote::FolderDeltaEntry> delta_of(int round) {
    store::remote::FolderDelta inbox;
    store::remote::FolderDelta archive;
    for (int k = 0; k < per_kind; ++k) {
        inbox.envelopes.push_back(
            envelope(fmt::format("n{}_{}", round, k), "INBOX", mailbox_rows + round * 1000 + k));
        inbox.flag_updates.push_back(
            contracts::RemoteFlagsUpdate{.remote = ref(fmt::format("r{}", first_of(round, 0) + k)),
                                         .keywords = {"$Seen"},
                                         .flags = {.seen = true}});
        inbox.removed.push_back(fmt::format("r{}", first_of(round, 1) + k));
        inbox.removed.push_back(fmt::format("r{}", first_of(round, 2) + k));
        archive.envelopes.push_back(
            envelope(fmt::format("r{}", first_of(round, 2) + k), "Archive", first_of(round, 2) + k));
    }
    inbox.sync_token = fmt::format("t{}", round + 1);
    archive.sync_token = fmt::format("a{}", round + 1);
    return {store::remote::FolderDeltaEntry{
                .delta = std::move(inbox), .folder_id = id(1), .base_token = fmt::format("t{}", round)},
            store::remote::FolderDeltaEntry{
                .delta = std::move(archive), .folder_id = id(2), .base_token = fmt::format("a{}", round)}};
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void apply_server_delta(benchmark::State& state) {
    TempDir dir;
    auto handle = store::Store::open(dir.path());
    if (!handle || !exec(*handle, mailbox_sql())) {
        state.SkipWithError("cannot build the mailbox");
        return;
    }
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto entries = delta_of(round);
        state.ResumeTiming();
        auto applied = store::remote::apply_server_delta(*handle, id(1), entries, true, std::nullopt, false);
        if (!applied) {
            state.SkipWithError(applied.error().diagnostic().c_str());
            return;
        }
        ++round;
    }
    state.SetItemsProcessed(state.iterations() * 4 * per_kind);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// The bare loop: the same changes with statements prepared once, on a connection set up as the store's.
class RawDelta {
  public:
    explicit RawDelta(sqlite3* db) : db_(db) {}
    ~RawDelta() {
        for (auto* statement : statements_)
            sqlite3_finalize(statement);
    }

    sqlite3_stmt* prepared(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
        statements_.push_back(statement);
        return statement;
    }

    bool apply(int round) {
        bool ok = exec("BEGIN IMMEDIATE");
        for (int k = 0; k < per_kind && ok; ++k) {
            // new header: lookup, thread, row, full-text entry
            const auto fresh = fmt::format("n{}_{}", round, k);
            ok = lookup(fresh) == 0 && step(new_thread_, {}) &&
                 insert_message(fresh, sqlite3_last_insert_rowid(db_));
            // flags: lookup, update
            const auto flagged = lookup(fmt::format("r{}", first_of(round, 0) + k));
            ok = ok && step(flags_, {flagged});
            // deletion: lookup, full-text delete, row delete
            const auto gone = lookup(fmt::format("r{}", first_of(round, 1) + k));
            ok = ok && step(fts_delete_, {gone}) && step(delete_, {gone});
            // move: lookup, membership, re-homing
            const auto moved = lookup(fmt::format("r{}", first_of(round, 2) + k));
            ok =
                ok && step(membership_, {moved}) && step(rehome_, {moved}) && step(drop_membership_, {moved});
        }
        return ok && step(counts_, {1}) &&
               exec(fmt::format(
                   "UPDATE folders SET sync_token='t{0}' WHERE id=1;UPDATE folders SET sync_token='a{0}' "
                   "WHERE id=2",
                   round + 1)) &&
               exec("COMMIT");
    }

    sqlite3_stmt* lookup_ = nullptr;
    sqlite3_stmt* new_thread_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* fts_insert_ = nullptr;
    sqlite3_stmt* flags_ = nullptr;
    sqlite3_stmt* fts_delete_ = nullptr;
    sqlite3_stmt* delete_ = nullptr;
    sqlite3_stmt* membership_ = nullptr;
    sqlite3_stmt* rehome_ = nullptr;
    sqlite3_stmt* drop_membership_ = nullptr;
    sqlite3_stmt* counts_ = nullptr;

  private:
    bool exec(const std::string& sql) {
        return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    bool step(sqlite3_stmt* statement, std::initializer_list<std::int64_t> values) {
        int index = 0;
        for (auto value : values)
            sqlite3_bind_int64(statement, ++index, value);
        const int result = sqlite3_step(statement);
        sqlite3_reset(statement);
        return result == SQLITE_DONE || result == SQLITE_ROW;
    }

    std::int64_t lookup(const std::string& remote_id) {
        sqlite3_bind_text(lookup_, 1, remote_id.c_str(), -1, SQLITE_TRANSIENT);
        const std::int64_t found = sqlite3_step(lookup_) == SQLITE_ROW ? sqlite3_column_int64(lookup_, 0) : 0;
        sqlite3_reset(lookup_);
        return found;
    }

    bool insert_message(const std::string& remote_id, std::int64_t thread) {
        sqlite3_bind_text(insert_, 1, remote_id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert_, 2, thread);
        const bool inserted = sqlite3_step(insert_) == SQLITE_DONE;
        sqlite3_reset(insert_);
        return inserted && step(fts_insert_, {sqlite3_last_insert_rowid(db_)});
    }

    sqlite3* db_;
    std::vector<sqlite3_stmt*> statements_;
};

void raw_sqlite3_statements(benchmark::State& state) {
    TempDir dir;
    {
        auto handle = store::Store::open(dir.path());
        if (!handle || !exec(*handle, mailbox_sql())) {
            state.SkipWithError("cannot build the mailbox");
            return;
        }
    }
    sqlite3* db = nullptr;
    const auto path = (dir.path() / "quorvane.db").string();
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL;", nullptr,
                     nullptr, nullptr) != SQLITE_OK) {
        state.SkipWithError("cannot open the database");
        sqlite3_close(db);
        return;
    }
    {
        RawDelta raw(db);
        raw.lookup_ = raw.prepared("SELECT id FROM messages WHERE account_id=1 AND remote_id=?1");
        raw.new_thread_ =
            raw.prepared("INSERT INTO threads(account_id,subject_norm,newest_at) VALUES(1,'new',0)");
        raw.insert_ = raw.prepared(
            "INSERT INTO "
            "messages(account_id,folder_id,remote_id,thread_id,size,received_at,from_json,to_json,cc_json,"
            "subject,snippet,sidecar_json) VALUES(1,1,?1,?2,1000,0,'[]','[]','[]','New','','{}')");
        raw.fts_insert_ = raw.prepared(
            "INSERT INTO messages_fts(rowid,subject,from_text,to_text,body,attachment_names) VALUES(?1,'New',"
            "'Bo bo@example.net',' ann@example.org','','')");
        raw.flags_ = raw.prepared("UPDATE messages SET seen=1,keywords_json='[\"$Seen\"]' WHERE id=?1");
        raw.fts_delete_ = raw.prepared(
            "INSERT INTO messages_fts(messages_fts,rowid,subject,from_text,to_text,body,attachment_names) "
            "VALUES('delete',?1,'Subject '||?1,'Bo bo@example.net',' ann@example.org','','')");
        raw.delete_ = raw.prepared("DELETE FROM messages WHERE id=?1");
        raw.membership_ =
            raw.prepared("INSERT OR IGNORE INTO message_folders(message_id,folder_id) VALUES(?1,2)");
        raw.rehome_ = raw.prepared("UPDATE messages SET folder_id=2 WHERE id=?1");
        raw.drop_membership_ =
            raw.prepared("DELETE FROM message_folders WHERE message_id=?1 AND folder_id=2");
        raw.counts_ = raw.prepared(store::remote::counts_statement().c_str());
        int round = 0;
        for (auto _ : state) {
            if (!raw.apply(round++)) {
                state.SkipWithError(sqlite3_errmsg(db));
                break;
            }
        }
    }
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * 4 * per_kind);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}

BENCHMARK(apply_server_delta)->Iterations(iterations)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(raw_sqlite3_statements)->Iterations(iterations)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const int result = quorvane::bench::run_and_print_ratio(
        argc, argv, "raw_sqlite3_statements/iterations:20/real_time",
        "apply_server_delta/iterations:20/real_time",
        "changes per second on 100,000 rows: raw sqlite3 statements %.0f, apply_server_delta %.0f, "
        "ratio %.2f (raw/store)\n");
    std::printf("peak resident memory: %.1f MiB\n", peak_rss_mib());
    return result;
}
