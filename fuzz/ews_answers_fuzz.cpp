// Fuzz target of the Exchange Web Services readers (libs/ews): the answer reader with its SOAP fault
// handling, the choice of a response message, the write check without a tree, the MIME, moved item
// and created folder readers, the message item readers and the out-of-office readers.
//
// For every input, with no crash, leak or unbounded work:
// 1. a parsed answer is a SOAP envelope, and the choice of a response message never succeeds where
//    the parse failed;
// 2. the write check succeeds only for an answer that holds the text "NoError";
// 3. every Message of a parsed answer goes through the message readers and the property reader;
// 4. a decoded MIME content re-encodes to the answer's text without its white space;
// 5. a SyncFolderItems page that reads has a state and comes from an answer that holds "NoError";
// 6. a checkpoint (plain or bounded) that reads writes back to a text that reads the same;
// 7. every message's envelope keeps at most 200 characters of its preview, as its start;
// 8. out-of-office settings are read only from a parsed answer, and replies that are off carry no
//    period;
// 9. a moved item's and a created folder's id is not empty, and the id written into a MoveItem answer
//    reads back the same;
// 10. a message's state is what its elements say (IsRead, FlagStatus, DateTimeReceived), and its
//    decoded MIME content re-encodes to its MimeContent without white space;
// 11. the input as the value of the program's property on an item reads back the same (where the
//    request can carry it: text that soap::storable accepts).

#include "property.hpp"
#include "quorvane/ews/envelopes.hpp"
#include "quorvane/ews/extras.hpp"
#include "quorvane/ews/folders.hpp"
#include "quorvane/ews/item_sync.hpp"
#include "quorvane/ews/items.hpp"
#include "quorvane/ews/mail.hpp"
#include "quorvane/ews/soap.hpp"
#include "quorvane/ews/xml.hpp"
#include "quorvane/text/base64.hpp"
#include "quorvane/text/instant.hpp"
#include "quorvane/text/utf8.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quorvane::fuzzing::require;

using namespace quorvane::ews;

// A MoveItem answer with one moved message whose id is `id`.
std::string move_answer(const items::ItemId& id) {
    return soap::envelope(
        R"(<m:MoveItemResponse><m:ResponseMessages><m:MoveItemResponseMessage ResponseClass="Success">)"
        "<m:ResponseCode>NoError</m:ResponseCode><m:Items><t:Message>" +
        provider::id_xml(id.id, id.change_key) +
        "</t:Message></m:Items></m:MoveItemResponseMessage></m:ResponseMessages></m:MoveItemResponse>");
}

void id_round_trip(const std::expected<items::ItemId, quorvane::contracts::ProviderError>& id) {
    if (!id) return;
    require(!id->id.empty());
    if (!soap::storable(id->id) || (id->change_key && !soap::storable(*id->change_key))) return;
    require(items::parse_item_response(move_answer(*id), "MoveItemResponseMessage") == id);
}

std::string compact_base64(std::string_view text) {
    std::string compact;
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') compact += c;
    return compact;
}

void property_round_trip(std::string_view value) {
    if (!soap::storable(value)) return;
    auto document =
        xml::parse(soap::envelope("<t:Message>" + provider::property("Canonical", value) + "</t:Message>"));
    require(document.has_value());
    std::vector<const xml::Node*> messages;
    document->descendants("Message", messages);
    require(messages.size() == 1);
    require(provider::extended_property_value(messages.front()->children, "Canonical") == value);
    require(!provider::extended_property_value(messages.front()->children, "Uid"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    auto envelope = xml::parse(input);
    if (envelope) require(envelope->name == "Envelope" && envelope->namespace_uri == xml::SOAP_NS);
    for (const char* operation : {"GetItem", "FindItem", "ResolveNames"}) {
        auto message = xml::response(input, operation);
        if (message) require(envelope.has_value());
    }
    if (soap::require_operation_success(input, "CreateFolderResponseMessage"))
        require(input.find("NoError") != std::string_view::npos);

    id_round_trip(items::parse_item_response(input, "MoveItemResponseMessage"));
    id_round_trip(folders::parse_created_folder(input));
    property_round_trip(input);
    if (auto mime = items::parse_mime_response(input)) {
        const auto again = quorvane::text::base64_encode(*mime, quorvane::text::Base64Alphabet::standard,
                                                         quorvane::text::Base64Padding::with);
        std::vector<const xml::Node*> contents;
        envelope->descendants("MimeContent", contents);
        require(again == compact_base64(contents.front()->text));
    }

    if (auto reply = extras::read_oof(input)) {
        require(envelope.has_value());
        require(reply->enabled || (!reply->start && !reply->end));
    }
    if (extras::read_oof_set(input)) require(envelope.has_value());

    if (envelope) {
        std::vector<const xml::Node*> messages;
        envelope->descendants("Message", messages);
        for (const xml::Node* m : messages) {
            auto meta = mail::message_meta(*m);
            if (auto mime = mail::mime_content(*m)) {
                const xml::Node* content = m->child("MimeContent");
                require(content != nullptr);
                require(quorvane::text::base64_encode(*mime, quorvane::text::Base64Alphabet::standard,
                                                      quorvane::text::Base64Padding::with) ==
                        compact_base64(content->text));
            }
            if (meta) {
                const xml::Node* read = m->child("IsRead");
                require(meta->flags.seen == (read != nullptr && read->text == "true"));
                const xml::Node* flag = m->child("Flag");
                const xml::Node* status = flag != nullptr ? flag->child("FlagStatus") : nullptr;
                require(meta->flags.flagged == (status != nullptr && status->text == "Flagged"));
                const xml::Node* received = m->child("DateTimeReceived");
                require(received != nullptr &&
                        quorvane::text::parse_rfc3339(received->text) == meta->received_at);
            }
            (void)provider::extended_property_value(m->children, "Uid");
            (void)soap::response_error(*m);
            if (!meta) continue;
            const quorvane::contracts::RemoteRef ref{
                .account_id = *quorvane::contracts::LocalId::from_row_id(1),
                .remote_id = "m",
                .remote_rev = {}};
            const auto e = mail::envelope_of(*m, ref, ref, *meta);
            const xml::Node* preview = m->child("Preview");
            std::string_view rest = e.snippet;
            std::size_t characters = 0;
            while (!rest.empty() && quorvane::text::decode_next(rest))
                ++characters;
            require(characters <= mail::snippet_characters);
            require(e.snippet.empty() || (preview != nullptr && preview->text.starts_with(e.snippet)));
            require(mail::is_message_element(*m));
        }
    }

    if (auto page = item_sync::parse_item_sync_page(input)) {
        require(!page->sync_state.empty());
        require(input.find("NoError") != std::string_view::npos);
    }
    if (auto checkpoint = item_sync::read_checkpoint(input)) {
        auto written = item_sync::write_checkpoint(*checkpoint);
        require(written.has_value() && item_sync::read_checkpoint(*written) == checkpoint);
    }
    if (auto bounded = mail::read_bounded_checkpoint(input)) {
        auto written = mail::write_bounded_checkpoint(*bounded);
        require(written.has_value() && mail::read_bounded_checkpoint(*written) == bounded);
    }
    return 0;
}
