#include "quorvane/google/pending.hpp"
#include "quorvane/google/provider.hpp"
#include "quorvane/google/state_records.hpp"

#include <quorvane/json/codec.hpp>
#include <quorvane/mime/parse.hpp>
#include <quorvane/text/ascii.hpp>
#include <quorvane/text/base64.hpp>

#include <algorithm>
#include <span>

namespace quorvane::google {

using transport::ApiService;

namespace {

constexpr std::size_t max_recipient_bytes = 254;
constexpr std::string_view drafts_folder_id = "DRAFT";

std::string raw_text(std::string_view bytes) {
    return text::base64_encode(bytes, text::Base64Alphabet::url_safe, text::Base64Padding::without);
}

// The first listed draft that holds the message; none when no draft does.
const json::Value* draft_holding(const std::vector<json::Value>& drafts, std::string_view message_id) {
    const auto found = std::ranges::find_if(drafts, [&](const json::Value& draft) {
        const json::Value* message = draft.find("message");
        return message != nullptr && message->as_object() != nullptr && text(*message, "id") == message_id;
    });
    return found == drafts.end() ? nullptr : &*found;
}

std::expected<contracts::ParsedMessage, ProviderError> parse_outgoing(std::string_view bytes,
                                                                      contracts::RemoteRef drafts,
                                                                      text::Instant now) {
    const contracts::MessageMeta meta{.received_at = now, .flags = {}, .keywords = {}};
    return mime::parse(std::as_bytes(std::span(bytes.data(), bytes.size())), std::move(drafts), meta);
}

bool among(const std::vector<std::string>& lowered, std::string_view address) {
    return std::ranges::find(lowered, text::ascii_lower(address)) != lowered.end();
}

}  // namespace

contracts::Async<std::vector<json::Value>> GoogleProvider::list_drafts() {
    auto self = shared_from_this();
    std::vector<std::string> path{"drafts"};
    transport::Query query{{"maxResults", "500"}};
    std::string items_key = "drafts";
    co_return co_await api_->list_all(ApiService::Gmail, std::move(path), std::move(query),
                                      std::move(items_key));
}

contracts::Async<contracts::RemoteRef> GoogleProvider::save_draft(
    contracts::RemoteRef drafts, contracts::SharedBytes mime, std::optional<contracts::RemoteRef> replaces) {
    auto self = shared_from_this();
    if (auto checked = check(drafts); !checked) co_return std::unexpected(std::move(checked.error()));
    if (drafts.remote_id != drafts_folder_id)
        co_return std::unexpected(ProviderError::unsupported("Save Google drafts in Drafts"));
    if (mime.view().size() > max_message_bytes)
        co_return std::unexpected(ProviderError::too_large(max_message_bytes));
    if (replaces) {
        if (auto checked = check(*replaces); !checked) co_return std::unexpected(std::move(checked.error()));
    }
    auto guard = co_await write_lock_.lock();
    if (!guard) co_return std::unexpected(invalid("Gmail drafts unavailable"));

    const auto fingerprint = contracts::Fingerprint::sha256(mime.view());
    const std::string key = "draft:" + fingerprint.hex();
    auto listing = co_await list_drafts();
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    std::vector<contracts::RemoteRef> passed_over;
    auto duplicate = co_await find_duplicate(drafts, mime, fingerprint, std::move(passed_over));
    if (!duplicate) co_return std::unexpected(std::move(duplicate.error()));

    const auto record =
        [&](std::string_view draft_id,
            const contracts::RemoteRef& message) -> std::expected<json::Value, ProviderError> {
        auto remote = receipt(message);
        if (!remote) return std::unexpected(std::move(remote.error()));
        return json::Value(
            json::Value::Object{{"draft_id", json::Value(draft_id)}, {"remote", std::move(*remote)}});
    };

    if (*duplicate) {
        // An earlier save of these bytes reached Gmail: its draft is the answer.
        const json::Value* draft = draft_holding(*listing, (*duplicate)->remote_id);
        if (draft == nullptr) co_return std::unexpected(ProviderError::conflict());
        auto draft_id = string(*draft, "id");
        if (!draft_id) co_return std::unexpected(std::move(draft_id.error()));
        auto value = record(*draft_id, **duplicate);
        if (!value) co_return std::unexpected(std::move(value.error()));
        auto written = co_await state_->put(key, std::move(*value));
        if (!written) co_return std::unexpected(std::move(written.error()));
        co_return std::move(**duplicate);
    }

    std::optional<std::string> replaced_id;
    if (replaces) {
        const json::Value* replaced = draft_holding(*listing, replaces->remote_id);
        if (replaced == nullptr) co_return std::unexpected(ProviderError::conflict());
        auto id = string(*replaced, "id");
        if (!id) co_return std::unexpected(std::move(id.error()));
        replaced_id = std::string(*id);
    }
    // No copy was found: a reservation of a save that broke off blocks until it expires.
    auto claimed = co_await reserve_create(state_, key, api_->now());
    if (!claimed) co_return std::unexpected(std::move(claimed.error()));

    std::optional<json::Value> body(json::Value::Object{
        {"message", json::Value(json::Value::Object{{"raw", json::Value(raw_text(mime.view()))}})}});
    std::vector<std::string> path{"drafts"};
    std::string method = "POST";
    if (replaced_id) {
        path.push_back(*replaced_id);
        method = "PUT";
    }
    transport::Query query;
    std::optional<std::string> if_match;
    auto answer = co_await api_->request_with_body(std::move(method), ApiService::Gmail, std::move(path),
                                                   std::move(query), std::move(body), std::move(if_match));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const json::Value* message = answer->find("message");
    if (message == nullptr || message->as_object() == nullptr)
        co_return std::unexpected(invalid(incomplete_response));
    auto message_id = string(*message, "id");
    if (!message_id) co_return std::unexpected(std::move(message_id.error()));
    auto draft_id = string(*answer, "id");
    if (!draft_id) co_return std::unexpected(std::move(draft_id.error()));
    auto saved = mail_ref(std::string(*message_id));
    auto value = record(*draft_id, saved);
    if (!value) co_return std::unexpected(std::move(value.error()));
    auto written = co_await state_->put(key, std::move(*value));
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return saved;
}

contracts::Async<void> GoogleProvider::discard_drafts(std::vector<contracts::RemoteRef> messages) {
    auto self = shared_from_this();
    auto guard = co_await write_lock_.lock();
    if (!guard) co_return std::unexpected(invalid("Gmail drafts unavailable"));
    for (const auto& message : messages)
        if (auto checked = check(message); !checked) co_return std::unexpected(std::move(checked.error()));
    auto listing = co_await list_drafts();
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    for (const auto& message : messages) {
        const json::Value* draft = draft_holding(*listing, message.remote_id);
        if (draft == nullptr) continue;
        auto draft_id = string(*draft, "id");
        if (!draft_id) co_return std::unexpected(std::move(draft_id.error()));
        std::vector<std::string> path{"drafts", std::string(*draft_id)};
        auto deleted = co_await remove(std::move(path));
        if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    }
    co_return std::expected<void, ProviderError>{};
}

std::expected<std::string, ProviderError> GoogleProvider::submission_bytes(
    std::string_view mime, const contracts::SmtpEnvelope& envelope) const {
    const auto drafts = mail_ref(std::string(drafts_folder_id));
    auto parsed = parse_outgoing(mime, drafts, api_->now());
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const auto& message = parsed->envelope;
    const auto mismatch = [] {
        return invalid("Google submission envelope does not match the prepared message");
    };
    if (message.from.size() != 1 ||
        !text::equals_ignoring_ascii_case(message.from.front().email, envelope.from) ||
        !message.bcc.empty() || envelope.to.empty())
        return std::unexpected(mismatch());
    std::vector<std::string> recipients;
    for (const auto& address : envelope.to)
        recipients.push_back(text::ascii_lower(address));
    std::vector<std::string> visible;
    for (const auto* list : {&message.to, &message.cc})
        for (const auto& address : *list) {
            if (!among(recipients, address.email))
                return std::unexpected(
                    invalid("Google submission recipients do not match the prepared message"));
            visible.push_back(text::ascii_lower(address.email));
        }

    std::vector<std::string> blind;
    for (const auto& address : envelope.to) {
        const bool plain = address.size() <= max_recipient_bytes && std::ranges::all_of(address, [](char c) {
                               const auto byte = static_cast<unsigned char>(c);
                               return byte >= 32 && byte < 127;
                           });
        if (!plain) return std::unexpected(invalid("Invalid Google recipient"));
        // The address must read back as exactly itself from the header it is going into, so that
        // nothing in it can add or change a header.
        const std::string probe = "Bcc: <" + address + ">\r\n\r\n";
        auto read = parse_outgoing(probe, drafts, api_->now());
        if (!read) return std::unexpected(std::move(read.error()));
        if (read->envelope.bcc.size() != 1 || read->envelope.bcc.front().email != address)
            return std::unexpected(invalid("Invalid Google recipient"));
        if (!among(visible, address)) blind.push_back("<" + address + ">");
    }
    std::string bytes;
    if (!blind.empty()) {
        bytes = "Bcc: ";
        for (std::size_t i = 0; i < blind.size(); ++i) {
            if (i > 0) bytes += ",\r\n ";
            bytes += blind[i];
        }
        bytes += "\r\n";
    }
    bytes += mime;
    if (bytes.size() > max_message_bytes) return std::unexpected(ProviderError::too_large(max_message_bytes));
    return bytes;
}

contracts::Async<contracts::SendReceipt> GoogleProvider::send(contracts::SharedBytes mime,
                                                              contracts::SmtpEnvelope envelope,
                                                              bool save_to_sent) {
    (void)save_to_sent;  // Gmail always keeps the sent message
    auto self = shared_from_this();
    if (envelope.request_delivery_receipt)
        co_return std::unexpected(ProviderError::unsupported("Gmail delivery receipt requests"));
    auto bytes = submission_bytes(mime.view(), envelope);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    const std::string hex = contracts::Fingerprint::sha256(mime.view()).hex();
    std::string draft_key = "draft:" + hex;
    auto stored = co_await state_->get(std::move(draft_key));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    const json::Value* draft_id = *stored ? (*stored)->find("draft_id") : nullptr;
    const std::string* saved_draft = draft_id != nullptr ? draft_id->as_string() : nullptr;

    std::vector<std::string> path;
    std::optional<json::Value> body;
    // A message sent without a saved draft leaves nothing behind that a repeated send could notice,
    // so a marker taken before the request keeps a send whose answer was lost from going twice.
    const std::string marker = "submission:" + hex;
    if (saved_draft != nullptr) {
        path = {"drafts", "send"};
        body = json::Value(json::Value::Object{
            {"id", json::Value(*saved_draft)},
            {"message", json::Value(json::Value::Object{{"raw", json::Value(raw_text(*bytes))}})}});
    } else {
        path = {"messages", "send"};
        body = json::Value(json::Value::Object{{"raw", json::Value(raw_text(*bytes))}});
        auto pending = pending_marker(api_->now());
        auto reserved = co_await state_->reserve(marker, std::move(pending));
        if (!reserved) co_return std::unexpected(std::move(reserved.error()));
        if (!*reserved) {
            auto current = co_await state_->get(marker);
            if (!current) co_return std::unexpected(std::move(current.error()));
            const json::Value* accepted = *current ? (*current)->find("accepted") : nullptr;
            if (accepted != nullptr && accepted->as_bool() == true)
                co_return std::unexpected(ProviderError::conflict());
            co_return std::unexpected(
                invalid("Gmail submission was not confirmed. Check Sent before sending again"));
        }
    }
    transport::Query query;
    std::optional<std::string> if_match;
    auto answer = co_await api_->request_with_body("POST", ApiService::Gmail, std::move(path),
                                                   std::move(query), std::move(body), std::move(if_match));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto id = string(*answer, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    if (saved_draft == nullptr) {
        auto confirmed =
            json::Value(json::Value::Object{{"accepted", json::Value(true)}, {"id", json::Value(*id)}});
        auto written = co_await state_->put(marker, std::move(confirmed));
        if (!written) co_return std::unexpected(std::move(written.error()));
    }
    co_return contracts::SendReceipt{.message_id = std::nullopt, .remote = mail_ref(std::string(*id))};
}

}  // namespace quorvane::google
