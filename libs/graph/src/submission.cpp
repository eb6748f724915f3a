// Drafts and their submission on a desktop account. Graph cannot be asked twice to upload a draft
// or to send one without the risk of a second copy or a second delivery, so each of these requests
// is guarded by a marker in the state store, keyed by the SHA-256 of the MIME bytes: reserved
// before the request, completed once the answer was read and found right. A marker that stays
// reserved stops every later attempt; the user looks at the mailbox instead.

#include "quorvane/graph/provider.hpp"

#include <quorvane/contracts/identity.hpp>
#include <quorvane/mime/parse.hpp>
#include <quorvane/text/ascii.hpp>
#include <quorvane/text/base64.hpp>

#include <chrono>
#include <set>
#include <utility>

namespace quorvane::graph {

using contracts::RemoteRef;
using json::Value;

namespace {

// The largest draft Graph's MIME upload takes, as the capabilities of a desktop account announce.
constexpr std::uint64_t max_draft_bytes = 3000000;

ProviderError draft_pending() {
    return ProviderError::invalid(
        "A previous Microsoft draft upload was not confirmed. Check Drafts in Outlook before creating "
        "another draft");
}

// The draft's state says it is a draft in `folder`.
bool draft_in_folder(const Value& state, const std::string& folder) {
    const std::string* parent = state["parentFolderId"].as_string();
    return state["isDraft"].as_bool() == true && parent != nullptr && *parent == folder;
}

std::string draft_key(const std::string& hex) {
    return "draft:" + hex;
}

std::string submission_key(const std::string& hex) {
    return "submission:" + hex;
}

}  // namespace

contracts::Async<RemoteRef> GraphProvider::upload_draft(std::string folder,
                                                        contracts::SharedBytes mime) const {
    auto self = shared_from_this();
    auto token = co_await tokens_->token();
    if (!token) co_return std::unexpected(token.error());
    auto target = url({"me", "mailFolders", folder, "messages"});
    if (!target) co_return std::unexpected(target.error());
    // A body of up to 4 MB of Base64: bounded by its speed rather than the total time-out.
    http::Request request =
        client_->request("POST", target->href(), max_json_bytes, httpkit::Transfer::large);
    request.headers.push_back({"Authorization", "Bearer " + std::string(token->reveal())});
    request.headers.push_back({"Prefer", std::string(write_prefer_header)});
    // Graph takes a message in MIME as Base64 text; JSON would be its other format.
    request.headers.push_back({"Content-Type", "text/plain"});
    request.body =
        text::base64_encode(mime.view(), text::Base64Alphabet::standard, text::Base64Padding::with);
    request.repeatable = false;
    // Whatever the refusal says, it is reported as one (below): its body is not read.
    request.error_body_bytes = [](int) -> std::uint64_t { return 0; };
    auto answer = co_await client_->send(std::move(request));
    if (!answer) {
        if (answer.error().kind == http::ErrorKind::too_large) co_return std::unexpected(invalid());
        co_return std::unexpected(ProviderError::invalid("Microsoft draft upload could not be confirmed"));
    }
    // Whatever the refusal, the draft may or may not exist: the user looks before trying again.
    if (answer->status < 200 || answer->status > 299)
        co_return std::unexpected(
            ProviderError::invalid("Microsoft draft upload was not confirmed. Check Drafts before retrying"));
    auto reply = parse_json(answer->body);
    if (!reply) co_return std::unexpected(reply.error());
    const std::string* id = (*reply)["id"].as_string();
    if (!reply->is_object() || id == nullptr || id->empty() || id->size() > max_remote_id ||
        (*reply)["isDraft"].as_bool() != true)
        co_return std::unexpected(invalid());
    co_return remote(*id);
}

contracts::Async<RemoteRef> GraphProvider::save_draft(RemoteRef drafts, contracts::SharedBytes mime,
                                                      std::optional<RemoteRef> replaces) {
    auto self = shared_from_this();
    if (auto mode = writable(); !mode) co_return std::unexpected(mode.error());
    if (auto own = check(drafts); !own) co_return std::unexpected(own.error());
    if (replaces) {
        if (auto own = check(*replaces); !own) co_return std::unexpected(own.error());
    }
    if (mime.size() > max_draft_bytes) co_return std::unexpected(ProviderError::too_large(max_draft_bytes));
    if (!state_) co_return std::unexpected(invalid());
    // Held to the end: no two uploads on this object between a marker's read and its reservation.
    auto guard = co_await write_lock_.lock();
    if (!guard) co_return std::unexpected(ProviderError::invalid("Microsoft draft upload was cancelled"));

    const std::string hex = contracts::Fingerprint::sha256(mime.view()).hex();
    const std::string& folder = drafts.remote_id;
    auto record = co_await state_->get(draft_key(hex));
    if (!record) co_return std::unexpected(record.error());
    std::optional<RemoteRef> draft;
    if (*record) {
        const std::string* recorded_folder = (**record)["folder"].as_string();
        if (recorded_folder == nullptr || *recorded_folder != folder)
            co_return std::unexpected(ProviderError::conflict());
        const std::string* id = (**record)["id"].as_string();
        if (id == nullptr || id->empty()) co_return std::unexpected(draft_pending());
        draft = remote(*id);
    } else {
        Value pending(Value::Object{{"folder", Value(folder)}, {"pending", Value(true)}});
        auto reserved = co_await state_->reserve(draft_key(hex), std::move(pending));
        if (!reserved) co_return std::unexpected(reserved.error());
        if (!*reserved) co_return std::unexpected(ProviderError::conflict());
        auto uploaded = co_await upload_draft(folder, mime);
        if (!uploaded) co_return std::unexpected(uploaded.error());
        Value confirmed(Value::Object{{"folder", Value(folder)}, {"id", Value(uploaded->remote_id)}});
        auto stored = co_await state_->put(draft_key(hex), std::move(confirmed));
        if (!stored) co_return std::unexpected(stored.error());
        draft = std::move(*uploaded);
    }

    auto state = co_await message_state(*draft);
    if (!state) co_return std::unexpected(state.error());
    if (!draft_in_folder(*state, folder)) co_return std::unexpected(ProviderError::conflict());

    if (replaces && replaces->remote_id != draft->remote_id) {
        auto older = co_await message_state(*replaces);
        if (!older && !older.error().is<ProviderError::NotFound>()) co_return std::unexpected(older.error());
        if (older) {
            // Sent meanwhile: the older draft is no draft to replace any more.
            if ((*older)["isDraft"].as_bool() != true) co_return std::unexpected(ProviderError::conflict());
            if (draft_in_folder(*older, folder)) {
                std::vector<RemoteRef> one{std::move(*replaces)};
                auto deleted = co_await move_to_deleted_items(std::move(one), false);
                if (!deleted) co_return std::unexpected(deleted.error());
            }
        }
    }
    co_return std::move(*draft);
}

contracts::Async<void> GraphProvider::discard_drafts(std::vector<RemoteRef> drafts) {
    auto self = shared_from_this();
    if (auto mode = writable(); !mode) co_return std::unexpected(mode.error());
    // Every one is checked before any is moved: a message that is no draft stops the whole call.
    for (const auto& draft : drafts) {
        if (auto own = check(draft); !own) co_return std::unexpected(own.error());
        auto state = co_await message_state(draft);
        if (!state) co_return std::unexpected(state.error());
        if ((*state)["isDraft"].as_bool() != true) co_return std::unexpected(ProviderError::conflict());
    }
    co_return co_await move_to_deleted_items(std::move(drafts), false);
}

contracts::Async<contracts::SendReceipt> GraphProvider::send(contracts::SharedBytes mime,
                                                             contracts::SmtpEnvelope envelope,
                                                             bool save_to_sent) {
    auto self = shared_from_this();
    if (auto mode = writable(); !mode) co_return std::unexpected(mode.error());
    if (!save_to_sent)
        co_return std::unexpected(
            ProviderError::unsupported("Microsoft submission always saves a sent copy"));
    auto guard = co_await write_lock_.lock();
    if (!guard) co_return std::unexpected(ProviderError::invalid("Microsoft submission was cancelled"));
    if (!state_) co_return std::unexpected(invalid());

    // Only a draft that save_draft uploaded and confirmed is sent.
    const std::string hex = contracts::Fingerprint::sha256(mime.view()).hex();
    auto record = co_await state_->get(draft_key(hex));
    if (!record) co_return std::unexpected(record.error());
    if (!*record) co_return std::unexpected(invalid());
    const std::string* recorded_id = (**record)["id"].as_string();
    if (recorded_id == nullptr || recorded_id->empty() || recorded_id->size() > max_remote_id)
        co_return std::unexpected(invalid());
    RemoteRef draft = remote(*recorded_id);
    auto state = co_await message_state(draft);
    if (!state) co_return std::unexpected(state.error());
    // A message sent already is no draft any more: the repeated send stops here.
    if ((*state)["isDraft"].as_bool() != true) co_return std::unexpected(ProviderError::conflict());
    const std::string* folder = (**record)["folder"].as_string();
    if (folder == nullptr || folder->empty() || folder->size() > max_remote_id)
        co_return std::unexpected(invalid());

    const auto now = text::Instant::from_system(std::chrono::system_clock::now()).value_or(text::Instant{});
    const contracts::MessageMeta meta{.received_at = now, .flags = {}, .keywords = {}};
    auto parsed = mime::parse(mime.span(), remote(*folder), meta);
    if (!parsed) co_return std::unexpected(parsed.error());
    const auto& headers = parsed->envelope;

    // The message must say what the envelope says: Graph sends to the message's own recipients.
    if (headers.from.size() != 1 || !text::equals_ignoring_ascii_case(headers.from[0].email, envelope.from))
        co_return std::unexpected(invalid());
    if (envelope.to.empty()) co_return std::unexpected(invalid());
    std::set<std::string> recipients;
    for (const auto& recipient : envelope.to) {
        if (contains_control(recipient)) co_return std::unexpected(invalid());
        recipients.insert(text::ascii_lower(recipient));
    }
    std::set<std::string> visible;
    for (const auto* list : {&headers.to, &headers.cc}) {
        for (const auto& address : *list) {
            std::string lower = text::ascii_lower(address.email);
            if (!recipients.contains(lower)) co_return std::unexpected(invalid());
            visible.insert(std::move(lower));
        }
    }
    // Whoever the envelope names beyond To and Cc is a blind copy, spelt as the envelope spells it.
    Value::Array blind;
    for (const auto& recipient : envelope.to) {
        if (visible.contains(text::ascii_lower(recipient))) continue;
        blind.push_back(
            Value(Value::Object{{"emailAddress", Value(Value::Object{{"address", Value(recipient)}})}}));
    }
    Value patch(Value::Object{{"bccRecipients", Value(std::move(blind))},
                              {"isDeliveryReceiptRequested", Value(envelope.request_delivery_receipt)}});
    std::vector<std::string> message_path{"me", "messages", draft.remote_id};
    auto patched = co_await write_request("PATCH", message_path, std::nullopt, std::move(patch));
    if (!patched) co_return std::unexpected(patched.error());

    Value pending(Value::Object{{"id", Value(draft.remote_id)}, {"pending", Value(true)}});
    auto reserved = co_await state_->reserve(submission_key(hex), std::move(pending));
    if (!reserved) co_return std::unexpected(reserved.error());
    if (!*reserved) co_return std::unexpected(ProviderError::conflict());
    std::vector<std::string> send_path{"me", "messages", draft.remote_id, "send"};
    auto sent = co_await write_request("POST", std::move(send_path), std::nullopt, std::nullopt);
    if (!sent) co_return std::unexpected(sent.error());
    Value accepted(Value::Object{{"id", Value(draft.remote_id)}, {"accepted", Value(true)}});
    auto stored = co_await state_->put(submission_key(hex), std::move(accepted));
    if (!stored) co_return std::unexpected(stored.error());
    // Immutable ids: the copy in Sent Items is the draft under its old id.
    co_return contracts::SendReceipt{.message_id = headers.message_id, .remote = std::move(draft)};
}

}  // namespace quorvane::graph
