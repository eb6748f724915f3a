#pragma once
// A scripted Gmail API (v1, users/me) written for tests from Google's published REST reference,
// FakeGoogleServer, as routes on the in-process HTTPS server of fake_http_server.hpp with a certificate
// of the test CA: the profile, labels (system labels, inbox categories and user labels, listed without
// counts and read one by one with them, created, renamed and deleted), message lists (maxResults,
// pageToken, labelIds, includeSpamTrash and a small subset of the search syntax; a label id that is
// no label, such as one deleted meanwhile, is refused 400 "Invalid label"), messages in the raw,
// metadata and minimal formats, and the history list of the changes made through the script, with an
// expired start answered 404. Writes as the reference gives them: messages.insert (raw, labelIds,
// internalDateSource), messages.batchModify (at most 1000 ids, known labels only, an empty answer),
// messages.delete, messages.send, and drafts (list, create, update, delete, send); a draft's message
// carries DRAFT, a sent one SENT.
//
// Two layers, as for the scripted JMAP and OAuth servers. GmailScript is the whole mailbox as plain
// values, changed by a test before or between requests; GmailScript::answer() is the behaviour. Every
// request that reaches the script is recorded with its arrival time (pacing is measured from these),
// and must carry a bearer token (one of `tokens` when that is not empty), else it is answered 401.
// HTTP faults (a 429 with Retry-After, a 5xx, a 403 with a reason, a dropped connection) are queued on
// http() as for every scripted server; gmail_error() builds Google's error bodies for them.

#include <quorvane/json/value.hpp>
#include <quorvane/testing/fake_google_calendar.hpp>
#include <quorvane/testing/fake_google_people.hpp>
#include <quorvane/testing/fake_google_tasks.hpp>
#include <quorvane/testing/fake_http_server.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

struct GmailMessage {
    std::string id;
    std::string thread_id;
    std::vector<std::string> label_ids;
    std::string raw;                    // the RFC 5322 bytes
    std::int64_t internal_date_ms = 0;  // milliseconds since 1970
    std::string snippet;
    std::uint64_t history_id = 1;
};

struct GmailDraft {
    std::string id;          // "r" and digits, as Gmail's draft ids look
    std::string message_id;  // the message the draft holds now
};

struct GmailScript {
    static constexpr std::string_view base_path = "/gmail/v1/users/me/";

    std::string origin;  // "https://localhost:<port>", set by the server
    std::string email = "ann@example.com";

    // Label objects as labels.list returns them (id, name, type, visibilities); counts are added by
    // labels.get. Starts with the system labels and the inbox categories.
    std::vector<json::Value> labels = system_labels();
    // Newest first, the order in which Gmail lists messages.
    std::vector<GmailMessage> messages;
    std::uint64_t history_id = 100;
    // History records ({"id", "messages", "messagesAdded" | "labelsAdded" | "labelsRemoved"}) of the
    // changes made through add_message() and relabel(), oldest first.
    std::vector<json::Value> history;
    // A history list starting before this is answered 404, as Google answers an expired start.
    std::uint64_t oldest_history_id = 1;
    // Base64url of "raw" with "=" padding (Gmail's own form) or without.
    bool raw_padding = true;
    // Accepted bearer tokens; any when empty.
    std::set<std::string> tokens;

    struct Arrival {
        std::chrono::steady_clock::time_point at;
        std::string method;
        std::string target;
    };
    std::vector<Arrival> arrivals;  // every request the script answered, in arrival order
    std::uint64_t labels_created = 0;
    std::uint64_t messages_added = 0;  // numbers the message ids, so that none is given twice
    std::vector<GmailDraft> drafts;    // newest first
    std::uint64_t drafts_created = 0;
    // The raw bytes of every message sent (messages.send and drafts.send), in order.
    std::vector<std::string> sent;

    // The Calendar API of the same account (requests below its base path).
    GoogleCalendarScript calendar;
    // The Tasks API of the same account.
    GoogleTasksScript tasks;
    // The People API of the same account.
    GooglePeopleScript people;

    [[nodiscard]] static std::vector<json::Value> system_labels();
    // A user label object ("Label_<n>", type user), appended to `labels`; returns its id.
    std::string add_user_label(std::string name);
    // A message with the given bytes and labels, put first (newest); returns its id.
    std::string add_message(std::string raw, std::vector<std::string> label_ids,
                            std::int64_t internal_date_ms);

    // Removes a message (and a draft holding it) for good.
    void remove_message(std::string id);
    // Deletes a user label as labels.delete does: the label goes and no message carries it any more.
    void remove_label(const std::string& id);

    // Adds and removes labels of a message (moving it to Trash is adding TRASH), as a new history record.
    void relabel(const std::string& id, const std::vector<std::string>& add,
                 const std::vector<std::string>& remove);

    [[nodiscard]] FakeReply answer(const ReceivedRequest& request);
};

class FakeGoogleServer {
  public:
    // HTTPS with a test-CA certificate for "localhost" and 127.0.0.1, on 127.0.0.1 and a port the system
    // chooses unless `listen` says otherwise.
    [[nodiscard]] static std::unique_ptr<FakeGoogleServer> start(const FakeListen& listen = {});

    [[nodiscard]] std::string origin() const;
    // Changes or reads the script under the server's lock.
    void script(const std::function<void(GmailScript&)>& change);
    [[nodiscard]] std::vector<ReceivedRequest> requests() const;
    [[nodiscard]] std::vector<GmailScript::Arrival> arrivals() const;
    [[nodiscard]] FakeHttpServer& http() { return *http_; }

  private:
    FakeGoogleServer() = default;
    std::unique_ptr<FakeHttpServer> http_;
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<GmailScript> script_ = std::make_shared<GmailScript>();
};

// Google's error answer: {"error": {"code", "message", "errors": [{"reason", ...}], "status"}}.
[[nodiscard]] FakeReply gmail_error(int status, std::string_view reason, std::string_view status_text,
                                    std::string_view message);
// A throttling answer with a Retry-After value (none when empty).
[[nodiscard]] FakeReply gmail_throttled(int status, std::string retry_after);

}  // namespace quorvane::testing
