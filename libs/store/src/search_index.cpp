// The search document of a message, the insertion of a new message row with its thread and full-text
// entry, and the test for local work that still depends on a message.

#include <quorvane/store/messages.hpp>

#include <quorvane/store/local_ids.hpp>
#include <quorvane/store/outbound_operations.hpp>
#include <quorvane/store/records/conventions.hpp>
#include <quorvane/store/row_values.hpp>
#include <quorvane/store/statements.hpp>
#include <quorvane/store/transfer_targets.hpp>
#include <quorvane/text/utf8.hpp>

#include <string>
#include <utility>

#include <locale.h>
#include <wctype.h>

namespace quorvane::store {

records::SearchDocument records::SearchDocument::from_envelope(const contracts::RemoteEnvelope& envelope,
                                                               std::string body) {
    std::string names;
    for (const auto& attachment : envelope.attachments) {
        if (!attachment.filename) continue;
        if (!names.empty()) names += ' ';
        names += *attachment.filename;
    }
    return SearchDocument{.subject = envelope.subject,
                          .from_text = messages::address_texts(envelope.from),
                          .to_text = messages::address_texts(envelope.to),
                          .body = std::move(body),
                          .attachment_names = std::move(names)};
}

namespace messages {

namespace {

// Runs under a transaction that a failure leaves to the caller, so every step returns at once.
std::expected<void, StoreError> run_statement(std::expected<std::int64_t, sqlite::Error> ran) {
    if (!ran) return std::unexpected(StoreError(std::move(ran.error())));
    return {};
}

}  // namespace

std::string lower_case(std::string_view text) {
    // glibc's C.UTF-8 locale carries the Unicode simple lower-case mapping whatever locale the program
    // runs in. U+0130 (capital I with dot above) is the one letter whose full mapping differs from its
    // simple one: it lower-cases to "i" followed by U+0307.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    std::string out;
    out.reserve(text.size());
    bool previous_letter = false;
    while (!text.empty()) {
        const std::string_view before = text;
        const auto c = text::decode_next(text);
        if (!c) {
            // A subject is UTF-8 by the time it reaches the store; a stray byte is kept as it is.
            out += before.front();
            text = before.substr(1);
            previous_letter = false;
            continue;
        }
        const bool letter = utf8 != locale_t{} && iswalpha_l(static_cast<wint_t>(*c), utf8);
        if (*c == 0x130) {
            out += "i\xCC\x87";
        } else if (*c == 0x3A3 && utf8 != locale_t{}) {
            // Capital sigma ends a word as final sigma: after a letter and before none (Unicode's
            // Final_Sigma condition, with letters standing for cased characters).
            std::string_view after = text;
            const auto next = text::decode_next(after);
            const bool ends_word = previous_letter && !(next && iswalpha_l(static_cast<wint_t>(*next), utf8));
            text::append_utf8(out, ends_word ? U'\u03C2' : U'\u03C3');
        } else if (*c < 0x80) {
            out += static_cast<char>(*c >= 'A' && *c <= 'Z' ? *c + 32 : *c);
        } else {
            const auto lower =
                utf8 == locale_t{} ? *c : static_cast<char32_t>(towlower_l(static_cast<wint_t>(*c), utf8));
            text::append_utf8(out, lower);
        }
        previous_letter = letter;
    }
    return out;
}

std::expected<contracts::LocalId, StoreError> insert_message(
    sqlite::Connection& connection, contracts::LocalId account, contracts::LocalId folder,
    const MessageImport& content, const contracts::RemoteEnvelope& envelope, const SearchDocument& document,
    std::optional<std::string> remote_id) {
    const std::int64_t received_seconds = content.received_at.unix_seconds();
    if (auto thread = run_statement(statements::execute(
            connection, "INSERT INTO threads(account_id,subject_norm,newest_at) VALUES(?1,?2,?3)", account,
            lower_case(envelope.subject), received_seconds));
        !thread) {
        return std::unexpected(std::move(thread.error()));
    }
    const std::int64_t thread_id = connection.last_insert_rowid();

    // Ids come from the store's counter, never from SQLite's choice, which would hand the id of a
    // deleted newest message out again.
    auto id = ids::next_local_id(connection, ids::LocalIdSequence::Draft);
    if (!id) return std::unexpected(std::move(id.error()));

    std::optional<std::int64_t> sent_seconds;
    if (envelope.sent_at) sent_seconds = envelope.sent_at->unix_seconds();
    const auto& flags = content.flags;
    auto inserted = statements::execute(
        connection,
        "INSERT INTO "
        "messages(account_id,folder_id,fingerprint,message_id,thread_id,blob_hash,size,received_at,"
        "sent_at,from_json,to_json,cc_json,bcc_json,reply_to_json,subject,snippet,seen,flagged,answered,"
        "forwarded,draft,deleted,junk,importance,keywords_json,has_attachments,attachments_json,body_cached,"
        "id) "
        "VALUES(?1,?2,?3,?4,?5,?3,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,?23,?24,"
        "?25,?26,1,?27)",
        account, folder, content.fingerprint, envelope.message_id, thread_id,
        static_cast<std::int64_t>(content.mime.size()), received_seconds, sent_seconds,
        records::to_json(envelope.from), records::to_json(envelope.to), records::to_json(envelope.cc),
        records::to_json(envelope.bcc), records::to_json(envelope.reply_to), envelope.subject,
        envelope.snippet, flags.seen, flags.flagged, flags.answered, flags.forwarded, flags.draft,
        flags.deleted, flags.junk, transfer_projection::importance_value(envelope.importance),
        records::to_json(content.keywords), envelope.has_attachments, records::to_json(envelope.attachments),
        *id);
    if (!inserted) return std::unexpected(StoreError(std::move(inserted.error())));

    // Every row keeps the texts it was indexed with, a message stored only here included: its entry
    // can then be removed exactly, whatever a later parse of its MIME would give.
    const records::MessageSidecar sidecar{.received_at = content.received_at, .index = document};
    if (auto named = run_statement(
            statements::execute(connection, "UPDATE messages SET remote_id=?1,sidecar_json=?3 WHERE id=?2",
                                remote_id ? *remote_id : id->to_string(), *id, records::to_json(sidecar)));
        !named) {
        return std::unexpected(std::move(named.error()));
    }
    if (auto indexed = index_search_document(connection, *id, document); !indexed) {
        return std::unexpected(std::move(indexed.error()));
    }
    return *id;
}

std::expected<bool, StoreError> message_is_busy(sqlite::Connection& connection, contracts::LocalId message) {
    static const std::string sql =
        "SELECT m.in_flight_job_id IS NOT NULL OR json_extract(m.sidecar_json,'$.draft') IS NOT NULL\n"
        "         OR EXISTS(SELECT 1 FROM local_ops WHERE account_id=m.account_id AND " +
        std::string(outbound::outbound_ready_sql) +
        ")\n"
        "         OR EXISTS(SELECT 1 FROM job_items i JOIN jobs j ON j.id=i.job_id WHERE\n"
        "            j.state NOT IN ('done','cancelled') AND (i.local_id=m.id OR "
        "i.fingerprint=m.fingerprint))\n"
        "         OR EXISTS(SELECT 1 FROM jobs WHERE state NOT IN ('done','cancelled') AND\n"
        "            (CAST(json_extract(source_json,'$.account_id') AS TEXT)=CAST(m.account_id AS TEXT)\n"
        "            OR CAST(json_extract(target_json,'$.account_id') AS TEXT)=CAST(m.account_id AS TEXT)))\n"
        "         FROM messages m WHERE m.id=?1";
    auto row = statements::query_row<bool>(connection, sql, message);
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    return std::get<0>(*row);
}

}  // namespace messages

}  // namespace quorvane::store
