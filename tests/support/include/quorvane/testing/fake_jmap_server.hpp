#pragma once
// A scripted JMAP server (RFC 8620 core, a few RFC 8621 mail methods) written for tests, FakeJmapServer,
// on the in-process HTTPS server of fake_http_server.hpp with a certificate of the test CA.
//
// Two layers. JmapScript is the whole JMAP state as plain values (session, accounts, records,
// method-level faults): a test sets it before or between requests, and nothing in it depends on the
// process or on the HTTP server, so the same script can drive a server in another process
// (tools/fake_jmap_server). JmapScript::answer() is the server's behaviour: one received request in,
// one reply out. The HTTP layer routes requests to it, keeps the request log and, as for any scripted
// server, checks the sign-in and plays queued HTTP faults first (fake_http_server.hpp): the server
// accepts Basic "user"/"secret" and Bearer "token-1" until a test sets other credentials on http().
//
// Extending it: a method is one entry of the dispatcher in fake_jmap_server.cpp (name -> function of
// the script and the arguments); new records get a list in JmapScript beside `mailboxes`; a new front
// (DAV, say) is one more path routed to answer().

#include <quorvane/json/value.hpp>
#include <quorvane/testing/fake_http_server.hpp>
#include <quorvane/testing/fake_jmap_calendars.hpp>
#include <quorvane/testing/fake_jmap_dav.hpp>
#include <quorvane/testing/fake_jmap_mail.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::testing {

struct JmapScript {
    // Paths the server answers; the URLs in the session are absolute and built from `origin`.
    static constexpr const char* session_path = "/jmap/session";
    static constexpr const char* api_path = "/jmap/api";
    static constexpr const char* upload_path = "/jmap/upload";
    static constexpr const char* download_path = "/jmap/download";
    static constexpr const char* events_path = "/jmap/events";

    std::string origin;             // "https://localhost:<port>", set by the server
    std::string username = "user";  // as the session names it

    // The session resource.
    std::string account_id = "A1";
    std::string state = "s1";
    bool mail = true;        // mail capability at session and account level, and the primary mail account
    bool submission = true;  // submission capability (identities)
    bool read_only = false;
    json::Value::Object limits{{"maxSizeUpload", json::Value(50000000)},
                               {"maxSizeRequest", json::Value(10000000)},
                               {"maxObjectsInGet", json::Value(500)},
                               {"maxObjectsInSet", json::Value(500)},
                               {"maxConcurrentUpload", json::Value(4)},
                               {"maxCallsInRequest", json::Value(16)},
                               {"maxConcurrentRequests", json::Value(4)},
                               {"collationAlgorithms", json::Value(json::Value::Array{})}};
    json::Value::Object extra_capabilities;  // further session capabilities, also given to the account
    // Absolute URLs in the session; empty means the server's own origin and path.
    std::string api_url;
    std::string upload_url;
    std::string download_url;
    std::string event_source_url;
    // When set, the session resource is this text instead.
    std::optional<std::string> session_text;

    // Records, as JSON objects of their RFC 8621 properties.
    std::vector<json::Value> mailboxes;
    std::vector<json::Value> identities;
    std::map<std::string, std::string> blobs;  // blob id -> bytes
    JmapDavStore dav_store;                    // CardDAV and CalDAV on the same origin
    JmapMailStore mail_store;                  // messages (fake_jmap_mail.hpp)
    JmapCalendarStore calendar_store;          // calendars and their events

    // Whether "#" and a creation id in the "ids" of a call names the record an earlier call of the
    // same request created (RFC 8620 section 5.3); a server that does not finds no such record.
    bool resolve_creation_ids = true;

    // Method level: a queue of answers per method name for the next calls; each is either an error
    // object (["error", {...}, callId]) or a "methodResponses" array in place of that call's answer
    // (the other calls of the request are answered as usual).
    struct MethodFault {
        std::optional<json::Value> error;             // {"type": ...}
        std::optional<json::Value> method_responses;  // the array sent as it is
        std::optional<std::string> account_id;        // answer with this accountId instead
        // With `error`: the call is carried out first, as by a server whose answer is lost after
        // its write.
        bool carried_out = false;
    };
    std::map<std::string, std::deque<MethodFault>> method_faults;

    // The event stream: fragments written one by one (the chunk boundaries the client sees) after the
    // head, `fragment_delay` apart; the answer stays open afterwards unless `events_end`.
    std::vector<std::string> event_fragments;
    std::chrono::milliseconds fragment_delay{0};
    bool events_end = false;
    std::string event_content_type = "text/event-stream";

    // The session resource as this script describes it.
    [[nodiscard]] json::Value session() const;
    // The behaviour of the server for one signed-in request that no HTTP fault took.
    [[nodiscard]] FakeReply answer(const ReceivedRequest& request);
};

class FakeJmapServer {
  public:
    // HTTPS on 127.0.0.1 with a test-CA certificate for "localhost" and 127.0.0.1.
    [[nodiscard]] static std::unique_ptr<FakeJmapServer> start();

    // "https://localhost:<port>"; the same server is also reachable as "https://127.0.0.1:<port>",
    // another origin, for the tests of origin checks.
    [[nodiscard]] std::string origin() const;
    [[nodiscard]] std::string session_url() const;
    [[nodiscard]] std::uint16_t port() const;

    // Changes the script under the server's lock.
    void script(const std::function<void(JmapScript&)>& change);

    [[nodiscard]] std::vector<ReceivedRequest> requests() const;
    [[nodiscard]] std::vector<ReceivedRequest> requests_to(std::string_view path) const;
    [[nodiscard]] FakeHttpServer& http() { return *http_; }

  private:
    FakeJmapServer() = default;
    std::unique_ptr<FakeHttpServer> http_;
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<JmapScript> script_ = std::make_shared<JmapScript>();
};

}  // namespace quorvane::testing
