// The scripted EWS server's store of calendar items, contacts and tasks. Items keep the property
// elements their CreateItem carried; UpdateItem sets, replaces and deletes them as the UpdateItem
// reference describes (SetItemField holds the item element with one property, DeleteItemField names
// the property by FieldURI, IndexedFieldURI or ExtendedFieldURI), with the change key checked as
// ConflictResolution="NeverOverwrite" asks. A calendar item's MIME content is kept as sent; where
// a real server writes its own from the item's fields after an update, the program's stored text
// ("Canonical") stands in for it.

#include "quorvane/testing/fake_ews_server.hpp"

#include "fake_ews_writes.hpp"

#include <quorvane/text/base64.hpp>

#include <algorithm>
#include <utility>

namespace quorvane::testing {

namespace {

std::string ews_store_write(const xml::Element& e) {
    const std::string prefix = e.name.namespace_uri == ews_messages_ns ? "m:" : "t:";
    std::string out = "<" + prefix + e.name.local;
    for (const auto& a : e.attributes)
        if (a.name.namespace_uri.empty()) out += " " + a.name.local + "=\"" + markup_escaped(a.value) + "\"";
    out += ">" + markup_escaped(e.text);
    for (const auto& c : e.children)
        out += ews_store_write(c);
    return out + "</" + prefix + e.name.local + ">";
}

std::string ews_store_attribute(const xml::Element& e, std::string_view name) {
    const std::string* value = e.attribute("", name);
    return value != nullptr ? *value : std::string();
}

// The PropertyName of an ExtendedProperty or ExtendedFieldURI element.
std::string ews_store_property_name(const xml::Element& e) {
    if (e.name.local == "ExtendedFieldURI") return ews_store_attribute(e, "PropertyName");
    const xml::Element* uri = e.child(ews_types_ns, "ExtendedFieldURI");
    return uri != nullptr ? ews_store_attribute(*uri, "PropertyName") : std::string();
}

EwsItem* ews_store_item(EwsScript& script, std::string_view id) {
    for (auto& f : script.folders)
        for (auto& item : f.items)
            if (item.id == id) return &item;
    return nullptr;
}

std::string ews_store_id(const EwsItem& item) {
    return "<t:" + item.kind + "><t:ItemId Id=\"" + markup_escaped(item.id) + "\" ChangeKey=\"" +
           markup_escaped(item.change_key) + "\"/></t:" + item.kind + ">";
}

// Replaces the property of the same name (an extended property: of the same PropertyName), or adds it.
void ews_store_set(std::vector<xml::Element>& properties, const xml::Element& value) {
    const auto same = [&value](const xml::Element& p) {
        if (p.name.local != value.name.local) return false;
        return p.name.local != "ExtendedProperty" ||
               ews_store_property_name(p) == ews_store_property_name(value);
    };
    if (auto found = std::find_if(properties.begin(), properties.end(), same); found != properties.end())
        *found = value;
    else
        properties.push_back(value);
}

// A dictionary entry of a contact: the entry of the same Key is given the new text, or the new
// address parts; a missing entry or collection is added.
void ews_store_set_entry(std::vector<xml::Element>& properties, const xml::Element& collection) {
    auto stored = std::find_if(properties.begin(), properties.end(), [&collection](const xml::Element& p) {
        return p.name.local == collection.name.local;
    });
    if (stored == properties.end()) {
        xml::Element empty = collection;
        empty.children.clear();
        properties.push_back(empty);
        stored = std::prev(properties.end());
    }
    for (const auto& entry : collection.children) {
        const std::string key = ews_store_attribute(entry, "Key");
        auto existing =
            std::find_if(stored->children.begin(), stored->children.end(),
                         [&key](const xml::Element& e) { return ews_store_attribute(e, "Key") == key; });
        if (existing == stored->children.end()) {
            stored->children.push_back(entry);
            continue;
        }
        if (entry.children.empty()) {
            existing->text = entry.text;
            continue;
        }
        for (const auto& part : entry.children)
            ews_store_set(existing->children, part);
    }
}

void ews_store_delete(std::vector<xml::Element>& properties, const xml::Element& path) {
    if (path.name.local == "ExtendedFieldURI") {
        const std::string name = ews_store_property_name(path);
        std::erase_if(properties, [&name](const xml::Element& p) {
            return p.name.local == "ExtendedProperty" && ews_store_property_name(p) == name;
        });
        return;
    }
    const std::string uri = ews_store_attribute(path, "FieldURI");
    const std::string field = uri.substr(uri.find(':') + 1);
    if (path.name.local == "FieldURI") {
        std::erase_if(properties, [&field](const xml::Element& p) { return p.name.local == field; });
        return;
    }
    // IndexedFieldURI: "EmailAddress", "PhoneNumber" or "PhysicalAddress:City" with the entry's key.
    const std::string key = ews_store_attribute(path, "FieldIndex");
    const auto colon = field.find(':');
    const std::string single = field.substr(0, colon);
    const std::string collection = single + (single.ends_with("Address") ? "es" : "s");
    for (auto& p : properties) {
        if (p.name.local != collection) continue;
        if (colon == std::string::npos) {
            std::erase_if(p.children,
                          [&key](const xml::Element& e) { return ews_store_attribute(e, "Key") == key; });
            continue;
        }
        const std::string part = field.substr(colon + 1);
        for (auto& entry : p.children)
            if (ews_store_attribute(entry, "Key") == key)
                std::erase_if(entry.children,
                              [&part](const xml::Element& e) { return e.name.local == part; });
    }
}

}  // namespace

std::string_view ews_store_extended_value(const EwsItem& item, std::string_view name) {
    // Compared and answered in place, without copying: FindItem asks this of every item of a folder.
    for (const auto& p : item.elements) {
        if (p.name.local != "ExtendedProperty") continue;
        const xml::Element* uri = p.child(ews_types_ns, "ExtendedFieldURI");
        const std::string* property = uri != nullptr ? uri->attribute("", "PropertyName") : nullptr;
        if ((property != nullptr ? std::string_view(*property) : std::string_view()) != name) continue;
        const xml::Element* value = p.child(ews_types_ns, "Value");
        return value != nullptr ? std::string_view(value->text) : std::string_view();
    }
    return {};
}

bool ews_stored_kind(const EwsItem& item) {
    return item.kind == "CalendarItem" || item.kind == "Contact" || item.kind == "Task";
}

std::string ews_stored_item_xml(const EwsItem& item, bool mime, bool properties) {
    std::string out = "<t:" + item.kind + ">";
    if (mime && !item.mime.empty())
        out += "<t:MimeContent CharacterSet=\"UTF-8\">" +
               text::base64_encode(item.mime, text::Base64Alphabet::standard, text::Base64Padding::with) +
               "</t:MimeContent>";
    out += "<t:ItemId Id=\"" + markup_escaped(item.id) + "\" ChangeKey=\"" + markup_escaped(item.change_key) +
           "\"/>";
    if (properties) {
        const std::string item_class = item.kind == "CalendarItem" ? "IPM.Appointment"
                                       : item.kind == "Contact"    ? "IPM.Contact"
                                                                   : "IPM.Task";
        out += "<t:ItemClass>" + item_class + "</t:ItemClass>";
        for (const auto& p : item.elements)
            out += ews_store_write(p);
    }
    return out + "</t:" + item.kind + ">";
}

std::optional<FakeReply> ews_item_store_answer(EwsScript& script, const std::string& operation,
                                               const xml::Element& op) {
    if (operation == "CreateItem") {
        const xml::Element* items = op.child(ews_messages_ns, "Items");
        if (items == nullptr || items->children.size() != 1) return std::nullopt;
        const xml::Element& given = items->children.front();
        EwsItem item{.id = {}, .kind = given.name.local};
        if (!ews_stored_kind(item)) return std::nullopt;
        const xml::Element* target = ews_find(op, ews_types_ns, "FolderId");
        EwsFolder* folder = target != nullptr ? script.folder(ews_store_attribute(*target, "Id")) : nullptr;
        if (folder == nullptr) return ews_error(operation, "ErrorFolderNotFound");
        const std::string n = std::to_string(++script.issued);
        item.id = "AAMk-item-" + n;
        item.change_key = "CK-" + n;
        for (const auto& p : given.children) {
            if (p.name.local == "MimeContent") {
                item.mime =
                    text::base64_decode(p.text, text::Base64Alphabet::standard, text::Base64Padding::with)
                        .value_or("");
                continue;
            }
            item.elements.push_back(p);
        }
        folder->items.push_back(item);
        return ews_response(operation, ews_success("CreateItemResponseMessage",
                                                   "<m:Items>" + ews_store_id(item) + "</m:Items>"));
    }
    if (operation == "GetItem") {
        // An occurrence of a series, by its master and its position in the pattern.
        const xml::Element* occurrence = ews_find(op, ews_types_ns, "OccurrenceItemId");
        if (occurrence == nullptr) return std::nullopt;
        const std::string master_id = ews_store_attribute(*occurrence, "RecurringMasterId");
        const std::string index = ews_store_attribute(*occurrence, "InstanceIndex");
        EwsItem* master = ews_store_item(script, master_id);
        if (master == nullptr || master->kind != "CalendarItem")
            return ews_error(operation, "ErrorItemNotFound");
        const std::string id = master_id + "-occurrence-" + index;
        EwsItem* found = ews_store_item(script, id);
        if (found == nullptr) {
            for (auto& f : script.folders)
                if (std::any_of(f.items.begin(), f.items.end(),
                                [&](const EwsItem& i) { return i.id == master_id; })) {
                    f.items.push_back(EwsItem{.id = id,
                                              .change_key = "CK-" + std::to_string(++script.issued),
                                              .kind = "CalendarItem",
                                              .master = master_id});
                    found = &f.items.back();
                    break;
                }
        }
        return ews_response(operation, ews_success("GetItemResponseMessage",
                                                   "<m:Items>" + ews_store_id(*found) + "</m:Items>"));
    }
    if (operation == "UpdateItem") {
        const xml::Element* change = ews_find(op, ews_types_ns, "ItemChange");
        const xml::Element* id = change != nullptr ? change->child(ews_types_ns, "ItemId") : nullptr;
        EwsItem* item = id != nullptr ? ews_store_item(script, ews_store_attribute(*id, "Id")) : nullptr;
        if (item == nullptr || !ews_stored_kind(*item)) return std::nullopt;
        if (ews_store_attribute(*id, "ChangeKey") != item->change_key)
            return ews_error(operation, "ErrorIrresolvableConflict");
        const xml::Element* updates = change->child(ews_types_ns, "Updates");
        for (const auto& update : updates != nullptr ? updates->children : std::vector<xml::Element>{}) {
            if (update.children.empty()) continue;
            const xml::Element& path = update.children.front();
            if (update.name.local == "DeleteItemField") {
                ews_store_delete(item->elements, path);
                continue;
            }
            const xml::Element* wrapper = update.child(ews_types_ns, item->kind);
            if (wrapper == nullptr || wrapper->children.size() != 1)
                return ews_error(operation, "ErrorIncorrectUpdatePropertyCount");
            if (path.name.local == "IndexedFieldURI")
                ews_store_set_entry(item->elements, wrapper->children.front());
            else
                ews_store_set(item->elements, wrapper->children.front());
        }
        // Exchange writes a calendar item's MIME content from the item as it now stands; the stored
        // text the program just wrote stands in for that here.
        if (item->kind == "CalendarItem" && item->master.empty()) {
            const std::string canonical(ews_store_extended_value(*item, "Canonical"));
            if (!canonical.empty()) item->mime = canonical;
        }
        item->change_key = "CK-" + std::to_string(++script.issued);
        return ews_response(
            operation,
            ews_success("UpdateItemResponseMessage",
                        "<m:Items>" + ews_store_id(*item) +
                            "</m:Items><m:ConflictResults><m:Count>0</m:Count></m:ConflictResults>"));
    }
    if (operation == "DeleteItem") {
        const xml::Element* id = ews_find(op, ews_types_ns, "ItemId");
        EwsItem* item = id != nullptr ? ews_store_item(script, ews_store_attribute(*id, "Id")) : nullptr;
        if (item == nullptr || !ews_stored_kind(*item)) return std::nullopt;
        const std::string gone = item->id;
        for (auto& f : script.folders)
            std::erase_if(f.items, [&gone](const EwsItem& i) { return i.id == gone; });
        return ews_response(operation, ews_success("DeleteItemResponseMessage", ""));
    }
    return std::nullopt;
}

}  // namespace quorvane::testing
