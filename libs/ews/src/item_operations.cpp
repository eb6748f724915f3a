// The item operations of the provider: batched GetItem, one item with the program's properties,
// the current change key of a reference, CreateItem, UpdateItem and DeleteItem to the trash.

#include <quorvane/ews/items.hpp>
#include <quorvane/ews/provider.hpp>
#include <quorvane/ews/soap.hpp>

#include <algorithm>
#include <utility>

namespace quorvane::ews::provider {

using contracts::AuthKind;

std::expected<RemoteRef, ProviderError> EwsProvider::reference(const xml::Node& node) const {
    const xml::Node* item = &node;
    if (const xml::Node* items = node.child("Items")) {
        if (items->children.size() != 1)
            return std::unexpected(xml::invalid("Expected one EWS response item"));
        item = &items->children.front();
    }
    auto id = item->required("ItemId");
    if (!id) return std::unexpected(id.error());
    const std::string* value = (*id)->attribute("Id");
    if (value == nullptr || value->empty())
        return std::unexpected(xml::invalid("Expected one EWS item reference"));
    const std::string* change_key = (*id)->attribute("ChangeKey");
    return RemoteRef{.account_id = account_id_,
                     .remote_id = *value,
                     .remote_rev = change_key != nullptr && !change_key->empty()
                                       ? std::optional<std::string>(*change_key)
                                       : std::nullopt};
}

std::expected<std::vector<RemoteRef>, ProviderError> EwsProvider::mail_item_references(
    const std::vector<xml::Node>& items) const {
    static constexpr std::string_view messages[] = {"Message", "MeetingMessage", "MeetingRequest",
                                                    "MeetingResponse", "MeetingCancellation"};
    std::vector<RemoteRef> refs;
    for (const xml::Node& item : items) {
        if (std::find(std::begin(messages), std::end(messages), item.name) == std::end(messages)) continue;
        auto id = item.required("ItemId");
        if (!id) return std::unexpected(id.error());
        const std::string* value = (*id)->attribute("Id");
        refs.push_back(RemoteRef{
            .account_id = account_id_, .remote_id = value ? *value : std::string(), .remote_rev = {}});
    }
    return refs;
}

Async<std::vector<xml::Node>> EwsProvider::get_item_responses(std::shared_ptr<const Session> session,
                                                              std::vector<std::string> ids, std::string shape,
                                                              httpkit::Transfer transfer) {
    if (ids.empty()) co_return std::vector<xml::Node>{};
    if (ids.size() > get_item_batch)
        co_return std::unexpected(xml::invalid("Exchange GetItem batch exceeds 32 items"));
    std::string body = "<m:GetItem><m:ItemShape>" + shape + "</m:ItemShape><m:ItemIds>";
    for (const auto& id : ids)
        body += id_xml(id, std::nullopt);
    body += "</m:ItemIds></m:GetItem>";
    // One response message per id: read whole, not through call(), which expects one.
    std::string request = soap::envelope(body);
    auto answer = co_await session->transport.request(std::move(request), transfer);
    if (!answer) co_return std::unexpected(answer.error());
    auto envelope = xml::parse(*answer);
    if (!envelope) co_return std::unexpected(envelope.error());
    std::vector<const xml::Node*> found;
    envelope->descendants("GetItemResponseMessage", found);
    if (found.size() != ids.size())
        co_return std::unexpected(xml::invalid("Incomplete Exchange GetItem batch"));
    std::vector<xml::Node> messages;
    messages.reserve(found.size());
    for (const xml::Node* m : found)
        messages.push_back(*m);
    co_return messages;
}

Async<std::vector<std::optional<xml::Node>>> EwsProvider::get_items(std::shared_ptr<const Session> session,
                                                                    std::vector<std::string> ids,
                                                                    std::string shape,
                                                                    httpkit::Transfer transfer) {
    auto messages = co_await get_item_responses(session, ids, std::move(shape), transfer);
    if (!messages) co_return std::unexpected(messages.error());
    std::vector<std::optional<xml::Node>> items;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto item = item_from_response((*messages)[i], ids[i]);
        if (!item) co_return std::unexpected(item.error());
        items.push_back(std::move(*item));
    }
    co_return items;
}

Async<xml::Node> EwsProvider::get_item_with_properties(std::shared_ptr<const Session> session,
                                                       std::string item_id, bool include_mime) {
    std::string shape =
        std::string("<t:BaseShape>AllProperties</t:BaseShape><t:IncludeMimeContent>") +
        (include_mime ? "true" : "false") +
        "</t:IncludeMimeContent><t:BodyType>Text</t:BodyType><t:AdditionalProperties>" + extended("Uid") +
        extended("DraftFingerprint") + extended("Canonical") + extended("Fingerprint") +
        "<t:ExtendedFieldURI PropertyTag=\"0x1081\" PropertyType=\"Integer\"/></t:AdditionalProperties>";
    std::vector<std::string> ids{std::move(item_id)};
    const auto transfer = include_mime ? httpkit::Transfer::large : httpkit::Transfer::bounded;
    auto items = co_await get_items(std::move(session), std::move(ids), std::move(shape), transfer);
    if (!items) co_return std::unexpected(items.error());
    if (!items->front()) co_return std::unexpected(ProviderError::not_found());
    co_return std::move(*items->front());
}

Async<RemoteRef> EwsProvider::current_reference(RemoteRef reference) {
    auto self = shared_from_this();
    if (auto own = check(reference); !own) co_return std::unexpected(own.error());
    if (reference.remote_rev) co_return reference;
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    auto item = co_await get_item_with_properties(*current, reference.remote_id, false);
    if (!item) co_return std::unexpected(item.error());
    co_return this->reference(*item);
}

Async<xml::Node> EwsProvider::create_item(std::shared_ptr<const Session> session, std::string folder_id,
                                          std::string kind, std::string item_xml, bool send_invitations,
                                          httpkit::Transfer transfer) {
    std::string body =
        std::string("<m:CreateItem MessageDisposition=\"SaveOnly\" SendMeetingInvitations=\"") +
        (send_invitations ? "SendToAllAndSaveCopy" : "SendToNone") +
        "\"><m:SavedItemFolderId><t:FolderId Id=\"" + soap::escape_xml(folder_id) +
        "\"/></m:SavedItemFolderId><m:Items><t:" + kind + ">" + item_xml + "</t:" + kind +
        "></m:Items></m:CreateItem>";
    std::string operation = "CreateItem";
    co_return co_await call(session->transport, std::move(operation), std::move(body), transfer);
}

Async<xml::Node> EwsProvider::update_item(std::shared_ptr<const Session> session, RemoteRef reference,
                                          std::string updates, bool send, httpkit::Transfer transfer) {
    // An update is only ever sent against a known change key.
    if (!reference.remote_rev) co_return std::unexpected(ProviderError::conflict());
    std::string body =
        std::string(
            "<m:UpdateItem ConflictResolution=\"NeverOverwrite\" MessageDisposition=\"SaveOnly\" "
            "SendMeetingInvitationsOrCancellations=\"") +
        (send ? "SendToAllAndSaveCopy" : "SendToNone") +
        "\" SuppressReadReceipts=\"true\"><m:ItemChanges><t:ItemChange>" +
        id_xml(reference.remote_id, reference.remote_rev) + "<t:Updates>" + updates +
        "</t:Updates></t:ItemChange></m:ItemChanges></m:UpdateItem>";
    std::string operation = "UpdateItem";
    co_return co_await call(session->transport, std::move(operation), std::move(body), transfer);
}

Async<void> EwsProvider::delete_item_to_trash(std::string kind, RemoteRef reference, bool notify) {
    auto self = shared_from_this();
    if (auto own = check(reference); !own) co_return std::unexpected(own.error());
    std::string extra;
    if (kind == "Task") {
        extra = " AffectedTaskOccurrences=\"AllOccurrences\"";
    } else if (kind == "CalendarItem") {
        extra = std::string(" SendMeetingCancellations=\"") +
                (notify ? "SendToAllAndSaveCopy" : "SendToNone") + "\"";
    }
    auto current = co_await session();
    if (!current) co_return std::unexpected(current.error());
    std::string body = "<m:DeleteItem DeleteType=\"MoveToDeletedItems\"" + extra + "><m:ItemIds>" +
                       id_xml(reference.remote_id, reference.remote_rev) + "</m:ItemIds></m:DeleteItem>";
    std::string operation = "DeleteItem";
    auto message = co_await call((*current)->transport, std::move(operation), std::move(body));
    if (!message) co_return std::unexpected(message.error());
    co_return std::expected<void, ProviderError>{};
}

}  // namespace quorvane::ews::provider
