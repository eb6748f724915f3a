// Keeping a caller's mirror of one mailbox up to date. Without a checkpoint: a full listing inside
// the window. With one: what changed since, through "Email/queryChanges" (membership) and
// "Email/changes" (changed messages). The checkpoint is a JSON token the caller stores; one that no
// longer fits the request is a conflict, after which the caller starts again without it.

#include "quorvane/jmap/answers.hpp"
#include "quorvane/jmap/mail.hpp"
#include "quorvane/jmap/mapping.hpp"
#include "quorvane/jmap/provider.hpp"

#include <quorvane/json/codec.hpp>
#include <quorvane/runtime/clock.hpp>

#include <algorithm>
#include <set>

namespace quorvane::jmap {

using contracts::RemoteRef;
using session::protocol;

namespace sync {

// Gives the text that the caller stores as its checkpoint; `sync_mailbox` treats an empty text as
// a failure to encode.
std::string Token::encode() const {
    return json::to_text(*this);
}

// Tells only whether the text has the form of a token. Whether it belongs to the current request
// is decided by `fits`.
std::expected<Token, json::Error> Token::decode(std::string_view text) {
    return json::from_text<Token>(text);
}

namespace {

constexpr std::uint64_t full_page = 200;
// The most messages a full listing may hold. The error text in `sync_mailbox` repeats the number,
// so the two must change together.
constexpr std::uint64_t full_limit = 50000;
constexpr std::uint64_t changes_page = 200;
// With 200 changes asked for per page this allows up to 200,000 before a delta is given up for a
// fresh start.
constexpr int max_change_pages = 1000;

// Used by the full listing and by the delta. Both need the same sort, since the query state in a
// token is valid only for the query that produced it.
json::Value newest_first() {
    return json::Value(json::Value::Array{json::Value(
        json::Value::Object{{"isAscending", json::Value(false)}, {"property", json::Value("receivedAt")}})});
}

bool in_folder(const mapping::WireEmail& record, const std::string& folder) {
    const auto in = record.mailboxIds.find(folder);
    return in != record.mailboxIds.end() && in->second;
}

// The time bound may stay or move forward, never back. A token made for 1 March serves a request
// from 10 March, but not one from 20 February: the mirror never received the messages in between,
// and a delta wouldn't bring them. A bound on one side only doesn't fit either.
bool fits(const Token& token, const std::string& account, const std::string& folder,
          const contracts::SyncWindow& window, const std::optional<text::Instant>& after) {
    if (token.version != 1 || token.account != account || token.folder != folder || !(token.window == window))
        return false;
    if (token.after.has_value() != after.has_value()) return false;
    return !after || *token.after <= *after;
}

}  // namespace

// Both passes fill the same lists of ids and the two states; the code after them sorts out
// overlaps, fetches records and writes the new token. The batch is returned only when all of it
// succeeded, so after an error the caller's old checkpoint still describes its mirror.
contracts::Async<contracts::MailSyncBatch> sync_mailbox(std::shared_ptr<JmapProvider> provider,
                                                        RemoteRef folder,
                                                        std::optional<std::string> checkpoint,
                                                        contracts::SyncWindow window,
                                                        std::optional<text::Instant> after) {
    if (auto ok = provider->check(folder); !ok) co_return std::unexpected(ok.error());
    auto session = co_await provider->session();
    if (!session) co_return std::unexpected(session.error());
    ConnectionRef connection = std::move(*session);
    // A reference into the session that `connection` keeps alive. It is read again when the new
    // token is built, so `connection` is copied into the calls below and must not be moved away.
    const std::string& account = connection->session.account_id;

    std::optional<Token> token;
    if (checkpoint) {
        // An oversized checkpoint is turned down before it is parsed.
        if (checkpoint->size() > max_token_bytes) co_return std::unexpected(ProviderError::conflict());
        auto read = Token::decode(*checkpoint);
        if (!read || !fits(*read, account, folder.remote_id, window, after))
            co_return std::unexpected(ProviderError::conflict());
        token = std::move(*read);
    }

    // A token's own cutoff comes first, because the delta must repeat the exact filter its query
    // state was issued for; counting back from now would give a new filter at each sync. Without
    // one, `after` wins over the window's days, and a window without days leaves the listing
    // unbounded.
    std::optional<text::Instant> cutoff;
    if (token && token->cutoff) {
        cutoff = token->cutoff;
    } else if (after) {
        cutoff = after;
    } else if (const auto days = window.days()) {
        const auto now = connection->client->clock().now();
        // 30 days become 2,592,000 seconds. The cast comes before the multiplication, as a signed
        // 32-bit product would overflow from 24,856 days on.
        cutoff = now.plus(-std::chrono::seconds(static_cast<std::int64_t>(*days) * 86400));
    }

    json::Value::Object filter_members{{"inMailbox", json::Value(folder.remote_id)}};
    if (cutoff) filter_members["after"] = utc_date_value(*cutoff);
    const json::Value filter(std::move(filter_members));

    std::vector<std::string> added;
    std::vector<std::string> removed;
    // Filled from several change pages, and a set since the same message can appear on more than
    // one.
    std::set<std::string> updated;
    std::set<std::string> created;  // Emails created since the token's state (delta pass)
    std::string query_state;
    std::string email_state;

    // Asks two questions: which messages entered or left the filtered listing, and which records
    // changed. Neither answer is enough alone, as a new keyword need not touch the listing.
    if (token) {
        json::Value arguments(json::Value::Object{{"calculateTotal", json::Value(true)},
                                                  {"filter", filter},
                                                  {"maxChanges", json::Value(50000)},
                                                  {"sinceQueryState", json::Value(token->query)},
                                                  {"sort", newest_first()}});
        std::string method = "Email/queryChanges";
        auto answer = co_await connection->call(std::move(method), std::move(arguments));
        if (!answer) co_return std::unexpected(answer.error());
        const auto* list = answer->find("added");
        if (list == nullptr || !list->is_array())
            co_return std::unexpected(protocol("JMAP query delta is missing added records"));
        auto ids = record_ids(*list);
        if (!ids) co_return std::unexpected(ids.error());
        added = std::move(*ids);
        auto gone = mapping::strings(*answer, "removed");
        if (!gone) co_return std::unexpected(gone.error());
        removed = std::move(*gone);

        email_state = token->email;
        // Each answer's "newState" is the start of the next request, until the server reports no
        // more. The ids cover the whole account, so messages of other mailboxes are among them
        // until their records are looked at below.
        for (int page = 1;; ++page) {
            json::Value change_arguments(json::Value::Object{{"maxChanges", json::Value(changes_page)},
                                                             {"sinceState", json::Value(email_state)}});
            std::string change_method = "Email/changes";
            auto changes = co_await connection->call(std::move(change_method), std::move(change_arguments));
            if (!changes) co_return std::unexpected(changes.error());
            auto changed = mapping::strings(*changes, "updated");
            if (!changed) co_return std::unexpected(changed.error());
            updated.insert(changed->begin(), changed->end());
            // Read only to tell new messages from moved ones; an answer without it changes nothing.
            if (auto made = mapping::strings(*changes, "created")) created.insert(made->begin(), made->end());
            const auto* next = changes->find("newState");
            if (next == nullptr || !next->is_string())
                co_return std::unexpected(protocol("JMAP result field is missing"));
            const auto* more = changes->find("hasMoreChanges");
            if (more == nullptr || !more->is_bool())
                co_return std::unexpected(protocol("JMAP change-page marker is missing"));
            // More changes promised from an unchanged state would bring the same page again and
            // again.
            if (*more->as_bool() && *next->as_string() == email_state)
                co_return std::unexpected(protocol("JMAP changes made no progress"));
            email_state = *next->as_string();
            if (!*more->as_bool()) break;
            // Tested after the exit above, so a thousandth page that is also the last is still
            // accepted. If more would follow, the conflict sends the caller to a full listing.
            if (page == max_change_pages) co_return std::unexpected(ProviderError::conflict());
        }
        const auto* new_query = answer->find("newQueryState");
        if (new_query == nullptr || !new_query->is_string())
            co_return std::unexpected(protocol("JMAP result field is missing"));
        query_state = *new_query->as_string();
    } else {
        // Read before the listing and the records, so a message that changes while they are
        // fetched is reported by the next sync as well. Seeing a change twice does no harm; a
        // state taken at the end could skip one.
        auto state = co_await mail::email_state(connection);
        if (!state) co_return std::unexpected(state.error());
        email_state = std::move(*state);
        std::optional<std::string> first_state;
        for (;;) {
            // The position is the number of ids received so far, not a multiple of 200, so a
            // server that returns shorter pages leaves no gap. With 450 messages and full pages
            // the positions are 0, 200 and 400.
            json::Value arguments(json::Value::Object{{"calculateTotal", json::Value(true)},
                                                      {"filter", filter},
                                                      {"limit", json::Value(full_page)},
                                                      {"position", json::Value(added.size())},
                                                      {"sort", newest_first()}});
            auto page = co_await mail::query_page(connection, std::move(arguments), first_state);
            if (!page) co_return std::unexpected(page.error());
            if (!first_state) first_state = page->state;
            const std::uint64_t total = page->total;
            const auto& ids = page->ids;
            if (total > full_limit)
                co_return std::unexpected(
                    protocol("Sync window exceeds 50000 messages; choose a shorter window"));
            // An empty page before the total is reached would repeat the same request forever. An
            // empty mailbox passes, with 0 of 0, and leaves the loop below.
            if (ids.empty() && added.size() < total)
                co_return std::unexpected(protocol("JMAP query made no progress"));
            added.insert(added.end(), ids.begin(), ids.end());
            if (added.size() >= total) break;
        }
        // The state of the first page goes into the token, so the next delta starts from the
        // beginning of this listing.
        query_state = *first_state;
    }

    // A message whose place in the listing changed is reported as changed, not as removed and added.
    // Servers may list extra ids as removed (RFC 8620 section 5.6), Cyrus a message created since the
    // token among them: one created since then is new to the caller and keeps its envelope.
    const std::set<std::string> added_set(added.begin(), added.end());
    // Example: removed a, b, c; added b, c, d; created c. Only b has moved. Afterwards removed
    // holds a, added holds c and d, and b goes to `updated`.
    std::set<std::string> moved;
    for (const auto& id : removed)
        if (added_set.contains(id) && !created.contains(id)) moved.insert(id);
    // `moved` had to be worked out first, since it reads the full `removed` list. `added_set` is a
    // separate copy, so it stays complete while both lists shrink.
    std::erase_if(removed, [&](const std::string& id) { return added_set.contains(id); });
    std::erase_if(added, [&](const std::string& id) { return moved.contains(id); });
    updated.insert(moved.begin(), moved.end());

    contracts::MailSyncBatch batch;
    // Passes a copy, because `added` is needed again below to keep its messages out of the flag
    // updates.
    auto records = co_await mail::get_emails(provider, connection, added);
    if (!records) co_return std::unexpected(records.error());
    for (const auto& record : *records) {
        // The record is newer than the listing, so the message may have left the folder in
        // between.
        if (!in_folder(record, folder.remote_id)) continue;
        // Needed although the query was filtered: with a token the filter uses the older cutoff,
        // while `after` may have moved forward since.
        if (after && record.receivedAt < *after) continue;
        batch.envelopes.push_back(record.envelope(folder));
    }

    const std::set<std::string> still_added(added.begin(), added.end());
    std::vector<std::string> changed;
    // A message that is new in this batch is handled as an envelope, so it must not appear a
    // second time as a flag update.
    for (const auto& id : updated)
        if (!still_added.contains(id)) changed.push_back(id);
    if (!changed.empty()) {
        auto changed_records = co_await mail::get_emails(provider, connection, std::move(changed));
        if (!changed_records) co_return std::unexpected(changed_records.error());
        for (const auto& record : *changed_records) {
            if (!in_folder(record, folder.remote_id)) continue;
            // "Email/changes" takes no filter, so the cutoff has to be applied here. Without it, a
            // flag set on an old message would send an update for something the mirror doesn't
            // hold.
            if (cutoff && record.receivedAt < *cutoff) continue;
            if (after && record.receivedAt < *after) continue;
            batch.flag_updates.push_back(contracts::RemoteFlagsUpdate{
                .remote = RemoteRef{provider->account_id(), record.id, std::nullopt},
                .keywords = record.custom_keywords(),
                .flags = record.flags()});
        }
    }

    batch.removed = std::move(removed);
    // Carries the cutoff on unchanged but takes `after` from this request, so a bound that moved
    // forward can't be taken back with the new token.
    const Token next{.version = 1,
                     .account = account,
                     .folder = folder.remote_id,
                     .window = window,
                     .after = after,
                     .query = std::move(query_state),
                     .email = std::move(email_state),
                     .cutoff = cutoff};
    batch.checkpoint = next.encode();
    // An empty checkpoint must not reach the caller, who would store it and have it refused at the
    // next sync.
    if (batch.checkpoint.empty()) co_return std::unexpected(protocol("Cannot encode JMAP sync token"));
    co_return batch;
}

}  // namespace sync

// Passes no `after`, so the range comes from the window alone. Its checkpoints don't fit a bounded
// sync, nor the other way round, since `fits` wants a bound on both sides or on neither.
contracts::Async<contracts::MailSyncBatch> JmapProvider::sync_folder(RemoteRef folder,
                                                                     std::optional<std::string> checkpoint,
                                                                     contracts::SyncWindow window) {
    auto self = shared(*this);
    co_return co_await sync::sync_mailbox(self, std::move(folder), std::move(checkpoint), window,
                                          std::nullopt);
}

// The days only form the window that a token has to match. The cutoff goes in as `after`, which
// sets the start of a first sync and is applied again to the records of each later one.
contracts::Async<contracts::MailSyncBatch> JmapProvider::sync_folder_bounded(
    RemoteRef folder, std::optional<std::string> checkpoint, contracts::SyncBound bound) {
    auto self = shared(*this);
    const contracts::SyncWindow window = contracts::SyncWindow::Days{bound.days};
    co_return co_await sync::sync_mailbox(self, std::move(folder), std::move(checkpoint), window,
                                          bound.cutoff);
}

}  // namespace quorvane::jmap
