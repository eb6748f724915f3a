// Importing one message so that the server provably holds exactly its bytes: the bytes are checked
// against their fingerprint, the mailbox is probed for an identical message (size first, then the
// downloaded bytes' SHA-256), the upload and "Email/import" are guarded by the Email state read
// before the probe, and the created message is downloaded again and fingerprinted. A retry after a
// lost answer finds the earlier copy through the probe or the server's "alreadyExists".

#include "quorvane/jmap/answers.hpp"
#include "quorvane/jmap/collections.hpp"
#include "quorvane/jmap/mail.hpp"
#include "quorvane/jmap/mapping.hpp"
#include "quorvane/jmap/provider.hpp"

#include <quorvane/contracts/mail_keyword.hpp>
#include <quorvane/httpkit/transport.hpp>
#include <quorvane/mime/parse.hpp>
#include <quorvane/runtime/blocking.hpp>

#include <algorithm>
#include <limits>

namespace quorvane::jmap {

using contracts::ImportKind;
using contracts::ImportOutcome;
using contracts::MimeImport;
using contracts::RemoteRef;
using session::protocol;

namespace {

constexpr std::uint64_t probe_page = 200;
constexpr std::uint64_t candidate_limit = 1000;
constexpr std::uint64_t fingerprint_budget = 209715200;

// The upload of the message bytes, sent once: its blob id once the answer names this account and
// this many bytes.
contracts::Async<std::string> upload(ConnectionRef connection, contracts::SharedBytes bytes) {
    if (bytes.size() > mail::upload_cap(connection->session))
        co_return std::unexpected(ProviderError::too_large(mail::upload_cap(connection->session)));
    auto target = connection->session.upload_url();
    if (!target) co_return std::unexpected(target.error());
    http::Request request = connection->client->request("POST", target->href(), transport::max_json_bytes,
                                                        httpkit::Transfer::large);
    request.headers.push_back({"Content-Type", "message/rfc822"});
    request.shared_body = bytes.buffer();
    transport::authenticate(request, connection->credentials);
    auto answer = co_await transport::send_once(connection->client, std::move(request));
    if (!answer) co_return std::unexpected(transport::failure(answer.error(), transport::max_json_bytes));
    auto value = transport::json(*answer, connection->client->clock().now());
    if (!value) co_return std::unexpected(value.error());
    const auto* account = value->find("accountId");
    const auto* size = value->find("size");
    if (account == nullptr || !account->is_string() ||
        *account->as_string() != connection->session.account_id || size == nullptr || !size->is_u64() ||
        *size->as_u64() != bytes.size())
        co_return std::unexpected(protocol("Upload response does not match the message or account"));
    const auto* blob = value->find("blobId");
    if (blob == nullptr || !blob->is_string() || blob->as_string()->empty())
        co_return std::unexpected(protocol("Upload returned no blob ID"));
    co_return *blob->as_string();
}

// Whether the stored message `record` would pass as the copy of a source message with `meta`, as the
// migration's verification compares them.
bool carries(const mapping::WireEmail& record, const contracts::MessageMeta& meta) {
    const contracts::MessageMeta stored{
        .received_at = record.receivedAt, .flags = record.flags(), .keywords = record.custom_keywords()};
    return contracts::passes_as_copy(meta, stored);
}

// Whether the caller records the message `id` as the copy of a twin of this message.
bool held_by_twin(const MimeImport& request, std::string_view id) {
    return std::ranges::any_of(request.twins,
                               [&](const MimeImport::Twin& twin) { return twin.copy.remote_id == id; });
}

// Whether the caller knows the message `id` as the copy of another source message: then it is not
// this one's, whatever its bytes, unless it is a twin's copy that the flags may show to be this one's.
bool is_copy_of_another(const MimeImport& request, std::string_view id) {
    return !held_by_twin(request, id) &&
           std::ranges::any_of(request.copies_of_others,
                               [&](const RemoteRef& copy) { return copy.remote_id == id; });
}

// What a stored message of the request's size is to this message, before its bytes are read.
enum class Claim : std::uint8_t {
    own,     // it carries this message's flags and received time: the first with the bytes is the copy
    other,   // a twin's copy, or what carries a twin's flags and received time and not this one's
    likely,  // the bytes decide, after every stored message that carries this message's flags
};

Claim claim_of(const mapping::WireEmail& record, const MimeImport& request) {
    const bool mine = carries(record, request.meta);
    if (held_by_twin(request, record.id)) {
        // A twin holds it but cannot pass with it: it is this message's when its flags say so.
        const bool holders_pass = std::ranges::any_of(request.twins, [&](const MimeImport::Twin& twin) {
            return twin.copy.remote_id == record.id && carries(record, twin.meta);
        });
        return mine && !holders_pass ? Claim::own : Claim::other;
    }
    if (mine) return Claim::own;
    const bool twins = std::ranges::any_of(
        request.twins, [&](const MimeImport::Twin& twin) { return carries(record, twin.meta); });
    return twins ? Claim::other : Claim::likely;
}

// The downloaded bytes of a record have the request's fingerprint.
contracts::Async<bool> holds_bytes(ConnectionRef connection, const mapping::WireEmail& record,
                                   contracts::Fingerprint wanted) {
    auto bytes = co_await connection->download(record.blobId, record.size);
    if (!bytes) co_return std::unexpected(bytes.error());
    auto fingerprint = co_await mail::fingerprint_bytes(contracts::SharedBytes(std::move(*bytes)));
    if (!fingerprint) co_return std::unexpected(fingerprint.error());
    co_return *fingerprint == wanted;
}

// The arguments of the probe's query page at `position`: messages of exactly the length.
json::Value probe_arguments(const std::string& mailbox, std::uint64_t length, std::uint64_t position) {
    json::Value filter(json::Value::Object{{"inMailbox", json::Value(mailbox)},
                                           {"maxSize", json::Value(length + 1)},
                                           {"minSize", json::Value(length)}});
    return json::Value(json::Value::Object{{"calculateTotal", json::Value(true)},
                                           {"filter", std::move(filter)},
                                           {"limit", json::Value(probe_page)},
                                           {"position", json::Value(position)}});
}

// The duplicate probe; `first`, when given, is the first page's answer, already read in the request
// that read the Email state. Stored messages of the request's size are read in pages; those that
// carry this message's flags and received time have their bytes compared at once, the first with the
// same bytes ending the probe. Two source messages with the same bytes but other flags (twins) then
// each find the copy that carries their own, whatever order they come in. The others are compared
// after the last page, in the server's order: a message whose flags changed since its copy was made
// still finds that copy (and the caller sees the flags differ).
contracts::Async<std::optional<RemoteRef>> probe_mailbox(std::shared_ptr<JmapProvider> provider,
                                                         ConnectionRef connection, std::string mailbox,
                                                         MimeImport request,
                                                         std::optional<mail::QueryPage> first) {
    const std::uint64_t length = request.mime.size();
    std::uint64_t position = 0;
    std::uint64_t budget = 0;
    std::optional<std::string> query_state;
    // Downloads a candidate's bytes within the budget: whether they are the request's.
    auto same_bytes = [&](const mapping::WireEmail& record) -> contracts::Async<bool> {
        budget = record.size > std::numeric_limits<std::uint64_t>::max() - budget
                     ? std::numeric_limits<std::uint64_t>::max()
                     : budget + record.size;
        if (budget > fingerprint_budget)
            co_return std::unexpected(
                protocol("Fingerprint verification budget exceeded; import was not attempted"));
        co_return co_await holds_bytes(connection, record, request.fingerprint);
    };
    std::vector<mapping::WireEmail> later;
    for (;;) {
        std::expected<mail::QueryPage, ProviderError> page;
        if (first) {
            page = std::move(*first);
            first.reset();
        } else {
            auto arguments = probe_arguments(mailbox, length, position);
            page = co_await mail::query_page(connection, std::move(arguments), query_state);
        }
        if (!page) co_return std::unexpected(page.error());
        if (!query_state) query_state = page->state;
        const std::uint64_t total = page->total;
        if (total > candidate_limit)
            co_return std::unexpected(protocol("Too many fingerprint candidates; import was not attempted"));
        auto ids = std::move(page->ids);
        const std::uint64_t page_size = ids.size();
        // The copies of other source messages are passed over whatever they hold: their records
        // are not read.
        std::erase_if(ids, [&](const std::string& id) { return is_copy_of_another(request, id); });
        auto records = co_await mail::get_emails(provider, connection, std::move(ids));
        if (!records) co_return std::unexpected(records.error());
        for (auto& record : *records) {
            if (record.size != length) continue;
            const Claim claim = claim_of(record, request);
            if (claim == Claim::other) continue;
            if (claim == Claim::likely) {
                later.push_back(std::move(record));
                continue;
            }
            auto same = co_await same_bytes(record);
            if (!same) co_return std::unexpected(same.error());
            if (*same)
                co_return std::optional<RemoteRef>(
                    RemoteRef{provider->account_id(), record.id, std::nullopt});
        }
        position += page_size;
        if (position >= total) break;
        if (page_size == 0) co_return std::unexpected(protocol("JMAP fingerprint query made no progress"));
    }
    for (const auto& record : later) {
        auto same = co_await same_bytes(record);
        if (!same) co_return std::unexpected(same.error());
        if (*same)
            co_return std::optional<RemoteRef>(RemoteRef{provider->account_id(), record.id, std::nullopt});
    }
    co_return std::optional<RemoteRef>{};
}

// The created message's record from the "Email/get" sent with the import, which names it by its
// creation id: none when the server answered that call otherwise (a server that does not resolve
// creation ids in "ids" finds nothing or refuses the call), so that the caller reads it on its own.
std::expected<std::optional<mapping::WireEmail>, ProviderError> read_back(
    const transport::Connection::CallResult& answer, const std::string& id) {
    if (!answer) return std::optional<mapping::WireEmail>{};
    auto records = mail::wire_emails(*answer);
    if (!records) return std::unexpected(records.error());
    if (records->empty()) return std::optional<mapping::WireEmail>{};
    if (records->size() != 1 || records->front().id != id)
        return std::unexpected(protocol("Email/get returned unexpected or duplicate records"));
    return std::optional<mapping::WireEmail>(std::move(records->front()));
}

}  // namespace

namespace mail {

std::expected<QueryPage, ProviderError> read_query_page(const json::Value& answer,
                                                        std::optional<std::string> expected_state) {
    const auto* state = answer.find("queryState");
    if (state == nullptr || !state->is_string())
        return std::unexpected(protocol("JMAP result field is missing"));
    if (expected_state && *expected_state != *state->as_string())
        return std::unexpected(ProviderError::conflict());
    auto ids = mapping::strings(answer, "ids");
    if (!ids) return std::unexpected(ids.error());
    const auto* total = answer.find("total");
    if (total == nullptr || !total->is_u64()) return std::unexpected(protocol("JMAP query total is missing"));
    return QueryPage{.ids = std::move(*ids), .total = *total->as_u64(), .state = *state->as_string()};
}

contracts::Async<QueryPage> query_page(ConnectionRef connection, json::Value arguments,
                                       std::optional<std::string> expected_state) {
    std::string method = "Email/query";
    auto answer = co_await connection->call(std::move(method), std::move(arguments));
    if (!answer) co_return std::unexpected(answer.error());
    co_return read_query_page(*answer, std::move(expected_state));
}

contracts::Async<contracts::Fingerprint> fingerprint_bytes(contracts::SharedBytes bytes) {
    auto work = [bytes]() -> std::expected<contracts::Fingerprint, ProviderError> {
        return contracts::Fingerprint::sha256(bytes.view());
    };
    co_return co_await rt::blocking_or(std::move(work), protocol("Fingerprint worker stopped"));
}

contracts::Async<std::optional<RemoteRef>> find_duplicate(std::shared_ptr<JmapProvider> provider,
                                                          ConnectionRef connection, std::string mailbox,
                                                          MimeImport request) {
    co_return co_await probe_mailbox(std::move(provider), std::move(connection), std::move(mailbox),
                                     std::move(request), std::nullopt);
}

contracts::Async<ImportOutcome> import_verified(std::shared_ptr<JmapProvider> provider,
                                                ConnectionRef connection, RemoteRef target,
                                                MimeImport request, std::optional<std::string> known_state,
                                                bool draft) {
    const std::uint64_t cap = upload_cap(connection->session);
    if (request.mime.size() > cap) co_return std::unexpected(ProviderError::too_large(cap));

    // The parser only reads the shared, immutable buffer; its verdict and fingerprint are all we use.
    // A caller that parsed and hashed these bytes itself (the migration does, before it stages them)
    // is not made to wait for the same work twice.
    if (!request.checked_by_caller) {
        auto verify = [bytes = request.mime, reference = target,
                       meta = request.meta]() -> std::expected<contracts::Fingerprint, ProviderError> {
            contracts::MessageMeta keywords_only{
                .received_at = meta.received_at, .flags = {}, .keywords = meta.keywords};
            auto parsed = mime::parse(bytes.span(), reference, keywords_only);
            if (!parsed) return std::unexpected(parsed.error());
            return contracts::Fingerprint::sha256(bytes.view());
        };
        auto fingerprint =
            co_await rt::blocking_or(std::move(verify), protocol("MIME verification worker stopped"));
        if (!fingerprint) co_return std::unexpected(fingerprint.error());
        if (*fingerprint != request.fingerprint)
            co_return std::unexpected(protocol("Import fingerprint does not match the MIME bytes"));
    }

    // The state is read before the probe; without a known state both go in one request, the state
    // first, so that the server answers them in that order.
    std::string state;
    std::optional<QueryPage> first_page;
    if (known_state) {
        state = *known_state;
    } else {
        std::vector<transport::Connection::Invocation> state_and_probe;
        state_and_probe.push_back({"Email/get", email_state_arguments()});
        state_and_probe.push_back({"Email/query", probe_arguments(target.remote_id, request.mime.size(), 0)});
        auto answers = co_await connection->calls(std::move(state_and_probe));
        if (!answers) co_return std::unexpected(answers.error());
        if (!(*answers)[0]) co_return std::unexpected((*answers)[0].error());
        auto read = read_email_state(*(*answers)[0]);
        if (!read) co_return std::unexpected(read.error());
        state = std::move(*read);
        if (!(*answers)[1]) {
            // Cyrus refuses a query of a mailbox it does not hold.
            auto refused = co_await collections::unless_gone(
                connection, collections::Kind::mailbox, target.remote_id, std::move((*answers)[1].error()));
            co_return std::unexpected(std::move(refused));
        }
        auto page = read_query_page(*(*answers)[1], std::nullopt);
        if (!page) co_return std::unexpected(page.error());
        first_page = std::move(*page);
    }

    auto found =
        co_await probe_mailbox(provider, connection, target.remote_id, request, std::move(first_page));
    if (!found) {
        auto refused = co_await collections::unless_gone(connection, collections::Kind::mailbox,
                                                         target.remote_id, std::move(found.error()));
        co_return std::unexpected(std::move(refused));
    }
    if (*found) {
        if (draft) {
            auto record = co_await fetch_email(provider, connection, **found);
            if (!record) co_return std::unexpected(record.error());
            if (!record->flags().draft) co_return std::unexpected(ProviderError::conflict());
        }
        co_return ImportOutcome{ImportKind::AlreadyPresent, std::move(**found)};
    }

    auto blob = co_await upload(connection, request.mime);
    if (!blob) co_return std::unexpected(blob.error());

    auto keywords = mapping::keywords(request.meta.flags, request.meta.keywords);
    if (!keywords) co_return std::unexpected(keywords.error());
    json::Value spec(json::Value::Object{
        {"blobId", json::Value(*blob)},
        {"keywords", std::move(*keywords)},
        {"mailboxIds", json::Value(json::Value::Object{{target.remote_id, json::Value(true)}})},
        {"receivedAt", utc_date_value(request.meta.received_at)}});
    json::Value arguments(
        json::Value::Object{{"emails", json::Value(json::Value::Object{{"qv", std::move(spec)}})},
                            {"ifInState", json::Value(state)}});
    // The created message is read back in the same request, named by its creation id (RFC 8620
    // section 5.3); the import's answer is judged first, as if it had come alone.
    json::Value read_back_arguments(json::Value::Object{
        {"ids", json::Value(json::Value::Array{json::Value("#qv")})}, {"properties", email_properties()}});
    std::vector<transport::Connection::Invocation> import_and_read;
    import_and_read.push_back({"Email/import", std::move(arguments)});
    import_and_read.push_back({"Email/get", std::move(read_back_arguments)});
    auto answers = co_await connection->calls(std::move(import_and_read));
    if (!answers) co_return std::unexpected(answers.error());
    auto& answer = (*answers)[0];
    if (!answer) co_return std::unexpected(answer.error());

    std::optional<std::string> existing;
    const auto* refused = answer->find("notCreated");
    const auto* refusal = refused != nullptr && refused->is_object() ? refused->find("qv") : nullptr;
    if (refusal != nullptr) {
        const auto* type = refusal->find("type");
        if (type == nullptr || !type->is_string() || *type->as_string() != "alreadyExists") {
            // A mailbox deleted meanwhile is NotFound; any other refusal is this message's own failure.
            auto refused = co_await collections::refusal(connection, collections::Kind::mailbox,
                                                         target.remote_id, "message", *refusal);
            co_return std::unexpected(std::move(refused));
        }
        const auto* id = refusal->find("existingId");
        if (id == nullptr || !id->is_string())
            co_return std::unexpected(protocol("JMAP result field is missing"));
        existing = *id->as_string();
    }

    if (!existing) {
        const auto* created = answer->find("created");
        std::optional<json::Value> entry;
        if (created != nullptr && created->is_object())
            if (const auto* e = created->find("qv")) entry = *e;
        auto confirmed = created_or_invalid(std::move(entry));
        if (!confirmed) co_return std::unexpected(confirmed.error());
        const auto* id = confirmed->find("id");
        if (id == nullptr || !id->is_string())
            co_return std::unexpected(protocol("JMAP result field is missing"));
        RemoteRef made{provider->account_id(), *id->as_string(), std::nullopt};
        if (auto ok = provider->check(made); !ok) co_return std::unexpected(ok.error());
        auto record = read_back((*answers)[1], made.remote_id);
        if (!record) co_return std::unexpected(record.error());
        if (!*record) {
            auto fetched = co_await fetch_email(provider, connection, made);
            if (!fetched) co_return std::unexpected(fetched.error());
            *record = std::move(*fetched);
        }
        auto same = co_await holds_bytes(connection, **record, request.fingerprint);
        if (!same) co_return std::unexpected(same.error());
        // The altered copy stays; naming it lets the caller keep a retry from storing another.
        if (!*same)
            co_return std::unexpected(
                protocol("Target changed the MIME bytes; do not remove the source message").leaving(made));
        co_return ImportOutcome{ImportKind::Imported, std::move(made)};
    }

    // The server keeps one message per content: the one it names may already be another source
    // message's copy, and is this one's as well once its bytes are proven the same. The answer says
    // so, for only the server's word may make two source messages share a copy.
    RemoteRef present{provider->account_id(), *existing, std::nullopt};
    auto record = co_await fetch_email(provider, connection, present);
    if (!record) co_return std::unexpected(record.error());
    if (record->size != request.mime.size()) co_return std::unexpected(ProviderError::conflict());
    auto same = co_await holds_bytes(connection, *record, request.fingerprint);
    if (!same) co_return std::unexpected(same.error());
    if (!*same) co_return std::unexpected(ProviderError::conflict());
    if (draft && !record->flags().draft) co_return std::unexpected(ProviderError::conflict());
    const auto in = record->mailboxIds.find(target.remote_id);
    if (in != record->mailboxIds.end() && in->second)
        co_return ImportOutcome{
            .kind = ImportKind::AlreadyPresent, .target = present, .one_per_content = true};
    json::Value patch(
        json::Value::Object{{"mailboxIds/" + mapping::pointer(target.remote_id), json::Value(true)}});
    std::vector<RemoteRef> one{present};
    auto added = co_await provider->patch_emails(connection, std::move(one), std::move(patch));
    if (!added) co_return std::unexpected(added.error());
    co_return ImportOutcome{
        .kind = ImportKind::Imported, .target = std::move(present), .one_per_content = true};
}

}  // namespace mail

contracts::Async<ImportOutcome> JmapProvider::import_mime(RemoteRef folder, MimeImport message) {
    auto self = shared(*this);
    if (auto ok = check(folder); !ok) co_return std::unexpected(ok.error());
    auto writing = co_await write_lock_.lock();
    if (!writing) co_return std::unexpected(ProviderError::auth(contracts::AuthKind::SignInRequired));
    auto connection = co_await writable();
    if (!connection) co_return std::unexpected(connection.error());
    co_return co_await mail::import_verified(self, std::move(*connection), std::move(folder),
                                             std::move(message), std::nullopt, false);
}

}  // namespace quorvane::jmap
