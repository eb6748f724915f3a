// Sending for IMAP accounts: the message goes out through the account's SMTP server, then a copy is
// kept in Sent when the account has one. Keeping the copy never turns a sent message into a failure.

#include "quorvane/imap/provider.hpp"

#include <quorvane/mailconn/submission.hpp>

#include <algorithm>

namespace quorvane::imap {

contracts::Async<contracts::SendReceipt> ImapProvider::send(contracts::SharedBytes mime,
                                                            contracts::SmtpEnvelope envelope,
                                                            bool save_to_sent) {
    using contracts::ProviderError;
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    // The envelope is judged before the settings: a bad one is refused even when not connected.
    if (!mailconn::smtp::is_valid_envelope(envelope))
        co_return std::unexpected(ProviderError::invalid("Invalid SMTP envelope"));
    auto settings = co_await connection_settings();
    if (!settings) co_return std::unexpected(settings.error());
    contracts::Credentials credentials{
        contracts::Credentials::Password{settings->username, settings->password}};
    auto submitted = co_await mailconn::smtp::submit_message(settings->outgoing, std::move(credentials),
                                                             reach_, mime, std::move(envelope));
    if (!submitted) co_return std::unexpected(submitted.error());

    contracts::SendReceipt receipt;
    if (!save_to_sent) co_return receipt;
    // The message has gone out; nothing from here on may turn that into a failure.
    auto listing = co_await list_folders();
    if (!listing) co_return receipt;
    const auto sent = std::find_if(listing->begin(), listing->end(), [](const contracts::RemoteFolder& f) {
        return f.role == contracts::FolderRole::Sent;
    });
    if (sent == listing->end()) co_return receipt;
    contracts::MessageMeta meta{.received_at = reach_.clock->now(), .flags = {.seen = true}, .keywords = {}};
    auto request = contracts::MimeImport::of(std::move(meta), std::move(mime));
    auto stored = co_await import_mime(sent->remote, std::move(request));
    if (stored) receipt.remote = std::move(stored->target);
    co_return receipt;
}

}  // namespace quorvane::imap
