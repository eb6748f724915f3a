#include "quorvane/pop3/provider.hpp"

#include <quorvane/contracts/account_guard.hpp>
#include <quorvane/mailconn/submission.hpp>
#include <quorvane/mailconn/verification.hpp>
#include <quorvane/mime/parse.hpp>
#include <quorvane/runtime/timeout.hpp>
#include <quorvane/text/utf8.hpp>

#include <utility>

namespace quorvane::pop3 {
namespace {

using contracts::AccountSettings;
using contracts::ProviderError;
namespace connection = mailconn::connection;

template <class T>
using Async = contracts::Async<T>;

std::optional<std::string> lookup(const AccountSettings& settings, std::string_view key) {
    const auto it = settings.endpoints.find(std::string(key));
    if (it == settings.endpoints.end()) return std::nullopt;
    return it->second;
}

bool is_case(const ProviderError& e, auto tag) {
    return std::holds_alternative<decltype(tag)>(e.value());
}

std::unexpected<ProviderError> unsupported(std::string feature) {
    return std::unexpected(ProviderError::unsupported(std::move(feature)));
}

// The entries of `inventory` after `after` (all of them without one), in inventory order.
Pop3Inventory::const_iterator first_after(const Pop3Inventory& inventory,
                                          const std::optional<std::string>& after) {
    return after ? inventory.upper_bound(*after) : inventory.begin();
}

}  // namespace

std::shared_ptr<Pop3Provider> Pop3Provider::create(contracts::LocalId account_id, tls::Reach reach) {
    return std::shared_ptr<Pop3Provider>(new Pop3Provider(account_id, std::move(reach)));
}

contracts::CapabilitySet Pop3Provider::fixed_capabilities() {
    return contracts::CapabilitySet{.mail = true, .max_message_size = message_limit};
}

asio::awaitable<contracts::CapabilitySet> Pop3Provider::capabilities() {
    co_return fixed_capabilities();
}

contracts::RemoteRef Pop3Provider::inbox_ref() const {
    return contracts::RemoteRef{.account_id = account_id_, .remote_id = std::string(inbox)};
}

text::Instant Pop3Provider::now() const {
    return reach_.clock->now();
}

std::expected<void, ProviderError> Pop3Provider::check(const contracts::RemoteRef& reference) const {
    if (auto own = contracts::check_account(account_id_, reference); !own) return own;
    if (reference.remote_id.empty()) return std::unexpected(ProviderError::not_found());
    return {};
}

std::expected<void, ProviderError> Pop3Provider::check_inbox(const contracts::RemoteRef& folder) const {
    if (auto checked = check(folder); !checked) return checked;
    if (folder.remote_id != inbox) return std::unexpected(ProviderError::not_found());
    return {};
}

Async<contracts::ConnectInfo> Pop3Provider::connect(AccountSettings settings,
                                                    contracts::Credentials credentials) {
    auto self = std::static_pointer_cast<Pop3Provider>(shared_from_this());
    if (settings.kind != contracts::AccountKind::Pop3)
        co_return std::unexpected(protocol("POP3 provider requires a POP3 account"));
    const auto pop3_url = lookup(settings, contracts::endpoint::pop3_url);
    if (!pop3_url) co_return std::unexpected(protocol("Missing POP3 server"));
    auto incoming = connection::endpoint(*pop3_url, "pop3");
    if (!incoming) co_return std::unexpected(incoming.error());
    const auto smtp_url = lookup(settings, contracts::endpoint::smtp_url);
    if (!smtp_url) co_return std::unexpected(protocol("Missing SMTP server"));
    auto outgoing = connection::endpoint(*smtp_url, "smtp");
    if (!outgoing) co_return std::unexpected(outgoing.error());
    if (!mailconn::setting_enabled(lookup(settings, contracts::endpoint::allow_unencrypted)) &&
        (incoming->security == connection::Security::Plain ||
         outgoing->security == connection::Security::Plain))
        co_return std::unexpected(ProviderError::insecure_connection("mail"));
    ConnectionSettings next{.incoming = std::move(*incoming),
                            .outgoing = std::move(*outgoing),
                            .credentials = std::move(credentials)};

    auto stream = co_await sign_in_deadline(next, reach_);
    if (!stream) co_return std::unexpected(stream.error());
    auto listing = co_await rt::with_timeout(connect_inventory_limit, inventory(*stream), reach_.clock);
    if (!listing) co_return std::unexpected(ProviderError::network("POP3 inventory timed out"));
    if (!*listing) co_return std::unexpected(listing->error());
    if (!(*listing)->empty()) {
        // Synchronisation reads headers alone: a server without TOP cannot serve this account.
        const auto& first = (*listing)->begin()->second;
        auto top = co_await stream->multiline("TOP " + std::to_string(first.number) + " 0", header_limit);
        if (!top) {
            if (is_case(top.error(), ProviderError::Invalid{}))
                co_return std::unexpected(ProviderError::unsupported("POP3 header-only TOP retrieval"));
            co_return std::unexpected(top.error());
        }
    }
    co_await stream->quit();

    auto guard = co_await state_lock_.write();
    if (!guard) co_return std::unexpected(ProviderError::network("POP3 command failed"));
    state_ = std::move(next);
    guard->unlock();
    co_return contracts::ConnectInfo{.capabilities = fixed_capabilities()};
}

Async<AccountSettings> Pop3Provider::verify_settings(AccountSettings settings,
                                                     contracts::Credentials credentials) {
    auto self = std::static_pointer_cast<Pop3Provider>(shared_from_this());
    // Each attempt is this provider's own connect; `self` keeps it alive while verification runs.
    connection::ConnectAttempt attempt = [this](AccountSettings candidate, contracts::Credentials given) {
        return connect(std::move(candidate), std::move(given));
    };
    co_return co_await connection::verify_mail_settings(std::move(settings), std::move(credentials), "pop3",
                                                        reach_, std::move(attempt));
}

Async<ConnectionSettings> Pop3Provider::connection_settings() {
    auto self = std::static_pointer_cast<Pop3Provider>(shared_from_this());
    auto guard = co_await state_lock_.read();
    if (!guard) co_return std::unexpected(ProviderError::network("POP3 command failed"));
    if (!state_) co_return std::unexpected(ProviderError::auth(contracts::AuthKind::SignInRequired));
    ConnectionSettings copy = *state_;
    co_return copy;
}

Async<Pop3Stream> Pop3Provider::session() {
    auto self = std::static_pointer_cast<Pop3Provider>(shared_from_this());
    auto settings = co_await connection_settings();
    if (!settings) co_return std::unexpected(settings.error());
    co_return co_await sign_in_deadline(std::move(*settings), reach_);
}

Async<std::optional<std::string>> Pop3Provider::migration_identity() {
    auto self = std::static_pointer_cast<Pop3Provider>(shared_from_this());
    auto settings = co_await connection_settings();
    if (!settings) co_return std::unexpected(settings.error());
    const auto* password = std::get_if<contracts::Credentials::Password>(&settings->credentials.value());
    if (!password) co_return std::unexpected(ProviderError::auth(contracts::AuthKind::SignInRequired));
    co_return "pop3:" + settings->incoming.host + ":" + std::to_string(settings->incoming.port) + ":" +
        std::string(password->username.reveal());
}

Async<std::vector<contracts::RemoteFolder>> Pop3Provider::list_folders() {
    co_return std::vector<contracts::RemoteFolder>{
        contracts::RemoteFolder{.remote = inbox_ref(),
                                .name = "Inbox",
                                .full_path = "Inbox",
                                .role = contracts::FolderRole::Inbox,
                                .is_subscribed = true}};
}

Async<contracts::RemoteFolder> Pop3Provider::create_folder(std::optional<contracts::RemoteRef>, std::string) {
    co_return unsupported("POP3 server folders");
}

Async<void> Pop3Provider::rename_folder(contracts::RemoteRef, std::string) {
    co_return unsupported("POP3 server folders");
}

Async<void> Pop3Provider::delete_folder(contracts::RemoteRef) {
    co_return unsupported("POP3 server folders");
}

Async<contracts::MigrationPage> Pop3Provider::migration_page(contracts::RemoteRef folder,
                                                             std::optional<std::string> cursor) {
    auto self = std::static_pointer_cast<Pop3Provider>(shared_from_this());
    if (auto checked = check_inbox(folder); !checked) co_return std::unexpected(checked.error());
    std::optional<Cursor> position;
    if (cursor) {
        auto read = read_cursor(*cursor);
        if (!read) co_return std::unexpected(read.error());
        position = std::move(*read);
    }
    auto stream = co_await session();
    if (!stream) co_return std::unexpected(stream.error());
    auto listing = co_await inventory(*stream);
    if (!listing) co_return std::unexpected(listing.error());
    co_await stream->quit();

    // The cursor signs only the messages already paged: a message that arrives later does not undo
    // those pages, while one added or removed among them does.
    if (position && (position->folder != inbox ||
                     position->signature != inventory_signature_through(*listing, position->after)))
        co_return std::unexpected(ProviderError::conflict());
    contracts::MigrationPage page;
    auto it = first_after(*listing, position ? std::optional<std::string>(position->after) : std::nullopt);
    for (; it != listing->end() && page.entries.size() < migration_page_size; ++it)
        page.entries.push_back(contracts::RemoteRef{.account_id = account_id_, .remote_id = it->first});
    if (it != listing->end()) {
        const std::string& last = page.entries.back().remote_id;
        page.next =
            write_cursor(Cursor{std::string(inbox), inventory_signature_through(*listing, last), last});
    }
    co_return page;
}

Async<contracts::MailSyncBatch> Pop3Provider::sync_folder(contracts::RemoteRef folder,
                                                          std::optional<std::string> checkpoint,
                                                          contracts::SyncWindow window) {
    auto self = std::static_pointer_cast<Pop3Provider>(shared_from_this());
    std::optional<text::Instant> cutoff;
    std::uint16_t days = 0;
    if (const auto count = window.days()) {
        if (*count == 0) co_return std::unexpected(protocol("Mail period must be positive"));
        const auto start = now().plus(-std::chrono::seconds(std::int64_t{86'400} * *count));
        if (!start) co_return std::unexpected(protocol("Mail period must be positive"));
        const std::int64_t seconds = start->unix_seconds();
        const std::int64_t midnight = seconds - (((seconds % 86'400) + 86'400) % 86'400);
        cutoff = text::Instant::from_unix(midnight);
        days = *count;
    }
    co_return co_await sync_inbox(std::move(folder), std::move(checkpoint), cutoff, days);
}

Async<contracts::MailSyncBatch> Pop3Provider::sync_folder_bounded(contracts::RemoteRef folder,
                                                                  std::optional<std::string> checkpoint,
                                                                  contracts::SyncBound bound) {
    auto self = std::static_pointer_cast<Pop3Provider>(shared_from_this());
    co_return co_await sync_inbox(std::move(folder), std::move(checkpoint), bound.cutoff, bound.days);
}

Async<contracts::MailSyncBatch> Pop3Provider::sync_inbox(contracts::RemoteRef folder,
                                                         std::optional<std::string> checkpoint,
                                                         std::optional<text::Instant> cutoff,
                                                         std::uint16_t days) {
    auto self = std::static_pointer_cast<Pop3Provider>(shared_from_this());
    if (auto checked = check_inbox(folder); !checked) co_return std::unexpected(checked.error());
    const std::optional<std::uint16_t> requested_days = cutoff ? std::optional(days) : std::nullopt;
    std::optional<Checkpoint> stored;
    if (checkpoint) {
        stored = read_checkpoint(*checkpoint);
        if (!stored || checkpoint_mismatch(stored, requested_days, cutoff))
            co_return std::unexpected(ProviderError::conflict());
    }
    auto stream = co_await session();
    if (!stream) co_return std::unexpected(stream.error());
    auto listing = co_await inventory(*stream);
    if (!listing) co_return std::unexpected(listing.error());
    const std::string signature = inventory_signature(*listing);

    std::optional<std::string> after;
    if (stored && stored->signature == signature) after = stored->after;
    contracts::MailSyncBatch batch;
    std::size_t taken = 0;
    const auto received = now();
    for (auto it = first_after(*listing, after); it != listing->end() && taken < sync_batch_size;
         ++it, ++taken) {
        auto envelope = co_await fetch_header(*stream, folder, it->first, it->second, received);
        if (!envelope) co_return std::unexpected(envelope.error());
        if (!cutoff || envelope->received_at >= *cutoff) batch.envelopes.push_back(std::move(*envelope));
        after = it->first;
    }
    co_await stream->quit();
    batch.checkpoint = write_checkpoint(Checkpoint{.folder = std::string(inbox),
                                                   .signature = signature,
                                                   .after = after,
                                                   .days = requested_days,
                                                   .cutoff = cutoff});
    co_return batch;
}

Async<std::vector<contracts::RemoteEnvelope>> Pop3Provider::fetch_envelopes(
    contracts::RemoteRef folder, std::vector<std::string> message_ids) {
    auto self = std::static_pointer_cast<Pop3Provider>(shared_from_this());
    if (auto checked = check(folder); !checked) co_return std::unexpected(checked.error());
    if (message_ids.size() > max_envelope_request)
        co_return std::unexpected(protocol("POP3 header request exceeds its page limit"));
    auto stream = co_await session();
    if (!stream) co_return std::unexpected(stream.error());
    auto listing = co_await inventory(*stream);
    if (!listing) co_return std::unexpected(listing.error());
    std::vector<contracts::RemoteEnvelope> envelopes;
    const auto received = now();
    for (const auto& uid : message_ids) {
        // A message no longer on the server is left out, as every provider answers it.
        const auto found = listing->find(uid);
        if (found == listing->end()) continue;
        auto envelope = co_await fetch_header(*stream, folder, uid, found->second, received);
        if (!envelope) co_return std::unexpected(envelope.error());
        envelopes.push_back(std::move(*envelope));
    }
    co_await stream->quit();
    co_return envelopes;
}

Async<contracts::Bytes> Pop3Provider::retrieve(std::string uid) {
    auto self = std::static_pointer_cast<Pop3Provider>(shared_from_this());
    auto stream = co_await session();
    if (!stream) co_return std::unexpected(stream.error());
    auto listing = co_await inventory(*stream);
    if (!listing) co_return std::unexpected(listing.error());
    const auto found = listing->find(uid);
    if (found == listing->end()) co_return std::unexpected(ProviderError::not_found());
    const InventoryEntry entry = found->second;
    if (entry.size > message_limit) co_return std::unexpected(ProviderError::too_large(message_limit));
    // The whole message through TOP with every body line rather than RETR: servers mark a message
    // seen when it is retrieved with RETR (Dovecot does, whether or not the session is quit), and
    // the source mailbox must stay exactly as it was. The size check below catches a server whose
    // TOP answer differs from the message.
    auto bytes = co_await stream->multiline(
        "TOP " + std::to_string(entry.number) + " " + std::to_string(whole_message_lines), message_limit,
        body_speed_floor);
    if (!bytes) co_return std::unexpected(bytes.error());
    co_await stream->quit();
    if (bytes->size() != entry.size)
        co_return std::unexpected(protocol("POP3 message size differs from its inventory"));
    co_return std::move(*bytes);
}

Async<contracts::Bytes> Pop3Provider::fetch_mime(contracts::RemoteRef message) {
    auto self = std::static_pointer_cast<Pop3Provider>(shared_from_this());
    if (auto checked = check(message); !checked) co_return std::unexpected(checked.error());
    co_return co_await retrieve(message.remote_id);
}

Async<contracts::MimeExport> Pop3Provider::export_mime(contracts::RemoteRef message) {
    auto self = std::static_pointer_cast<Pop3Provider>(shared_from_this());
    if (auto checked = check(message); !checked) co_return std::unexpected(checked.error());
    auto bytes = co_await retrieve(message.remote_id);
    if (!bytes) co_return std::unexpected(bytes.error());
    const auto fallback = now();
    const auto raw = std::as_bytes(std::span(bytes->data(), bytes->size()));
    auto parsed = mime::parse(raw, inbox_ref(), contracts::MessageMeta{.received_at = fallback});
    if (!parsed) co_return std::unexpected(parsed.error());
    std::optional<text::Instant> received;
    if (const auto end = bytes->find("\r\n\r\n"); end != std::string::npos)
        received = received_date(text::to_valid_utf8_lossy(std::string_view(*bytes).substr(0, end)));
    if (!received) received = parsed->envelope.sent_at;
    contracts::MimeExport out{.mime = std::move(*bytes),
                              .meta = contracts::MessageMeta{.received_at = received.value_or(fallback)}};
    co_return out;
}

Async<contracts::Bytes> Pop3Provider::fetch_part(contracts::RemoteRef, std::string) {
    co_return unsupported("POP3 partial message retrieval");
}

Async<std::unique_ptr<contracts::PushStream>> Pop3Provider::subscribe_push(
    std::vector<contracts::RemoteRef>) {
    co_return unsupported("POP3 push");
}

Async<void> Pop3Provider::set_flags(std::vector<contracts::RemoteRef> messages, contracts::FlagsPatch) {
    auto self = std::static_pointer_cast<Pop3Provider>(shared_from_this());
    // POP3 keeps no flags: accepted and dropped, without a server.
    for (const auto& message : messages) {
        if (auto checked = check(message); !checked) co_return std::unexpected(checked.error());
    }
    co_return std::expected<void, ProviderError>{};
}

Async<void> Pop3Provider::set_keywords(std::vector<contracts::RemoteRef>, std::vector<std::string>,
                                       std::vector<std::string>) {
    co_return unsupported("POP3 server keywords");
}

Async<std::vector<contracts::RemoteRef>> Pop3Provider::move_messages(std::vector<contracts::RemoteRef>,
                                                                     contracts::RemoteRef) {
    co_return unsupported("POP3 server moves");
}

Async<std::vector<contracts::RemoteRef>> Pop3Provider::copy_messages(std::vector<contracts::RemoteRef>,
                                                                     contracts::RemoteRef) {
    co_return unsupported("POP3 server copies");
}

Async<void> Pop3Provider::delete_messages(std::vector<contracts::RemoteRef>, bool) {
    co_return unsupported("POP3 source deletion");
}

Async<contracts::RemoteRef> Pop3Provider::save_draft(contracts::RemoteRef, contracts::SharedBytes,
                                                     std::optional<contracts::RemoteRef>) {
    co_return unsupported("POP3 server drafts");
}

// POP3 has no submission of its own: the message goes out through the account's SMTP server with
// the IMAP accounts' submission, under its rules and errors. There is no Sent folder to keep a copy
// in, so `save_to_sent` asks for nothing more and the receipt names no stored message.
Async<contracts::SendReceipt> Pop3Provider::send(contracts::SharedBytes mime,
                                                 contracts::SmtpEnvelope envelope, bool) {
    auto self = std::static_pointer_cast<Pop3Provider>(shared_from_this());
    auto settings = co_await connection_settings();
    if (!settings) co_return std::unexpected(settings.error());
    auto submitted = co_await mailconn::smtp::submit_message(std::move(settings->outgoing),
                                                             std::move(settings->credentials), reach_,
                                                             std::move(mime), std::move(envelope));
    if (!submitted) co_return std::unexpected(submitted.error());
    co_return contracts::SendReceipt{};
}

Async<std::vector<contracts::RemoteRef>> Pop3Provider::search(contracts::SearchQuery) {
    co_return unsupported("POP3 server search");
}

Async<contracts::ImportOutcome> Pop3Provider::import_mime(contracts::RemoteRef, contracts::MimeImport) {
    co_return unsupported("POP3 source-only account import");
}

}  // namespace quorvane::pop3
