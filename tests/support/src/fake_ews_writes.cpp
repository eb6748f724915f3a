// The write side of the scripted EWS server, shaped as Microsoft's EWS operation references show
// the requests and answers: CreateItem (SaveOnly into a folder, or SendOnly and SendAndSaveCopy,
// whose answer carries an empty Items element), UpdateItem (SetItemField and DeleteItemField under a
// change key; a stale key with ConflictResolution NeverOverwrite is ErrorIrresolvableConflict),
// SendItem, MoveItem and CopyItem (new ids returned), DeleteItem, EmptyFolder, DeleteFolder, and
// GetUserOofSettings and SetUserOofSettings, whose answers carry a single ResponseMessage. FindItem
// restrictions are the IsEqualTo forms the writes look items up by, and QueryString a plain
// case-insensitive search of the message text.

#include "fake_ews_writes.hpp"

#include <quorvane/text/base64.hpp>

#include <algorithm>
#include <charconv>
#include <expected>
#include <utility>

namespace quorvane::testing {

using xml::Element;

namespace {

struct EwsItemAt {
    EwsFolder* folder = nullptr;
    std::size_t index = 0;
    [[nodiscard]] EwsItem& item() const { return folder->items[index]; }
};

std::optional<EwsItemAt> ews_locate(EwsScript& script, std::string_view id) {
    for (auto& f : script.folders)
        for (std::size_t i = 0; i < f.items.size(); ++i)
            if (f.items[i].id == id) return EwsItemAt{&f, i};
    return std::nullopt;
}

// The items named by the request's ItemIds, in order; nullopt for an id the mailbox does not hold.
std::vector<std::optional<EwsItemAt>> ews_listed_items(EwsScript& script, const Element& op) {
    std::vector<std::optional<EwsItemAt>> out;
    const Element* ids = ews_find(op, ews_messages_ns, "ItemIds");
    for (const Element& id : ids != nullptr ? ids->children : std::vector<Element>{}) {
        const std::string* value = ews_attribute(id, "Id");
        out.push_back(value != nullptr ? ews_locate(script, *value) : std::nullopt);
    }
    return out;
}

// The item, removed from its folder.
EwsItem ews_take(const EwsItemAt& at) {
    EwsItem item = at.item();
    at.folder->items.erase(at.folder->items.begin() + static_cast<std::ptrdiff_t>(at.index));
    return item;
}

// A FolderId or DistinguishedFolderId element's folder.
EwsFolder* ews_target_folder(EwsScript& script, const Element* id) {
    if (id == nullptr) return nullptr;
    const std::string* value = ews_attribute(*id, "Id");
    if (value == nullptr) return nullptr;
    return id->name.local == "DistinguishedFolderId" ? script.distinguished(*value) : script.folder(*value);
}

// The folder named inside a container element (SavedItemFolderId, ToFolderId, FolderIds).
EwsFolder* ews_folder_inside(EwsScript& script, const Element& op, std::string_view container) {
    const Element* holder = ews_find(op, ews_messages_ns, container);
    if (holder == nullptr || holder->children.empty()) return nullptr;
    return ews_target_folder(script, &holder->children.front());
}

std::string ews_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The Message-ID header of a MIME text, as Exchange reads it into InternetMessageId.
std::string ews_message_id_of(std::string_view mime) {
    std::size_t at = 0;
    while (at < mime.size()) {
        std::size_t end = mime.find('\n', at);
        if (end == std::string_view::npos) end = mime.size();
        std::string_view line = mime.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;  // end of the header
        if (ews_lower(line.substr(0, std::min<std::size_t>(line.size(), 11))) == "message-id:") {
            std::string_view value = line.substr(11);
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            return std::string(value);
        }
        at = end + 1;
    }
    return {};
}

std::string ews_decoded(std::string_view base64) {
    return text::base64_decode(base64, text::Base64Alphabet::standard, text::Base64Padding::with)
        .value_or("");
}

std::vector<std::string> ews_strings(const Element& e) {
    std::vector<std::string> out;
    for (const Element& s : e.children)
        out.push_back(s.text);
    return out;
}

std::vector<std::string> ews_mailboxes(const Element& e) {
    std::vector<std::string> out;
    for (const Element& m : e.children)
        if (const Element* address = ews_find(m, ews_types_ns, "EmailAddress")) out.push_back(address->text);
    return out;
}

// One field of a Message element (a child of t:Message, or of t:ExtendedProperty) applied to an item.
void ews_apply_field(EwsItem& item, const Element& field) {
    const std::string& name = field.name.local;
    if (name == "MimeContent") {
        item.mime = ews_decoded(field.text);
        item.message_id = ews_message_id_of(item.mime);
    } else if (name == "Categories") {
        item.categories = ews_strings(field);
    } else if (name == "Flag") {
        const Element* status = ews_find(field, ews_types_ns, "FlagStatus");
        item.flagged = status != nullptr && status->text == "Flagged";
    } else if (name == "IsRead") {
        item.read = field.text == "true";
    } else if (name == "Importance") {
        item.importance = field.text;
    } else if (name == "IsReadReceiptRequested") {
        item.read_receipt = field.text == "true";
    } else if (name == "IsDeliveryReceiptRequested") {
        item.delivery_receipt = field.text == "true";
    } else if (name == "BccRecipients") {
        item.bcc = ews_mailboxes(field);
    } else if (name == "ExtendedProperty") {
        const Element* uri = ews_find(field, ews_types_ns, "ExtendedFieldURI");
        const Element* value = ews_find(field, ews_types_ns, "Value");
        if (uri == nullptr || value == nullptr) return;
        const std::string* tag = ews_attribute(*uri, "PropertyTag");
        const std::string* property = ews_attribute(*uri, "PropertyName");
        if (property != nullptr) {
            item.properties[*property] = value->text;
        } else if (tag != nullptr && *tag == "0x1081") {
            item.last_verb = value->text;
        } else if (tag != nullptr && *tag == "0x0E07") {
            int flags = 0;
            std::from_chars(value->text.data(), value->text.data() + value->text.size(), flags);
            item.read = (flags & 1) != 0;
            item.draft = (flags & 8) != 0;
        } else if (tag != nullptr && *tag == "0x0E06") {
            item.received = value->text;
        }
    }
}

void ews_delete_field(EwsItem& item, std::string_view uri) {
    if (uri == "item:Categories") item.categories.clear();
    if (uri == "message:BccRecipients") item.bcc.clear();
}

std::string ews_item_id_xml(const EwsItem& item) {
    return "<t:ItemId Id=\"" + markup_escaped(item.id) + "\" ChangeKey=\"" + markup_escaped(item.change_key) +
           "\"/>";
}

std::string ews_items_answer(const EwsItem& item) {
    return "<m:Items><t:" + item.kind + ">" + ews_item_id_xml(item) + "</t:" + item.kind + "></m:Items>";
}

EwsSent ews_sent_of(const EwsItem& item, std::string operation, std::string saved_to) {
    return EwsSent{.mime = item.mime,
                   .operation = std::move(operation),
                   .bcc = item.bcc,
                   .importance = item.importance,
                   .read_receipt = item.read_receipt,
                   .delivery_receipt = item.delivery_receipt,
                   .saved_to = std::move(saved_to)};
}

FakeReply ews_create_item(EwsScript& script, const Element& op) {
    const std::string* disposition = ews_attribute(op, "MessageDisposition");
    const std::string mode = disposition != nullptr ? *disposition : "SaveOnly";
    const Element* items = ews_find(op, ews_messages_ns, "Items");
    if (items == nullptr || items->children.size() != 1)
        return ews_error("CreateItem", "ErrorInvalidRequest");
    const Element& element = items->children.front();
    EwsItem item{.id = "AAMk-item-" + std::to_string(++script.issued), .kind = element.name.local};
    item.received = "2024-03-01T09:30:00Z";
    item.draft = mode == "SaveOnly";  // an unsent message is a draft unless its flags say otherwise
    for (const Element& field : element.children)
        ews_apply_field(item, field);
    EwsFolder* target = ews_folder_inside(script, op, "SavedItemFolderId");
    const std::string answer = "CreateItemResponseMessage";
    if (mode == "SaveOnly") {
        if (target == nullptr) return ews_error("CreateItem", "ErrorFolderNotFound");
        target->items.push_back(item);
        return ews_response("CreateItem", ews_success(answer, ews_items_answer(item)));
    }
    if (mode != "SendOnly" && mode != "SendAndSaveCopy")
        return ews_error("CreateItem", "ErrorInvalidRequest");
    if (mode == "SendAndSaveCopy") {
        if (target == nullptr) target = script.distinguished("sentitems");
        if (target == nullptr) return ews_error("CreateItem", "ErrorFolderNotFound");
        EwsItem copy = item;
        copy.draft = false;
        copy.read = true;
        target->items.push_back(copy);
    }
    script.sent.push_back(ews_sent_of(item, "CreateItem", mode == "SendAndSaveCopy" ? target->id : ""));
    // A sending disposition answers without the item: it is no longer in a folder the caller named.
    return ews_response("CreateItem", ews_success(answer, "<m:Items/>"));
}

// The item of the request's ItemId, or the refusal: a missing item, a missing change key where one
// is required, or an old one (ConflictResolution NeverOverwrite).
std::expected<EwsItemAt, FakeReply> ews_keyed_item(EwsScript& script, const Element& op,
                                                   std::string_view operation, bool key_required) {
    const Element* id = ews_find(op, ews_types_ns, "ItemId");
    const std::string* value = id != nullptr ? ews_attribute(*id, "Id") : nullptr;
    auto at = value != nullptr ? ews_locate(script, *value) : std::nullopt;
    if (!at) return std::unexpected(ews_error(operation, "ErrorItemNotFound"));
    const std::string* key = ews_attribute(*id, "ChangeKey");
    if (key == nullptr && key_required)
        return std::unexpected(ews_error(operation, "ErrorChangeKeyRequiredForWriteOperations"));
    if (key != nullptr && *key != at->item().change_key)
        return std::unexpected(ews_error(operation, "ErrorIrresolvableConflict"));
    return *at;
}

FakeReply ews_update_item(EwsScript& script, const Element& op) {
    auto at = ews_keyed_item(script, op, "UpdateItem", true);
    if (!at) return std::move(at.error());
    EwsItem& item = at->item();
    const Element* updates = ews_find(op, ews_types_ns, "Updates");
    for (const Element& change : updates != nullptr ? updates->children : std::vector<Element>{}) {
        if (change.name.local == "DeleteItemField") {
            const Element* uri = ews_find(change, ews_types_ns, "FieldURI");
            const std::string* name = uri != nullptr ? ews_attribute(*uri, "FieldURI") : nullptr;
            if (name != nullptr) ews_delete_field(item, *name);
            continue;
        }
        // SetItemField: the field's URI, then the item element holding the new value.
        for (const Element& holder : change.children) {
            if (holder.name.local == "FieldURI" || holder.name.local == "ExtendedFieldURI") continue;
            for (const Element& field : holder.children)
                ews_apply_field(item, field);
        }
    }
    item.change_key = "CK" + std::to_string(++script.issued);
    return ews_response("UpdateItem",
                        ews_success("UpdateItemResponseMessage", ews_items_answer(item) +
                                                                     "<m:ConflictResults><t:Count>0</t:Count>"
                                                                     "</m:ConflictResults>"));
}

FakeReply ews_send_item(EwsScript& script, const Element& op) {
    auto at = ews_keyed_item(script, op, "SendItem", false);
    if (!at) return std::move(at.error());
    const std::string* save = ews_attribute(op, "SaveItemToFolder");
    const bool keep = save != nullptr && *save == "true";
    EwsFolder* target = keep ? ews_folder_inside(script, op, "SavedItemFolderId") : nullptr;
    if (keep && target == nullptr) target = script.distinguished("sentitems");
    EwsItem item = ews_take(*at);
    script.sent.push_back(ews_sent_of(item, "SendItem", target != nullptr ? target->id : ""));
    if (target != nullptr) {
        item.draft = false;
        item.read = true;
        item.id = "AAMk-sent-" + std::to_string(++script.issued);
        target->items.push_back(item);
    }
    return ews_response("SendItem", ews_success("SendItemResponseMessage", ""));
}

FakeReply ews_move_or_copy(EwsScript& script, const std::string& operation, const Element& op) {
    const std::string answer = operation + "ResponseMessage";
    EwsFolder* target = ews_folder_inside(script, op, "ToFolderId");
    std::string messages;
    for (const auto& at : ews_listed_items(script, op)) {
        if (!at) {
            messages += ews_failure(answer, "ErrorItemNotFound");
            continue;
        }
        if (target == nullptr) {
            messages += ews_failure(answer, "ErrorToFolderNotFound");
            continue;
        }
        EwsItem item = operation == "MoveItem" ? ews_take(*at) : at->item();
        item.id = "AAMk-" + std::string(operation == "MoveItem" ? "moved-" : "copied-") +
                  std::to_string(++script.issued);
        item.change_key = "CK" + std::to_string(script.issued);
        target->items.push_back(item);
        messages += ews_success(answer, ews_items_answer(item));
    }
    return ews_response(operation, messages);
}

FakeReply ews_delete_item(EwsScript& script, const Element& op) {
    const std::string* type = ews_attribute(op, "DeleteType");
    std::string messages;
    for (const auto& at : ews_listed_items(script, op)) {
        if (!at) {
            messages += ews_failure("DeleteItemResponseMessage", "ErrorItemNotFound");
            continue;
        }
        EwsItem item = ews_take(*at);
        if (type == nullptr || *type != "HardDelete") {
            if (EwsFolder* trash = script.distinguished("deleteditems")) trash->items.push_back(item);
        }
        messages += ews_success("DeleteItemResponseMessage", "");
    }
    return ews_response("DeleteItem", messages);
}

// The ids of `root` and every folder below it.
std::vector<std::string> ews_subtree(const EwsScript& script, const std::string& root) {
    std::vector<std::string> ids{root};
    for (std::size_t i = 0; i < ids.size(); ++i)
        for (const auto& f : script.folders)
            if (f.parent == ids[i]) ids.push_back(f.id);
    return ids;
}

void ews_remove_folders(EwsScript& script, const std::vector<std::string>& ids) {
    std::erase_if(script.folders, [&ids](const EwsFolder& f) {
        return std::find(ids.begin(), ids.end(), f.id) != ids.end();
    });
}

FakeReply ews_empty_folder(EwsScript& script, const Element& op) {
    EwsFolder* f = ews_folder_inside(script, op, "FolderIds");
    if (f == nullptr) return ews_error("EmptyFolder", "ErrorFolderNotFound");
    const std::string* sub = ews_attribute(op, "DeleteSubFolders");
    f->items.clear();
    if (sub != nullptr && *sub == "true") {
        auto below = ews_subtree(script, f->id);
        below.erase(below.begin());
        ews_remove_folders(script, below);
    }
    return ews_response("EmptyFolder", ews_success("EmptyFolderResponseMessage", ""));
}

FakeReply ews_delete_folder(EwsScript& script, const Element& op) {
    EwsFolder* f = ews_folder_inside(script, op, "FolderIds");
    if (f == nullptr) return ews_error("DeleteFolder", "ErrorFolderNotFound");
    const std::string* type = ews_attribute(op, "DeleteType");
    if (type != nullptr && *type == "HardDelete") {
        ews_remove_folders(script, ews_subtree(script, f->id));
    } else {
        const EwsFolder* trash = script.distinguished("deleteditems");
        if (trash == nullptr) return ews_error("DeleteFolder", "ErrorFolderNotFound");
        f->parent = trash->id;
    }
    return ews_response("DeleteFolder", ews_success("DeleteFolderResponseMessage", ""));
}

// The settings answers carry one ResponseMessage, not a list named after the operation.
FakeReply ews_oof_answer(std::string_view element, std::string_view settings) {
    const std::string e(element);
    return ews_soap_answer(200, "<" + e + " xmlns=\"" + std::string(ews_messages_ns) +
                                    "\"><ResponseMessage ResponseClass=\"Success\"><ResponseCode>NoError"
                                    "</ResponseCode></ResponseMessage>" +
                                    std::string(settings) + "</" + e + ">");
}

FakeReply ews_get_oof(const EwsScript& script) {
    const EwsOof& o = script.oof;
    std::string settings = "<OofSettings xmlns=\"" + std::string(ews_types_ns) + "\"><OofState>" +
                           markup_escaped(o.state) + "</OofState><ExternalAudience>" +
                           markup_escaped(o.external_audience) + "</ExternalAudience>";
    if (!o.start.empty() || !o.end.empty())
        settings += "<Duration><StartTime>" + markup_escaped(o.start) + "</StartTime><EndTime>" +
                    markup_escaped(o.end) + "</EndTime></Duration>";
    settings += "<InternalReply><Message>" + markup_escaped(o.internal_reply) +
                "</Message></InternalReply><ExternalReply><Message>" + markup_escaped(o.external_reply) +
                "</Message></ExternalReply></OofSettings><AllowExternalOof xmlns=\"" +
                std::string(ews_messages_ns) + "\">All</AllowExternalOof>";
    return ews_oof_answer("GetUserOofSettingsResponse", settings);
}

FakeReply ews_set_oof(EwsScript& script, const Element& op) {
    const Element* settings = ews_find(op, ews_types_ns, "UserOofSettings");
    if (settings == nullptr)
        return ews_soap_answer(500, "<s:Fault><faultcode>s:Client</faultcode></s:Fault>");
    const auto text_of = [settings](std::string_view outer, std::string_view inner) {
        const Element* o = ews_find(*settings, ews_types_ns, outer);
        if (o == nullptr) return std::string();
        if (inner.empty()) return o->text;
        const Element* i = ews_find(*o, ews_types_ns, inner);
        return i != nullptr ? i->text : std::string();
    };
    script.oof = EwsOof{.state = text_of("OofState", ""),
                        .external_audience = text_of("ExternalAudience", ""),
                        .start = text_of("Duration", "StartTime"),
                        .end = text_of("Duration", "EndTime"),
                        .internal_reply = text_of("InternalReply", "Message"),
                        .external_reply = text_of("ExternalReply", "Message")};
    return ews_oof_answer("SetUserOofSettingsResponse", "");
}

}  // namespace

std::string ews_properties_xml(const EwsItem& item) {
    std::string out;
    for (const auto& [name, value] : item.properties)
        out +=
            "<t:ExtendedProperty><t:ExtendedFieldURI PropertySetId=\"650580be-b5ef-4f8e-a44c-051b31b07285\" "
            "PropertyName=\"" +
            markup_escaped(name) + "\" PropertyType=\"String\"/><t:Value>" + markup_escaped(value) +
            "</t:Value></t:ExtendedProperty>";
    return out;
}

EwsItemFilter::EwsItemFilter(const Element& find_item) {
    if (const Element* query = ews_find(find_item, ews_messages_ns, "QueryString"))
        query_ = ews_lower(query->text);
    const Element* restriction = ews_find(find_item, ews_messages_ns, "Restriction");
    if (restriction == nullptr) return;
    const Element* equal = ews_find(*restriction, ews_types_ns, "IsEqualTo");
    const Element* constant = equal != nullptr ? ews_find(*equal, ews_types_ns, "Constant") : nullptr;
    const std::string* wanted = constant != nullptr ? ews_attribute(*constant, "Value") : nullptr;
    by_ = By::nothing;
    if (wanted == nullptr) return;
    wanted_ = *wanted;
    if (const Element* uri = ews_find(*equal, ews_types_ns, "ExtendedFieldURI")) {
        if (const std::string* name = ews_attribute(*uri, "PropertyName")) {
            by_ = By::extended;
            name_ = *name;
        }
    } else if (const Element* field = ews_find(*equal, ews_types_ns, "FieldURI")) {
        const std::string* name = ews_attribute(*field, "FieldURI");
        if (name != nullptr && *name == "message:InternetMessageId") by_ = By::message_id;
    }
}

bool EwsItemFilter::matches(const EwsItem& item) const {
    if (query_ && ews_lower(item.mime).find(*query_) == std::string::npos) return false;
    switch (by_) {
        case By::everything:
            return true;
        case By::nothing:
            return false;
        case By::extended: {
            // Messages keep the program's properties by name; the other kinds as the elements written.
            if (ews_stored_kind(item)) return ews_store_extended_value(item, name_) == wanted_;
            const auto found = item.properties.find(name_);
            return found != item.properties.end() && found->second == wanted_;
        }
        case By::message_id:
            return item.message_id == wanted_;
    }
    return false;
}

std::optional<FakeReply> ews_write_answer(EwsScript& script, const std::string& operation,
                                          const Element& request) {
    if (operation == "CreateItem") return ews_create_item(script, request);
    if (operation == "UpdateItem") return ews_update_item(script, request);
    if (operation == "SendItem") return ews_send_item(script, request);
    if (operation == "MoveItem" || operation == "CopyItem")
        return ews_move_or_copy(script, operation, request);
    if (operation == "DeleteItem") return ews_delete_item(script, request);
    if (operation == "EmptyFolder") return ews_empty_folder(script, request);
    if (operation == "DeleteFolder") return ews_delete_folder(script, request);
    if (operation == "GetUserOofSettingsRequest") return ews_get_oof(script);
    if (operation == "SetUserOofSettingsRequest") return ews_set_oof(script, request);
    return std::nullopt;
}

}  // namespace quorvane::testing
