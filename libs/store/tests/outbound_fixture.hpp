#pragma once
// Helpers of the replay tests: an IMAP account with real Drafts, Sent and Trash folders and a Local
// Folders account, managed drafts with their bytes and index entry, queued rows built from the payload
// records, and the reference-count invariant every replay test ends with: each blob's count equals the
// rows that name it (messages, contacts, events, images, staging rows, and every queued send or draft
// upload that is not done yet) plus the references the test holds itself.

#include <quorvane/store/outbound_lease.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/records/enumerations.hpp>
#include <quorvane/store/records/operations.hpp>

#include "blob_fixture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::store::testing {

// The rows of the whole database that hold a reference of a blob, by lower-case hexadecimal digest.
inline std::map<std::string, std::int64_t> blob_naming_rows(sqlite::Connection& connection) {
    std::map<std::string, std::int64_t> named;
    auto columns = connection.prepare(
        "SELECT blob_hash FROM messages WHERE blob_hash IS NOT NULL"
        " UNION ALL SELECT vcard_blob_hash FROM contacts WHERE vcard_blob_hash IS NOT NULL"
        " UNION ALL SELECT ical_blob_hash FROM events WHERE ical_blob_hash IS NOT NULL"
        " UNION ALL SELECT image_blob_hash FROM message_images WHERE image_blob_hash IS NOT NULL"
        " UNION ALL SELECT hash FROM cache_staging");
    EXPECT_TRUE(columns);
    if (!columns) return named;
    while (*columns->step())
        ++named[hex_of(*columns->bytes(0))];
    // A queued send or draft upload keeps its bytes until it is done; a failed send keeps them for the
    // user to look at.
    auto queued = connection.prepare(
        "SELECT json_extract(kind,'$'),payload_json FROM local_ops WHERE state<>'done' AND "
        "kind IN('\"Send\"','\"CreateDraft\"','\"UpdateDraft\"')");
    EXPECT_TRUE(queued);
    if (!queued) return named;
    while (*queued->step()) {
        const auto kind = *queued->text(0);
        const auto payload = *queued->text(1);
        if (kind == "Send") {
            if (auto send = records::from_json<records::SendPayload>(payload)) ++named[send->blob_ref.hex()];
        } else if (auto draft = records::from_json<records::DraftPayload>(payload)) {
            ++named[draft->blob_ref.hex()];
        }
    }
    return named;
}

inline contracts::RemoteRef ref(std::int64_t account, std::string remote_id,
                                std::optional<std::string> remote_rev = std::nullopt) {
    return contracts::RemoteRef{id(account), std::move(remote_id), std::move(remote_rev)};
}

inline std::string kind_text(records::LocalOpKind kind) {
    return records::to_json(kind);
}

// SQL text of a string literal.
inline std::string literal(std::string_view text) {
    return quorvane::testing::sql_literal(text);
}

// What may befall a claimed row while its replay runs: a later claim takes it up again, or it is
// settled elsewhere. Either way the row is no longer the replay's, and its steps must change nothing.
struct ClaimedRowChange {
    const char* name;
    const char* change;  // SQL on the claimed row, without its WHERE
};
inline constexpr ClaimedRowChange claimed_row_changes[] = {
    {"claimed again", "UPDATE local_ops SET attempts=attempts+1"},
    {"settled elsewhere", "UPDATE local_ops SET state='failed',last_error='settled elsewhere'"},
};

class OutboundTest : public BlobStoreTest {
  public:
    static constexpr std::int64_t imap = 1;
    static constexpr std::int64_t ews = 2;
    static constexpr std::int64_t local = 9;
    // Folders of the IMAP account: 11 Inbox, 12 Drafts, 13 Sent, 14 Trash; of the EWS account 21 Inbox,
    // 22 Drafts; of Local Folders 91 Inbox, 92 Archive, 93 Outbox (virtual).
    static constexpr std::int64_t inbox = 11;
    static constexpr std::int64_t drafts = 12;
    static constexpr std::int64_t sent = 13;
    static constexpr std::int64_t trash = 14;

    void SetUp() override {
        BlobStoreTest::SetUp();
        exec(
            accounts_sql(imap, "imap") + accounts_sql(ews, "ews") + accounts_sql(local, "local") +
            folder_sql(inbox, imap, "Inbox", "inbox", "inbox") +
            folder_sql(drafts, imap, "Drafts", "drafts", "drafts") +
            folder_sql(sent, imap, "Sent", "sent", "sent") +
            folder_sql(trash, imap, "Trash", "trash", "trash") +
            folder_sql(21, ews, "Inbox", "inbox", "ews-inbox") +
            folder_sql(22, ews, "Drafts", "drafts", "ews-drafts") +
            folder_sql(91, local, "Inbox", "inbox", "91") + folder_sql(92, local, "Archive", "", "92") +
            "INSERT INTO folders(id,account_id,name,full_path,role,is_virtual) VALUES(93,9,'Outbox','Outbox',"
            "'outbox',1);" +
            "UPDATE folders SET sync_token='token';");
    }

    void TearDown() override {
        if (store_) expect_references_match();
        store_.reset();
    }

    // The invariant, callable in the middle of a test as well.
    void expect_references_match() { expect_counts_named_by(blob_naming_rows); }

    static std::string accounts_sql(std::int64_t account, std::string_view kind) {
        return "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES(" +
               std::to_string(account) + ",'" + std::string(kind) +
               "','A','me@example.org','#000000','{}',0);";
    }
    static std::string folder_sql(std::int64_t folder, std::int64_t account, std::string_view name,
                                  std::string_view role, std::string_view remote_id) {
        return "INSERT INTO folders(id,account_id,name,full_path,role,remote_id) VALUES(" +
               std::to_string(folder) + "," + std::to_string(account) + "," + literal(name) + "," +
               literal(name) + "," + (role.empty() ? std::string("NULL") : literal(role)) + "," +
               literal(remote_id) + ");";
    }

    void exec(std::string_view sql) { ASSERT_EQ(write_sql(sql), "") << sql; }

    // A blob whose one reference is handed to a row the test writes.
    contracts::Fingerprint blob_for_row(std::string_view bytes) {
        auto address = put(bytes);
        hold(address, -1);
        return address;
    }

    struct DraftSpec {
        std::int64_t id = 100;
        std::int64_t account = imap;
        std::int64_t folder = drafts;
        std::uint32_t revision = 1;
        std::optional<std::string> remote_id;  // the server mapping
        std::string bytes = "Subject: Hello\r\n\r\nbody";
        std::string to_json = R"([{"name":"Ann","email":"ann@example.org"}])";
        bool draft_flag = true;
    };

    // A managed draft with its bytes (one reference, the row's), thread and index entry.
    contracts::Fingerprint add_draft(const DraftSpec& spec) {
        const auto blob = blob_for_row(spec.bytes);
        const auto id_text = std::to_string(spec.id);
        const std::string sidecar =
            R"({"received_at":null,"index":{"subject":"Hello","from_text":" me@example.org",)"
            R"("to_text":"Ann ann@example.org","body":"body","attachment_names":""},)"
            R"("draft":{"version":1,"revision":)" +
            std::to_string(spec.revision) + "}}";
        exec("INSERT INTO threads(id,account_id,subject_norm,newest_at) VALUES(" + id_text + "," +
             std::to_string(spec.account) + ",'hello',0);" +
             "INSERT INTO messages(id,account_id,folder_id,remote_id,fingerprint,blob_hash,thread_id,size,"
             "received_at,from_json,to_json,cc_json,bcc_json,reply_to_json,subject,snippet,draft,seen,"
             "sidecar_json,body_cached) VALUES(" +
             id_text + "," + std::to_string(spec.account) + "," + std::to_string(spec.folder) + "," +
             (spec.remote_id ? literal(*spec.remote_id) : "NULL") + ",x'" + blob.hex() + "',x'" + blob.hex() +
             "'," + id_text + "," + std::to_string(spec.bytes.size()) +
             ",0,'[{\"name\":null,\"email\":\"me@example.org\"}]'," + literal(spec.to_json) +
             ",'[]','[]','[]','Hello','body'," + (spec.draft_flag ? "1" : "0") + ",1," + literal(sidecar) +
             ",1);" +
             "INSERT INTO messages_fts(rowid,subject,from_text,to_text,body,attachment_names) VALUES(" +
             id_text + ",'Hello',' me@example.org','Ann ann@example.org','body','');" +
             "INSERT INTO messages_fts_map(message_id,fts_rowid) VALUES(" + id_text + "," + id_text + ");");
        return blob;
    }

    struct MessageSpec {
        std::int64_t id = 300;
        std::int64_t account = imap;
        std::int64_t folder = inbox;
        std::int64_t thread = 300;         // made when missing
        std::optional<std::string> bytes;  // a blob with one reference, the row's
        std::optional<std::int64_t> pending_purge;
        bool body_cached = false;
    };

    // A server message with its index entry and the texts its sidecar keeps for removing it.
    void add_message(const MessageSpec& spec) {
        const auto id_text = std::to_string(spec.id);
        std::string blob = "NULL";
        if (spec.bytes) blob = "x'" + blob_for_row(*spec.bytes).hex() + "'";
        exec("INSERT OR IGNORE INTO threads(id,account_id,subject_norm,newest_at) VALUES(" +
             std::to_string(spec.thread) + "," + std::to_string(spec.account) + ",'s',0);" +
             "INSERT INTO messages(id,account_id,folder_id,remote_id,blob_hash,fingerprint,thread_id,size,"
             "received_at,from_json,to_json,cc_json,subject,snippet,sidecar_json,pending_purge,body_cached) "
             "VALUES(" +
             id_text + "," + std::to_string(spec.account) + "," + std::to_string(spec.folder) + ",'m" +
             id_text + "'," + blob + "," + blob + "," + std::to_string(spec.thread) +
             ",1,0,'[]','[]','[]','Word" + id_text +
             "','',json('{\"received_at\":null,\"index\":{\"subject\":\"Word" + id_text +
             "\",\"from_text\":\"\",\"to_text\":\"\",\"body\":\"\",\"attachment_names\":\"\"}}')," +
             (spec.pending_purge ? std::to_string(*spec.pending_purge) : "NULL") + "," +
             (spec.body_cached ? "1" : "0") + ");" +
             "INSERT INTO messages_fts(rowid,subject,from_text,to_text,body,attachment_names) VALUES(" +
             id_text + ",'Word" + id_text + "','','','','');" +
             "INSERT INTO messages_fts_map(message_id,fts_rowid) VALUES(" + id_text + "," + id_text + ");");
    }

    // Messages the full-text index finds for `word`.
    std::string search(std::string_view word) {
        return query("SELECT group_concat(rowid) FROM messages_fts WHERE messages_fts MATCH " +
                     literal(word));
    }

    void queue(std::int64_t op, std::int64_t account, records::LocalOpKind kind, std::string_view payload,
               std::string_view state = "pending", std::int64_t attempts = 0) {
        exec("INSERT INTO local_ops(id,account_id,kind,payload_json,state,attempts,created_at) VALUES(" +
             std::to_string(op) + "," + std::to_string(account) + "," + literal(kind_text(kind)) + "," +
             literal(payload) + "," + literal(state) + "," + std::to_string(attempts) + ",1700000000);");
    }

    // A flag change of one server message of `account`.
    void queue_flags(std::int64_t op, std::int64_t account = imap, std::string_view state = "pending",
                     std::int64_t attempts = 0) {
        records::FlagPayload payload{.version = 1,
                                     .messages = {ref(account, "m" + std::to_string(op), "rev")}};
        payload.patch.seen = true;
        queue(op, account, records::LocalOpKind::SetFlags, records::to_json(payload), state, attempts);
    }

    records::SendPayload send_payload(std::int64_t draft, const contracts::Fingerprint& blob,
                                      std::uint32_t revision = 1) {
        return records::SendPayload{
            .version = 2,
            .draft_id = id(draft),
            .revision = revision,
            .blob_ref = blob,
            .envelope = {.from = "me@example.org",
                         .to = {"ann@example.org", " ANN@example.org ", "bob@example.org", "Me@Example.org"}},
            .save_to_sent = true};
    }

    // The draft is linked to the send and a second reference of its bytes belongs to the queued row.
    void queue_send(std::int64_t op, const records::SendPayload& payload, std::string_view state = "pending",
                    std::int64_t attempts = 0) {
        auto again = blob_for_row_again(payload.blob_ref);
        (void)again;
        exec("UPDATE messages SET sidecar_json=json_set(sidecar_json,'$.submission','" + std::to_string(op) +
             "') WHERE id=" + payload.draft_id.to_string() + ";");
        queue(op, imap, records::LocalOpKind::Send, records::to_json(payload), state, attempts);
    }

    // One more reference of a known blob, for a row the test writes.
    contracts::Fingerprint blob_for_row_again(const contracts::Fingerprint& blob) {
        exec("UPDATE blobs SET refcount=refcount+1 WHERE hash=x'" + blob.hex() + "';");
        return blob;
    }

    std::optional<outbound::OutboundLease> lease(std::int64_t account = imap) {
        auto taken = outbound::try_outbound_lease(store(), id(account));
        EXPECT_TRUE(taken) << taken.error().diagnostic();
        if (!taken) return std::nullopt;
        return std::move(*taken);
    }

    // "state|attempts|last_error" of the queued row.
    std::string op_row(std::int64_t op) {
        return query("SELECT state,attempts,last_error FROM local_ops WHERE id=" + std::to_string(op));
    }
};

// "ok" or the error's diagnostic.
template <class T>
std::string outcome(const std::expected<T, StoreError>& result) {
    return result ? std::string("ok") : result.error().diagnostic();
}

}  // namespace quorvane::store::testing
