#include "quorvane/imap/envelopes.hpp"
#include "quorvane/imap/mailbox.hpp"
#include "quorvane/imap/message_ref.hpp"
#include "quorvane/imap/provider.hpp"

#include <quorvane/mime/parse.hpp>
#include <quorvane/mime/parts.hpp>

#include <span>
#include <utility>

namespace quorvane::imap {
namespace mail {

std::expected<contracts::RemoteEnvelope, contracts::ProviderError> envelope_of(
    const protocol::data::Fetch& fetch, const contracts::RemoteRef& folder, contracts::RemoteRef message,
    text::Instant received_at) {
    auto [flags, keywords] = fetch_flags(fetch);
    const std::string* headers = header_section(fetch);
    if (!headers)
        return std::unexpected(contracts::ProviderError::invalid("IMAP server omitted message headers"));
    const contracts::MessageMeta meta{
        .received_at = received_at, .flags = flags, .keywords = std::move(keywords)};
    auto parsed = mime::parse(std::as_bytes(std::span(headers->data(), headers->size())), folder, meta);
    if (!parsed) return std::unexpected(parsed.error());
    const auto size = fetch_size(fetch);
    if (!size) return std::unexpected(contracts::ProviderError::invalid("IMAP server omitted message size"));
    contracts::RemoteEnvelope envelope = std::move(parsed->envelope);
    envelope.remote = std::move(message);
    envelope.size = *size;
    return envelope;
}

}  // namespace mail

namespace {

using contracts::ProviderError;

}  // namespace

contracts::Async<contracts::Bytes> ImapProvider::fetch_mime(contracts::RemoteRef message) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    if (auto checked = check(message); !checked) co_return std::unexpected(checked.error());
    auto ref = mail::parse_message_id(message.remote_id);
    if (!ref) co_return std::unexpected(ref.error());
    // The FETCH goes out with the sign-in and the open; its answer is not taken when the folder
    // turns out to have another UIDVALIDITY (it is a read, BODY.PEEK changes nothing).
    std::vector<protocol::Command> then;
    then.push_back(mail::body_command(ref->uid));
    auto selected =
        co_await mail::select_folder(*this, ref->folder, mail::Access::read_only, std::move(then));
    if (!selected) co_return std::unexpected(selected.error());
    if (selected->uidvalidity != ref->uidvalidity) co_return std::unexpected(ProviderError::not_found());
    co_return co_await mail::fetch_body(selected->session, ref->uid);
}

contracts::Async<contracts::Bytes> ImapProvider::fetch_part(contracts::RemoteRef message,
                                                            std::string part_id) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    auto whole = co_await fetch_mime(std::move(message));
    if (!whole) co_return std::unexpected(whole.error());
    co_return mime::part(std::as_bytes(std::span(whole->data(), whole->size())), part_id);
}

// One session and one FETCH for the body, flags and received time: a migration calls this once per
// message, and a session (TLS, sign-in, mailbox open) costs more than the FETCH itself. The sign-in,
// the open and the FETCH are written together, as fetch_mime does.
contracts::Async<contracts::MimeExport> ImapProvider::export_mime(contracts::RemoteRef message) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    if (auto checked = check(message); !checked) co_return std::unexpected(checked.error());
    auto ref = mail::parse_message_id(message.remote_id);
    if (!ref) co_return std::unexpected(ref.error());
    std::vector<protocol::Command> then;
    then.push_back(mail::body_and_meta_command(ref->uid));
    auto selected =
        co_await mail::select_folder(*this, ref->folder, mail::Access::read_only, std::move(then));
    if (!selected) co_return std::unexpected(selected.error());
    if (selected->uidvalidity != ref->uidvalidity) co_return std::unexpected(ProviderError::not_found());
    auto fetched = co_await mail::fetch_body_and_meta(selected->session, ref->uid);
    if (!fetched) co_return std::unexpected(fetched.error());
    auto [flags, keywords] = mail::fetch_flags(fetched->meta);
    const auto received = mail::internal_date(fetched->meta).value_or(reach_.clock->now());
    co_return contracts::MimeExport{
        .mime = std::move(fetched->body),
        .meta = {.received_at = received, .flags = flags, .keywords = std::move(keywords)}};
}

contracts::Async<std::vector<contracts::RemoteEnvelope>> ImapProvider::fetch_envelopes(
    contracts::RemoteRef folder, std::vector<std::string> message_ids) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    if (auto checked = check(folder); !checked) co_return std::unexpected(checked.error());
    auto selected = co_await mail::select_folder(*this, folder.remote_id, mail::Access::read_only);
    if (!selected) co_return std::unexpected(selected.error());
    std::vector<contracts::RemoteEnvelope> envelopes;
    for (auto& id : message_ids) {
        auto ref = mail::parse_message_id(id);
        if (!ref) co_return std::unexpected(ref.error());
        if (ref->folder != folder.remote_id || ref->uidvalidity != selected->uidvalidity) continue;
        protocol::Command command("UID FETCH");
        command.raw(std::to_string(ref->uid)).raw("(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])");
        protocol::RunBounds bounds(mail::command_limit);
        bounds.fetch_uids = {ref->uid};
        auto fetched = co_await selected->session.run(std::move(command), std::move(bounds));
        if (!fetched) co_return std::unexpected(fetched.error());
        const auto answer = mail::answer_for(fetched->untagged, ref->uid);
        if (!answer) continue;
        auto envelope = mail::envelope_of(*answer, folder, {.account_id = account_id_, .remote_id = id},
                                          mail::internal_date(*answer).value_or(reach_.clock->now()));
        if (!envelope) co_return std::unexpected(envelope.error());
        envelopes.push_back(std::move(*envelope));
    }
    co_return envelopes;
}

}  // namespace quorvane::imap
