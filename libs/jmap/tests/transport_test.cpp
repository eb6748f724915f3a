/*
 * Checks the JMAP transport against a scripted HTTP server, and its mapping functions with plain
 * values. A test queues faults for a path or changes the script, makes a call through a
 * connection, and then compares both the ProviderError and the number of requests that reached the
 * server. The second check matters as much as the first, since reads may be sent again and writes
 * may not. The request log grows through a test and a queued fault answers one request, so loops
 * count from a mark taken before the call and clear what is left over.
 */
#include "quorvane/jmap/transport.hpp"

#include "jmap_fixture.hpp"

#include <quorvane/json/codec.hpp>

#include <gtest/gtest.h>

#include <string>

namespace quorvane::jmap::transport_test {
namespace {

using contracts::AuthKind;
using contracts::ProviderError;
using testing::FakeFault;
using testing::FakeReply;
using testing::JmapScript;

// Text that is not JSON fails the running test without stopping it, and a default value stands in.
json::Value parse(std::string_view text) {
    auto v = json::from_text<json::Value>(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// The arguments of a call have to be an object, so an empty one stands for no arguments; a default
// Value is not used for that.
json::Value empty_object() {
    return json::Value(json::Value::Object{});
}

// Adds two shortcuts to the fixture: one makes a call and waits for its answer, the other queues a
// bad reply for a path.
class TransportFakeServer : public JmapFakeServerTest {
  protected:
    // Asks the fixture for a connection on each use, so tests about a reused network connection or
    // about changed options hold their own instead of calling this.
    std::expected<json::Value, ProviderError> call(std::string method, json::Value args = empty_object(),
                                                   std::vector<std::string> caps = {}) {
        auto c = connection();
        return run(c->call(std::move(method), std::move(args), std::move(caps)));
    }
    // Queued replies are used up in order, one per request; after the last one the server answers
    // from its script again.
    void fault(std::string path, FakeReply reply) {
        server_->http().queue_fault(std::move(path), FakeFault{.reply = std::move(reply)});
    }
};

TEST_F(TransportFakeServer, StatusesMapToProviderErrors) {
    const auto rejected = ProviderError::invalid("Mail server rejected the request");
    const auto unavailable = ProviderError::network("Mail server is temporarily unavailable");
    const auto redirect = ProviderError::invalid("JMAP redirect requires an explicitly configured endpoint");
    // A 304 is handled like the redirects, as no cached answer exists to fall back on. The bound
    // reported for 413 is the client's own 104857600 bytes (100 * 1024 * 1024), because the reply
    // names none.
    const struct {
        int status;
        ProviderError want;
    } cases[] = {
        {301, redirect},
        {302, redirect},
        {304, redirect},
        {307, redirect},
        {308, redirect},
        {400, rejected},
        {401, ProviderError::auth(AuthKind::SignInRequired)},
        {403, ProviderError::auth(AuthKind::PermissionDenied)},
        {404, ProviderError::not_found()},
        {405, rejected},
        {409, ProviderError::conflict()},
        {412, ProviderError::conflict()},
        {413, ProviderError::too_large(104857600)},
        {422, rejected},
        {500, unavailable},
        {502, unavailable},
        {504, unavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The Location header goes out with each status, so a client that followed it would fail
        // in the redirect cases instead of giving the expected error.
        fault(JmapScript::api_path,
              FakeReply{.status = c.status, .headers = {{"Location", "https://elsewhere/"}}});
        auto r = call("Mailbox/get");
        ASSERT_FALSE(r);
        // One fault is queued per case, so a resend would reach the scripted server and succeed.
        // An answer with an error status is therefore final, even a 500 to a read.
        EXPECT_EQ(r.error(), c.want);
    }
    // A redirect is never followed: one request per case.
    EXPECT_EQ(server_->requests_to(JmapScript::api_path).size(), std::size(cases));
}

TEST_F(TransportFakeServer, ThrottlingReadsRetryAfterAndPolicies) {
    const auto date_in_past = "Sun, 06 Nov 1994 08:49:37 GMT";
    // A delay of zero or a date in the past is raised to one second. Without a readable header the
    // wait is 60 seconds and server_delay is false, which tells the client's default from the
    // server's wish. The upload quota is recognised by a quoted policy name, in whichever
    // RateLimit-Policy header it stands, and on a 429 alone: the 503 with the same policy leaves
    // it false.
    const struct {
        const char* name;
        int status;
        std::vector<testing::FakeHeader> headers;
        std::chrono::milliseconds delay;
        bool server_delay;
        bool upload_quota;
    } cases[] = {
        {"zero_seconds", 429, {{"Retry-After", "0"}}, std::chrono::seconds(1), true, false},
        {"seconds", 429, {{"Retry-After", "120"}}, std::chrono::seconds(120), true, false},
        {"date_in_past", 429, {{"Retry-After", date_in_past}}, std::chrono::seconds(1), true, false},
        {"none", 429, {}, std::chrono::seconds(60), false, false},
        {"unparsable", 429, {{"Retry-After", "soon"}}, std::chrono::seconds(60), false, false},
        {"upload_policy",
         429,
         {{"RateLimit-Policy", "\"default\";q=100;w=60, \"blob-upload-bytes\";q=1000;w=3600"}},
         std::chrono::seconds(60),
         false,
         true},
        {"policy_in_second_header",
         429,
         {{"RateLimit-Policy", "\"default\";q=1"}, {"RateLimit-Policy", "\"blob-upload-files\";q=1"}},
         std::chrono::seconds(60),
         false,
         true},
        {"unquoted_policy",
         429,
         {{"RateLimit-Policy", "blob-upload-bytes;q=1"}},
         std::chrono::seconds(60),
         false,
         false},
        {"policy_on_503",
         503,
         {{"RateLimit-Policy", "\"blob-upload-bytes\";q=1"}, {"Retry-After", "7"}},
         std::chrono::seconds(7),
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fault(JmapScript::api_path, FakeReply{.status = c.status, .headers = c.headers});
        auto r = call("Mailbox/get");
        ASSERT_FALSE(r);
        const auto* t = r.error().get_if<ProviderError::Throttled>();
        // The fields below are read through this pointer, so the test has to stop here when the
        // error is of another kind.
        ASSERT_NE(t, nullptr) << r.error().message();
        EXPECT_EQ(t->retry_after, c.delay);
        EXPECT_EQ(t->server_delay, c.server_delay);
        EXPECT_EQ(t->upload_quota, c.upload_quota);
        EXPECT_EQ(t->http_status, c.status);
        EXPECT_EQ(t->server, "localhost");
    }
}

TEST_F(TransportFakeServer, HttpDateRetryAfterInTheFuture) {
    const auto now = rt::default_clock()->now();
    const auto later = now.plus(std::chrono::seconds(300));
    // An IMF-fixdate 300 s ahead, written the way servers send it.
    const std::time_t t = later->unix_seconds();
    // HTTP dates are in GMT, hence gmtime_r and not the local time. The names of day and month
    // come out in English as long as the program stays in the C locale it starts with.
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    fault(JmapScript::api_path, FakeReply{.status = 503, .headers = {{"Retry-After", buffer}}});
    auto r = call("Mailbox/get");
    const auto* throttled = r.error().get_if<ProviderError::Throttled>();
    ASSERT_NE(throttled, nullptr);
    EXPECT_TRUE(throttled->server_delay);
    // The date has whole seconds and some time passes before the client reads it, so the wait
    // comes out a little under 300. The lower bound leaves ten seconds for a slow machine.
    EXPECT_GE(throttled->retry_after, std::chrono::seconds(290));
    EXPECT_LE(throttled->retry_after, std::chrono::seconds(301));
}

TEST_F(TransportFakeServer, Resends) {
    // The server closes the connection without sending an answer.
    const FakeReply reset{.drop = true};
    // A read is tried three times at most: two drops and then an answer make three requests, while
    // three drops use up the tries and give the error. What is not known to be a read, such as
    // Email/import, goes out once, because the server may have carried it out before the
    // connection broke.
    const struct {
        const char* name;
        std::string method;
        int drops;
        bool ok;
        std::size_t requests;
    } cases[] = {
        {"read_two_resets_then_answer", "Mailbox/get", 2, true, 3},
        {"read_three_resets", "Mailbox/get", 3, false, 3},
        {"read_one_reset", "Identity/get", 1, true, 2},
        {"write_not_resent", "Email/set", 1, false, 1},
        {"unknown_verb_not_resent", "Email/import", 1, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log keeps the requests of earlier cases, so the case is judged by the difference.
        const std::size_t before = server_->requests_to(JmapScript::api_path).size();
        for (int i = 0; i < c.drops; ++i)
            fault(JmapScript::api_path, reset);
        auto r = call(c.method);
        if (c.ok) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), ProviderError::network("Mail server connection failed"));
        }
        // Drain what is left of the queue for the next case.
        server_->http().clear_faults();
        EXPECT_EQ(server_->requests_to(JmapScript::api_path).size() - before, c.requests);
    }
}

TEST_F(TransportFakeServer, WritesReachTheServerOnceWhenAReusedConnectionDiesUnanswered) {
    // The server reads the call whole and closes the kept-alive connection without answering, as one
    // does that carried it out and went away. A read may go again; a write must not.
    const struct {
        const char* method;
        bool ok;
        std::size_t requests;
    } cases[] = {
        {"Mailbox/get", true, 2},
        {"EmailSubmission/set", false, 1},
        {"Email/set", false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // One connection has to serve both calls below, or there would be no kept-alive connection
        // to lose. The "this->" is needed because the new variable already hides the method of
        // that name.
        auto connection = this->connection(options());
        // Leaves an open, idle network connection behind, which the next call then picks up.
        auto opened = run(connection->call("Mailbox/get", empty_object(), {}));
        ASSERT_TRUE(opened) << opened.error().message();
        const std::size_t before = server_->requests_to(JmapScript::api_path).size();
        // Queued after the opening call, or that call would use it up.
        fault(JmapScript::api_path, FakeReply{.drop = true});
        auto r = run(connection->call(c.method, empty_object(), {}));
        const auto sent = server_->requests_to(JmapScript::api_path);
        // Has to stop the test on a mismatch, since the next line indexes the log: sent[before] is
        // the first try of the call under test, sent[before - 1] the opening call.
        ASSERT_EQ(sent.size() - before, c.requests);
        EXPECT_EQ(sent[before].connection, sent[before - 1].connection);  // the kept-alive connection
        if (c.ok) {
            // The read succeeds because the single fault is used up by its first try, and the
            // second one gets the scripted answer.
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), ProviderError::network("Mail server connection failed"));
        }
        // Each case queues one fault and uses it up; clearing keeps a failed case from spilling
        // into the next.
        server_->http().clear_faults();
    }
}

TEST_F(TransportFakeServer, TimeoutsAreResentAndNamed) {
    auto o = options();
    o.total_timeout = std::chrono::milliseconds(300);
    auto c = connection(o);
    // One fault for each of the three tries. A delay of two seconds is far beyond the 300 ms
    // limit, so each of them runs into it.
    for (int i = 0; i < 3; ++i)
        server_->http().queue_fault(JmapScript::api_path, FakeFault{.delay = std::chrono::seconds(2)});
    auto r = run(c->call("Mailbox/get", empty_object(), {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ProviderError::network("Mail server request timed out"));
    // The first try and two resends: a read that timed out is sent again just like one whose
    // connection was reset.
    EXPECT_TRUE(server_->http().wait_for_requests(3));
}

TEST_F(TransportFakeServer, UntrustedCertificateIsNotResent) {
    // The certificate is valid for the host name and address, but nothing in the client's options
    // vouches for its issuer, so the handshake fails on trust alone.
    auto untrusted =
        testing::FakeHttpServer::start_tls(testing::TestCa::self_signed({"localhost"}, {"127.0.0.1"}));
    auto client = make_client(options());
    http::Request request = client->request("GET", untrusted->base_url() + "/x", 1000);
    auto answer = run(transport::send_safe(client, request));
    ASSERT_FALSE(answer);
    // The raw HTTP error is turned into the provider's error here, as the request went out below
    // the level of a connection that would do it.
    EXPECT_EQ(transport::network(answer.error()),
              ProviderError::network("Cannot establish a trusted HTTPS connection to the mail server"));
    // A GET could be repeated without harm, but another try would meet the same certificate, so
    // the client gives up after one connection.
    EXPECT_EQ(untrusted->connections(), 1u);
}

TEST_F(TransportFakeServer, ConnectionRefusedAndDefaults) {
    auto client = make_client(options());
    // A port nothing listens on: the fake server's own, after it stopped.
    auto gone = testing::FakeHttpServer::start_plain();
    const std::string url = "https://localhost:" + std::to_string(gone->port()) + "/";
    gone.reset();
    auto answer = run(transport::send_safe(client, client->request("GET", url, 10)));
    ASSERT_FALSE(answer);
    EXPECT_EQ(transport::network(answer.error()),
              ProviderError::network("Could not connect to the mail server"));

    // The options as a client built with the product's takes them.
    const transport::ClientOptions product = make_client(transport::ClientOptions{})->options();
    EXPECT_EQ(product.first_resend_wait, std::chrono::milliseconds(250));
    EXPECT_EQ(product.second_resend_wait, std::chrono::milliseconds(750));
    EXPECT_EQ(product.connect_timeout, std::chrono::seconds(10));
    EXPECT_EQ(product.total_timeout, std::chrono::seconds(45));
    EXPECT_TRUE(product.trust_anchors.system_store);
}

TEST_F(TransportFakeServer, EnvelopeIsExactAndAccountIdReplaced) {
    // The capability has to be in the session before the call, as a call that names one the
    // session lacks is refused.
    server_->script([](JmapScript& s) {
        s.mailboxes.push_back(parse(
            R"({"id":"m1","name":"Inbox","role":"inbox","totalEmails":1,"unreadEmails":0,"isSubscribed":true})"));
        s.extra_capabilities["urn:example:extra"] = json::Value(json::Value::Object{});
    });
    // The arguments carry a foreign accountId and keys out of order, and the capabilities repeat
    // one and name another that is there anyway. In the body below the account is the session's
    // own, the keys are sorted, and each capability stands once, core and mail first.
    auto r = call("Mailbox/get", parse(R"({"ids":null,"accountId":"other","z":1})"),
                  {"urn:example:extra", "urn:ietf:params:jmap:mail", "urn:example:extra"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)["list"][0]["id"], json::Value("m1"));
    const auto sent = server_->requests_to(JmapScript::api_path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(
        sent[0].body,
        R"({"methodCalls":[["Mailbox/get",{"accountId":"A1","ids":null,"z":1},"qv0"]],"using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail","urn:example:extra"]})");
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    EXPECT_EQ(sent[0].header("user-agent"), "Quorvane/0.1");
    EXPECT_EQ(sent[0].header("authorization"), "Basic dXNlcjpzZWNyZXQ=");

    // Both refusals are decided before anything is sent, which the unchanged count of one request
    // at the end confirms.
    auto unsupported = call("Mailbox/get", empty_object(), {"urn:example:absent"});
    EXPECT_EQ(unsupported.error(), ProviderError::unsupported("JMAP method capability"));
    auto not_object = call("Mailbox/get", json::Value(json::Value::Array{}));
    EXPECT_EQ(not_object.error(), ProviderError::invalid("JMAP arguments must be an object"));
    EXPECT_EQ(server_->requests_to(JmapScript::api_path).size(), 1u);
}

TEST_F(TransportFakeServer, RequestSizeLimit) {
    auto c = connection();
    // Builds the request text without sending it. With "p" empty its size is the fixed part, to
    // which each plain character of "p" adds one byte.
    const auto base = c->envelope("Thing/set", parse(R"({"p":""})"), {});
    ASSERT_TRUE(base);
    // Ten characters in "p" then reach the limit exactly, and eleven go one byte over it.
    const std::size_t limit = base->size() + 10;
    server_->script([&](JmapScript& s) { s.limits["maxSizeRequest"] = json::Value(limit); });
    // The limit is part of the session, so a connection has to be opened after the script was
    // changed.
    c = connection();
    auto at_limit = run(c->call("Thing/set", parse(R"({"p":"0123456789"})"), {}));
    // The server does not know Thing/set; what matters is that the request went out.
    EXPECT_EQ(at_limit.error(), ProviderError::unsupported("JMAP server method"));
    auto over = run(c->call("Thing/set", parse(R"({"p":"0123456789a"})"), {}));
    // The error names the limit and not the size of the request. The count below stays at one, so
    // the refusal came before sending.
    EXPECT_EQ(over.error(), ProviderError::too_large(limit));
    EXPECT_EQ(server_->requests_to(JmapScript::api_path).size(), 1u);
}

TEST_F(TransportFakeServer, AnswerShapes) {
    // Wraps a body into a plain 200 answer, so whatever goes wrong in a case comes from the JSON
    // and not from the status.
    const auto answer = [](std::string responses) {
        return FakeReply{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = responses};
    };
    // The answer a lone Mailbox/get expects: its own method name, the account of the session and
    // "qv0", the id of the first call in a request.
    const std::string ok = R"(["Mailbox/get",{"accountId":"A1","list":[]},"qv0"])";
    // An empty want stands for success. The cases behind a valid response show that the list is
    // read to its end: a duplicate, an error or a malformed entry after it still fails the call.
    // An answer under another method name is passed over, which leaves the call without one.
    const struct {
        const char* name;
        FakeReply reply;
        std::optional<ProviderError> want;
    } cases[] = {
        {"valid", answer(R"({"methodResponses":[)" + ok + "]}"), std::nullopt},
        {"no_method_responses", answer(R"({"x":1})"),
         ProviderError::invalid("JMAP method responses are missing")},
        {"not_array", answer(R"({"methodResponses":{}})"),
         ProviderError::invalid("JMAP method responses are missing")},
        {"state_mismatch", answer(R"({"methodResponses":[["error",{"type":"stateMismatch"},"qv0"]]})"),
         ProviderError::conflict()},
        {"error_other_call_id", answer(R"({"methodResponses":[["error",{"type":"stateMismatch"},"c1"]]})"),
         ProviderError::invalid("JMAP response does not match the request")},
        {"duplicate", answer(R"({"methodResponses":[)" + ok + "," + ok + "]}"),
         ProviderError::invalid("Duplicate JMAP method response")},
        {"no_account_id", answer(R"({"methodResponses":[["Mailbox/get",{"list":[]},"qv0"]]})"),
         ProviderError::invalid("JMAP response belongs to another account")},
        {"other_account", answer(R"({"methodResponses":[["Mailbox/get",{"accountId":"B"},"qv0"]]})"),
         ProviderError::invalid("JMAP response belongs to another account")},
        {"result_not_object", answer(R"({"methodResponses":[["Mailbox/get",[],"qv0"]]})"),
         ProviderError::invalid("Malformed JMAP result")},
        {"two_members_after_valid", answer(R"({"methodResponses":[)" + ok + R"(,["Mailbox/get",{}]]})"),
         ProviderError::invalid("Malformed JMAP method response")},
        {"error_after_valid",
         answer(R"({"methodResponses":[)" + ok + R"(,["error",{"type":"serverFail"},"qv0"]]})"),
         ProviderError::network("Mail server could not complete the operation")},
        {"other_method_skipped", answer(R"({"methodResponses":[["Email/get",{"accountId":"A1"},"qv0"]]})"),
         ProviderError::invalid("JMAP response does not match the request")},
        {"not_json", answer("{"), ProviderError::invalid("Server returned invalid JSON")},
        {"no_content", FakeReply{.status = 204}, ProviderError::invalid("Server returned invalid JSON")},
        {"truncated", FakeReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"methodResponses\":"},
         ProviderError::network("Mail server connection failed")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The truncated reply promises 100 bytes and then ends, which counts as a lost connection,
        // so the read is sent again. All three tries have to meet the fault, or a later one would
        // get the scripted answer and succeed.
        const bool resent = std::string_view(c.name) == "truncated";
        for (int i = 0; i < (resent ? 3 : 1); ++i)
            fault(JmapScript::api_path, c.reply);
        auto r = call("Mailbox/get");
        if (c.want) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.want);
        } else {
            EXPECT_TRUE(r) << r.error().message();
        }
    }
}

// Several calls in one request: each gets the answer it would get alone, whatever the others got.
TEST_F(TransportFakeServer, SeveralCallsInOneRequestAreJudgedOneByOne) {
    const auto answer = [](std::string responses) {
        return FakeReply{.status = 200,
                         .headers = {{"Content-Type", "application/json"}},
                         .body = R"({"methodResponses":[)" + responses + "]}"};
    };
    // Call ids count up with the position in the request: "qv0" belongs to the first call and
    // "qv1" to the second.
    const std::string first = R"(["Mailbox/get",{"accountId":"A1","list":[]},"qv0"])";
    const std::string second = R"(["Identity/get",{"accountId":"A1","list":[]},"qv1"])";
    const auto mismatch = ProviderError::invalid("JMAP response does not match the request");
    // An answer finds its call by id, so the order does not matter, but the method name has to fit
    // as well: with the names swapped both calls are left unanswered. Errors stay with the call
    // whose id they carry, except for a malformed entry, which belongs to none.
    const struct {
        const char* name;
        std::string responses;
        std::optional<ProviderError> want_first;
        std::optional<ProviderError> want_second;
    } cases[] = {
        {"both answered", first + "," + second, std::nullopt, std::nullopt},
        {"answered out of order", second + "," + first, std::nullopt, std::nullopt},
        {"first refused", R"(["error",{"type":"stateMismatch"},"qv0"],)" + second, ProviderError::conflict(),
         std::nullopt},
        {"second for another account", first + R"(,["Identity/get",{"accountId":"B"},"qv1"])", std::nullopt,
         ProviderError::invalid("JMAP response belongs to another account")},
        {"second unanswered", first, std::nullopt, mismatch},
        {"names swapped",
         R"(["Identity/get",{"accountId":"A1"},"qv0"],["Mailbox/get",{"accountId":"A1"},"qv1"])", mismatch,
         mismatch},
        {"second answered twice", first + "," + second + "," + second, std::nullopt,
         ProviderError::invalid("Duplicate JMAP method response")},
        // A malformed response spoils the whole answer, as it spoils a single call's.
        {"malformed after the first", first + R"(,["Identity/get",{}])",
         ProviderError::invalid("Malformed JMAP method response"),
         ProviderError::invalid("Malformed JMAP method response")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fault(JmapScript::api_path, answer(c.responses));
        std::vector<transport::Connection::Invocation> two;
        two.push_back({"Mailbox/get", parse(R"({"ids":[]})")});
        two.push_back({"Identity/get", parse(R"({"ids":[]})")});
        auto r = run(connection()->calls(std::move(two)));
        // The outer result tells whether the request as a whole got through. The results inside,
        // one for each call in the order of the calls, may still be errors.
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(r->size(), 2u);
        // Pairs each result with its wanted outcome by pointer, so nothing is copied. Hence *want
        // is the optional and **want the error in it.
        for (const auto& [got, want] :
             {std::pair{&(*r)[0], &c.want_first}, std::pair{&(*r)[1], &c.want_second}}) {
            if (*want) {
                ASSERT_FALSE(*got);
                EXPECT_EQ(got->error(), **want);
            } else {
                EXPECT_TRUE(*got) << got->error().message();
            }
        }
    }
    // The log holds one request per case, all with the same two calls, so the last stands for the
    // others. The account was added to each call, and "using" is given once for the request.
    const auto sent = server_->requests_to(JmapScript::api_path);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(
        sent.back().body,
        R"({"methodCalls":[["Mailbox/get",{"accountId":"A1","ids":[]},"qv0"],["Identity/get",{"accountId":"A1","ids":[]},"qv1"]],"using":["urn:ietf:params:jmap:core","urn:ietf:params:jmap:mail"]})");
}

// Read-only calls together are resent after a lost answer; with a write among them, never.
TEST_F(TransportFakeServer, SeveralCallsAreResentOnlyWhenAllAreReadOnly) {
    // A single write decides for the whole request, since the server may have carried it out
    // before the answer was lost. The reads beside it are given up with it.
    const struct {
        const char* name;
        const char* second;
        std::size_t sent;
    } cases[] = {{"read only", "Identity/get", 3u}, {"with a write", "Identity/set", 1u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = server_->requests_to(JmapScript::api_path).size();
        // Three faults cover the tries of the read-only case. The case with a write uses one, and
        // the other two are cleared at the end of the loop.
        for (int i = 0; i < 3; ++i)
            fault(JmapScript::api_path, FakeReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{"});
        std::vector<transport::Connection::Invocation> two;
        two.push_back({"Mailbox/get", parse(R"({"ids":[]})")});
        two.push_back({c.second, parse(R"({})")});
        auto r = run(connection()->calls(std::move(two)));
        ASSERT_FALSE(r);
        // The error is that of the whole request and not of one call, because no answer could be
        // read at all.
        EXPECT_EQ(r.error(), ProviderError::network("Mail server connection failed"));
        EXPECT_EQ(server_->requests_to(JmapScript::api_path).size() - before, c.sent);
        server_->http().clear_faults();
    }
}

TEST_F(TransportFakeServer, MethodErrorsFromTheServer) {
    for (const char* type : {"stateMismatch", "forbidden", "unknownMethod"}) {
        SCOPED_TRACE(type);
        // Makes the server itself answer the next Mailbox/get with this error, so the whole way
        // from the wire to the ProviderError is covered.
        server_->script([&](JmapScript& s) {
            s.method_faults["Mailbox/get"].push_back(
                {.error = json::Value(json::Value::Object{{"type", json::Value(type)}})});
        });
        auto r = call("Mailbox/get");
        ASSERT_FALSE(r);
        // Compared with the mapping function and not with a fixed error: this test shows that the
        // connection uses it, and the table test below pins what it returns.
        EXPECT_EQ(r.error(), transport::method_error(parse(std::string(R"({"type":")") + type + "\"}")));
    }
    // The result comes back under account "B", which the client refuses although the method name
    // and the call id fit.
    server_->script([](JmapScript& s) { s.method_faults["Mailbox/get"].push_back({.account_id = "B"}); });
    EXPECT_EQ(call("Mailbox/get").error(),
              ProviderError::invalid("JMAP response belongs to another account"));
}

TEST(TransportMapping, MethodErrorTable) {
    const auto rejected = ProviderError::invalid("JMAP server rejected the operation");
    // Types are compared exactly, so "NotFound" is not "notFound" and falls to the general
    // rejection. The same holds for a type that is not text, a missing one, and an error that is
    // not an object at all.
    const struct {
        std::string error;
        ProviderError want;
    } cases[] = {
        {R"({"type":"notFound"})", ProviderError::not_found()},
        {R"({"type":"blobNotFound"})", ProviderError::not_found()},
        {R"({"type":"accountNotFound"})", ProviderError::not_found()},
        {R"({"type":"tooLarge"})", ProviderError::too_large(104857600)},
        {R"({"type":"forbidden"})", ProviderError::auth(AuthKind::PermissionDenied)},
        {R"({"type":"accountReadOnly"})", ProviderError::auth(AuthKind::PermissionDenied)},
        {R"({"type":"overQuota"})", ProviderError::invalid("Account storage quota is exceeded")},
        {R"({"type":"serverFail"})", ProviderError::network("Mail server could not complete the operation")},
        {R"({"type":"serverUnavailable"})",
         ProviderError::network("Mail server could not complete the operation")},
        {R"({"type":"stateMismatch"})", ProviderError::conflict()},
        {R"({"type":"alreadyExists"})", ProviderError::conflict()},
        {R"({"type":"tooManyChanges"})", ProviderError::conflict()},
        {R"({"type":"cannotCalculateChanges"})", ProviderError::conflict()},
        {R"({"type":"unknownMethod"})", ProviderError::unsupported("JMAP server method")},
        {R"({"type":"unknownCapability"})", ProviderError::unsupported("JMAP server method")},
        {R"({"type":"accountNotSupportedByMethod"})", ProviderError::unsupported("JMAP server method")},
        {R"({"type":"NotFound"})", rejected},
        {R"({"type":"invalidArguments"})", rejected},
        {R"({"type":5})", rejected},
        {R"({})", rejected},
        {R"("notFound")", rejected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(transport::method_error(parse(c.error)), c.want);
    }
}

// The refusal of one record: the types that tell something of the record, the server or the account
// read as for a method; every other one, "forbidden" first, is the record's own failure with the
// server's reasons in it, and never a sign-in.
TEST(TransportMapping, SetErrorTable) {
    const auto refused = [](std::string text) { return ProviderError::invalid(std::move(text)); };
    // Longer than the 200 characters of a description that are kept, so the message has to end in
    // "...".
    const std::string long_description(300, 'x');
    // Of the eight properties in the long list, 7 is not text and "c d" holds a space, so both are
    // left out. Six names remain, of which five are shown and "h" becomes the "...". A type that
    // is not a plain word is left out of the message too, so the server cannot put arbitrary text
    // in its place.
    const struct {
        std::string error;
        ProviderError want;
    } cases[] = {
        {R"({"type":"forbidden"})", refused("Server refused the event: forbidden")},
        {R"({"type":"forbidden","description":"Calendar is read-only"})",
         refused("Server refused the event: forbidden: Calendar is read-only")},
        {R"({"type":"invalidProperties","properties":["calendarIds"]})",
         refused("Server refused the event: invalidProperties (calendarIds)")},
        {R"({"type":"invalidProperties","properties":["a","b",7,"c d","e","f","g","h"]})",
         refused("Server refused the event: invalidProperties (a, b, e, f, g, ...)")},
        {R"({"type":"invalidProperties","description":" two\n\tlines \u0007end "})",
         refused("Server refused the event: invalidProperties: two lines end")},
        {R"({"type":"forbidden","description":")" + long_description + R"("})",
         refused("Server refused the event: forbidden: " + std::string(200, 'x') + "...")},
        {R"({"type":"mailboxHasEmail"})", refused("Server refused the event: mailboxHasEmail")},
        {R"({"type":"rateLimit"})", refused("Server refused the event: rateLimit")},
        {R"({"type":"not a \"name\""})", refused("Server refused the event")},
        {R"({})", refused("Server refused the event")},
        {R"("forbidden")", refused("Server refused the event")},
        {R"({"type":"accountReadOnly"})", ProviderError::auth(AuthKind::PermissionDenied)},
        {R"({"type":"notFound"})", ProviderError::not_found()},
        {R"({"type":"blobNotFound"})", ProviderError::not_found()},
        {R"({"type":"tooLarge"})", ProviderError::too_large(104857600)},
        {R"({"type":"overQuota","description":"full"})", refused("Account storage quota is exceeded")},
        {R"({"type":"serverFail"})", ProviderError::network("Mail server could not complete the operation")},
        {R"({"type":"alreadyExists"})", ProviderError::conflict()},
        {R"({"type":"stateMismatch"})", ProviderError::conflict()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // The second argument is the noun used in the message, here "event".
        EXPECT_EQ(transport::set_error(parse(c.error), "event"), c.want)
            << transport::set_error(parse(c.error), "event").message();
        // True exactly where the failure is the record's own, which means an Invalid error other
        // than the full quota. That one is of the same kind, but it concerns the account and would
        // meet other records as well.
        EXPECT_EQ(
            transport::refusal_of_record(parse(c.error)),
            c.want.is<ProviderError::Invalid>() && c.want != refused("Account storage quota is exceeded"));
    }
    // The whole method refused keeps the account's reading: a sign-in with other rights may help.
    EXPECT_EQ(transport::method_error(parse(R"({"type":"forbidden"})")),
              ProviderError::auth(AuthKind::PermissionDenied));
    // Without a noun the message speaks of "the item".
    EXPECT_EQ(transport::set_error(parse(R"({"type":"forbidden"})")),
              refused("Server refused the item: forbidden"));
}

TEST(TransportMapping, ServerTextIsBoundedAndPrintable) {
    // Runs of spaces and control characters shrink to one space and the ends are trimmed, so a
    // server cannot break a message into several lines.
    EXPECT_EQ(transport::server_text("  a\r\nb\x7f c  ", 10), "a b c");
    // The three bytes E2 80 A8 are the Unicode line separator, which counts as space here, while
    // the accented letter is kept.
    EXPECT_EQ(transport::server_text("caf\xC3\xA9 \xE2\x80\xA8 ok", 10), "caf\xC3\xA9 ok");
    // Bytes that are not valid UTF-8 are dropped.
    EXPECT_EQ(transport::server_text("abc\xFF\xFE", 10), "abc");
    // The limit counts characters and not bytes: two letters of two bytes each are kept, and the
    // dots come on top of the limit.
    EXPECT_EQ(transport::server_text("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9...");
    // Text of exactly the limit is complete, so it gets no dots.
    EXPECT_EQ(transport::server_text("ab", 2), "ab");
    EXPECT_EQ(transport::server_text("", 2), "");
}

TEST(TransportMapping, ReadOnlyMethodsAndCredentials) {
    // The part after the last slash decides, so "a/b/get" passes. Core/echo is accepted by its
    // full name.
    for (const char* yes :
         {"Email/get", "Email/changes", "Email/queryChanges", "CalendarEvent/query", "a/b/get", "Core/echo"})
        EXPECT_TRUE(transport::read_only_method(yes)) << yes;
    // Near misses count as writes: a bare "get" without a slash, a longer word, another case, or
    // an echo outside Core. A wrong no costs a resend, while a wrong yes could carry out a change
    // twice.
    for (const char* no : {"Email/set", "Email/import", "Email/copy", "EmailSubmission/set", "get",
                           "Email/getter", "Email/Get", "Core/echoes", "Other/echo"})
        EXPECT_FALSE(transport::read_only_method(no)) << no;

    using contracts::Credentials;
    using contracts::SecretString;
    const auto pw = [](const char* u, const char* p) {
        return Credentials(Credentials::Password{SecretString(u), SecretString(p)});
    };
    const auto denied = ProviderError::auth(AuthKind::SignInRequired);
    // A colon is fine in the password but not in the user name, because Basic sign-in joins the
    // two with a colon and the first one ends the name.
    EXPECT_TRUE(transport::validate_credentials(pw("u", "a:b")));
    EXPECT_EQ(transport::validate_credentials(pw("u:x", "p")).error(), denied);
    EXPECT_EQ(transport::validate_credentials(pw("u", "")).error(), denied);
    EXPECT_EQ(transport::validate_credentials(pw("", "p")).error(), denied);
    // C2 85 is U+0085, a control character beyond ASCII, so the check has to look at characters
    // and not just at low byte values.
    EXPECT_EQ(transport::validate_credentials(pw("u\xC2\x85", "p")).error(), denied);
    EXPECT_EQ(transport::validate_credentials(Credentials()).error(), denied);
    EXPECT_EQ(transport::validate_credentials(Credentials(Credentials::Bearer{SecretString("")})).error(),
              denied);
    // A line break in a token would end the header it is sent in.
    EXPECT_EQ(transport::validate_credentials(Credentials(Credentials::Bearer{SecretString("t\n")})).error(),
              denied);
    EXPECT_TRUE(transport::validate_credentials(Credentials(Credentials::Bearer{SecretString("t")})));
}

TEST_F(TransportFakeServer, JsonBodyLimit) {
    // Exactly 4 MiB of JSON is read; one byte more is refused with the bound.
    std::string body = R"({"methodResponses":[["Mailbox/get",{"accountId":"A1"},"qv0"]],"pad":")";
    // The 2 leaves room for the closing quote and brace, so the finished body has exactly
    // max_json_bytes.
    body += std::string(transport::max_json_bytes - body.size() - 2, 'p');
    body += "\"}";
    ASSERT_EQ(body.size(), transport::max_json_bytes);
    fault(JmapScript::api_path, FakeReply{.status = 200, .body = body});
    EXPECT_TRUE(call("Mailbox/get"));
    // The extra space leaves the JSON valid, so the refusal can come from the size alone.
    fault(JmapScript::api_path, FakeReply{.status = 200, .body = body + " "});
    EXPECT_EQ(call("Mailbox/get").error(), ProviderError::too_large(transport::max_json_bytes));
    // A chunked reply announces no length up front, so here the limit has to be kept while the
    // body arrives.
    fault(JmapScript::api_path,
          FakeReply{.status = 200, .body = body + " ", .framing = FakeReply::Framing::chunked});
    EXPECT_EQ(call("Mailbox/get").error(), ProviderError::too_large(transport::max_json_bytes));
}

TEST_F(TransportFakeServer, Downloads) {
    server_->script([](JmapScript& s) {
        // Counted out, this is 9 + 2 + 2 + 2 + 2 = 17 bytes, the size the calls below are measured
        // against.
        s.blobs["b/1"] = "From: a@b\r\n\r\nhi\r\n";
        s.blobs["empty"] = "";
    });
    auto c = connection();
    auto whole = run(c->download("b/1", std::nullopt));
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(*whole, "From: a@b\r\n\r\nhi\r\n");
    // The blob id and the name are encoded into the query as in the session's template, so the
    // slash of "b/1" arrives as %2F.
    EXPECT_EQ(server_->requests_to(JmapScript::download_path).back().target,
              "/jmap/download?account=A1&blob=b%2F1&name=message%2Eeml&type=message%2Frfc822");
    EXPECT_TRUE(run(c->download("b/1", 17u)));
    // The given size is both a check and a bound: a body that ends below 18 bytes is a mismatch,
    // while one that runs past 3 is too large. Zero is a real size and not a missing one, so it
    // fits the empty blob and refuses the other.
    EXPECT_EQ(run(c->download("b/1", 18u)).error(),
              ProviderError::invalid("Downloaded message size does not match server metadata"));
    EXPECT_EQ(run(c->download("b/1", 3u)).error(), ProviderError::too_large(3));
    EXPECT_TRUE(run(c->download("empty", 0u)));
    EXPECT_EQ(run(c->download("b/1", 0u)).error(), ProviderError::too_large(0));
    const std::size_t before = server_->requests().size();
    // One byte above 100 MiB is refused before anything is sent. Of this call and the next, just
    // the one for the missing blob reaches the server, hence before + 1.
    EXPECT_EQ(run(c->download("b/1", 104857601u)).error(), ProviderError::too_large(104857600));
    EXPECT_EQ(run(c->download("gone", std::nullopt)).error(), ProviderError::not_found());
    EXPECT_EQ(server_->requests().size(), before + 1);
}

// A message body takes as long as it takes while it keeps moving: the download is not bounded by
// the whole-request time-out that bounds method calls, here far shorter than the trickled answer.
TEST_F(TransportFakeServer, DownloadsOutlastTheWholeRequestTimeOut) {
    auto o = options();
    o.total_timeout = std::chrono::milliseconds(300);
    auto c = connection(o);
    const std::string part(16 * 1024, 'x');
    // The body comes in four parts with three pauses of 250 ms, about 750 ms in all, more than
    // twice the limit of 300 ms, though no single pause is as long as that limit.
    fault(JmapScript::download_path, FakeReply{.status = 200,
                                               .headers = {{"Content-Type", "message/rfc822"}},
                                               .body = part,
                                               .fragments = {part, part, part},
                                               .fragment_delay = std::chrono::milliseconds(250)});
    // The announced size is that of all four parts, 4 * 16384 = 65536 bytes, so a download cut
    // short would fail here too.
    auto trickled = run(c->download("b/1", 4 * part.size()));
    ASSERT_TRUE(trickled) << trickled.error().message();
    EXPECT_EQ(*trickled, part + part + part + part);

    // A method call keeps its bound.
    server_->http().queue_fault(JmapScript::api_path, FakeFault{.delay = std::chrono::seconds(1)});
    server_->http().queue_fault(JmapScript::api_path, FakeFault{.delay = std::chrono::seconds(1)});
    server_->http().queue_fault(JmapScript::api_path, FakeFault{.delay = std::chrono::seconds(1)});
    EXPECT_EQ(run(c->call("Mailbox/get", empty_object(), {})).error(),
              ProviderError::network("Mail server request timed out"));
}

}  // namespace
}  // namespace quorvane::jmap::transport_test
