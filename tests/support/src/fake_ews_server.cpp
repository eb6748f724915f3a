#include "quorvane/testing/fake_ews_server.hpp"

#include <quorvane/text/base64.hpp>
#include <quorvane/xml/tree.hpp>

#include <algorithm>
#include <charconv>
#include <utility>

namespace quorvane::testing {

namespace {

constexpr std::string_view ews_messages_ns = "http://schemas.microsoft.com/exchange/services/2006/messages";
constexpr std::string_view ews_types_ns = "http://schemas.microsoft.com/exchange/services/2006/types";
constexpr std::string_view ews_soap_ns = "http://schemas.xmlsoap.org/soap/envelope/";

using xml::Element;

std::string ews_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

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

std::string ews_folder_xml(const EwsFolder& f) {
    const std::string element = f.search_folder                       ? "SearchFolder"
                                : f.folder_class == "IPF.Appointment" ? "CalendarFolder"
                                : f.folder_class == "IPF.Contact"     ? "ContactsFolder"
                                : f.folder_class == "IPF.Task"        ? "TasksFolder"
                                                                      : "Folder";
    std::size_t unread = 0;
    for (const auto& item : f.items)
        unread += item.read ? 0 : 1;
    std::string out = "<t:" + element + "><t:FolderId Id=\"" + ews_escaped(f.id) + "\" ChangeKey=\"" +
                      ews_escaped(f.change_key) + "\"/><t:ParentFolderId Id=\"" + ews_escaped(f.parent) +
                      "\" ChangeKey=\"AQAAAA==\"/>";
    if (!f.folder_class.empty()) out += "<t:FolderClass>" + ews_escaped(f.folder_class) + "</t:FolderClass>";
    out +=
        "<t:DisplayName>" + ews_escaped(f.name) + "</t:DisplayName><t:TotalCount>" +
        std::to_string(f.items.size()) +
        "</t:TotalCount><t:ChildFolderCount>0</t:ChildFolderCount><t:EffectiveRights><t:CreateAssociated>true"
        "</t:CreateAssociated><t:CreateContents>true</t:CreateContents><t:CreateHierarchy>true</"
        "t:CreateHierarchy>"
        "<t:Delete>true</t:Delete><t:Modify>true</t:Modify><t:Read>true</t:Read></t:EffectiveRights>"
        "<t:UnreadCount>" +
        std::to_string(unread) + "</t:UnreadCount></t:" + element + ">";
    return out;
}

std::string ews_item_xml(const EwsItem& item, bool mime, bool properties) {
    if (ews_stored_kind(item)) return ews_stored_item_xml(item, mime, properties);
    std::string out = "<t:" + item.kind + ">";
    if (mime)
        out += "<t:MimeContent CharacterSet=\"UTF-8\">" +
               text::base64_encode(item.mime, text::Base64Alphabet::standard, text::Base64Padding::with) +
               "</t:MimeContent>";
    out +=
        "<t:ItemId Id=\"" + ews_escaped(item.id) + "\" ChangeKey=\"" + ews_escaped(item.change_key) + "\"/>";
    if (properties) {
        out += "<t:ItemClass>IPM.Note</t:ItemClass><t:DateTimeReceived>" + ews_escaped(item.received) +
               "</t:DateTimeReceived><t:Size>" + std::to_string(item.mime.size()) + "</t:Size>";
        if (!item.categories.empty()) {
            out += "<t:Categories>";
            for (const auto& c : item.categories)
                out += "<t:String>" + ews_escaped(c) + "</t:String>";
            out += "</t:Categories>";
        }
        out += std::string("<t:IsDraft>") + (item.draft ? "true" : "false") + "</t:IsDraft>";
        if (!item.last_verb.empty())
            out +=
                "<t:ExtendedProperty><t:ExtendedFieldURI PropertyTag=\"0x1081\" PropertyType=\"Integer\"/>"
                "<t:Value>" +
                ews_escaped(item.last_verb) + "</t:Value></t:ExtendedProperty>";
        out += std::string("<t:Flag><t:FlagStatus>") + (item.flagged ? "Flagged" : "NotFlagged") +
               "</t:FlagStatus></t:Flag><t:IsRead>" + (item.read ? "true" : "false") + "</t:IsRead>";
    }
    return out + "</t:" + item.kind + ">";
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
                                        "<m:Folders><t:Folder><t:FolderId Id=\"" + ews_escaped(root_id) +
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
        std::string listed;
        std::size_t count = 0;
        std::vector<const EwsItem*> listable;
        for (const auto& item : f->items)
            if (item.master.empty()) listable.push_back(&item);
        for (std::size_t i = offset; i < listable.size() && count < max; ++i, ++count)
            listed += ews_item_xml(*listable[i], false, false);
        const bool last = offset + count >= listable.size();
        return ews_response(
            operation, ews_success("FindItemResponseMessage",
                                   "<m:RootFolder IndexedPagingOffset=\"" + std::to_string(offset + count) +
                                       "\" TotalItemsInView=\"" + std::to_string(listable.size()) +
                                       "\" IncludesLastItemInRange=\"" + (last ? "true" : "false") +
                                       "\"><t:Items>" + listed + "</t:Items></m:RootFolder>"));
    }
    if (operation == "GetItem") {
        const Element* mime = ews_find(*op, ews_types_ns, "IncludeMimeContent");
        const Element* base = ews_find(*op, ews_types_ns, "BaseShape");
        const bool with_mime = mime != nullptr && mime->text == "true";
        const bool properties = base != nullptr && base->text == "AllProperties";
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
            } else {
                messages +=
                    ews_success("GetItemResponseMessage",
                                "<m:Items>" + ews_item_xml(*found, with_mime, properties) + "</m:Items>");
            }
        }
        return ews_response(operation, messages);
    }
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
        return ews_response(operation,
                            ews_success("CreateFolderResponseMessage",
                                        "<m:Folders><t:Folder><t:FolderId Id=\"" + ews_escaped(created.id) +
                                            "\" ChangeKey=\"" + ews_escaped(created.change_key) +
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
                        "<m:Folders><t:Folder><t:FolderId Id=\"" + ews_escaped(f->id) + "\" ChangeKey=\"" +
                            ews_escaped(f->change_key) + "\"/></t:Folder></m:Folders>"));
    }
    return ews_error(operation, "ErrorInvalidOperation");
}

std::unique_ptr<FakeEwsServer> FakeEwsServer::start(EwsScript script) {
    std::unique_ptr<FakeEwsServer> server(new FakeEwsServer());
    server->http_ = FakeHttpServer::start_tls(TestCa::instance().issue({"localhost"}, {"127.0.0.1"}));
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
