// Reading messages: Email records in chunks, envelopes of chosen messages, server search, and the
// account as a migration source (inventory pages, identity, exact bytes, memberships).

#include "quorvane/jmap/answers.hpp"
#include "quorvane/jmap/collections.hpp"
#include "quorvane/jmap/mail.hpp"
#include "quorvane/jmap/mapping.hpp"
#include "quorvane/jmap/provider.hpp"

#include <quorvane/json/writer.hpp>

#include <algorithm>
#include <set>

namespace quorvane::jmap {

using contracts::RemoteRef;
using session::protocol;

namespace {

// Keeps the order and any duplicates. The result is an array even for no ids, which matters
// because JMAP reads null "ids" in a get call as "all records", while an empty array asks for
// none.
json::Value email_id_array(const std::vector<std::string>& ids) {
    json::Value::Array out;
    out.reserve(ids.size());
    for (const auto& id : ids)
        out.emplace_back(id);
    return json::Value(std::move(out));
}

// The sort for `search`: `query.offset` counts places in this order, so offset 0 is the match
// received last.
json::Value newest_first() {
    return json::Value(json::Value::Array{json::Value(
        json::Value::Object{{"isAscending", json::Value(false)}, {"property", json::Value("receivedAt")}})});
}

// Both export methods build their metadata here, from the record they already hold, so the time,
// flags and keywords come from a single read of the message.
contracts::MessageMeta meta_of(const mapping::WireEmail& email) {
    return contracts::MessageMeta{
        .received_at = email.receivedAt, .flags = email.flags(), .keywords = email.custom_keywords()};
}

// With this order a new delivery normally lands behind the pages already handed out, which is what
// lets an inventory go on while mail arrives. `migration_page` and `prefix_unchanged` must use the
// same sort, since a query state and an index mean something only for the filter and sort they
// came from.
json::Value oldest_first() {
    return json::Value(json::Value::Array{json::Value(
        json::Value::Object{{"isAscending", json::Value(true)}, {"property", json::Value("receivedAt")}})});
}

// A live mailbox changes its query state with every delivery. The pages already handed out stay
// valid as long as the listed prefix is untouched: no message removed from the listing, and none
// added before `position` (a message whose properties changed comes back at its place and counts as
// neither). Anything else, or a server that cannot tell, is a conflict and the inventory restarts.
contracts::Async<void> prefix_unchanged(ConnectionRef connection, std::string mailbox, std::string since,
                                        std::uint64_t position) {
    // The filter and sort repeat those of `migration_page`, because `since` was issued for that
    // query. With more than 10000 changes the server has to refuse, and the refusal becomes a
    // conflict like any other failed call.
    json::Value arguments(
        json::Value::Object{{"filter", json::Value(json::Value::Object{{"inMailbox", json::Value(mailbox)}})},
                            {"maxChanges", json::Value(10000)},
                            {"sinceQueryState", json::Value(since)},
                            {"sort", oldest_first()}});
    std::string method = "Email/queryChanges";
    auto answer = co_await connection->call(std::move(method), std::move(arguments));
    if (!answer) co_return std::unexpected(ProviderError::conflict());
    auto removed = mapping::strings(*answer, "removed");
    const auto* added = answer->find("added");
    if (!removed || added == nullptr || !added->is_array())
        co_return std::unexpected(ProviderError::conflict());
    // Ids that turn up in "added". The check of the removals needs the whole set, so it waits
    // until this loop has ended.
    std::set<std::string> readded;
    for (const auto& entry : *added->as_array()) {
        const auto* id = entry.find("id");
        const auto* index = entry.find("index");
        if (id == nullptr || !id->is_string() || index == nullptr || !index->is_u64())
            co_return std::unexpected(ProviderError::conflict());
        // An id in both lists is a listed message whose record changed, so its index isn't held
        // against it. Only ids missing from "removed" are truly new to the listing.
        const bool was_listed =
            std::find(removed->begin(), removed->end(), *id->as_string()) != removed->end();
        // With `position` 200 the places 0 to 199 have been handed out. A new message at index 150
        // would shift the later ones and repeat one on the next page, so it is a conflict. At
        // index 200 or beyond it is simply met later.
        if (!was_listed && *index->as_u64() < position) co_return std::unexpected(ProviderError::conflict());
        readded.insert(*id->as_string());
    }
    // Removed ids carry no index, so there is no telling whether one stood before `position`. Each
    // id that didn't come back therefore counts as a conflict, even if it was in the part not yet
    // read.
    for (const auto& id : *removed)
        if (!readded.contains(id)) co_return std::unexpected(ProviderError::conflict());
    co_return std::expected<void, ProviderError>{};
}

}  // namespace

namespace mail {

// The server's limit and the transport's own limit both apply to an upload, so the smaller one
// decides.
std::uint64_t upload_cap(const Session& session) {
    return std::min(session.max_size_upload, transport::max_blob_bytes);
}

// Fetches one chunk after another and joins the records in the order the server gave them. Ids the
// server doesn't return are left out without an error, so the result can be shorter than `ids` and
// must be matched by record id, not by place. No ids means no call and an empty result; a failure
// in one chunk discards the records of the earlier ones.
contracts::Async<std::vector<mapping::WireEmail>> get_emails(std::shared_ptr<JmapProvider> provider,
                                                             ConnectionRef connection,
                                                             std::vector<std::string> ids) {
    std::vector<mapping::WireEmail> out;
    out.reserve(ids.size());
    // The lower bound of 1 matters: a session that states 0 would otherwise give a step of 0 and a
    // loop that never ends. With a chunk of 500, 1200 ids go out as 0 to 499, 500 to 999 and 1000
    // to 1199.
    const std::size_t chunk = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(connection->session.max_objects_in_get, 1, Session::max_objects_cap));
    for (std::size_t start = 0; start < ids.size(); start += chunk) {
        const std::size_t end = std::min(ids.size(), start + chunk);
        std::vector<std::string> part(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                      ids.begin() + static_cast<std::ptrdiff_t>(end));
        // Ids are checked chunk by chunk just before they are sent, so a bad id in a later chunk
        // fails the whole call after earlier chunks were already fetched.
        for (const auto& id : part)
            if (auto ok = provider->check(RemoteRef{provider->account_id(), id, std::nullopt}); !ok)
                co_return std::unexpected(ok.error());
        json::Value arguments(
            json::Value::Object{{"ids", email_id_array(part)}, {"properties", email_properties()}});
        std::string method = "Email/get";
        auto answer = co_await connection->call(std::move(method), std::move(arguments));
        if (!answer) co_return std::unexpected(answer.error());
        auto records = wire_emails(*answer);
        if (!records) co_return std::unexpected(records.error());
        // As a set this also takes an id that occurs twice in `part`, which the server should
        // answer with one record.
        const std::set<std::string> asked(part.begin(), part.end());
        std::set<std::string> returned;
        for (auto& record : *records) {
            // Callers rely on this: each record answers an id of this chunk, and at most once.
            // `insert` copies the id before the record is moved into `out` below.
            if (!asked.contains(record.id) || !returned.insert(record.id).second)
                co_return std::unexpected(protocol("Email/get returned unexpected or duplicate records"));
            out.push_back(std::move(record));
        }
    }
    co_return out;
}

// Turns the silent gap that `get_emails` leaves for an unknown id into a not-found error. Taking
// the front record is enough, because one id was asked for and repeated or foreign records were
// already refused.
contracts::Async<mapping::WireEmail> fetch_email(std::shared_ptr<JmapProvider> provider,
                                                 ConnectionRef connection, RemoteRef message) {
    // The ref is checked as the caller passed it. `get_emails` sees only the bare id and builds a
    // new ref with the provider's own account, so the account named in `message` would go
    // unnoticed there.
    if (auto ok = provider->check(message); !ok) co_return std::unexpected(ok.error());
    std::vector<std::string> ids{message.remote_id};
    auto records = co_await get_emails(provider, std::move(connection), std::move(ids));
    if (!records) co_return std::unexpected(records.error());
    if (records->empty()) co_return std::unexpected(ProviderError::not_found());
    co_return std::move(records->front());
}

// Arguments for an "Email/get" that returns no records: the answer still carries "state", which is
// the part wanted. Null in place of the empty array would ask for every message.
json::Value email_state_arguments() {
    return json::Value(
        json::Value::Object{{"ids", json::Value(json::Value::Array{})},
                            {"properties", json::Value(json::Value::Array{json::Value("id")})}});
}

// Accepts only a string; an absent state is a protocol error because a later "Email/changes" would
// have nothing to start from.
std::expected<std::string, ProviderError> read_email_state(const json::Value& answer) {
    const auto* state = answer.find("state");
    if (state == nullptr || !state->is_string())
        return std::unexpected(protocol("JMAP result field is missing"));
    return *state->as_string();
}

contracts::Async<std::string> email_state(ConnectionRef connection) {
    std::string method = "Email/get";
    auto answer = co_await connection->call(std::move(method), email_state_arguments());
    if (!answer) co_return std::unexpected(answer.error());
    co_return read_email_state(*answer);
}

}  // namespace mail

namespace {

// A signed-in connection and the Email record of `message` on it: where every operation that downloads
// a stored message starts.
struct StoredEmail {
    // Kept next to the record so that the blob is downloaded over the same session that named it.
    ConnectionRef connection;
    mapping::WireEmail record;
};

// The ref is checked before a session is asked for, so a bad one fails without any network work.
// The connection is copied into `fetch_email` and moved only afterwards, into the result.
contracts::Async<StoredEmail> stored_email(std::shared_ptr<JmapProvider> provider, RemoteRef message) {
    if (auto ok = provider->check(message); !ok) co_return std::unexpected(ok.error());
    auto connection = co_await provider->session();
    if (!connection) co_return std::unexpected(connection.error());
    auto record = co_await mail::fetch_email(provider, *connection, std::move(message));
    if (!record) co_return std::unexpected(record.error());
    co_return StoredEmail{std::move(*connection), std::move(*record)};
}

}  // namespace

// Answers for the messages that are in `folder` now. One that was deleted or moved away since the
// caller learned its id is missing from the result instead of failing the call.
contracts::Async<std::vector<contracts::RemoteEnvelope>> JmapProvider::fetch_envelopes(
    RemoteRef folder, std::vector<std::string> message_ids) {
    // Held in the coroutine's frame, so the provider stays alive across each suspension even if
    // the caller lets go of it.
    auto self = shared(*this);
    if (auto ok = check(folder); !ok) co_return std::unexpected(ok.error());
    auto connection = co_await session();
    if (!connection) co_return std::unexpected(connection.error());
    auto records = co_await mail::get_emails(self, *connection, std::move(message_ids));
    if (!records) co_return std::unexpected(records.error());
    std::vector<contracts::RemoteEnvelope> out;
    for (const auto& record : *records) {
        // Membership needs the key and a true value; a mailbox listed with false doesn't count.
        const auto in = record.mailboxIds.find(folder.remote_id);
        if (in != record.mailboxIds.end() && in->second) out.push_back(record.envelope(folder));
    }
    co_return out;
}

// Returns refs only, without fetching a record. A limit of 0 is answered at once, before a session
// is opened.
contracts::Async<std::vector<RemoteRef>> JmapProvider::search(contracts::SearchQuery query) {
    auto self = shared(*this);
    if (query.limit == 0) co_return std::vector<RemoteRef>{};
    auto connection = co_await session();
    if (!connection) co_return std::unexpected(connection.error());
    // The filter is built as text AND (folder OR folder). For the text "invoice" and folders A and
    // B it reads: contains "invoice" and is in A or in B.
    json::Value::Array conditions{json::Value(json::Value::Object{{"text", json::Value(query.text)}})};
    // Without folders the OR group must be left out altogether: an OR over no conditions matches
    // nothing, whereas no folders here means the whole account.
    if (!query.folders.empty()) {
        json::Value::Array any;
        for (const auto& folder : query.folders)
            any.push_back(json::Value(json::Value::Object{{"inMailbox", json::Value(folder)}}));
        conditions.push_back(json::Value(json::Value::Object{{"conditions", json::Value(std::move(any))},
                                                             {"operator", json::Value("OR")}}));
    }
    json::Value filter(json::Value::Object{{"conditions", json::Value(std::move(conditions))},
                                           {"operator", json::Value("AND")}});
    // A limit of 2000 is cut to 500, so a short result doesn't prove that the matches are used up.
    // A caller goes on by raising the offset by the number of refs it received.
    json::Value arguments(
        json::Value::Object{{"filter", std::move(filter)},
                            {"limit", json::Value(std::min<std::uint32_t>(query.limit, 500))},
                            {"position", json::Value(query.offset)},
                            {"sort", newest_first()}});
    std::string method = "Email/query";
    auto answer = co_await (*connection)->call(std::move(method), std::move(arguments));
    if (!answer) co_return std::unexpected(answer.error());
    auto ids = mapping::strings(*answer, "ids");
    if (!ids) co_return std::unexpected(ids.error());
    co_return mail::page_entries(*ids, account_id_);
}

// The server's API address and the account id together, since account ids are unique only within
// one server. Writing them as a JSON array keeps the two apart, whatever characters they hold. The
// text itself is the identity, so another layout would make the same mailbox look like a different
// one.
contracts::Async<std::optional<std::string>> JmapProvider::migration_identity() {
    auto self = shared(*this);
    auto connection = co_await session();
    if (!connection) co_return std::unexpected(connection.error());
    std::string out;
    json::Writer writer(out);
    writer.begin_array();
    writer.string((*connection)->session.api_url.href());
    writer.string((*connection)->session.account_id);
    writer.end_array();
    if (out.empty()) co_return std::unexpected(protocol("Invalid migration mailbox identity"));
    co_return std::optional<std::string>(std::move(out));
}

// Lists the folder oldest first in pages of up to 200. All progress lives in the cursor: mailbox,
// query state and next position. A mailbox of 457 messages gives positions 0, 200 and 400, and the
// third page, with 57 entries, has no `next`.
contracts::Async<contracts::MigrationPage> JmapProvider::migration_page(RemoteRef folder,
                                                                        std::optional<std::string> cursor) {
    auto self = shared(*this);
    if (auto ok = check(folder); !ok) co_return std::unexpected(ok.error());
    std::uint64_t position = 0;
    std::optional<std::string> expected_state;
    if (cursor) {
        auto read = mail::read_cursor(*cursor);
        // A cursor that can't be read or belongs to another folder is a conflict, the same signal
        // as a changed listing, so the caller has a single way to recover: start again without
        // one.
        if (!read || read->mailbox != folder.remote_id) co_return std::unexpected(ProviderError::conflict());
        position = read->position;
        expected_state = read->query_state;
    }
    auto connection = co_await session();
    if (!connection) co_return std::unexpected(connection.error());
    // The total has to be asked for, as JMAP servers needn't send it otherwise, and the end of the
    // inventory is judged by it.
    json::Value arguments(json::Value::Object{
        {"calculateTotal", json::Value(true)},
        {"filter", json::Value(json::Value::Object{{"inMailbox", json::Value(folder.remote_id)}})},
        {"limit", json::Value(200)},
        {"position", json::Value(position)},
        {"sort", oldest_first()}});
    std::string method = "Email/query";
    auto answer = co_await (*connection)->call(std::move(method), std::move(arguments));
    if (!answer)
        co_return std::unexpected(co_await collections::unless_gone(
            *connection, collections::Kind::mailbox, folder.remote_id, std::move(answer.error())));
    const auto* state = answer->find("queryState");
    if (state == nullptr || !state->is_string())
        co_return std::unexpected(protocol("JMAP result field is missing"));
    // A different state alone is no reason to stop. The check runs after the page was read, so it
    // covers every change up to that page; later ones fall to the next call, whose cursor holds
    // this page's state. With a cursor at 400, mail that arrived at index 650 is accepted.
    if (expected_state && *expected_state != *state->as_string()) {
        auto kept = co_await prefix_unchanged(*connection, folder.remote_id, *expected_state, position);
        if (!kept)
            co_return std::unexpected(co_await collections::unless_gone(
                *connection, collections::Kind::mailbox, folder.remote_id, std::move(kept.error())));
    }
    auto ids = mapping::strings(*answer, "ids");
    if (!ids) co_return std::unexpected(ids.error());
    auto total = mail::inventory_total(answer->find("total"));
    if (!total) co_return std::unexpected(total.error());
    const std::uint64_t n = ids->size();
    const std::uint64_t next = position + n;
    // An empty answer may be an empty mailbox or one deleted meanwhile.
    if (n == 0) {
        // Only a not-found result ends the call here. The conflict passed in is just a placeholder
        // and is dropped when the mailbox still exists.
        auto gone = co_await collections::unless_gone(*connection, collections::Kind::mailbox,
                                                      folder.remote_id, ProviderError::conflict());
        if (gone.is<ProviderError::NotFound>()) co_return std::unexpected(std::move(gone));
    }
    // Refuses more ids than asked for, ids beyond the total, and an empty page before the end. The
    // last would yield a cursor with the same position, and the caller would ask for that page
    // forever.
    if (n > 200 || next > *total || (n == 0 && next < *total))
        co_return std::unexpected(protocol("Invalid migration inventory page"));
    contracts::MigrationPage page;
    page.entries = mail::page_entries(*ids, account_id_);
    if (next < *total) {
        // Stores the state of this answer, not the one the call came with, so the next comparison
        // starts from here. A cursor that can't be built must fail, because a page without `next`
        // reads as the last one.
        page.next = mail::next_cursor(folder.remote_id, *state->as_string(), next, true);
        if (!page.next) co_return std::unexpected(protocol("Invalid migration cursor"));
    }
    co_return page;
}

// The Email record's own blob is the complete raw message, so these bytes are the stored original,
// not a text put together from parts.
contracts::Async<contracts::Bytes> JmapProvider::fetch_mime(RemoteRef message) {
    auto stored = co_await stored_email(shared(*this), std::move(message));
    if (!stored) co_return std::unexpected(stored.error());
    co_return co_await stored->connection->download(stored->record.blobId, stored->record.size);
}

// Searches only the record's attachment list, so the id of a body part outside that list is not
// found even if the message has it.
contracts::Async<contracts::Bytes> JmapProvider::fetch_part(RemoteRef message, std::string part_id) {
    auto stored = co_await stored_email(shared(*this), std::move(message));
    if (!stored) co_return std::unexpected(stored.error());
    if (!stored->record.attachments) co_return std::unexpected(ProviderError::not_found());
    for (const auto& part : *stored->record.attachments) {
        // Parts without an id can't be addressed and are passed over. The first match decides: if
        // it has no blob the search ends there.
        if (!part.partId || *part.partId != part_id) continue;
        if (!part.blobId) co_return std::unexpected(ProviderError::not_found());
        co_return co_await stored->connection->download(*part.blobId, part.size);
    }
    co_return std::unexpected(ProviderError::not_found());
}

// The metadata is taken from the record read before the download, so a flag changed while the
// bytes arrive doesn't show in the export.
contracts::Async<contracts::MimeExport> JmapProvider::export_mime(RemoteRef message) {
    auto stored = co_await stored_email(shared(*this), std::move(message));
    if (!stored) co_return std::unexpected(stored.error());
    auto bytes = co_await stored->connection->download(stored->record.blobId, stored->record.size);
    if (!bytes) co_return std::unexpected(bytes.error());
    co_return contracts::MimeExport{.mime = std::move(*bytes), .meta = meta_of(stored->record)};
}

contracts::Async<contracts::MimeExportWithMemberships> JmapProvider::export_mime_with_memberships(
    RemoteRef message, std::vector<RemoteRef> folders) {
    // All folders are checked before any network work, so one bad ref fails the export before the
    // message is looked up.
    for (const auto& folder : folders)
        if (auto ok = check(folder); !ok) co_return std::unexpected(ok.error());
    auto stored = co_await stored_email(shared(*this), std::move(message));
    if (!stored) co_return std::unexpected(stored.error());
    const auto& record = stored->record;
    std::vector<RemoteRef> memberships;
    // Reports which of the given folders hold the message, in the caller's order. Mailboxes the
    // caller didn't name are not mentioned, so an empty list doesn't mean the message is in none.
    for (const auto& folder : folders) {
        const auto in = record.mailboxIds.find(folder.remote_id);
        if (in != record.mailboxIds.end() && in->second) memberships.push_back(folder);
    }
    auto bytes = co_await stored->connection->download(record.blobId, record.size);
    if (!bytes) co_return std::unexpected(bytes.error());
    co_return contracts::MimeExportWithMemberships{
        .message = contracts::MimeExport{.mime = std::move(*bytes), .meta = meta_of(record)},
        .memberships = std::move(memberships)};
}

}  // namespace quorvane::jmap
