#include "quorvane/google/envelopes.hpp"
#include "quorvane/google/pending.hpp"
#include "quorvane/google/provider.hpp"
#include "quorvane/google/state_records.hpp"

#include <quorvane/mime/parse.hpp>
#include <quorvane/text/base64.hpp>

#include <algorithm>
#include <span>

namespace quorvane::google {

using transport::ApiService;

namespace {

// The search term of a Message-ID that Gmail's search takes as it is; none for any other.
std::optional<std::string> message_id_term(std::optional<std::string> message_id) {
    if (!message_id) return std::nullopt;
    std::string_view id = *message_id;
    if (id.starts_with('<') && id.ends_with('>') && id.size() >= 2) id = id.substr(1, id.size() - 2);
    if (id.empty()) return std::nullopt;
    const bool plain = std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
               c == '-' || c == '.' || c == '@' || c == '_';
    });
    if (!plain) return std::nullopt;
    return "rfc822msgid:" + std::string(id);
}

// Records a copy found by the search as the import's receipt.
contracts::Async<contracts::ImportOutcome> record_copy(std::shared_ptr<contracts::StateStore> state,
                                                       std::string key, contracts::RemoteRef found) {
    auto value = receipt(found);
    if (!value) co_return std::unexpected(std::move(value.error()));
    auto written = co_await state->put(std::move(key), std::move(*value));
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return contracts::ImportOutcome{.kind = contracts::ImportKind::AlreadyPresent,
                                       .target = std::move(found)};
}

}  // namespace

contracts::Async<std::optional<contracts::RemoteRef>> GoogleProvider::find_duplicate(
    contracts::RemoteRef scope, contracts::SharedBytes mime, contracts::Fingerprint fingerprint,
    std::vector<contracts::RemoteRef> passed_over) {
    auto self = shared_from_this();
    contracts::MessageMeta meta{.received_at = api_->now(), .flags = {}, .keywords = {}};
    auto parsed = mime::parse(std::as_bytes(std::span(mime.view().data(), mime.view().size())), scope, meta);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    auto term = message_id_term(std::move(parsed->envelope.message_id));
    const contracts::SyncWindow everything = contracts::SyncWindow::All();
    auto ids = co_await list_message_ids(std::move(scope), std::move(term), everything);
    if (!ids) co_return std::unexpected(std::move(ids.error()));
    for (auto& id : *ids) {
        auto candidate = mail_ref(std::move(id));
        // A stored message that is already the copy of another source message is not this one's.
        const bool taken = std::ranges::any_of(passed_over, [&](const contracts::RemoteRef& other) {
            return other.remote_id == candidate.remote_id;
        });
        if (taken) continue;
        auto raw = co_await fetch_mime(candidate);
        if (!raw) co_return std::unexpected(std::move(raw.error()));
        if (contracts::Fingerprint::sha256(*raw) == fingerprint) co_return std::move(candidate);
    }
    co_return std::nullopt;
}

contracts::Async<contracts::ImportOutcome> GoogleProvider::import_mime(contracts::RemoteRef folder,
                                                                       contracts::MimeImport message) {
    using contracts::ImportKind;
    using contracts::ImportOutcome;
    auto self = shared_from_this();
    if (auto checked = check(folder); !checked) co_return std::unexpected(std::move(checked.error()));
    auto guard = co_await write_lock_.lock();
    if (!guard) co_return std::unexpected(invalid("Gmail import unavailable"));
    if (!message.fingerprint_matches()) co_return std::unexpected(invalid("MIME fingerprint mismatch"));
    if (message.mime.view().size() > max_message_bytes)
        co_return std::unexpected(ProviderError::too_large(max_message_bytes));

    const bool all_mail = folder.remote_id == all_mail_id;
    const std::vector<std::string> folder_label{folder.remote_id};
    const std::vector<std::string> no_labels;
    const std::string key = "mail-import:" + folder.remote_id + ":" + message.fingerprint.hex();
    auto stored = co_await state_->get(key);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    std::optional<contracts::RemoteRef> recorded;
    if (*stored) recorded = read_receipt(**stored);

    if (recorded) {
        // An earlier attempt completed: the message it recorded must still hold these bytes.
        auto raw = co_await fetch_mime(*recorded);
        if (!raw) co_return std::unexpected(std::move(raw.error()));
        if (contracts::Fingerprint::sha256(*raw) != message.fingerprint)
            co_return std::unexpected(ProviderError::conflict());
        if (!all_mail) {
            std::vector<contracts::RemoteRef> one{*recorded};
            auto labelled = co_await batch_modify(std::move(one), folder_label, no_labels);
            if (!labelled) co_return std::unexpected(std::move(labelled.error()));
        }
        co_return ImportOutcome{.kind = ImportKind::AlreadyPresent, .target = std::move(*recorded)};
    }

    auto in_folder =
        co_await find_duplicate(folder, message.mime, message.fingerprint, message.copies_of_others);
    if (!in_folder) co_return std::unexpected(std::move(in_folder.error()));
    if (*in_folder) co_return co_await record_copy(state_, key, std::move(**in_folder));
    if (!all_mail) {
        auto anywhere = co_await find_duplicate(mail_ref(std::string(any_mail_id)), message.mime,
                                                message.fingerprint, message.copies_of_others);
        if (!anywhere) co_return std::unexpected(std::move(anywhere.error()));
        if (*anywhere) {
            std::vector<contracts::RemoteRef> one{**anywhere};
            auto labelled = co_await batch_modify(std::move(one), folder_label, no_labels);
            if (!labelled) co_return std::unexpected(std::move(labelled.error()));
            co_return co_await record_copy(state_, key, std::move(**anywhere));
        }
    }

    auto labels = co_await label_ids(message.meta.keywords, true);
    if (!labels) co_return std::unexpected(std::move(labels.error()));
    if (!all_mail) labels->push_back(folder.remote_id);
    for (auto& label : flag_labels(message.meta.flags))
        labels->push_back(std::move(label));

    // Nothing found: a reservation left by an attempt that broke off is taken over only once it
    // has expired; a younger one may still belong to an insert in flight.
    auto claimed = co_await reserve_create(state_, key, api_->now());
    if (!claimed) co_return std::unexpected(std::move(claimed.error()));

    json::Value::Array label_values;
    for (auto& label : *labels)
        label_values.emplace_back(std::move(label));
    std::optional<json::Value> body(json::Value::Object{
        {"labelIds", json::Value(std::move(label_values))},
        {"raw", json::Value(text::base64_encode(message.mime.view(), text::Base64Alphabet::url_safe,
                                                text::Base64Padding::without))}});
    std::vector<std::string> path{"messages"};
    transport::Query query{{"internalDateSource", "dateHeader"}};
    std::optional<std::string> if_match;
    auto inserted = co_await api_->request_with_body("POST", ApiService::Gmail, std::move(path),
                                                     std::move(query), std::move(body), std::move(if_match));
    if (!inserted) co_return std::unexpected(std::move(inserted.error()));
    auto id = string(*inserted, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto target = mail_ref(std::string(*id));
    auto value = receipt(target);
    if (!value) co_return std::unexpected(std::move(value.error()));
    auto written = co_await state_->put(key, std::move(*value));
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return ImportOutcome{.kind = ImportKind::Imported, .target = std::move(target)};
}

}  // namespace quorvane::google
