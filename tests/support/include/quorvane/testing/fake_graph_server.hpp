#pragma once
// A scripted Microsoft Graph v1.0 server written for tests from Microsoft's published API reference,
// FakeGraphServer: the signed-in user (me), mail folders with child folders and well-known names,
// message lists paged by @odata.nextLink, a message's properties by $select, its MIME ($value), and
// the messages delta query with @removed entries and delta links that expire (410), calendars and
// single events with their expanded extended property, as routes on the in-process HTTPS server of
// fake_http_server.hpp with a certificate of the test CA.
//
// Two layers, as for the scripted JMAP and OAuth servers. GraphScript is the mailbox as plain values
// (folders, messages, removals, a change clock) with the tokens it accepts; GraphScript::answer() is
// the behaviour: one received request in, one reply out. Throttling, refusals and malformed answers
// are HTTP faults queued on http() (GraphScript::error_reply() shapes Graph's error body), played
// before the script answers.
//
// Writes: a message's flags and other properties (PATCH), its move to another folder (POST
// .../move), a draft created from Base64 MIME (POST mailFolders/{id}/messages, text/plain) and
// its submission (POST .../send: 202, the message leaves for Sent Items under its immutable id);
// events created in a calendar (POST calendars/{id}/events, a repeated transactionId answering the
// event it created before), changed (PATCH), deleted (DELETE), answered (accept, decline,
// tentativelyAccept: 202) and found by their extended property ($filter ... /Any(...)). If-Match
// is checked against the change key (412). The calendar view holds single events, occurrences
// and exceptions, never a series master, as Graph's does.
//
// Checks a real server makes: the bearer token (401 InvalidAuthenticationToken otherwise), and the
// script's own check that every request carries the Prefer header the provider sends (immutable
// ids, and UTC for reads), refused with 400 so that a missing header cannot pass unseen.

#include <quorvane/json/value.hpp>
#include <quorvane/testing/fake_http_server.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

struct GraphScript {
    static constexpr const char* base_path = "/v1.0";
    static constexpr const char* prefer = R"(IdType="ImmutableId", outlook.timezone="UTC")";
    static constexpr const char* write_prefer = R"(IdType="ImmutableId")";

    std::string origin;  // "https://localhost:<port>", set by the server

    // The signed-in user as "me" answers it; a null `mail` is written as JSON null.
    std::string user_id = "6f1c2a0e-3b7d-4e59-9a1f-0c2d3e4f5a6b";
    std::optional<std::string> mail = "ann@contoso.example";
    std::string user_principal_name = "ann@contoso.onmicrosoft.example";

    // Bearer tokens accepted; any other request is 401.
    std::set<std::string> tokens{"graph-token-1"};

    struct Folder {
        std::string id;
        std::string display_name;
        std::string parent_id;                  // empty at the top level
        std::optional<std::string> well_known;  // "inbox", "sentitems", ...
        // Replace what the server would count (to send other JSON than a count, say).
        std::optional<json::Value> child_folder_count;
        std::optional<json::Value> total_item_count;
        std::optional<json::Value> unread_item_count;
    };
    struct Message {
        std::string id;
        std::string folder_id;
        std::string mime;
        // Graph's properties of the message besides id, changeKey and parentFolderId (which come from
        // the fields here): receivedDateTime, isRead, isDraft, flag, categories, from, subject, ...
        json::Value::Object properties;
        std::uint64_t version = 0;  // the clock at its last change; its changeKey derives from it
    };
    struct Removal {
        std::string id;
        std::string folder_id;
        std::uint64_t version = 0;
    };

    // Calendars as Graph writes them ({"id","name","hexColor","isDefaultCalendar","canEdit","owner"}).
    std::vector<json::Value> calendars;
    // Events as Graph writes them, by id, with the calendar that holds them; an event's
    // "singleValueExtendedProperties" is sent only when the request expands exactly the property
    // it names, as Graph sends extended properties. The calendar view's delta query covers the
    // calendar marked "isDefaultCalendar".
    struct Event {
        std::string calendar_id;
        json::Value object;
        std::uint64_t version = 0;
    };
    std::map<std::string, Event> events;
    std::vector<Removal> event_removals;  // `folder_id` names the calendar

    // Ids of the messages submitted, in order: a second delivery would show here twice.
    std::vector<std::string> submitted;
    // The event each creation's transactionId made.
    std::map<std::string, std::string> transactions;
    std::uint64_t next_id = 1;  // numbers the ids of what the server creates

    std::vector<Folder> folders;
    std::vector<Message> messages;
    std::vector<Removal> removals;  // messages that left a folder (deleted or moved away)
    std::uint64_t clock = 1;        // counts changes; a delta link carries the clock of its round
    // The most entries of one page, whatever $top asks: Graph takes a $top of up to 1000 for a list of
    // messages (a test may make it page below $top).
    std::size_t page_size = 1000;
    // Delta links of rounds older than this clock answer 410 (Graph forgot their state).
    std::uint64_t delta_expired_before = 0;

    // The properties a message has unless a test gives others.
    [[nodiscard]] static json::Value::Object message_properties(
        std::string_view subject, std::string_view received = "2024-03-01T10:00:00Z");
    // Graph's error object: {"error":{"code":code,"message":...,"innerError":{...}}}.
    [[nodiscard]] static FakeReply error_reply(int status, std::string_view code);
    // 429 or 503 with Retry-After `retry_after` (none: no header).
    [[nodiscard]] static FakeReply throttled(int status, std::optional<std::string> retry_after);

    Folder& add_folder(std::string id, std::string display_name, std::string parent_id = {},
                       std::optional<std::string> well_known = std::nullopt);
    Message& add_message(std::string folder_id, std::string id, std::string mime,
                         json::Value::Object properties);
    // Changes a message (its properties through `change`), moving its changeKey on.
    void change_message(std::string_view id, const std::function<void(Message&)>& change);
    void move_message(std::string_view id, std::string folder_id);
    void delete_message(std::string_view id);
    [[nodiscard]] Message* find_message(std::string_view id);
    // Adds or replaces the event named by the object's "id".
    void put_event(std::string calendar_id, json::Value object);
    void delete_event(std::string_view id);
    // Deletes a mail folder for good, with its child folders and their messages, or a calendar with
    // its events: requests that name it answer 404 ErrorItemNotFound from then on.
    void delete_folder(std::string_view id);
    void delete_calendar(std::string_view id);
    [[nodiscard]] static std::string change_key(const Message& message);
    // The change key the server gives an event at clock `version`.
    [[nodiscard]] static std::string event_change_key(std::uint64_t version);

    // The behaviour of the server for one request that no HTTP fault took.
    [[nodiscard]] FakeReply answer(const ReceivedRequest& request);
};

class FakeGraphServer {
  public:
    // HTTPS with a test-CA certificate for "localhost" and 127.0.0.1, on 127.0.0.1 and a port the system
    // chooses unless `listen` says otherwise.
    [[nodiscard]] static std::unique_ptr<FakeGraphServer> start(const FakeListen& listen = {});

    [[nodiscard]] std::string origin() const;
    // The base URL a provider is given: origin() + "/v1.0/".
    [[nodiscard]] std::string base_url() const;

    // Changes or reads the script under the server's lock.
    void script(const std::function<void(GraphScript&)>& change);

    [[nodiscard]] std::vector<ReceivedRequest> requests() const;
    [[nodiscard]] FakeHttpServer& http() { return *http_; }

  private:
    FakeGraphServer() = default;
    std::unique_ptr<FakeHttpServer> http_;
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<GraphScript> script_ = std::make_shared<GraphScript>();
};

}  // namespace quorvane::testing
