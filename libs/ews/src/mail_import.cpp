// The write side of mail on an Exchange account: whole messages imported into a folder, drafts
// saved and replaced, messages sent. Imports and drafts are idempotent through the program's
// properties "Fingerprint" and "DraftFingerprint" (the SHA-256 of the MIME bytes), looked up under
// the provider's writes lock before anything is created, so a retry after a lost answer finds the
// item instead of writing a second one.

#include <quorvane/ews/mail_writes.hpp>
#include <quorvane/ews/markers.hpp>
#include <quorvane/ews/provider.hpp>
#include <quorvane/ews/soap.hpp>

#include <quorvane/mime/parse.hpp>
#include <quorvane/text/ascii.hpp>
#include <quorvane/text/base64.hpp>

#include <algorithm>
#include <set>
#include <utility>

namespace quorvane::ews {

namespace mail {

std::string categories_xml(const std::vector<std::string>& keywords) {
    std::string out = "<t:Categories>";
    for (const auto& keyword : keywords)
        out += "<t:String>" + soap::escape_xml(keyword) + "</t:String>";
    return out + "</t:Categories>";
}

std::string mime_content_xml(std::string_view mime) {
    return "<t:MimeContent CharacterSet=\"UTF-8\">" +
           text::base64_encode(mime, text::Base64Alphabet::standard, text::Base64Padding::with) +
           "</t:MimeContent>";
}

std::string mailboxes_xml(const std::vector<std::string>& addresses) {
    std::string out;
    for (const auto& address : addresses)
        out += "<t:Mailbox><t:EmailAddress>" + soap::escape_xml(address) + "</t:EmailAddress></t:Mailbox>";
    return out;
}

std::string exchange_time(text::Instant instant) {
    std::string written = text::format_rfc3339(instant);
    if (!written.empty() && written.back() == 'Z') written.replace(written.size() - 1, 1, "+00:00");
    return written;
}

int message_flags_value(const contracts::Flags& flags) {
    return (flags.seen ? 1 : 0) + (flags.draft ? 8 : 0);
}

int last_verb_value(bool answered, bool forwarded) {
    return forwarded ? 104 : answered ? 102 : 0;
}

namespace {

std::string mapi_property(std::string_view tag, std::string_view type, std::string_view value) {
    return "<t:ExtendedProperty><t:ExtendedFieldURI PropertyTag=\"" + std::string(tag) +
           "\" PropertyType=\"" + std::string(type) + "\"/><t:Value>" + std::string(value) +
           "</t:Value></t:ExtendedProperty>";
}

}  // namespace

std::string import_item_xml(std::string_view mime, const contracts::MessageMeta& meta,
                            std::string_view fingerprint_hex) {
    return mime_content_xml(mime) + categories_xml(meta.keywords) +
           mapi_property("0x0E07", "Integer", std::to_string(message_flags_value(meta.flags))) +
           mapi_property("0x0E06", "SystemTime", exchange_time(meta.received_at)) +
           mapi_property("0x1081", "Integer",
                         std::to_string(last_verb_value(meta.flags.answered, meta.flags.forwarded))) +
           provider::property("Fingerprint", fingerprint_hex) + "<t:Flag><t:FlagStatus>" +
           (meta.flags.flagged ? "Flagged" : "NotFlagged") + "</t:FlagStatus></t:Flag>";
}

}  // namespace mail

namespace provider {

namespace {

bool listed_among(const RemoteRef& ref, const std::vector<RemoteRef>& others) {
    return std::any_of(others.begin(), others.end(),
                       [&ref](const RemoteRef& o) { return contracts::same_remote_object(o, ref); });
}

// "<id>" from a Message-ID written with any number of angle brackets around it.
std::string bracketed_message_id(std::string_view id) {
    while (!id.empty() && (id.front() == '<' || id.front() == '>'))
        id.remove_prefix(1);
    while (!id.empty() && (id.back() == '<' || id.back() == '>'))
        id.remove_suffix(1);
    return "<" + std::string(id) + ">";
}

// Addresses with their ASCII letters lowered, each once, in byte order.
std::set<std::string> address_set(const std::vector<contracts::Address>& a,
                                  const std::vector<contracts::Address>& b,
                                  const std::vector<contracts::Address>& c) {
    std::set<std::string> out;
    for (const auto* list : {&a, &b, &c})
        for (const auto& address : *list)
            out.insert(text::ascii_lower(address.email));
    return out;
}

std::string importance_text(contracts::Importance importance) {
    switch (importance) {
        case contracts::Importance::Low:
            return "Low";
        case contracts::Importance::High:
            return "High";
        default:
            return "Normal";
    }
}

json::Value marker_record(std::string_view state) {
    json::Value::Object record;
    record.emplace(std::string(state), json::Value(true));
    return json::Value(std::move(record));
}

}  // namespace

Async<contracts::ImportOutcome> EwsProvider::import_mime(RemoteRef folder, contracts::MimeImport message) {
    auto self = shared_from_this();
    if (auto own = check(folder); !own) co_return std::unexpected(own.error());
    if (!message.fingerprint_matches()) co_return std::unexpected(xml::invalid("MIME fingerprint mismatch"));
    for (const auto& keyword : message.meta.keywords)
        if (auto ok = soap::storable(keyword); !ok) co_return std::unexpected(ok.error());
    auto writing = co_await lock_writes();
    if (!writing) co_return std::unexpected(writing.error());
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    const std::string hex = message.fingerprint.hex();

    // The program's own marker: an earlier import of these bytes into this folder. Copies that
    // already stand for other source messages with the same bytes are passed over, so each source
    // message keeps a copy of its own.
    std::string marker_field = extended("Fingerprint");
    auto marked = co_await find_by_extended(*current, folder.remote_id, std::move(marker_field), hex);
    if (!marked) co_return std::unexpected(marked.error());
    for (const xml::Node& item : *marked) {
        auto ref = reference(item);
        if (!ref) co_return std::unexpected(ref.error());
        if (listed_among(*ref, message.copies_of_others)) continue;
        co_return contracts::ImportOutcome{.kind = contracts::ImportKind::AlreadyPresent, .target = *ref};
    }

    auto parsed = mime::parse(message.mime.span(), folder, message.meta);
    if (!parsed) co_return std::unexpected(parsed.error());
    // A message that came into the folder some other way: same Message-ID and the same bytes.
    if (parsed->envelope.message_id && !parsed->envelope.message_id->empty()) {
        std::string id_field = field("message:InternetMessageId");
        std::string wanted = bracketed_message_id(*parsed->envelope.message_id);
        auto candidates =
            co_await find_by_extended(*current, folder.remote_id, std::move(id_field), std::move(wanted));
        if (!candidates) co_return std::unexpected(candidates.error());
        for (const xml::Node& item : *candidates) {
            auto ref = reference(item);
            if (!ref) co_return std::unexpected(ref.error());
            if (listed_among(*ref, message.copies_of_others)) continue;
            auto bytes = co_await fetch_mime(*ref);
            if (!bytes) co_return std::unexpected(bytes.error());
            if (contracts::Fingerprint::sha256(*bytes) == message.fingerprint)
                co_return contracts::ImportOutcome{.kind = contracts::ImportKind::AlreadyPresent,
                                                   .target = *ref};
        }
    }

    std::string kind = "Message";
    std::string item_xml = mail::import_item_xml(message.mime.view(), message.meta, hex);
    auto created = co_await create_item(*current, folder.remote_id, std::move(kind), std::move(item_xml),
                                        false, httpkit::Transfer::large);
    if (!created) co_return std::unexpected(created.error());
    auto ref = reference(*created);
    if (!ref) co_return std::unexpected(ref.error());
    co_return contracts::ImportOutcome{.kind = contracts::ImportKind::Imported, .target = *ref};
}

Async<RemoteRef> EwsProvider::save_draft(RemoteRef drafts, contracts::SharedBytes mime,
                                         std::optional<RemoteRef> replaces) {
    auto self = shared_from_this();
    if (auto own = check(drafts); !own) co_return std::unexpected(own.error());
    auto writing = co_await lock_writes();
    if (!writing) co_return std::unexpected(writing.error());
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    const std::string hex = contracts::Fingerprint::sha256(mime.view()).hex();

    if (replaces) {
        if (auto own = check(*replaces); !own) co_return std::unexpected(own.error());
        auto item = co_await get_item_with_properties(*current, replaces->remote_id, false);
        if (!item) co_return std::unexpected(item.error());
        if (extended_property_value(item->children, "DraftFingerprint") == hex) co_return reference(*item);
        // The caller's change key, when it has one: a draft changed on the server since is a conflict.
        RemoteRef target = *replaces;
        if (!target.remote_rev) {
            auto read = reference(*item);
            if (!read) co_return std::unexpected(read.error());
            target = std::move(*read);
        }
        std::string updates = set_field("Message", "item:MimeContent", mail::mime_content_xml(mime.view())) +
                              set_extended("Message", "DraftFingerprint", hex);
        auto updated = co_await update_item(*current, std::move(target), std::move(updates), false,
                                            httpkit::Transfer::large);
        if (!updated) co_return std::unexpected(updated.error());
        co_return reference(*updated);
    }

    std::string draft_field = extended("DraftFingerprint");
    auto found = co_await find_by_extended(*current, drafts.remote_id, std::move(draft_field), hex);
    if (!found) co_return std::unexpected(found.error());
    if (!found->empty()) co_return reference(found->front());
    std::string kind = "Message";
    std::string item_xml = mail::mime_content_xml(mime.view()) + property("DraftFingerprint", hex);
    auto created = co_await create_item(*current, drafts.remote_id, std::move(kind), std::move(item_xml),
                                        false, httpkit::Transfer::large);
    if (!created) co_return std::unexpected(created.error());
    co_return reference(*created);
}

Async<contracts::SendReceipt> EwsProvider::send(contracts::SharedBytes mime, contracts::SmtpEnvelope envelope,
                                                bool save_to_sent) {
    auto self = shared_from_this();
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    if (envelope.to.empty() || !text::equals_ignoring_ascii_case(envelope.from, (*current)->mailbox))
        co_return std::unexpected(
            xml::invalid("Exchange send requires this account's sender and at least one recipient"));
    const auto now = text::Instant::from_system(std::chrono::system_clock::now()).value_or(text::Instant());
    const RemoteRef sending{.account_id = account_id_, .remote_id = "send", .remote_rev = std::nullopt};
    auto parsed = mime::parse(mime.span(), sending,
                              contracts::MessageMeta{.received_at = now, .flags = {}, .keywords = {}});
    if (!parsed) co_return std::unexpected(parsed.error());
    const auto& message = parsed->envelope;

    const std::set<std::string> in_message = address_set(message.to, message.cc, message.bcc);
    std::set<std::string> in_envelope;
    for (const auto& address : envelope.to)
        in_envelope.insert(text::ascii_lower(address));
    if (!message.bcc.empty() ||
        !std::includes(in_envelope.begin(), in_envelope.end(), in_message.begin(), in_message.end()))
        co_return std::unexpected(xml::invalid("Message recipients differ from the send envelope"));
    if (message.from.size() != 1 ||
        !text::equals_ignoring_ascii_case(message.from.front().email, envelope.from))
        co_return std::unexpected(xml::invalid("Message sender differs from the send envelope"));

    std::vector<std::string> blind;
    std::set_difference(in_envelope.begin(), in_envelope.end(), in_message.begin(), in_message.end(),
                        std::back_inserter(blind));
    for (const auto& address : blind)
        if (auto ok = soap::storable(address); !ok) co_return std::unexpected(ok.error());
    const std::string importance = importance_text(parsed->importance);
    const std::string importance_xml = "<t:Importance>" + importance + "</t:Importance>";
    const std::string blind_xml =
        blind.empty() ? std::string()
                      : "<t:BccRecipients>" + mail::mailboxes_xml(blind) + "</t:BccRecipients>";
    const std::string read_xml = std::string("<t:IsReadReceiptRequested>") +
                                 (parsed->read_receipt ? "true" : "false") + "</t:IsReadReceiptRequested>";
    const std::string delivery_xml = std::string("<t:IsDeliveryReceiptRequested>") +
                                     (envelope.request_delivery_receipt ? "true" : "false") +
                                     "</t:IsDeliveryReceiptRequested>";
    const contracts::SendReceipt receipt{.message_id = message.message_id, .remote = std::nullopt};

    auto writing = co_await lock_writes();
    if (!writing) co_return std::unexpected(writing.error());
    const auto drafts = (*current)->folders.find("drafts");
    if (drafts == (*current)->folders.end())
        co_return std::unexpected(xml::invalid("Exchange Drafts folder is unavailable"));
    const std::string hex = contracts::Fingerprint::sha256(mime.view()).hex();
    const std::string saved_folder =
        save_to_sent
            ? "<m:SavedItemFolderId>" + (*current)->distinguished_xml("sentitems") + "</m:SavedItemFolderId>"
            : std::string();

    std::string draft_field = extended("DraftFingerprint");
    auto found = co_await find_by_extended(*current, drafts->second, std::move(draft_field), hex);
    if (!found) co_return std::unexpected(found.error());
    if (!found->empty()) {
        auto draft = reference(found->front());
        if (!draft) co_return std::unexpected(draft.error());
        if (!blind.empty() || parsed->read_receipt || envelope.request_delivery_receipt ||
            importance != "Normal") {
            std::string updates = set_field("Message", "item:Importance", importance_xml) +
                                  set_field("Message", "message:IsDeliveryReceiptRequested", delivery_xml) +
                                  set_field("Message", "message:IsReadReceiptRequested", read_xml);
            if (!blind.empty()) updates += set_field("Message", "message:BccRecipients", blind_xml);
            auto updated = co_await update_item(*current, *draft, std::move(updates), false);
            if (!updated) co_return std::unexpected(updated.error());
            auto fresh = reference(*updated);
            if (!fresh) co_return std::unexpected(fresh.error());
            draft = std::move(fresh);
        }
        std::string body = std::string("<m:SendItem SaveItemToFolder=\"") +
                           (save_to_sent ? "true" : "false") + "\"><m:ItemIds>" +
                           id_xml(draft->remote_id, draft->remote_rev) + "</m:ItemIds>" + saved_folder +
                           "</m:SendItem>";
        std::string operation = "SendItem";
        auto sent = co_await call((*current)->transport, std::move(operation), std::move(body));
        if (!sent) co_return std::unexpected(sent.error());
        co_return receipt;
    }

    // No draft to send: the message is created and sent in one request, which leaves nothing on the
    // server to recognise it by. A marker reserved before the request keeps a retry after a lost
    // answer from delivering it twice.
    const std::string key = markers::submission_key(hex);
    json::Value pending = marker_record("pending");
    auto reserved = co_await state_->reserve(key, pending);
    if (!reserved) co_return std::unexpected(reserved.error());
    if (!*reserved) {
        auto earlier = co_await state_->get(key);
        if (!earlier) co_return std::unexpected(earlier.error());
        // Only a send the server refused outright may be tried again.
        if (!*earlier || (*earlier)->find("refused") == nullptr)
            co_return std::unexpected(xml::invalid(markers::unconfirmed_delivery));
        auto again = co_await state_->put(key, std::move(pending));
        if (!again) co_return std::unexpected(again.error());
    }
    std::string body = std::string("<m:CreateItem MessageDisposition=\"") +
                       (save_to_sent ? "SendAndSaveCopy" : "SendOnly") + "\">" + saved_folder +
                       "<m:Items><t:Message>" + mail::mime_content_xml(mime.view()) + importance_xml +
                       blind_xml + read_xml + delivery_xml + "</t:Message></m:Items></m:CreateItem>";
    std::string operation = "CreateItem";
    auto sent =
        co_await call((*current)->transport, std::move(operation), std::move(body), httpkit::Transfer::large);
    if (!sent) {
        // Throttling and a refused sign-in come before the server takes the message; anything else
        // may have delivered it, and the marker stays pending.
        const bool not_taken =
            sent.error().is<ProviderError::Throttled>() || sent.error().is<ProviderError::Auth>();
        if (not_taken) {
            json::Value refused = marker_record("refused");
            auto released = co_await state_->put(key, std::move(refused));
            (void)released;  // the send's own failure is what the caller needs to see
        }
        co_return std::unexpected(sent.error());
    }
    json::Value done = marker_record("accepted");
    auto accepted = co_await state_->put(key, std::move(done));
    if (!accepted) co_return std::unexpected(accepted.error());
    co_return receipt;
}

}  // namespace provider

}  // namespace quorvane::ews
