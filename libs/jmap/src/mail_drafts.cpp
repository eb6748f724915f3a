// Drafts and sending. A draft is written with the verified import, marked "$draft"; a replacement is
// written before the draft it replaces is removed, each step guarded by the state read just before,
// and a retry of an interrupted replacement is recognised by the new bytes' fingerprint. Sending
// stores the message as a verified draft in Drafts and submits it; a submission whose answer was
// lost may have been made, so it is reported as unknown, never as failed.

#include "quorvane/jmap/answers.hpp"
#include "quorvane/jmap/mail.hpp"
#include "quorvane/jmap/mapping.hpp"
#include "quorvane/jmap/provider.hpp"

#include <quorvane/text/utf8.hpp>

namespace quorvane::jmap {

using contracts::RemoteRef;
using session::protocol;

namespace {

constexpr std::size_t max_recipients = 1000;

bool draft_of(const mapping::WireEmail& record, const std::string& mailbox) {
    const auto in = record.mailboxIds.find(mailbox);
    return record.flags().draft && in != record.mailboxIds.end() && in->second;
}

bool in_mailbox(const mapping::WireEmail& record, const std::string& mailbox) {
    const auto in = record.mailboxIds.find(mailbox);
    return in != record.mailboxIds.end() && in->second;
}

bool same_address(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

namespace mail {

contracts::Async<EmailWithState> fetch_email_with_state(std::shared_ptr<JmapProvider> provider,
                                                        ConnectionRef connection, RemoteRef message) {
    if (auto ok = provider->check(message); !ok) co_return std::unexpected(ok.error());
    json::Value arguments(
        json::Value::Object{{"ids", json::Value(json::Value::Array{json::Value(message.remote_id)})},
                            {"properties", email_properties()}});
    std::string method = "Email/get";
    auto answer = co_await connection->call(std::move(method), std::move(arguments));
    if (!answer) co_return std::unexpected(answer.error());
    auto records = wire_emails(*answer);
    if (!records) co_return std::unexpected(records.error());
    if (records->size() > 1 || (records->size() == 1 && records->front().id != message.remote_id))
        co_return std::unexpected(protocol("Email/get returned an unexpected replacement record"));
    const auto* state = answer->find("state");
    if (state == nullptr || !state->is_string())
        co_return std::unexpected(protocol("JMAP result field is missing"));
    EmailWithState out;
    if (!records->empty()) out.email = std::move(records->front());
    out.state = *state->as_string();
    co_return out;
}

}  // namespace mail

contracts::Async<RemoteRef> JmapProvider::save_draft(RemoteRef drafts, contracts::SharedBytes mime,
                                                     std::optional<RemoteRef> replaces) {
    auto self = shared(*this);
    if (auto ok = check(drafts); !ok) co_return std::unexpected(ok.error());
    if (replaces)
        if (auto ok = check(*replaces); !ok) co_return std::unexpected(ok.error());
    auto writing = co_await write_lock_.lock();
    if (!writing) co_return std::unexpected(ProviderError::auth(contracts::AuthKind::SignInRequired));
    auto connection_or = co_await writable();
    if (!connection_or) co_return std::unexpected(connection_or.error());
    ConnectionRef connection = std::move(*connection_or);

    auto fingerprint = co_await mail::fingerprint_bytes(mime);
    if (!fingerprint) co_return std::unexpected(fingerprint.error());
    auto now = text::Instant::from_system(std::chrono::system_clock::now());
    if (!now) co_return std::unexpected(protocol("System clock is out of range"));
    contracts::MimeImport request{.meta = contracts::MessageMeta{.received_at = *now,
                                                                 .flags = contracts::Flags{.draft = true},
                                                                 .keywords = {}},
                                  .mime = mime,
                                  .fingerprint = *fingerprint};
    const std::string& mailbox = drafts.remote_id;

    std::optional<RemoteRef> stored;
    if (!replaces) {
        auto outcome = co_await mail::import_verified(self, connection, drafts, request, std::nullopt, true);
        if (!outcome) co_return std::unexpected(outcome.error());
        stored = outcome->target;
    } else {
        auto previous = co_await mail::fetch_email_with_state(self, connection, *replaces);
        if (!previous) co_return std::unexpected(previous.error());
        if (previous->email && in_mailbox(*previous->email, mailbox)) {
            if (!previous->email->flags().draft) co_return std::unexpected(ProviderError::conflict());
            auto outcome =
                co_await mail::import_verified(self, connection, drafts, request, previous->state, true);
            if (!outcome) co_return std::unexpected(outcome.error());
            stored = outcome->target;
        } else {
            // The previous draft is gone: an interrupted replacement already removed it, so the new
            // bytes must be there.
            auto found = co_await mail::find_duplicate(self, connection, mailbox, request);
            if (!found) co_return std::unexpected(found.error());
            if (!*found) co_return std::unexpected(ProviderError::conflict());
            auto record = co_await mail::fetch_email(self, connection, **found);
            if (!record) co_return std::unexpected(record.error());
            if (!draft_of(*record, mailbox)) co_return std::unexpected(ProviderError::conflict());
            co_return std::move(**found);
        }
    }

    auto record = co_await mail::fetch_email(self, connection, *stored);
    if (!record) co_return std::unexpected(record.error());
    if (!draft_of(*record, mailbox)) co_return std::unexpected(ProviderError::conflict());
    if (!replaces || replaces->remote_id == stored->remote_id) co_return std::move(*stored);

    auto previous = co_await mail::fetch_email_with_state(self, connection, *replaces);
    if (!previous) co_return std::unexpected(previous.error());
    if (!previous->email || !in_mailbox(*previous->email, mailbox)) co_return std::move(*stored);
    if (!previous->email->flags().draft) co_return std::unexpected(ProviderError::conflict());
    std::size_t memberships = 0;
    for (const auto& [id, member] : previous->email->mailboxIds)
        if (member) ++memberships;
    std::string method = "Email/set";
    if (memberships <= 1) {
        json::Value arguments(json::Value::Object{
            {"destroy", json::Value(json::Value::Array{json::Value(replaces->remote_id)})},
            {"ifInState", json::Value(previous->state)}});
        auto answer = co_await connection->call(std::move(method), std::move(arguments));
        if (!answer) co_return std::unexpected(answer.error());
        if (auto ok =
                mail::set_outcome(*answer, "destroyed", "notDestroyed", replaces->remote_id, false, "draft");
            !ok)
            co_return std::unexpected(ok.error());
    } else {
        json::Value::Object patch{{"mailboxIds/" + mapping::pointer(mailbox), json::Value()}};
        json::Value arguments(json::Value::Object{
            {"ifInState", json::Value(previous->state)},
            {"update",
             json::Value(json::Value::Object{{replaces->remote_id, json::Value(std::move(patch))}})}});
        auto answer = co_await connection->call(std::move(method), std::move(arguments));
        if (!answer) co_return std::unexpected(answer.error());
        if (auto ok =
                mail::set_outcome(*answer, "updated", "notUpdated", replaces->remote_id, false, "draft");
            !ok)
            co_return std::unexpected(ok.error());
    }
    co_return std::move(*stored);
}

contracts::Async<contracts::SendReceipt> JmapProvider::send(contracts::SharedBytes mime,
                                                            contracts::SmtpEnvelope envelope,
                                                            bool save_to_sent) {
    auto self = shared(*this);
    bool valid =
        mail::valid_address(envelope.from) && !envelope.to.empty() && envelope.to.size() <= max_recipients;
    for (const auto& to : envelope.to)
        valid = valid && mail::valid_address(to);
    if (!valid) co_return std::unexpected(protocol("Invalid send envelope"));
    auto connection_or = co_await writable();
    if (!connection_or) co_return std::unexpected(connection_or.error());
    ConnectionRef connection = std::move(*connection_or);
    if (!connection->session.supports(capability::submission))
        co_return std::unexpected(ProviderError::unsupported("JMAP mail submission"));
    if (envelope.request_delivery_receipt && !connection->session.supports_delivery_receipts())
        co_return std::unexpected(
            ProviderError::unsupported("This JMAP server does not advertise delivery receipts (DSN)"));

    auto identities_or = co_await identities(connection);
    if (!identities_or) co_return std::unexpected(identities_or.error());
    std::optional<std::string> identity;
    for (const auto& i : *identities_or)
        if (!identity && !i.id.empty() && same_address(i.email, envelope.from)) identity = i.id;
    if (!identity) co_return std::unexpected(ProviderError::auth(contracts::AuthKind::PermissionDenied));

    auto drafts = co_await role_folder(connection, contracts::FolderRole::Drafts);
    if (!drafts) co_return std::unexpected(drafts.error());
    std::optional<contracts::RemoteFolder> sent;
    if (save_to_sent) {
        auto found = co_await role_folder(connection, contracts::FolderRole::Sent);
        if (!found) co_return std::unexpected(found.error());
        sent = std::move(*found);
    }

    auto draft = co_await save_draft(drafts->remote, mime, std::nullopt);
    if (!draft) co_return std::unexpected(draft.error());

    json::Value::Object mail_from{{"email", json::Value(envelope.from)}};
    if (envelope.request_delivery_receipt)
        mail_from["parameters"] = json::Value(json::Value::Object{{"RET", json::Value("HDRS")}});
    json::Value::Array rcpt_to;
    for (const auto& to : envelope.to) {
        json::Value::Object entry{{"email", json::Value(to)}};
        if (envelope.request_delivery_receipt)
            entry["parameters"] =
                json::Value(json::Value::Object{{"NOTIFY", json::Value("SUCCESS,FAILURE,DELAY")}});
        rcpt_to.emplace_back(std::move(entry));
    }
    json::Value::Object submission{
        {"emailId", json::Value(draft->remote_id)},
        {"envelope", json::Value(json::Value::Object{{"mailFrom", json::Value(std::move(mail_from))},
                                                     {"rcptTo", json::Value(std::move(rcpt_to))}})},
        {"identityId", json::Value(*identity)}};
    json::Value::Object arguments{
        {"create", json::Value(json::Value::Object{{"qv", json::Value(std::move(submission))}})}};
    if (sent) {
        json::Value::Object filed{
            {"keywords/$draft", json::Value()},
            {"mailboxIds", json::Value(json::Value::Object{{sent->remote.remote_id, json::Value(true)}})}};
        arguments["onSuccessUpdateEmail"] =
            json::Value(json::Value::Object{{"#qv", json::Value(std::move(filed))}});
    } else {
        arguments["onSuccessDestroyEmail"] = json::Value(json::Value::Array{json::Value("#qv")});
    }
    std::vector<std::string> needs{std::string(capability::submission)};
    std::string method = "EmailSubmission/set";
    auto answer =
        co_await connection->call(std::move(method), json::Value(std::move(arguments)), std::move(needs));
    if (!answer) {
        if (answer.error().get_if<ProviderError::Network>() != nullptr)
            co_return std::unexpected(protocol(
                "Submission status is unknown; check Sent before retrying to avoid duplicate delivery"));
        co_return std::unexpected(answer.error());
    }
    if (auto ok = mail::set_outcome(*answer, "created", "notCreated", "qv", false, "submission"); !ok)
        co_return std::unexpected(ok.error());
    co_return contracts::SendReceipt{.message_id = std::nullopt, .remote = std::move(*draft)};
}

}  // namespace quorvane::jmap
