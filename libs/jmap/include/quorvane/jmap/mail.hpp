#pragma once
// The mail steps the operations of the workspace provider share: reading Email records in chunks the
// server accepts, one record by reference, the account's Email state, the fingerprint of a byte
// buffer on the blocking pool, the duplicate probe and the verified import that proves the server
// holds exactly the given bytes. Also the mail synchronisation token and the synchronisation itself.
// Every step takes the connection its caller holds, so a reconnect does not disturb it.

#include "quorvane/jmap/provider.hpp"
#include "quorvane/jmap/transport.hpp"
#include "quorvane/jmap/wire.hpp"

#include <quorvane/contracts/async.hpp>
#include <quorvane/contracts/mail_provider.hpp>
#include <quorvane/json/record.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::jmap {

using ConnectionRef = std::shared_ptr<const transport::Connection>;

// The provider as its own type, kept alive by the operation that asks.
[[nodiscard]] inline std::shared_ptr<JmapProvider> shared(JmapProvider& provider) {
    return std::static_pointer_cast<JmapProvider>(provider.shared_from_this());
}

namespace mail {

// Email records by id, `max_objects_in_get` ids per request, checked against what was asked.
contracts::Async<std::vector<mapping::WireEmail>> get_emails(std::shared_ptr<JmapProvider> provider,
                                                             ConnectionRef connection,
                                                             std::vector<std::string> ids);
// One message's record; NotFound when the server has none.
contracts::Async<mapping::WireEmail> fetch_email(std::shared_ptr<JmapProvider> provider,
                                                 ConnectionRef connection, contracts::RemoteRef message);
// The account's Email state, from an "Email/get" that asks for no record; the arguments of that call
// and the reading of its answer, for a caller that sends it together with other calls.
contracts::Async<std::string> email_state(ConnectionRef connection);
[[nodiscard]] json::Value email_state_arguments();
[[nodiscard]] std::expected<std::string, ProviderError> read_email_state(const json::Value& answer);
// One page of a listing by "Email/query": its ids and total, and the queryState it answered under.
// Every page of one listing must answer under the state of its first: with `expected_state` given,
// another state is Conflict.
struct QueryPage {
    std::vector<std::string> ids;
    std::uint64_t total = 0;
    std::string state;
};
contracts::Async<QueryPage> query_page(ConnectionRef connection, json::Value arguments,
                                       std::optional<std::string> expected_state);
[[nodiscard]] std::expected<QueryPage, ProviderError> read_query_page(
    const json::Value& answer, std::optional<std::string> expected_state);
// SHA-256 of the bytes, computed on the blocking pool.
contracts::Async<contracts::Fingerprint> fingerprint_bytes(contracts::SharedBytes bytes);
// A message of `mailbox` with exactly the request's bytes, found by size and then by fingerprint.
contracts::Async<std::optional<contracts::RemoteRef>> find_duplicate(std::shared_ptr<JmapProvider> provider,
                                                                     ConnectionRef connection,
                                                                     std::string mailbox,
                                                                     contracts::MimeImport request);
// Imports the message unless an identical one is found, and verifies what the server stored.
// Callers hold the provider's write lock.
contracts::Async<contracts::ImportOutcome> import_verified(
    std::shared_ptr<JmapProvider> provider, ConnectionRef connection, contracts::RemoteRef target,
    contracts::MimeImport request, std::optional<std::string> known_state, bool draft);

struct EmailWithState {
    std::optional<mapping::WireEmail> email;  // none when the message does not exist
    std::string state;
};
contracts::Async<EmailWithState> fetch_email_with_state(std::shared_ptr<JmapProvider> provider,
                                                        ConnectionRef connection,
                                                        contracts::RemoteRef message);

// The largest message imported: the server's upload limit, at most 100 MiB.
[[nodiscard]] std::uint64_t upload_cap(const Session& session);

}  // namespace mail

namespace sync {

// The checkpoint of one folder's synchronisation, handed to the caller as JSON text. `after` is the
// lower bound of the call that made it; `cutoff` the receipt-time bound its listing used, which the
// delta passes after it keep.
struct Token {
    std::uint8_t version = 1;
    std::string account;
    std::string folder;
    contracts::SyncWindow window = contracts::SyncWindow::All{};
    std::optional<text::Instant> after;
    std::string query;
    std::string email;
    std::optional<text::Instant> cutoff;

    // Compact JSON, members in field order, absent dates as null.
    [[nodiscard]] std::string encode() const;
    // Object form (any order, unknown members skipped, a repeated member refused, `after` and
    // `cutoff` optional) or array form (`cutoff` may be left off); nothing after the value.
    [[nodiscard]] static std::expected<Token, json::Error> decode(std::string_view text);
    friend bool operator==(const Token&, const Token&) = default;
};

inline constexpr std::size_t max_token_bytes = 16384;

contracts::Async<contracts::MailSyncBatch> sync_mailbox(std::shared_ptr<JmapProvider> provider,
                                                        contracts::RemoteRef folder,
                                                        std::optional<std::string> checkpoint,
                                                        contracts::SyncWindow window,
                                                        std::optional<text::Instant> after);

}  // namespace sync
}  // namespace quorvane::jmap

template <>
struct quorvane::json::Codec<quorvane::jmap::sync::Token> : RecordCodec<quorvane::jmap::sync::Token> {
    using T = quorvane::jmap::sync::Token;
    static constexpr std::string_view name = "Token";
    static constexpr auto fields =
        std::tuple{field("version", &T::version), field("account", &T::account),
                   field("folder", &T::folder),   field("window", &T::window),
                   field("after", &T::after),     field("query", &T::query),
                   field("email", &T::email),     field("cutoff", &T::cutoff, {.default_if_missing = true})};
};
