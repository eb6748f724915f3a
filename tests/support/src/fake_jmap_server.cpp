/*
 * Plays a JMAP server for tests: an HTTP server on TLS hands its requests to one script object,
 * which holds the state and makes the replies. The script picks an answer by path and method, from
 * the session document over API calls, uploads, downloads and events to a DAV store, and ends in a
 * 404. API calls run in order, and each may be met by a scripted fault before the mail store, the
 * calendar store or a small method table answers it. One mutex covers both answering and changing
 * the script, so a test can alter the state while clients are connected.
 */
#include "quorvane/testing/fake_jmap_server.hpp"

#include <quorvane/json/codec.hpp>

#include <fmt/format.h>

namespace quorvane::testing {

namespace {

constexpr std::string_view core = "urn:ietf:params:jmap:core";
// The core name is listed for the server alone; this one and the next appear under the server's
// capabilities and again under the account's, so both places have to change together.
constexpr std::string_view mail_capability = "urn:ietf:params:jmap:mail";
constexpr std::string_view submission_capability = "urn:ietf:params:jmap:submission";

FakeReply json_reply(int status, const json::Value& value) {
    return FakeReply{
        .status = status, .headers = {{"Content-Type", "application/json"}}, .body = json::to_text(value)};
}

// RFC 8620 section 3.6.1: request-level errors are problem details.
FakeReply problem(int status, std::string_view type) {
    // The status goes out twice, as the HTTP status and as a member of the problem object.
    FakeReply r = json_reply(status, json::Value(json::Value::Object{{"type", json::Value(type)},
                                                                     {"status", json::Value(status)}}));
    // Assigns the whole list rather than adding to it, so that the application/json entry from
    // json_reply does not stay beside this one.
    r.headers = {{"Content-Type", "application/problem+json"}};
    return r;
}

// Returns the percent-decoded value of the first parameter with exactly this name: for
// "/x?a=1&blob=B2" and "blob" it is "B2". A missing parameter and an empty one both give an empty
// string.
std::string query_value(std::string_view target, std::string_view name) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        // The check for '=' keeps "blob" from matching "blobs=1". The size test must come before
        // it, since it keeps the index inside the pair.
        if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
            std::string out;
            std::string_view v = pair.substr(name.size() + 1);
            for (std::size_t i = 0; i < v.size(); ++i) {
                // Decoding needs two characters after the percent sign: in "%2F" i is 0 and the
                // size 3, so 2 < 3 holds and "/" results. A shorter tail is copied as it stands,
                // and so is a plus sign.
                if (v[i] == '%' && i + 2 < v.size()) {
                    out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
                    i += 2;
                } else {
                    out += v[i];
                }
            }
            return out;
        }
        // Must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
        // loop would read the last pair for ever.
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return {};
}

using Method = json::Value (*)(const JmapScript&, const json::Value& arguments);

json::Value mailbox_get(const JmapScript& s, const json::Value& args) {
    return mailbox_get_with_counts(s, args);
}
// Supplies the script's identity list to the general getter, which gives it the signature the
// method table needs.
json::Value identity_get(const JmapScript& s, const json::Value& args) {
    return jmap_get_answer(s, s.identities, args);
}

// The table answer_call asks last, once the mail and calendar stores have passed. It is built on
// first use and then shared; a method added here must fit the Method signature.
const std::map<std::string, Method, std::less<>>& dispatcher() {
    static const std::map<std::string, Method, std::less<>> methods{
        {"Mailbox/get", &mailbox_get},
        {"Identity/get", &identity_get},
    };
    return methods;
}

// Declared ahead because invoke needs it both for the normal answer and for a fault that still
// carries out the call.
json::Value answer_call(JmapScript& script, const std::string& name, const json::Value& args,
                        const json::Value& id);

// One invocation, answered as RFC 8620 section 3.6.2 says.
json::Value invoke(JmapScript& script, const json::Value& call) {
    // The caller has already checked that the call is an array of three. A name that is not a
    // string becomes empty instead of failing here.
    const std::string name = call[0].as_string() ? *call[0].as_string() : "";
    const json::Value& args = call[1];
    const json::Value& id = call[2];
    const auto error = [&](json::Value body) { return jmap_invocation("error", std::move(body), id); };
    // Faults are queued by method name and used up one per call, so two faults for a method hit
    // its next two calls and the third is answered normally. A drained queue stays in the map,
    // hence the test for empty.
    if (auto queued = script.method_faults.find(name);
        queued != script.method_faults.end() && !queued->second.empty()) {
        // Moved out before pop_front destroys the element, because the fault is read further down.
        JmapScript::MethodFault fault = std::move(queued->second.front());
        queued->second.pop_front();
        if (fault.error) {
            // Runs the call for its effects and drops the answer: the client sees an error
            // although the change was made.
            if (fault.carried_out) (void)answer_call(script, name, args, id);
            return error(*fault.error);
        }
        // Answers under another account id. The body comes from the method table alone; for a
        // method that is not in it, the answer is an object holding just accountId. The account
        // named in the arguments is not checked on this path.
        if (fault.account_id) {
            const auto method = dispatcher().find(name);
            json::Value answer = method != dispatcher().end() ? method->second(script, args)
                                                              : json::Value(json::Value::Object{});
            (*answer.as_object())["accountId"] = *fault.account_id;
            return jmap_invocation(name, std::move(answer), id);
        }
    }
    // Also reached by a fault with neither an error nor an account id; such a fault is used up
    // without effect.
    return answer_call(script, name, args, id);
}

// The server's own answer to one invocation.
json::Value answer_call(JmapScript& script, const std::string& name, const json::Value& args,
                        const json::Value& id) {
    const auto error = [&](json::Value body) { return jmap_invocation("error", std::move(body), id); };
    const auto* account = args.find("accountId");
    // Checked before the method name is looked at, so an unknown method with a wrong account
    // yields accountNotFound, not unknownMethod.
    if (account == nullptr || !account->is_string() || *account->as_string() != script.account_id)
        return error(json::Value(json::Value::Object{{"type", json::Value("accountNotFound")}}));
    // The first source to return a reply wins: mail, then calendar, then the method table. An
    // empty result means the next one is asked.
    if (auto mail = answer_mail(script, name, args, id)) return std::move(*mail);
    if (auto reply = script.calendar_store.answer(name, args, script.account_id))
        return reply->error ? error(std::move(reply->body))
                            : jmap_invocation(name, std::move(reply->body), id);
    const auto method = dispatcher().find(name);
    if (method == dispatcher().end())
        return error(json::Value(json::Value::Object{{"type", json::Value("unknownMethod")}}));
    return jmap_invocation(name, method->second(script, args), id);
}

}  // namespace

json::Value JmapScript::session() const {
    // An override is used whole; an empty one gives the script's origin followed by the path.
    const auto url = [this](const std::string& set, std::string_view path) {
        return set.empty() ? origin + std::string(path) : set;
    };
    json::Value::Object capabilities{{std::string(core), json::Value(limits)}};
    json::Value::Object account_capabilities;
    if (mail) {
        capabilities[std::string(mail_capability)] = json::Value(json::Value::Object{});
        account_capabilities[std::string(mail_capability)] = json::Value(json::Value::Object{});
    }
    if (submission) {
        capabilities[std::string(submission_capability)] = json::Value(json::Value::Object{});
        account_capabilities[std::string(submission_capability)] = json::Value(json::Value::Object{});
    }
    // Comes after the built-in entries, so an extra capability with the same name replaces their
    // value, for the server and for the account.
    for (const auto& [name, value] : extra_capabilities) {
        capabilities[name] = value;
        account_capabilities[name] = value;
    }
    json::Value::Object primary;
    // With mail switched off, primaryAccounts is still sent, as an empty object.
    if (mail) primary[std::string(mail_capability)] = json::Value(account_id);
    json::Value::Object account{{"name", json::Value("test account")},
                                {"isPersonal", json::Value(true)},
                                {"isReadOnly", json::Value(read_only)},
                                {"accountCapabilities", json::Value(std::move(account_capabilities))}};
    // The names in braces are template variables that go out unexpanded for the client to fill in.
    // The parameter name "blob" must match the one answer() looks up for a download.
    return json::Value(json::Value::Object{
        {"capabilities", json::Value(std::move(capabilities))},
        {"accounts", json::Value(json::Value::Object{{account_id, json::Value(std::move(account))}})},
        {"primaryAccounts", json::Value(std::move(primary))},
        {"username", json::Value(username)},
        {"apiUrl", json::Value(url(api_url, api_path))},
        {"uploadUrl", json::Value(url(upload_url, std::string(upload_path) + "?account={accountId}"))},
        {"downloadUrl",
         json::Value(url(download_url, std::string(download_path) +
                                           "?account={accountId}&blob={blobId}&name={name}&type={type}"))},
        {"eventSourceUrl",
         json::Value(url(event_source_url,
                         std::string(events_path) + "?types={types}&closeafter={closeafter}&ping={ping}"))},
        {"state", json::Value(state)},
    });
}

// Expects the caller to hold the server's mutex, as it changes the script: it uses up faults and
// stores blobs.
FakeReply JmapScript::answer(const ReceivedRequest& request) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (path == session_path && request.method == "GET") {
        // Sent as it is, without parsing, so a test can serve a session document that session()
        // would not build.
        if (session_text)
            return FakeReply{
                .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = *session_text};
        return json_reply(200, session());
    }
    if (path == api_path && request.method == "POST") {
        auto body = json::from_text<json::Value>(request.body);
        if (!body || !body->is_object() || !(*body)["methodCalls"].is_array() || !(*body)["using"].is_array())
            return problem(400, "urn:ietf:params:jmap:error:notRequest");
        // The calls are the server's own parsed copy: ids naming earlier creations are replaced in place.
        json::Value::Array& calls = *body->as_object()->find("methodCalls")->second.as_array();
        json::Value::Array responses;
        // RFC 8620 section 5.3: a later call of the same request may name a record created by an
        // earlier one as "#" and its creation id; here, in the "ids" of a get.
        std::map<std::string, json::Value, std::less<>> created_ids;
        for (json::Value& call : calls) {
            const auto* triple = call.as_array();
            if (triple == nullptr || triple->size() != 3)
                return problem(400, "urn:ietf:params:jmap:error:notRequest");
            // Scripted responses are handled here and not in invoke, because invoke returns
            // exactly one response while these may be none or several.
            const std::string name = call[0].as_string() ? *call[0].as_string() : "";
            auto queued = method_faults.find(name);
            if (queued != method_faults.end() && !queued->second.empty() &&
                queued->second.front().method_responses) {
                // The scripted responses stand in for this call's own; the others are answered.
                json::Value scripted = *queued->second.front().method_responses;
                // The responses were copied just above, since this destroys the fault that owns
                // them.
                queued->second.pop_front();
                // Spliced in one by one: an array of two adds two responses, and an empty array or
                // a value of another type leaves the call unanswered.
                if (const auto* list = scripted.as_array())
                    responses.insert(responses.end(), list->begin(), list->end());
                continue;
            }
            if (auto* arguments = (*call.as_array())[1].as_object();
                arguments != nullptr && resolve_creation_ids) {
                // If an earlier call created "k1" with the id "M7", ["#k1"] becomes ["M7"] here. A
                // reference to an unknown creation id stays as written and reaches the method with
                // its "#".
                const auto ids = arguments->find("ids");
                if (ids != arguments->end() && ids->second.is_array())
                    for (auto& id : *ids->second.as_array())
                        if (const auto* text = id.as_string(); text != nullptr && text->starts_with('#'))
                            if (auto known = created_ids.find(text->substr(1)); known != created_ids.end())
                                id = known->second;
            }
            json::Value response = invoke(*this, call);
            // Index 1 of a response is its arguments object. Records without an id are passed
            // over, and a creation id used again points to the newer record. Scripted responses
            // skip this step, so their creations cannot be referred to.
            if (const auto* created = response[1].find("created"); created != nullptr && created->is_object())
                for (const auto& [creation_id, record] : *created->as_object())
                    if (const auto* id = record.find("id")) created_ids[creation_id] = *id;
            responses.push_back(std::move(response));
        }
        json::Value::Object answer{{"sessionState", json::Value(state)}};
        answer["methodResponses"] = json::Value(std::move(responses));
        return json_reply(200, json::Value(std::move(answer)));
    }
    if (path == upload_path && request.method == "POST") {
        // Numbered from the map's size: the first upload into an empty map is "B1", and with two
        // blobs stored the next is "B3".
        const std::string blob = fmt::format("B{}", blobs.size() + 1);
        blobs[blob] = request.body;
        return json_reply(201, json::Value(json::Value::Object{
                                   {"accountId", json::Value(account_id)},
                                   {"blobId", json::Value(blob)},
                                   {"type", json::Value(request.header("content-type").value_or(""))},
                                   {"size", json::Value(request.body.size())}}));
    }
    if (path == download_path && request.method == "GET") {
        const auto blob = blobs.find(query_value(request.target, "blob"));
        if (blob == blobs.end()) return problem(404, "about:blank");
        // The content type is fixed, whatever type the upload carried or the query asks for.
        return FakeReply{
            .status = 200, .headers = {{"Content-Type", "message/rfc822"}}, .body = blob->second};
    }
    if (path == events_path && request.method == "GET") {
        // The query's types, closeafter and ping are not consulted: the script alone decides what
        // is sent, how fast, and through events_end whether the reply is held.
        return FakeReply{.status = 200,
                         .headers = {{"Content-Type", event_content_type}, {"Cache-Control", "no-cache"}},
                         .framing = FakeReply::Framing::chunked,
                         .fragments = event_fragments,
                         .fragment_delay = fragment_delay,
                         .hold = !events_end};
    }
    // A JMAP path requested with another method also falls through to here, and ends as a 404 if
    // the DAV store has no answer.
    if (auto dav = dav_store.answer(request, path)) return std::move(*dav);
    return problem(404, "about:blank");
}

std::unique_ptr<FakeJmapServer> FakeJmapServer::start() {
    std::unique_ptr<FakeJmapServer> server(new FakeJmapServer());
    server->http_ = FakeHttpServer::start_tls(TestCa::instance().issue({"localhost"}, {"127.0.0.1"}));
    // Possible only once the HTTP server has started, as the base URL comes from it; session()
    // builds its URLs on this origin.
    server->script_->origin = server->http_->base_url();
    FakeSignIn sign_in{.basic = std::pair<std::string, std::string>{"user", "secret"}, .bearer = "token-1"};
    sign_in.refusal = problem(401, "about:blank");
    // Added after problem() has made the reply, because problem() sets the header list anew.
    sign_in.refusal.headers.push_back({"WWW-Authenticate", "Basic realm=\"jmap\", Bearer realm=\"jmap\""});
    server->http_->require(std::move(sign_in));
    // Holds the lock for the whole answer, so requests are answered one at a time and a change
    // through script() falls between two answers, never inside one.
    auto handler = [mutex = server->mutex_, script = server->script_](const ReceivedRequest& request) {
        std::lock_guard lock(*mutex);
        return script->answer(request);
    };
    // The routes share one handler; answer() looks at path and method again to choose the reply.
    for (const char* path : {JmapScript::session_path, JmapScript::download_path, JmapScript::events_path})
        server->http_->route("GET", path, handler);
    for (const char* path : {JmapScript::api_path, JmapScript::upload_path})
        server->http_->route("POST", path, handler);
    // Brings in requests outside the listed routes, which is how the DAV store gets its share.
    server->http_->fallback(handler);
    return server;
}

std::string FakeJmapServer::origin() const {
    return http_->base_url();
}

std::string FakeJmapServer::session_url() const {
    return origin() + JmapScript::session_path;
}

std::uint16_t FakeJmapServer::port() const {
    return http_->port();
}

// Runs the change while holding the lock, so requests that arrive meanwhile wait until it returns.
void FakeJmapServer::script(const std::function<void(JmapScript&)>& change) {
    std::lock_guard lock(*mutex_);
    change(*script_);
}

std::vector<ReceivedRequest> FakeJmapServer::requests() const {
    return http_->requests();
}

// Compares the path without its query, and exactly: "/a?x=1" counts for "/a", "/a/b" does not. The
// order of the requests is kept.
std::vector<ReceivedRequest> FakeJmapServer::requests_to(std::string_view path) const {
    std::vector<ReceivedRequest> out;
    for (auto& r : http_->requests())
        if (r.target.substr(0, r.target.find('?')) == path) out.push_back(std::move(r));
    return out;
}

}  // namespace quorvane::testing
