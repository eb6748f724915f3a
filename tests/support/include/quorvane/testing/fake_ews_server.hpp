#pragma once
// A scripted Exchange Web Services server written for tests from Microsoft's published EWS operation
// references: SOAP 1.1 over HTTPS at /EWS/Exchange.asmx, as routes on the in-process HTTPS server of
// fake_http_server.hpp with a certificate of the test CA. Requests are dispatched on their SOAP
// operation (the first element of the EWS messages namespace in the body).
//
// Two layers, as for the scripted JMAP and OAuth servers. EwsScript is the whole state as plain values
// (the mailbox's folders and messages, the sign-in it asks for, replies queued per operation, counts);
// EwsScript::answer() is the behaviour, one received request in, one reply out. The HTTP layer keeps
// the request log and plays HTTP faults queued for the endpoint (throttling with Retry-After, an HTML
// 500, a reset), which take the place of an answer before the sign-in is looked at.
//
// Sign-in is Basic (RFC 7617: every request carries the name and password) or NTLM ([MS-NLMP]: a
// request without credentials gets 401 "WWW-Authenticate: NTLM", the negotiate message a 401 with a
// challenge, the authenticate message is accepted when it names the scripted user, and from then on
// the connection is signed in, as IIS keeps it). The fake does not verify the NTLM response itself;
// it counts completed handshakes per connection.

#include <quorvane/testing/fake_http_server.hpp>
#include <quorvane/xml/tree.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::testing {

// One item of a folder. Messages export their MIME; other kinds (a calendar item filed in a mail
// folder) only take their place in listings.
struct EwsItem {
    std::string id;
    std::string change_key = "CK1";
    std::string kind = "Message";  // the element name: Message, MeetingRequest, CalendarItem, ...
    std::string mime;              // the raw message; exported Base64-encoded
    std::string received = "2024-03-01T09:30:00Z";
    bool read = false;
    bool flagged = false;
    bool draft = false;
    std::string last_verb;  // MAPI property 0x1081 as the server writes it; none when empty
    std::vector<std::string> categories;
    // Envelope properties, written when a request's shape names them (AdditionalProperties); an empty
    // text or list is left out, as Exchange leaves out a property the item does not have.
    std::string subject;
    std::string sent;                                               // DateTimeSent
    std::vector<std::pair<std::string, std::string>> from, to, cc;  // (display name, address)
    std::string message_id;                                         // InternetMessageId
    std::string conversation_id;
    std::string preview;
    std::string importance = "Normal";
    bool has_attachments = false;
    // What the writes set: the program's extended properties by name, and the sending fields. The
    // Message-ID the server reads from a created item's MIME is `message_id` above.
    std::map<std::string, std::string> properties;
    bool read_receipt = false;
    bool delivery_receipt = false;
    std::vector<std::string> bcc;
    // Calendar items, contacts and tasks (fake_ews_items.cpp): the property elements of the item as
    // CreateItem gave them, changed by UpdateItem, returned by GetItem after ItemId; a calendar item's
    // MIME content is kept in `mime` as the request sent it.
    std::vector<xml::Element> elements;
    // An occurrence of a recurring series, reached through its master's id and instance index: the
    // master's id. Occurrences are never listed by FindItem.
    std::string master;
};

// What a SyncFolderItems state told its client: the folder, and each item it reported with the change
// key and read state it had then. The next answer from this state reports the differences.
struct EwsSyncState {
    std::string folder;
    std::map<std::string, std::pair<std::string, bool>> items;  // id to (change key, read)
};

struct EwsFolder {
    std::string id;
    std::string change_key = "FCK1";
    std::string parent;  // the parent folder's id; the message root's folders name the root
    std::string name;
    std::string folder_class = "IPF.Note";  // empty: the element carries no FolderClass
    bool search_folder = false;             // listed as SearchFolder
    std::string distinguished;              // "inbox", ... when the folder is one
    std::vector<EwsItem> items;             // in the server's own order
    std::string delete_right = "true";      // EffectiveRights/Delete; empty: no EffectiveRights
};

// A message the server sent: by CreateItem with a sending disposition or by SendItem.
struct EwsSent {
    std::string mime;
    std::string operation;  // "CreateItem" or "SendItem"
    std::vector<std::string> bcc;
    std::string importance = "Normal";
    bool read_receipt = false;
    bool delivery_receipt = false;
    std::string saved_to;  // the folder that keeps the sent copy; empty when none does
};

// The mailbox's automatic replies, as GetUserOofSettings reports them and SetUserOofSettings sets.
struct EwsOof {
    std::string state = "Disabled";
    std::string external_audience = "All";
    std::string start;  // Duration times as written; no Duration when both are empty
    std::string end;
    std::string internal_reply;
    std::string external_reply;
};

enum class EwsSignIn { basic, ntlm };

struct EwsScript {
    static constexpr const char* path = "/EWS/Exchange.asmx";

    std::string mailbox = "ann@example.com";
    std::string user = "EXAMPLE\\ann";
    std::string password = "correct horse";
    EwsSignIn sign_in = EwsSignIn::basic;

    // The message root's id; every other folder lies below it.
    std::string root_id = "root";
    // Every folder below the root (the ten distinguished ones included), in listing order.
    std::vector<EwsFolder> folders;

    // Replies that take the place of the next answers to one operation ("GetItem", "FindItem", ...),
    // after the sign-in: a SOAP fault, a broken answer, a reset in the middle of the body.
    std::map<std::string, std::deque<FakeReply>> queued;
    // Called under the server's lock before each signed-in request is answered, with its operation
    // and body: a test changes the mailbox here while a listing runs.
    std::function<void(EwsScript&, const std::string& operation, const std::string& body)> before_answer;
    // Requests answered, by operation (queued replies included).
    std::map<std::string, std::size_t> operations;
    // NTLM handshakes completed, by connection (ReceivedRequest::connection), and the connections
    // signed in.
    std::map<std::size_t, std::size_t> ntlm_handshakes;
    std::set<std::size_t> signed_in;
    std::uint64_t issued = 0;  // numbers the ids of created folders and items
    // SyncFolderItems states issued, by their text; a state not listed (a test erases one to play a
    // server that forgot it) is answered with ErrorInvalidSyncStateData.
    std::map<std::string, EwsSyncState> sync_states;
    std::vector<EwsSent> sent;
    EwsOof oof;

    // Ten distinguished folders (a tasks folder among them) below the root, and an empty mailbox.
    static EwsScript standard();

    EwsFolder* folder(std::string_view id);
    EwsFolder* distinguished(std::string_view name);

    // The behaviour of the server for one request that no HTTP fault took.
    [[nodiscard]] FakeReply answer(const ReceivedRequest& request);
};

// Answers as an Exchange server writes them, for tests that script their own.
[[nodiscard]] std::string ews_envelope(std::string_view body);
// A SOAP fault (status 500) with `code` as faultcode and in the detail, and BackOffMilliseconds
// when `back_off` is given.
[[nodiscard]] FakeReply ews_fault(std::string_view code, std::optional<std::string> back_off = std::nullopt);
// "{operation}Response" holding one "{operation}ResponseMessage" of class Error with `code`.
[[nodiscard]] FakeReply ews_error(std::string_view operation, std::string_view code);

class FakeEwsServer {
  public:
    // HTTPS with a test-CA certificate for "localhost" and 127.0.0.1, on 127.0.0.1 and a port the system
    // chooses unless `listen` says otherwise.
    [[nodiscard]] static std::unique_ptr<FakeEwsServer> start(EwsScript script = EwsScript::standard(),
                                                              const FakeListen& listen = {});

    // "https://localhost:<port>/EWS/Exchange.asmx".
    [[nodiscard]] std::string url() const;
    // Changes or reads the script under the server's lock.
    void script(const std::function<void(EwsScript&)>& change);
    // Queues `reply` for the next request of `operation`.
    void queue(std::string operation, FakeReply reply);
    // Requests of `operation` answered so far.
    [[nodiscard]] std::size_t count(std::string_view operation) const;

    [[nodiscard]] std::vector<ReceivedRequest> requests() const;
    [[nodiscard]] FakeHttpServer& http() { return *http_; }

  private:
    FakeEwsServer() = default;
    std::unique_ptr<FakeHttpServer> http_;
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<EwsScript> script_ = std::make_shared<EwsScript>();
};

// The item store behind calendar items, contacts and tasks: CreateItem, UpdateItem (SetItemField,
// DeleteItemField, indexed contact fields, change keys) and DeleteItem, shaped as Microsoft's EWS
// operation references show. Nothing when the request is not one of these (a message, FindItem): the
// caller answers it.
[[nodiscard]] std::optional<FakeReply> ews_item_store_answer(EwsScript& script, const std::string& operation,
                                                             const xml::Element& op);
// Whether an item belongs to that store, and its GetItem or FindItem form.
[[nodiscard]] bool ews_stored_kind(const EwsItem& item);
[[nodiscard]] std::string ews_stored_item_xml(const EwsItem& item, bool mime, bool properties);

// The SOAP operation of a request body: the local name of its first element in the EWS messages
// namespace; empty when it has none.
[[nodiscard]] std::string ews_operation(std::string_view body);

}  // namespace quorvane::testing
