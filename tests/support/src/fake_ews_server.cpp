#include "quorvane/testing/fake_ews_server.hpp"

#include "fake_ews_writes.hpp"

#include <quorvane/text/base64.hpp>
#include <quorvane/xml/tree.hpp>

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

namespace quorvane::testing {

using xml::Element;

FakeReply ews_soap_answer(int status, std::string body) {
    return FakeReply{.status = status,
                     .headers = {{"Content-Type", "text/xml; charset=utf-8"}},
                     .body = ews_envelope(body)};
}

// "{operation}Response" with the given response messages.
FakeReply ews_response(std::string_view operation, std::string_view messages) {
    const std::string op(operation);
    return ews_soap_answer(200, "<m:" + op + "Response xmlns:m=\"" + std::string(ews_messages_ns) +
                                    "\" xmlns:t=\"" + std::string(ews_types_ns) + "\"><m:ResponseMessages>" +
                                    std::string(messages) + "</m:ResponseMessages></m:" + op + "Response>");
}

std::string ews_success(std::string_view message, std::string_view content) {
    const std::string m(message);
    return "<m:" + m + " ResponseClass=\"Success\"><m:ResponseCode>NoError</m:ResponseCode>" +
           std::string(content) + "</m:" + m + ">";
}

std::string ews_failure(std::string_view message, std::string_view code) {
    const std::string m(message);
    return "<m:" + m +
           " ResponseClass=\"Error\"><m:MessageText>Scripted refusal</m:MessageText><m:ResponseCode>" +
           std::string(code) + "</m:ResponseCode><m:DescriptiveLinkKey>0</m:DescriptiveLinkKey></m:" + m +
           ">";
}

const std::string* ews_attribute(const Element& e, std::string_view name) {
    return e.attribute("", name);
}

std::uint32_t ews_number_attribute(const Element* e, std::string_view name, std::uint32_t fallback) {
    if (e == nullptr) return fallback;
    const std::string* text = ews_attribute(*e, name);
    if (text == nullptr) return fallback;
    std::uint32_t value = fallback;
    std::from_chars(text->data(), text->data() + text->size(), value);
    return value;
}

// The first element named {namespace}local at any depth below `e`.
const Element* ews_find(const Element& e, std::string_view ns, std::string_view local) {
    for (const Element& c : e.children) {
        if (c.is(ns, local)) return &c;
        if (const Element* deeper = ews_find(c, ns, local)) return deeper;
    }
    return nullptr;
}

namespace {

std::string ews_folder_xml(const EwsFolder& f) {
    const std::string element = f.search_folder                       ? "SearchFolder"
                                : f.folder_class == "IPF.Appointment" ? "CalendarFolder"
                                : f.folder_class == "IPF.Contact"     ? "ContactsFolder"
                                : f.folder_class == "IPF.Task"        ? "TasksFolder"
                                                                      : "Folder";
    std::size_t unread = 0;
    for (const auto& item : f.items)
        unread += item.read ? 0 : 1;
    std::string out = "<t:" + element + "><t:FolderId Id=\"" + markup_escaped(f.id) + "\" ChangeKey=\"" +
                      markup_escaped(f.change_key) + "\"/><t:ParentFolderId Id=\"" +
                      markup_escaped(f.parent) + "\" ChangeKey=\"AQAAAA==\"/>";
    if (!f.folder_class.empty())
        out += "<t:FolderClass>" + markup_escaped(f.folder_class) + "</t:FolderClass>";
    out += "<t:DisplayName>" + markup_escaped(f.name) + "</t:DisplayName><t:TotalCount>" +
           std::to_string(f.items.size()) + "</t:TotalCount><t:ChildFolderCount>0</t:ChildFolderCount>";
    if (!f.delete_right.empty())
        out +=
            "<t:EffectiveRights><t:CreateAssociated>true</t:CreateAssociated><t:CreateContents>true"
            "</t:CreateContents><t:CreateHierarchy>true</t:CreateHierarchy><t:Delete>" +
            markup_escaped(f.delete_right) +
            "</t:Delete><t:Modify>true</t:Modify><t:Read>true</t:Read></t:EffectiveRights>";
    out += "<t:UnreadCount>" + std::to_string(unread) + "</t:UnreadCount></t:" + element + ">";
    return out;
}

std::string ews_item_xml(const EwsItem& item, bool mime, bool properties) {
    if (ews_stored_kind(item)) return ews_stored_item_xml(item, mime, properties);
    std::string out = "<t:" + item.kind + ">";
    if (mime)
        out += "<t:MimeContent CharacterSet=\"UTF-8\">" +
               text::base64_encode(item.mime, text::Base64Alphabet::standard, text::Base64Padding::with) +
               "</t:MimeContent>";
    out += "<t:ItemId Id=\"" + markup_escaped(item.id) + "\" ChangeKey=\"" + markup_escaped(item.change_key) +
           "\"/>";
    if (properties) {
        out += "<t:ItemClass>IPM.Note</t:ItemClass><t:DateTimeReceived>" + markup_escaped(item.received) +
               "</t:DateTimeReceived><t:Size>" + std::to_string(item.mime.size()) + "</t:Size>";
        if (!item.categories.empty()) {
            out += "<t:Categories>";
            for (const auto& c : item.categories)
                out += "<t:String>" + markup_escaped(c) + "</t:String>";
            out += "</t:Categories>";
        }
        out += std::string("<t:IsDraft>") + (item.draft ? "true" : "false") + "</t:IsDraft>";
        out += ews_properties_xml(item);
        if (!item.last_verb.empty())
            out +=
                "<t:ExtendedProperty><t:ExtendedFieldURI PropertyTag=\"0x1081\" PropertyType=\"Integer\"/>"
                "<t:Value>" +
                markup_escaped(item.last_verb) + "</t:Value></t:ExtendedProperty>";
        out += std::string("<t:Flag><t:FlagStatus>") + (item.flagged ? "Flagged" : "NotFlagged") +
               "</t:FlagStatus></t:Flag><t:IsRead>" + (item.read ? "true" : "false") + "</t:IsRead>";
    }
    return out + "</t:" + item.kind + ">";
}

// The shape a GetItem or SyncFolderItems request names in its ItemShape.
struct EwsShape {
    bool mime = false;
    bool all = false;              // BaseShape AllProperties
    std::set<std::string> fields;  // the FieldURI values of AdditionalProperties
    bool last_verb = false;        // the ExtendedFieldURI of MAPI property 0x1081
};

EwsShape ews_shape_of(const Element* shape) {
    EwsShape out;
    if (shape == nullptr) return out;
    const Element* mime = ews_find(*shape, ews_types_ns, "IncludeMimeContent");
    const Element* base = ews_find(*shape, ews_types_ns, "BaseShape");
    out.mime = mime != nullptr && mime->text == "true";
    out.all = base != nullptr && base->text == "AllProperties";
    if (const Element* additional = ews_find(*shape, ews_types_ns, "AdditionalProperties")) {
        for (const Element& p : additional->children) {
            const std::string* uri = ews_attribute(p, "FieldURI");
            const std::string* tag = ews_attribute(p, "PropertyTag");
            if (p.name.local == "FieldURI" && uri != nullptr) out.fields.insert(*uri);
            if (p.name.local == "ExtendedFieldURI" && tag != nullptr && *tag == "0x1081")
                out.last_verb = true;
        }
    }
    return out;
}

bool ews_message_kind(std::string_view kind) {
    return kind == "Message" || kind == "MeetingMessage" || kind == "MeetingRequest" ||
           kind == "MeetingResponse" || kind == "MeetingCancellation";
}

// Exchange refuses a GetItem that names a message property for an item that is no message (an
// appointment filed in a mail folder) with ErrorInvalidPropertyRequest for that item.
bool ews_shape_refuses(const EwsItem& item, const EwsShape& shape) {
    if (ews_message_kind(item.kind)) return false;
    return std::any_of(shape.fields.begin(), shape.fields.end(),
                       [](const std::string& uri) { return uri.starts_with("message:"); });
}

std::string ews_mailboxes_xml(std::string_view element,
                              const std::vector<std::pair<std::string, std::string>>& boxes, bool single) {
    if (boxes.empty()) return {};
    const std::string e(element);
    std::string out = "<t:" + e + ">";
    for (const auto& [name, address] : boxes) {
        out += "<t:Mailbox>";
        if (!name.empty()) out += "<t:Name>" + markup_escaped(name) + "</t:Name>";
        out += "<t:EmailAddress>" + markup_escaped(address) +
               "</t:EmailAddress><t:RoutingType>SMTP</t:RoutingType><t:MailboxType>OneOff</t:MailboxType>"
               "</t:Mailbox>";
        if (single) break;
    }
    return out + "</t:" + e + ">";
}

// An item as a shape of named properties asks for it, in the order of the types schema (ItemType's
// elements, then MessageType's); message properties only for messages.
std::string ews_item_shaped_xml(const EwsItem& item, const EwsShape& shape) {
    if (shape.all || (shape.fields.empty() && !shape.last_verb))
        return ews_item_xml(item, shape.mime, shape.all);
    const auto wants = [&shape](std::string_view uri) { return shape.fields.contains(std::string(uri)); };
    const bool message = ews_message_kind(item.kind);
    std::string out = "<t:" + item.kind + ">";
    if (shape.mime)
        out += "<t:MimeContent CharacterSet=\"UTF-8\">" +
               text::base64_encode(item.mime, text::Base64Alphabet::standard, text::Base64Padding::with) +
               "</t:MimeContent>";
    out += "<t:ItemId Id=\"" + markup_escaped(item.id) + "\" ChangeKey=\"" + markup_escaped(item.change_key) +
           "\"/>";
    if (wants("item:Subject") && !item.subject.empty())
        out += "<t:Subject>" + markup_escaped(item.subject) + "</t:Subject>";
    if (wants("item:DateTimeReceived"))
        out += "<t:DateTimeReceived>" + markup_escaped(item.received) + "</t:DateTimeReceived>";
    if (wants("item:Size")) out += "<t:Size>" + std::to_string(item.mime.size()) + "</t:Size>";
    if (wants("item:Categories") && !item.categories.empty()) {
        out += "<t:Categories>";
        for (const auto& c : item.categories)
            out += "<t:String>" + markup_escaped(c) + "</t:String>";
        out += "</t:Categories>";
    }
    if (wants("item:Importance"))
        out += "<t:Importance>" + markup_escaped(item.importance) + "</t:Importance>";
    if (wants("item:IsDraft"))
        out += std::string("<t:IsDraft>") + (item.draft ? "true" : "false") + "</t:IsDraft>";
    if (wants("item:DateTimeSent") && !item.sent.empty())
        out += "<t:DateTimeSent>" + markup_escaped(item.sent) + "</t:DateTimeSent>";
    if (wants("item:HasAttachments"))
        out += std::string("<t:HasAttachments>") + (item.has_attachments ? "true" : "false") +
               "</t:HasAttachments>";
    if (shape.last_verb && !item.last_verb.empty())
        out +=
            "<t:ExtendedProperty><t:ExtendedFieldURI PropertyTag=\"0x1081\" PropertyType=\"Integer\"/>"
            "<t:Value>" +
            markup_escaped(item.last_verb) + "</t:Value></t:ExtendedProperty>";
    if (wants("item:ConversationId") && !item.conversation_id.empty())
        out += "<t:ConversationId Id=\"" + markup_escaped(item.conversation_id) + "\"/>";
    if (wants("item:Flag"))
        out += std::string("<t:Flag><t:FlagStatus>") + (item.flagged ? "Flagged" : "NotFlagged") +
               "</t:FlagStatus></t:Flag>";
    if (wants("item:Preview") && !item.preview.empty())
        out += "<t:Preview>" + markup_escaped(item.preview) + "</t:Preview>";
    if (message) {
        if (wants("message:ToRecipients")) out += ews_mailboxes_xml("ToRecipients", item.to, false);
        if (wants("message:CcRecipients")) out += ews_mailboxes_xml("CcRecipients", item.cc, false);
        if (wants("message:From")) out += ews_mailboxes_xml("From", item.from, true);
        if (wants("message:InternetMessageId") && !item.message_id.empty())
            out += "<t:InternetMessageId>" + markup_escaped(item.message_id) + "</t:InternetMessageId>";
        if (wants("message:IsRead"))
            out += std::string("<t:IsRead>") + (item.read ? "true" : "false") + "</t:IsRead>";
    }
    return out + "</t:" + item.kind + ">";
}

// One SyncFolderItems answer ([MS-OXWSSYNC]): the changes of the folder since the state the request
// names, at most `max` of them, in the folder's order and deletions last, and a new state that
// remembers what this answer reported. Messages, calendar items, contacts and tasks alike; never the
// occurrences of a series.
FakeReply ews_sync_folder_items(EwsScript& script, const Element& op) {
    const std::string operation = "SyncFolderItems";
    const Element* sync_folder = ews_find(op, ews_messages_ns, "SyncFolderId");
    const Element* target =
        sync_folder != nullptr && !sync_folder->children.empty() ? &sync_folder->children.front() : nullptr;
    const std::string* id = target != nullptr ? ews_attribute(*target, "Id") : nullptr;
    EwsFolder* f = nullptr;
    if (id != nullptr)
        f = target->name.local == "DistinguishedFolderId" ? script.distinguished(*id) : script.folder(*id);
    if (f == nullptr) return ews_error(operation, "ErrorSyncFolderNotFound");
    EwsSyncState from{.folder = f->id, .items = {}};
    if (const Element* state = ews_find(op, ews_messages_ns, "SyncState");
        state != nullptr && !state->text.empty()) {
        const auto known = script.sync_states.find(state->text);
        if (known == script.sync_states.end() || known->second.folder != f->id)
            return ews_error(operation, "ErrorInvalidSyncStateData");
        from = known->second;
    }
    std::uint32_t max = 512;
    if (const Element* m = ews_find(op, ews_messages_ns, "MaxChangesReturned"))
        std::from_chars(m->text.data(), m->text.data() + m->text.size(), max);
    max = std::clamp<std::uint32_t>(max, 1, 512);
    const EwsShape shape = ews_shape_of(ews_find(op, ews_messages_ns, "ItemShape"));

    EwsSyncState next = from;
    std::string changes;
    std::uint32_t count = 0;
    bool last = true;
    for (const EwsItem& item : f->items) {
        // Occurrences of a series are no items of the folder: the master stands for the series.
        if (!item.master.empty()) continue;
        const auto known = from.items.find(item.id);
        const bool created = known == from.items.end();
        const bool updated = !created && known->second.first != item.change_key;
        const bool read_changed = !created && !updated && known->second.second != item.read;
        if (!created && !updated && !read_changed) continue;
        if (count == max) {
            last = false;
            break;
        }
        ++count;
        next.items[item.id] = {item.change_key, item.read};
        if (read_changed) {
            changes += "<t:ReadFlagChange><t:ItemId Id=\"" + markup_escaped(item.id) + "\" ChangeKey=\"" +
                       markup_escaped(item.change_key) + "\"/><t:IsRead>" + (item.read ? "true" : "false") +
                       "</t:IsRead></t:ReadFlagChange>";
        } else {
            const std::string element = created ? "Create" : "Update";
            changes += "<t:" + element + ">" + ews_item_shaped_xml(item, shape) + "</t:" + element + ">";
        }
    }
    for (const auto& [gone, seen] : from.items) {
        if (!last) break;
        const bool present = std::any_of(f->items.begin(), f->items.end(),
                                         [&gone](const EwsItem& item) { return item.id == gone; });
        if (present) continue;
        if (count == max) {
            last = false;
            break;
        }
        ++count;
        next.items.erase(gone);
        changes += "<t:Delete><t:ItemId Id=\"" + markup_escaped(gone) + "\" ChangeKey=\"" +
                   markup_escaped(seen.first) + "\"/></t:Delete>";
    }
    // Opaque Base64 text, as Exchange's states are.
    const std::string state = text::base64_encode("fake-sync-state-" + std::to_string(++script.issued),
                                                  text::Base64Alphabet::standard, text::Base64Padding::with);
    script.sync_states[state] = std::move(next);
    return ews_response(
        operation, ews_success("SyncFolderItemsResponseMessage",
                               "<m:SyncState>" + state + "</m:SyncState><m:IncludesLastItemInRange>" +
                                   (last ? "true" : "false") + "</m:IncludesLastItemInRange><m:Changes>" +
                                   changes + "</m:Changes>"));
}

std::string ews_text_after_colon(std::string_view header, std::string_view scheme) {
    if (header.size() <= scheme.size() || header.substr(0, scheme.size()) != scheme) return {};
    return std::string(header.substr(scheme.size() + 1));
}

std::uint32_t ews_le32(std::string_view b, std::size_t at) {
    if (at + 4 > b.size()) return 0;
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// A security buffer field of an NTLM message ([MS-NLMP] 2.2.1): length, allocated length, offset.
std::string ews_ntlm_field(std::string_view message, std::size_t at, bool unicode) {
    const std::uint32_t length = ews_le32(message, at) & 0xFFFF;
    const std::uint32_t offset = ews_le32(message, at + 4);
    if (offset > message.size() || length > message.size() - offset) return {};
    std::string_view raw = message.substr(offset, length);
    if (!unicode) return std::string(raw);
    std::string out;  // UTF-16LE of the ASCII names the tests use
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2)
        out += raw[i];
    return out;
}

// The CHALLENGE_MESSAGE ([MS-NLMP] 2.2.1.2): signature, type 2, an empty target name, the flags
// (Unicode, NTLM, always sign) and the server challenge.
std::string ews_ntlm_challenge() {
    std::string m("NTLMSSP\0", 8);
    const auto put32 = [&m](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            m += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put32(2);
    put32(0);
    put32(40);
    put32(0x00008201);
    m += std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
    m += std::string(8, '\0');
    return text::base64_encode(m, text::Base64Alphabet::standard, text::Base64Padding::with);
}

FakeReply ews_unauthorized(std::string challenge) {
    return FakeReply{.status = 401,
                     .headers = {{"WWW-Authenticate", std::move(challenge)}, {"Content-Type", "text/html"}},
                     .body = "<html><body>401 - Unauthorized</body></html>"};
}

}  // namespace

std::string ews_envelope(std::string_view body) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope xmlns:s=\"" + std::string(ews_soap_ns) +
           "\"><s:Header><h:ServerVersionInfo MajorVersion=\"15\" MinorVersion=\"1\" "
           "MajorBuildNumber=\"2507\" "
           "MinorBuildNumber=\"6\" Version=\"V2017_07_11\" xmlns:h=\"" +
           std::string(ews_types_ns) + "\" xmlns=\"" + std::string(ews_types_ns) +
           "\"/></s:Header><s:Body xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">" +
           std::string(body) + "</s:Body></s:Envelope>";
}

FakeReply ews_fault(std::string_view code, std::optional<std::string> back_off) {
    const std::string c(code);
    std::string detail =
        "<detail><e:ResponseCode xmlns:e=\"http://schemas.microsoft.com/exchange/services/2006/errors\">" +
        c +
        "</e:ResponseCode><e:Message xmlns:e=\"http://schemas.microsoft.com/exchange/services/2006/errors\">"
        "The server cannot service this request right now. Try again later.</e:Message>";
    if (back_off)
        detail += "<t:MessageXml xmlns:t=\"" + std::string(ews_types_ns) +
                  "\"><t:Value Name=\"BackOffMilliseconds\">" + *back_off + "</t:Value></t:MessageXml>";
    detail += "</detail>";
    return ews_soap_answer(
        500, "<s:Fault><faultcode xmlns:a=\"" + std::string(ews_types_ns) + "\">a:" + c +
                 "</faultcode><faultstring xml:lang=\"en-US\">The server cannot service this request "
                 "right now. Try again later.</faultstring>" +
                 detail + "</s:Fault>");
}

FakeReply ews_error(std::string_view operation, std::string_view code) {
    return ews_response(operation, ews_failure(std::string(operation) + "ResponseMessage", code));
}

std::string ews_operation(std::string_view body) {
    auto events = xml::read_events(body);
    if (!events) return {};
    for (const auto& event : *events) {
        const auto* start = std::get_if<xml::StartElement>(&event);
        if (start != nullptr && start->name.namespace_uri == ews_messages_ns) return start->name.local;
    }
    return {};
}

EwsScript EwsScript::standard() {
    EwsScript script;
    const struct {
        const char* distinguished;
        const char* name;
        const char* folder_class;
    } folders[] = {
        {"inbox", "Inbox", "IPF.Note"},
        {"drafts", "Drafts", "IPF.Note"},
        {"sentitems", "Sent Items", "IPF.Note"},
        {"deleteditems", "Deleted Items", "IPF.Note"},
        {"junkemail", "Junk Email", "IPF.Note"},
        {"outbox", "Outbox", "IPF.Note"},
        {"calendar", "Calendar", "IPF.Appointment"},
        {"contacts", "Contacts", "IPF.Contact"},
        {"tasks", "Tasks", "IPF.Task"},
    };
    for (const auto& f : folders)
        script.folders.push_back(EwsFolder{.id = std::string("AAMk-") + f.distinguished,
                                           .parent = script.root_id,
                                           .name = f.name,
                                           .folder_class = f.folder_class,
                                           .distinguished = f.distinguished});
    return script;
}

EwsFolder* EwsScript::folder(std::string_view id) {
    for (auto& f : folders)
        if (f.id == id) return &f;
    return nullptr;
}

EwsFolder* EwsScript::distinguished(std::string_view name) {
    for (auto& f : folders)
        if (f.distinguished == name) return &f;
    return nullptr;
}

FakeReply EwsScript::answer(const ReceivedRequest& request) {
    if (request.method != "POST") return FakeReply{.status = 405};

    // Sign-in first, as IIS checks it before EWS sees the request.
    const std::string authorization = request.header("Authorization").value_or("");
    if (sign_in == EwsSignIn::basic) {
        const std::string expected =
            "Basic " + text::base64_encode(user + ":" + password, text::Base64Alphabet::standard,
                                           text::Base64Padding::with);
        if (authorization != expected) return ews_unauthorized("Basic realm=\"example.com\"");
    } else {
        const std::string token = ews_text_after_colon(authorization, "NTLM");
        if (!token.empty()) signed_in.erase(request.connection);  // a new handshake starts over
        if (!signed_in.contains(request.connection)) {
            if (token.empty()) return ews_unauthorized("NTLM");
            const auto message =
                text::base64_decode(token, text::Base64Alphabet::standard, text::Base64Padding::with)
                    .value_or("");
            if (message.size() < 12 || message.compare(0, 8, std::string("NTLMSSP\0", 8)) != 0)
                return ews_unauthorized("NTLM");
            const std::uint32_t type = ews_le32(message, 8);
            if (type == 1) return ews_unauthorized("NTLM " + ews_ntlm_challenge());
            if (type != 3) return ews_unauthorized("NTLM");
            const bool unicode = (ews_le32(message, 60) & 1) != 0;
            const std::string domain = ews_ntlm_field(message, 28, unicode);
            const std::string name = ews_ntlm_field(message, 36, unicode);
            if ((domain.empty() ? name : domain + "\\" + name) != user) return ews_unauthorized("NTLM");
            signed_in.insert(request.connection);
            ++ntlm_handshakes[request.connection];
        }
    }

    const std::string operation = ews_operation(request.body);
    ++operations[operation];
    if (before_answer) before_answer(*this, operation, request.body);
    if (auto q = queued.find(operation); q != queued.end() && !q->second.empty()) {
        FakeReply reply = std::move(q->second.front());
        q->second.pop_front();
        return reply;
    }
    auto document = xml::parse_document(request.body);
    if (!document)
        return ews_soap_answer(500,
                               "<s:Fault><faultcode>s:Client</faultcode><faultstring>Malformed request"
                               "</faultstring></s:Fault>");
    const Element* op = ews_find(*document, ews_messages_ns, operation);
    if (op == nullptr) return ews_error(operation, "ErrorInvalidRequest");

    if (auto stored = ews_item_store_answer(*this, operation, *op)) return std::move(*stored);
    if (operation == "GetFolder") {
        std::string messages;
        const Element* ids = ews_find(*op, ews_messages_ns, "FolderIds");
        for (const Element& id : ids != nullptr ? ids->children : std::vector<Element>{}) {
            const std::string* value = ews_attribute(id, "Id");
            EwsFolder* f = nullptr;
            if (value != nullptr)
                f = id.name.local == "DistinguishedFolderId" ? distinguished(*value) : folder(*value);
            if (value != nullptr && id.name.local == "DistinguishedFolderId" && *value == "msgfolderroot") {
                messages += ews_success("GetFolderResponseMessage",
                                        "<m:Folders><t:Folder><t:FolderId Id=\"" + markup_escaped(root_id) +
                                            "\" ChangeKey=\"AQAAAA==\"/></t:Folder></m:Folders>");
            } else if (f == nullptr) {
                messages += ews_failure("GetFolderResponseMessage", "ErrorFolderNotFound");
            } else {
                messages += ews_success("GetFolderResponseMessage",
                                        "<m:Folders>" + ews_folder_xml(*f) + "</m:Folders>");
            }
        }
        return ews_response(operation, messages);
    }
    if (operation == "FindFolder") {
        const Element* view = ews_find(*op, ews_messages_ns, "IndexedPageFolderView");
        const std::uint32_t max = ews_number_attribute(view, "MaxEntriesReturned", 1000);
        const std::uint32_t offset = ews_number_attribute(view, "Offset", 0);
        std::string listed;
        std::size_t count = 0;
        for (std::size_t i = offset; i < folders.size() && count < max; ++i, ++count)
            listed += ews_folder_xml(folders[i]);
        const bool last = offset + count >= folders.size();
        return ews_response(
            operation, ews_success("FindFolderResponseMessage",
                                   "<m:RootFolder IndexedPagingOffset=\"" + std::to_string(offset + count) +
                                       "\" TotalItemsInView=\"" + std::to_string(folders.size()) +
                                       "\" IncludesLastItemInRange=\"" + (last ? "true" : "false") +
                                       "\"><t:Folders>" + listed + "</t:Folders></m:RootFolder>"));
    }
    if (operation == "FindItem") {
        const Element* view = ews_find(*op, ews_messages_ns, "IndexedPageItemView");
        const std::uint32_t max = ews_number_attribute(view, "MaxEntriesReturned", 1000);
        const std::uint32_t offset = ews_number_attribute(view, "Offset", 0);
        const Element* parent = ews_find(*op, ews_types_ns, "FolderId");
        EwsFolder* f = parent != nullptr && ews_attribute(*parent, "Id")
                           ? folder(*ews_attribute(*parent, "Id"))
                           : nullptr;
        if (f == nullptr) return ews_error(operation, "ErrorFolderNotFound");
        // A restriction keeps the items it matches; a SortOrder on the received time lists them in
        // that order (the scripted times are all written alike, so their texts sort as the times
        // do); otherwise the folder's own order. Occurrences of a series are never listed.
        std::vector<const EwsItem*> matching;
        for (const auto& item : f->items)
            if (item.master.empty() && ews_item_matches(item, *op)) matching.push_back(&item);
        if (const Element* sort = ews_find(*op, ews_messages_ns, "SortOrder")) {
            const Element* by = ews_find(*sort, ews_types_ns, "FieldOrder");
            const Element* field = ews_find(*sort, ews_types_ns, "FieldURI");
            const std::string* uri = field != nullptr ? ews_attribute(*field, "FieldURI") : nullptr;
            const std::string* direction = by != nullptr ? ews_attribute(*by, "Order") : nullptr;
            if (uri != nullptr && *uri == "item:DateTimeReceived") {
                const bool descending = direction != nullptr && *direction == "Descending";
                std::stable_sort(
                    matching.begin(), matching.end(), [descending](const EwsItem* a, const EwsItem* b) {
                        return descending ? b->received < a->received : a->received < b->received;
                    });
            }
        }
        std::string listed;
        std::size_t count = 0;
        for (std::size_t i = offset; i < matching.size() && count < max; ++i, ++count)
            listed += ews_item_xml(*matching[i], false, false);
        const bool last = offset + count >= matching.size();
        return ews_response(
            operation, ews_success("FindItemResponseMessage",
                                   "<m:RootFolder IndexedPagingOffset=\"" + std::to_string(offset + count) +
                                       "\" TotalItemsInView=\"" + std::to_string(matching.size()) +
                                       "\" IncludesLastItemInRange=\"" + (last ? "true" : "false") +
                                       "\"><t:Items>" + listed + "</t:Items></m:RootFolder>"));
    }
    if (operation == "GetItem") {
        const EwsShape shape = ews_shape_of(ews_find(*op, ews_messages_ns, "ItemShape"));
        const Element* ids = ews_find(*op, ews_messages_ns, "ItemIds");
        std::string messages;
        for (const Element& id : ids != nullptr ? ids->children : std::vector<Element>{}) {
            const std::string* value = ews_attribute(id, "Id");
            const EwsItem* found = nullptr;
            for (const auto& f : folders) {
                for (const auto& item : f.items)
                    if (value != nullptr && item.id == *value) found = &item;
            }
            if (found == nullptr) {
                messages += ews_failure("GetItemResponseMessage", "ErrorItemNotFound");
            } else if (ews_shape_refuses(*found, shape)) {
                messages += ews_failure("GetItemResponseMessage", "ErrorInvalidPropertyRequest");
            } else {
                messages += ews_success("GetItemResponseMessage",
                                        "<m:Items>" + ews_item_shaped_xml(*found, shape) + "</m:Items>");
            }
        }
        return ews_response(operation, messages);
    }
    if (operation == "SyncFolderItems") return ews_sync_folder_items(*this, *op);
    if (operation == "CreateFolder") {
        const Element* parent = ews_find(*op, ews_messages_ns, "ParentFolderId");
        const Element* target =
            parent != nullptr && !parent->children.empty() ? &parent->children.front() : nullptr;
        const std::string* id = target != nullptr ? ews_attribute(*target, "Id") : nullptr;
        std::string parent_id;
        if (id != nullptr && target->name.local == "DistinguishedFolderId" && *id == "msgfolderroot") {
            parent_id = root_id;
        } else if (id != nullptr && target->name.local == "FolderId" &&
                   (folder(*id) != nullptr || *id == root_id)) {
            parent_id = *id;
        } else {
            return ews_error(operation, "ErrorParentFolderNotFound");
        }
        const Element* name = ews_find(*op, ews_types_ns, "DisplayName");
        EwsFolder created{.id = "AAMk-created-" + std::to_string(++issued),
                          .parent = parent_id,
                          .name = name != nullptr ? name->text : std::string()};
        folders.push_back(created);
        return ews_response(
            operation, ews_success("CreateFolderResponseMessage",
                                   "<m:Folders><t:Folder><t:FolderId Id=\"" + markup_escaped(created.id) +
                                       "\" ChangeKey=\"" + markup_escaped(created.change_key) +
                                       "\"/></t:Folder></m:Folders>"));
    }
    if (operation == "UpdateFolder") {
        const Element* id = ews_find(*op, ews_types_ns, "FolderId");
        const Element* name = ews_find(*op, ews_types_ns, "DisplayName");
        EwsFolder* f =
            id != nullptr && ews_attribute(*id, "Id") ? folder(*ews_attribute(*id, "Id")) : nullptr;
        if (f == nullptr) return ews_error(operation, "ErrorFolderNotFound");
        const std::string* key = ews_attribute(*id, "ChangeKey");
        if (key == nullptr || *key != f->change_key) return ews_error(operation, "ErrorIrresolvableConflict");
        f->name = name != nullptr ? name->text : f->name;
        f->change_key = "FCK" + std::to_string(++issued);
        return ews_response(
            operation,
            ews_success("UpdateFolderResponseMessage",
                        "<m:Folders><t:Folder><t:FolderId Id=\"" + markup_escaped(f->id) + "\" ChangeKey=\"" +
                            markup_escaped(f->change_key) + "\"/></t:Folder></m:Folders>"));
    }
    if (auto written = ews_write_answer(*this, operation, *op)) return std::move(*written);
    return ews_error(operation, "ErrorInvalidOperation");
}

std::unique_ptr<FakeEwsServer> FakeEwsServer::start(EwsScript script, const FakeListen& listen) {
    std::unique_ptr<FakeEwsServer> server(new FakeEwsServer());
    server->http_ = FakeHttpServer::start_tls(listen);
    *server->script_ = std::move(script);
    auto handler = [mutex = server->mutex_, state = server->script_](const ReceivedRequest& request) {
        std::lock_guard lock(*mutex);
        return state->answer(request);
    };
    server->http_->route("POST", EwsScript::path, handler);
    return server;
}

std::string FakeEwsServer::url() const {
    return http_->base_url() + EwsScript::path;
}

void FakeEwsServer::script(const std::function<void(EwsScript&)>& change) {
    std::lock_guard lock(*mutex_);
    change(*script_);
}

void FakeEwsServer::queue(std::string operation, FakeReply reply) {
    std::lock_guard lock(*mutex_);
    script_->queued[std::move(operation)].push_back(std::move(reply));
}

std::size_t FakeEwsServer::count(std::string_view operation) const {
    std::lock_guard lock(*mutex_);
    const auto found = script_->operations.find(std::string(operation));
    return found == script_->operations.end() ? 0 : found->second;
}

std::vector<ReceivedRequest> FakeEwsServer::requests() const {
    return http_->requests();
}

}  // namespace quorvane::testing
