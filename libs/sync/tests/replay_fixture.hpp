/*
 * Builds a throwaway profile in a temporary directory and runs outbound passes over it, so that
 * tests can compare the queue, the local rows and the server afterwards. A test constructs a
 * ReplayProfile, adds messages or drafts, queues operations that refer to them, calls replay()
 * with a provider and reads the outcome through describe(), row() or query(). Setup is plain SQL
 * on the store's write connection. Blob reference counts are kept by hand: a draft row holds one
 * reference and a queued upload or send takes another. server_view() and local_view() produce the
 * same text form, so their sets compare directly.
 */
#pragma once
// A profile for replay tests: an IMAP account (id 1) with Inbox, Drafts, Sent and Trash folders on the
// server, a Local Folders account (id 9) that collects recipients, server messages and managed drafts,
// and queued rows written from the store's payload records. The provider is whatever the test hands to
// replay(); the store is real.

#include <quorvane/sync/outbound.hpp>

#include <quorvane/contracts/account.hpp>
#include <quorvane/contracts/mail_provider.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/store/blob.hpp>
#include <quorvane/store/records/accounts.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/records/enumerations.hpp>
#include <quorvane/store/records/operations.hpp>
#include <quorvane/store/store.hpp>
#include <quorvane/testing/fake_provider.hpp>
#include <quorvane/testing/sqlite_rows.hpp>
#include <quorvane/testing/temp_dir.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::sync::testing {

// The result of from_row_id is dereferenced unchecked, so pass a row id that it accepts, such as
// the positive constants used here.
inline contracts::LocalId local(std::int64_t row) {
    return *contracts::LocalId::from_row_id(row);
}

// "ok", "notice: <text>" or the error's text, for assertions and table rows.
inline std::string describe(const std::expected<std::uint32_t, SyncError>& result) {
    // The number is the count replay() returned: a pass that completed 20 rows reads "ok 20", and
    // one that found nothing to do reads "ok 0".
    if (result) return "ok " + std::to_string(*result);
    const auto& error = result.error();
    // The error kinds are tried one after another; an error that is neither a notice, a provider
    // error nor a store error ends up as "worker stopped". The prefix tells a test which layer
    // spoke.
    if (const auto* notice = error.get_if<SyncError::Notice>()) return "notice: " + notice->text;
    if (const auto* provider = error.provider_error()) return "provider: " + provider->message();
    if (const auto* store = error.store_error()) return "store: " + store->message();
    return "worker stopped";
}

// Server names of the account's four folders, as the provider lists them.
struct FolderNames {
    // These defaults equal the ids that fake_mail_server() registers. A test that passes other
    // names needs a provider that lists the folders under those names.
    std::string inbox = "INBOX";
    std::string drafts = "Drafts";
    std::string sent = "Sent";
    std::string trash = "Trash";
};

// The fake provider of the test support as account 1's server, with its four folders.
inline std::shared_ptr<quorvane::testing::FakeProvider> fake_mail_server(
    contracts::AccountKind kind = contracts::AccountKind::Imap) {
    // The account has to be the id that ReplayProfile inserts and replays, and the kind has to
    // match the profile's kind, because a replay with a provider of another kind is refused.
    auto fake = quorvane::testing::FakeProvider::make(
        quorvane::testing::FakeOptions{.kind = kind, .account = local(1)});
    fake->add_folder("INBOX", "INBOX", contracts::FolderRole::Inbox);
    fake->add_folder("Drafts", "Drafts", contracts::FolderRole::Drafts);
    fake->add_folder("Sent", "Sent", contracts::FolderRole::Sent);
    fake->add_folder("Trash", "Trash", contracts::FolderRole::Trash);
    return fake;
}

// How many times the fake was asked for `operation`.
inline std::size_t calls_of(const quorvane::testing::FakeProvider& fake, std::string_view operation) {
    std::size_t count = 0;
    // The fake records a call as its name followed by the arguments in parentheses, as in
    // "rename_folder(1:Old, Trash/Old)". Matching the opening parenthesis too keeps
    // "delete_folder" from counting calls of "delete_folder_permanently".
    for (const auto& call : fake.calls())
        count += call.starts_with(std::string(operation) + "(");
    return count;
}

// "seen,flagged," and so on: the set flags of a message, in the order of the record.
inline std::string flags_text(const contracts::Flags& f) {
    std::string out;
    // The first entry spells out std::pair to fix the element type of the list; the braced entries
    // after it are converted to that pair. A seen and flagged message gives "seen,flagged,", with
    // the trailing comma, and one without flags gives an empty string.
    for (const auto& [set, name] : {std::pair{f.seen, "seen"},
                                    {f.flagged, "flagged"},
                                    {f.answered, "answered"},
                                    {f.forwarded, "forwarded"},
                                    {f.draft, "draft"},
                                    {f.deleted, "deleted"},
                                    {f.junk, "junk"}})
        if (set) out += std::string(name) + ",";
    return out;
}

// "remote-id flags" of every message the server lists in `folder` (a listing without checkpoint).
inline std::set<std::string> server_view(rt::Runtime& runtime, contracts::MailProvider& mail,
                                         contracts::RemoteRef folder) {
    // Copied first because the folder is moved into sync_folder below, and the failure message
    // still needs the name.
    const auto name = folder.remote_id;
    auto listed =
        runtime.block_on(mail.sync_folder(std::move(folder), std::nullopt, contracts::SyncWindow::All{}));
    // The streamed text is evaluated only if the expectation fails, so error() is not touched on
    // success. A fatal assertion cannot be used in a function that returns a value, hence the
    // separate check that returns an empty view.
    EXPECT_TRUE(listed) << name << ": " << listed.error().message();
    std::set<std::string> view;
    if (!listed) return view;
    // A message without flags is entered as its id and a trailing space, such as "m1 ". Expected
    // sets in tests have to contain that space.
    for (const auto& envelope : listed->envelopes)
        view.insert(envelope.remote.remote_id + " " + flags_text(envelope.flags));
    return view;
}

// Owns the temporary directory and the store opened in it, so each instance starts from the same
// rows and shares nothing with another. The helpers write rows directly and do not check that the
// ids they are given exist.
class ReplayProfile {
  public:
    // The SQL below also spells out some of these ids as literals (1 and 9 for the accounts, 12
    // for Drafts), so changing a constant here means changing those statements too.
    static constexpr std::int64_t account = 1;
    static constexpr std::int64_t collected = 9;
    // The folder ids 11 to 14 are taken by the constructor; a folder from add_folder() needs
    // another one, such as 15.
    static constexpr std::int64_t inbox = 11;
    static constexpr std::int64_t drafts = 12;
    static constexpr std::int64_t sent = 13;
    static constexpr std::int64_t trash = 14;

    explicit ReplayProfile(contracts::AccountKind kind = contracts::AccountKind::Imap,
                           FolderNames names = FolderNames())
        : names_(std::move(names)) {
        auto opened = store::Store::open(directory_.path() / "profile");
        // Fatal assertions cannot be used in a constructor, so a store that does not open is
        // reported by an exception, which GoogleTest turns into a failure of the running test.
        if (!opened) throw std::runtime_error(opened.error().diagnostic());
        store_.emplace(std::move(*opened));
        // The same kind goes into these settings and into the kind column below, so that the two
        // descriptions of the account agree.
        const contracts::AccountSettings settings{.kind = kind,
                                                  .email = "me@peer.test",
                                                  .display_name = "Me",
                                                  .sync_window = contracts::SyncWindow::All{}};
        // One batch, in order: the accounts come before the folders that refer to account 1, and
        // the closing update gives the four folders a sync token. Tests count these tokens to see
        // whether a pass cleared them. Folders added later are not touched by that update.
        exec("INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES(1," +
             quorvane::testing::sql_literal(kind_column(kind)) + ",'Me','me@peer.test','#000000'," +
             quorvane::testing::sql_literal(store::records::to_json(settings)) + ",0);" +
             "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) "
             "VALUES(9,'local',"
             "'Local Folders','','#000000','{}',0);" +
             folder(inbox, "Inbox", "inbox", names_.inbox) +
             folder(drafts, "Drafts", "drafts", names_.drafts) + folder(sent, "Sent", "sent", names_.sent) +
             folder(trash, "Trash", "trash", names_.trash) + "UPDATE folders SET sync_token='t';");
    }

    [[nodiscard]] const store::Store& store() const { return *store_; }
    [[nodiscard]] const std::filesystem::path& dir() const { return directory_.path(); }
    [[nodiscard]] const FolderNames& names() const { return names_; }

    // A failed ASSERT returns from exec() alone: the test is marked as failed, but its next
    // statement still runs. The text may hold several statements, and the helpers rely on this.
    void exec(std::string_view sql) {
        auto connection = store_->write_connection();
        ASSERT_TRUE(connection) << connection.error().diagnostic();
        auto done = (*connection)->execute_batch(sql);
        ASSERT_TRUE(done) << done.error().message << "\n" << sql;
    }

    // Cells are joined by "|" and rows by a newline, NULL is written as "NULL", and a query
    // without rows gives an empty string. A connection error comes back as text, so that a
    // comparison fails and shows it.
    std::string query(std::string_view sql) {
        auto connection = store_->read_connection();
        if (!connection) return "error: " + connection.error().message();
        return quorvane::testing::sqlite_rows(**connection, sql);
    }

    // "state|attempts|last_error" of a queued row.
    std::string row(std::int64_t operation) {
        return query("SELECT state,attempts,last_error FROM local_ops WHERE id=" + std::to_string(operation));
    }

    // The same as server_view for the profile: the messages of the folder with that server name that
    // are not awaiting purge.
    std::set<std::string> local_view(const std::string& folder) {
        // The column order is a contract with the cell indexes below: the remote id is cell 0 and
        // the seven flags are cells 1 to 7.
        const auto rows = query(
            "SELECT m.remote_id,m.seen,m.flagged,m.answered,m.forwarded,m.draft,m.deleted,m.junk FROM "
            "messages m "
            "JOIN folders f ON f.id=m.folder_id WHERE f.remote_id=" +
            quorvane::testing::sql_literal(folder) +
            " AND m.pending_purge IS NULL AND f.pending_purge IS NULL");
        std::set<std::string> view;
        std::istringstream lines(rows);
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> cells;
            std::istringstream row(line);
            for (std::string cell; std::getline(row, cell, '|');)
                cells.push_back(cell);
            // A line that does not split into eight cells is left out, which covers an error text
            // without separators. A remote id containing "|" would be left out as well.
            if (cells.size() != 8) continue;
            const contracts::Flags flags{.seen = cells[1] == "1",
                                         .flagged = cells[2] == "1",
                                         .answered = cells[3] == "1",
                                         .forwarded = cells[4] == "1",
                                         .draft = cells[5] == "1",
                                         .deleted = cells[6] == "1",
                                         .junk = cells[7] == "1"};
            // Built like the entries of server_view(), including the space before the flags, so
            // that both sets can be compared with ==.
            view.insert(cells[0] + " " + flags_text(flags));
        }
        return view;
    }

    // A folder without a role, on the server as `remote_id`.
    void add_folder(std::int64_t id, std::string_view name, std::string_view remote_id) {
        // The empty role is stored as NULL by folder(), and the name serves as the full path too.
        exec(folder(id, name, "", remote_id));
    }

    // A server message with its search entry (which the store removes with the message).
    void add_message(std::int64_t id, std::int64_t folder_id, std::string_view remote_id,
                     std::optional<std::int64_t> pending_purge = std::nullopt) {
        const auto n = std::to_string(id);
        // The one id serves as message id, thread id and search row id, and it forms the subject:
        // 301 gives 'S301'. A thread that already has this id is kept instead of failing the
        // batch.
        exec(
            "INSERT OR IGNORE INTO threads(id,account_id,subject_norm,newest_at) VALUES(" + n + ",1,'s',0);" +
            "INSERT INTO "
            "messages(id,account_id,folder_id,remote_id,thread_id,size,received_at,from_json,to_json,"
            "cc_json,subject,snippet,sidecar_json,pending_purge) VALUES(" +
            n + ",1," + std::to_string(folder_id) + "," + quorvane::testing::sql_literal(remote_id) + "," +
            n + ",1,0,'[]','[]','[]','S" + n + "','',json('{\"received_at\":null,\"index\":{\"subject\":\"S" +
            n + "\",\"from_text\":\"\",\"to_text\":\"\",\"body\":\"\",\"attachment_names\":\"\"}}')," +
            (pending_purge ? std::to_string(*pending_purge) : "NULL") + ");" + index_entry(id, "S" + n, ""));
    }

    // A managed draft in Drafts holding `mime` (the row's one reference), optionally uploaded already.
    contracts::Fingerprint add_draft(std::int64_t id, std::string_view mime, std::uint32_t revision = 1,
                                     std::optional<std::string> remote_id = std::nullopt) {
        // No reference is added in this method: the one that comes with the stored bytes belongs
        // to the draft row. Queued operations add their own through retain().
        auto blob = store::blobs::put_blob(*store_, mime);
        EXPECT_TRUE(blob) << blob.error().diagnostic();
        const auto n = std::to_string(id);
        // The revision sits at $.draft.revision, the path that save_revision() later overwrites.
        const std::string sidecar =
            R"({"received_at":null,"index":{"subject":"Draft","from_text":"","to_text":"","body":"draftword",)"
            R"("attachment_names":""},"draft":{"version":1,"revision":)" +
            std::to_string(revision) + "}}";
        // Unlike add_message(), this insert fails on an existing thread, so a draft needs an id
        // that no earlier message or draft used. A missing remote id is stored as NULL, meaning
        // that the draft has not been uploaded.
        exec(
            "INSERT INTO threads(id,account_id,subject_norm,newest_at) VALUES(" + n + ",1,'draft',0);" +
            "INSERT INTO messages(id,account_id,folder_id,remote_id,fingerprint,blob_hash,thread_id,size,"
            "received_at,from_json,to_json,cc_json,bcc_json,reply_to_json,subject,snippet,draft,sidecar_json,"
            "body_cached) VALUES(" +
            n + ",1,12," + (remote_id ? quorvane::testing::sql_literal(*remote_id) : "NULL") + ",x'" +
            blob->hex() + "',x'" + blob->hex() + "'," + n + "," + std::to_string(mime.size()) +
            ",0,'[{\"name\":null,\"email\":\"me@peer.test\"}]','[{\"name\":\"Ann\",\"email\":\"ann@peer."
            "test\"}]',"
            "'[]','[]','[]','Draft','draftword',1," +
            quorvane::testing::sql_literal(sidecar) + ",1);" + index_entry(id, "Draft", "draftword"));
        return *blob;
    }

    // The local save of a later revision of draft `id`, as the program's editor makes it: the row takes
    // `mime` in place of `replaced`, whose reference it gives up. Returns the new bytes' fingerprint.
    contracts::Fingerprint save_revision(std::int64_t id, const contracts::Fingerprint& replaced,
                                         std::string_view mime, std::uint32_t revision) {
        auto blob = store::blobs::put_blob(*store_, mime);
        EXPECT_TRUE(blob) << blob.error().diagnostic();
        // Only the revision changes in the sidecar; json_set keeps the rest. The old bytes lose
        // the row's reference but keep those of queued operations, so an upload of revision 1
        // still has its bytes after revision 2 is saved. `replaced` must be the fingerprint the
        // row held until now, or another blob's count would drop.
        exec("UPDATE messages SET blob_hash=x'" + blob->hex() + "',fingerprint=x'" + blob->hex() +
             "',sidecar_json=json_set(sidecar_json,'$.draft.revision'," + std::to_string(revision) +
             ") WHERE id=" + std::to_string(id) + ";UPDATE blobs SET refcount=refcount-1 WHERE hash=x'" +
             replaced.hex() + "';");
        return *blob;
    }

    // A queued row; `age` seconds old.
    void queue(std::int64_t operation, store::records::LocalOpKind kind, std::string_view payload,
               std::int64_t age = 0) {
        // The payload is stored as given, without a check against the kind, which lets tests queue
        // broken records. An age of 120 puts the creation time two minutes back, for branches that
        // depend on how old a change is.
        exec("INSERT INTO local_ops(id,account_id,kind,payload_json,state,attempts,created_at) VALUES(" +
             std::to_string(operation) + ",1," +
             quorvane::testing::sql_literal(store::records::to_json(kind)) + "," +
             quorvane::testing::sql_literal(payload) + ",'pending',0,unixepoch()-" + std::to_string(age) +
             ");");
    }

    // The upload of a draft revision; the row holds its own reference of the bytes.
    void queue_draft_upload(std::int64_t operation, std::int64_t draft, const contracts::Fingerprint& blob,
                            std::uint32_t revision, std::optional<contracts::Flags> flags = std::nullopt) {
        retain(blob);
        // Flags exist from payload version 2 on, so the version follows from whether they are
        // given: 1 without flags, 2 with them.
        const store::records::DraftPayload payload{.version = static_cast<std::uint8_t>(flags ? 2 : 1),
                                                   .draft_id = local(draft),
                                                   .revision = revision,
                                                   .blob_ref = blob,
                                                   .folder = server_folder(names_.drafts),
                                                   .flags = flags};
        // Revision 1 is queued as the creation of the draft, a later one as an update of it.
        queue(operation,
              revision == 1 ? store::records::LocalOpKind::CreateDraft
                            : store::records::LocalOpKind::UpdateDraft,
              store::records::to_json(payload));
    }

    // The send of an uploaded draft; the row holds its own reference of the bytes and the draft its link.
    void queue_send(std::int64_t operation, std::int64_t draft, const contracts::Fingerprint& blob,
                    std::vector<std::string> recipients, bool save_to_sent = true) {
        retain(blob);
        // The revision is fixed at 1, the default of add_draft(); the draft to be sent and its
        // blob should be at that revision.
        const store::records::SendPayload payload{
            .version = 2,
            .draft_id = local(draft),
            .revision = 1,
            .blob_ref = blob,
            .envelope = {.from = "me@peer.test", .to = std::move(recipients)},
            .save_to_sent = save_to_sent};
        // The operation id is quoted, so the link is stored as a JSON string: operation 5 becomes
        // "5". It is written before the row is queued, so the queued send finds its draft already
        // linked.
        exec("UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.submission','" +
             std::to_string(operation) + "') WHERE id=" + std::to_string(draft) + ";");
        queue(operation, store::records::LocalOpKind::Send, store::records::to_json(payload));
    }

    [[nodiscard]] contracts::RemoteRef server_folder(std::string remote_id) const {
        return {local(account), std::move(remote_id), std::nullopt};
    }

    // One replay call, awaited on `runtime`; the warnings of rows settled with one go to `warn`.
    std::expected<std::uint32_t, SyncError> replay(rt::Runtime& runtime,
                                                   std::shared_ptr<contracts::Provider> provider,
                                                   std::uint32_t batch = outbound::pass_batch_size,
                                                   outbound::WarningSink warn = {}) {
        // Blocks until the pass has ended, so the rows can be read right after the call. The
        // account is fixed to account 1; rows queued for it are the ones replayed.
        return runtime.block_on(
            outbound::replay_outbound(*store_, std::move(provider), local(account), batch, std::move(warn)));
    }

  private:
    // Gives the text of the kind column; a kind without a case of its own, Imap among them, is
    // stored as "imap".
    static std::string kind_column(contracts::AccountKind kind) {
        switch (kind) {
            case contracts::AccountKind::Gmail:
                return "gmail";
            case contracts::AccountKind::Vantrel:
                return "vantrel";
            case contracts::AccountKind::Local:
                return "local";
            default:
                return "imap";
        }
    }

    // Returns a complete statement with its semicolon, so that calls can be joined into one batch.
    // An empty role becomes NULL instead of an empty string.
    static std::string folder(std::int64_t id, std::string_view name, std::string_view role,
                              std::string_view remote_id) {
        return "INSERT INTO folders(id,account_id,name,full_path,role,remote_id) VALUES(" +
               std::to_string(id) + ",1," + quorvane::testing::sql_literal(name) + "," +
               quorvane::testing::sql_literal(name) + "," +
               (role.empty() ? "NULL" : quorvane::testing::sql_literal(role)) + "," +
               quorvane::testing::sql_literal(remote_id) + ");";
    }

    // The search row takes the message id as its rowid, and the map row ties the two together.
    // Both inserts belong in the same batch as the message itself.
    static std::string index_entry(std::int64_t id, std::string_view subject, std::string_view body) {
        const auto n = std::to_string(id);
        return "INSERT INTO messages_fts(rowid,subject,from_text,to_text,body,attachment_names) VALUES(" + n +
               "," + quorvane::testing::sql_literal(subject) + ",'',''," +
               quorvane::testing::sql_literal(body) + ",'');" +
               "INSERT INTO messages_fts_map(message_id,fts_rowid) VALUES(" + n + "," + n + ");";
    }

    // An update that matches no blob is not an error, so the bytes must have been stored before,
    // by add_draft() or save_revision().
    void retain(const contracts::Fingerprint& blob) {
        exec("UPDATE blobs SET refcount=refcount+1 WHERE hash=x'" + blob.hex() + "';");
    }

    // Members are destroyed in reverse order: the store closes before its directory goes away.
    // Keep the directory declared ahead of the store.
    quorvane::testing::TempDir directory_{"replay"};
    // Optional because opening can fail and happens in the constructor's body; it holds a store
    // from there on.
    std::optional<store::Store> store_;
    FolderNames names_;
};

}  // namespace quorvane::sync::testing
