// The Cyrus peer (tests/peers/cyrus.sh), reached as the JMAP, CalDAV and CardDAV tests reach it:
// through its HTTPS front with the peer's CA as the only trust anchor and Basic credentials. What is
// proved here is the peer itself: the front's redirects, its session (absolute URLs on its own
// origin, the contacts capability), bodies streamed through it both ways, and Cyrus behind it
// answering JMAP mail and WebDAV requests for the provisioned user.

#include <quorvane/http/client.hpp>
#include <quorvane/json/json.hpp>
#include <quorvane/runtime/runtime.hpp>
#include <quorvane/text/base64.hpp>
#include <quorvane/tls/trust_anchors.hpp>

#include "quorvane/testing/peer_env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::cyrus_peer {
namespace {

// These names serve as entries of the "using" list in call() and as keys looked up in the
// session's capabilities. `contacts` is only looked up, so a contacts method sent through call()
// would need it added there first.
constexpr std::string_view core = "urn:ietf:params:jmap:core";
constexpr std::string_view mail = "urn:ietf:params:jmap:mail";
constexpr std::string_view contacts = "urn:ietf:params:jmap:contacts";

// A file that cannot be opened gives an empty string and no error, which is why SetUp checks the
// result for emptiness.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. In "{a}/{a}" with "{a}" turned into "u@p", the first hit at 0 gives "u@p/{a}",
// and the search from 3 finds the second at 4. `from` must not be empty, because an empty string
// matches at every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The pointer refers to text inside `value`, so it must not be used after that value is gone.
// Callers test it for null, the answer when the entry is not a string.
const std::string* string_at(const json::Value& value, std::string_view key) {
    return value[key].as_string();
}

// Every test gets a fresh fixture with its own runtime and client, and its body does not run if
// SetUp fails fatally. The helpers that return an optional have already recorded the failure when
// they return nullopt, so a test only has to stop there.
class CyrusPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        auto env = testing::read_peer_env("QUORVANE_PEER_CYRUS");
        ASSERT_TRUE(env.has_value())
            << "QUORVANE_PEER_CYRUS is not set; run this test through ctest, whose peer fixture starts Cyrus";
        // The keys are checked here because env_ is later read with operator[], which would
        // quietly insert an empty string for a missing key and make a test fail somewhere less
        // clear. A key used by a new test belongs in this list.
        for (const char* key : {"base_url", "session_url", "user", "password", "ca", "caldav_home",
                                "carddav_home", "calendar", "addressbook"}) {
            ASSERT_TRUE(env->contains(key)) << "peer.env has no " << key;
        }
        env_ = std::move(*env);
        // The "ca" entry is a path; the certificate text itself is kept in ca_pem_.
        ca_pem_ = read_file(env_["ca"]);
        ASSERT_FALSE(ca_pem_.empty()) << "cannot read " << env_["ca"];
    }

    [[nodiscard]] const std::string& base_url() { return env_["base_url"]; }
    [[nodiscard]] const std::string& user() { return env_["user"]; }

    // `path` without its leading "/" appended to the front's base URL.
    [[nodiscard]] std::string url(std::string_view path) {
        // The base URL ends in a slash, so the one at the front of `path` is dropped to avoid a
        // doubled one: "B/" and "/dav/x" give "B/dav/x".
        if (path.starts_with('/')) path.remove_prefix(1);
        return base_url() + std::string(path);
    }

    [[nodiscard]] static http::Header basic(const std::string& user, const std::string& password) {
        // User and password are joined by a colon and encoded with padding, so "a" and "b" give
        // "Basic YTpi". The user name must not contain a colon, since the server splits at the
        // first one.
        return {"Authorization",
                "Basic " + text::base64_encode(user + ":" + password, text::Base64Alphabet::standard,
                                               text::Base64Padding::with)};
    }

    // Passing false for `signed_in` leaves the Authorization header out, for requests that must be
    // anonymous or bring a header of their own.
    [[nodiscard]] http::Request request(std::string method, std::string url_text, bool signed_in = true) {
        http::Request r{.method = std::move(method), .url = std::move(url_text)};
        if (signed_in) r.headers.push_back(basic(user(), env_["password"]));
        r.trust_anchors = tls::TrustAnchors::only(ca_pem_);
        // Generous: the server is local, but the sanitizer builds and a loaded machine are slow.
        r.connect_timeout = std::chrono::seconds(20);
        r.total_timeout = std::chrono::seconds(60);
        return r;
    }

    // The answer, or nullopt after recording the HTTP error as a failure.
    std::optional<http::Response> send(http::Request r) {
        // Taken before the request is moved into the client, because the failure message still
        // needs it.
        const std::string what = r.method + " " + r.url;
        auto response = runtime_.block_on(client_.send(std::move(r)));
        // Only a request that got no usable answer counts as an error. Statuses such as 301, 401
        // or 207 come back as ordinary responses for the test to judge, and a redirect is not
        // followed.
        if (!response) {
            ADD_FAILURE() << what << ": " << response.error().message() << " (" << response.error().detail
                          << ")";
            return std::nullopt;
        }
        return std::move(*response);
    }

    std::optional<json::Value> json_of(const http::Response& response) {
        auto value = json::from_text<json::Value>(response.body);
        if (!value) {
            ADD_FAILURE() << "not JSON (" << value.error().message << "): " << response.body;
            return std::nullopt;
        }
        return std::move(*value);
    }

    // The session resource, read from the session URL of peer.env.
    std::optional<json::Value> session() {
        auto response = send(request("GET", env_["session_url"]));
        if (!response) return std::nullopt;
        // A status other than 200 is recorded without stopping, so the body is still parsed and
        // the caller sees whatever JSON came with it.
        EXPECT_EQ(response->status, 200) << response->body;
        return json_of(*response);
    }

    // One JMAP request with `calls` (an array of [name, arguments, id]) to the session's apiUrl; its
    // methodResponses.
    std::optional<json::Value> call(json::Value::Array calls) {
        // The session is read anew for each call, so one call costs two requests and no test
        // depends on a session fetched by another.
        auto current = session();
        if (!current) return std::nullopt;
        const std::string* api = string_at(*current, "apiUrl");
        if (api == nullptr) {
            ADD_FAILURE() << "the session has no apiUrl";
            return std::nullopt;
        }
        // The submission capability is listed because Identity/get belongs to it; the mail
        // capability alone would not cover that method.
        json::Value::Object body{{"using", json::Value::Array{core, mail, "urn:ietf:params:jmap:submission"}},
                                 {"methodCalls", std::move(calls)}};
        http::Request r = request("POST", *api);
        r.headers.push_back({"Content-Type", "application/json"});
        r.body = json::to_text(json::Value(std::move(body)));
        auto response = send(std::move(r));
        if (!response) return std::nullopt;
        EXPECT_EQ(response->status, 200) << response->body;
        auto answer = json_of(*response);
        if (!answer) return std::nullopt;
        return (*answer)["methodResponses"];
    }

    // The arguments of the one answer to a call named `name` with id "0", failing when it is another.
    std::optional<json::Value> single_answer(json::Value::Array calls, std::string_view name) {
        // Call ids are fixed at "0" here, so the caller must pass one call and give it that id.
        auto answers = call(std::move(calls));
        if (!answers) return std::nullopt;
        const json::Value::Array* list = answers->as_array();
        if (list == nullptr || list->size() != 1) {
            ADD_FAILURE() << "expected one method response, got " << json::to_text(*answers);
            return std::nullopt;
        }
        const json::Value& answer = list->front();
        // An answer has the form [name, arguments, id]. A failed JMAP method answers under the
        // name "error", so comparing the name catches it and the message shows the whole answer.
        if (answer[0] != json::Value(name) || answer[2] != json::Value("0")) {
            ADD_FAILURE() << "expected " << name << " for call 0, got " << json::to_text(answer);
            return std::nullopt;
        }
        return answer[1];
    }

    std::map<std::string, std::string> env_;
    std::string ca_pem_;
    // Declared before client_, which is built from its executor and, as the later member, is
    // destroyed first.
    rt::Runtime runtime_{2, 1};
    http::Client client_{runtime_.executor()};
};

TEST_F(CyrusPeer, WellKnownAddressesRedirectOnTheFrontsOrigin) {
    const struct {
        const char* path;
        const char* target;
    } cases[] = {
        {"/.well-known/jmap", "jmap"},
        {"/.well-known/caldav", "dav/calendars"},
        {"/.well-known/carddav", "dav/addressbooks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Sent without credentials: the redirect has to work before a client has signed in.
        auto response = send(request("GET", url(c.path), false));
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 301);
        // The whole absolute address is compared, so a relative Location or one on another port
        // fails.
        EXPECT_EQ(response->header("Location"), std::optional<std::string_view>(base_url() + c.target));
        // Nothing may point a client at Cyrus's own plain port.
        EXPECT_FALSE(response->header("Alt-Svc").has_value());
    }
}

TEST_F(CyrusPeer, SessionFoundThroughWellKnownHasAbsoluteUrlsOnTheFront) {
    auto redirect = send(request("GET", url("/.well-known/jmap"), false));
    ASSERT_TRUE(redirect.has_value());
    // This is a view into `redirect`, which therefore has to stay in scope until the address is
    // copied into the next request.
    const auto location = redirect->header("Location");
    ASSERT_TRUE(location.has_value());

    // The redirect is followed by hand, this time with credentials, because the session itself
    // needs them.
    auto response = send(request("GET", std::string(*location)));
    ASSERT_TRUE(response.has_value());
    ASSERT_EQ(response->status, 200) << response->body;
    auto session = json_of(*response);
    ASSERT_TRUE(session.has_value());

    EXPECT_EQ((*session)["username"], json::Value(user()));
    EXPECT_EQ((*session)["apiUrl"], json::Value(base_url() + "jmap/"));
    // Each URL template must lie under the front's jmap path and contain the variables listed with
    // it; other text in the template is not checked.
    const struct {
        const char* field;
        std::vector<std::string_view> variables;
    } urls[] = {
        {"uploadUrl", {"{accountId}"}},
        {"downloadUrl", {"{accountId}", "{blobId}", "{name}", "{type}"}},
        {"eventSourceUrl", {"{types}", "{closeafter}", "{ping}"}},
    };
    for (const auto& u : urls) {
        SCOPED_TRACE(u.field);
        const std::string* value = string_at(*session, u.field);
        ASSERT_NE(value, nullptr);
        EXPECT_TRUE(value->starts_with(base_url() + "jmap/")) << *value;
        // The template variables stay as written, braces unescaped.
        for (std::string_view variable : u.variables)
            EXPECT_NE(value->find(variable), std::string::npos) << *value;
    }

    const json::Value& capabilities = (*session)["capabilities"];
    for (std::string_view capability : {core, mail, contacts}) {
        EXPECT_NE(capabilities.find(capability), nullptr)
            << capability << " missing in " << json::to_text(capabilities);
    }
    // The account id equals the user name on this server. The mail, identity and blob tests rely
    // on that when they pass user() as accountId.
    EXPECT_EQ((*session)["primaryAccounts"][mail], json::Value(user()));
    EXPECT_NE((*session)["accounts"].find(user()), nullptr);
}

TEST_F(CyrusPeer, WrongOrMissingCredentialsAreRefused) {
    const struct {
        const char* name;
        std::optional<http::Header> authorization;
    } cases[] = {
        {"wrong password", basic(user(), env_["password"] + "x")},
        {"unknown user", basic("mallory@peer.test", env_["password"])},
        {"no credentials", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built unsigned, since the helper would otherwise add the valid header beside the one
        // under test.
        http::Request r = request("GET", env_["session_url"], false);
        if (c.authorization) r.headers.push_back(*c.authorization);
        auto response = send(std::move(r));
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 401);
        const auto challenge = response->header("WWW-Authenticate");
        ASSERT_TRUE(challenge.has_value());
        EXPECT_TRUE(challenge->starts_with("Basic")) << *challenge;
    }
}

TEST_F(CyrusPeer, MailboxGetAnswersTheInboxAndTheOtherRoles) {
    // A null "ids" asks for every mailbox of the account, so the test needs no ids beforehand.
    json::Value::Object arguments{
        {"accountId", user()}, {"ids", nullptr}, {"properties", json::Value::Array{"name", "role"}}};
    auto answer =
        single_answer({json::Value::Array{"Mailbox/get", std::move(arguments), "0"}}, "Mailbox/get");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["accountId"], json::Value(user()));
    std::map<std::string, std::string> names_by_role;
    const json::Value::Array* list = (*answer)["list"].as_array();
    ASSERT_NE(list, nullptr) << json::to_text(*answer);
    for (const json::Value& mailbox : *list) {
        const std::string* role = string_at(mailbox, "role");
        const std::string* name = string_at(mailbox, "name");
        // Mailboxes without a role are passed over, so an ordinary folder added to the account
        // does not break the test.
        if (role != nullptr && name != nullptr) names_by_role[*role] = *name;
    }
    const std::map<std::string, std::string> expected{{"inbox", "Inbox"}, {"drafts", "Drafts"},
                                                      {"sent", "Sent"},   {"trash", "Trash"},
                                                      {"junk", "Junk"},   {"archive", "Archive"}};
    // Comparing whole maps reports a missing, renamed or additional role in one check.
    EXPECT_EQ(names_by_role, expected) << json::to_text(*answer);
}

TEST_F(CyrusPeer, IdentityGetAnswersTheUsersAddress) {
    json::Value::Object arguments{{"accountId", user()}};
    auto answer =
        single_answer({json::Value::Array{"Identity/get", std::move(arguments), "0"}}, "Identity/get");
    ASSERT_TRUE(answer.has_value());
    const json::Value::Array* list = (*answer)["list"].as_array();
    ASSERT_NE(list, nullptr) << json::to_text(*answer);
    // Fatal, because the lines below read list->front(), which an empty list does not have.
    ASSERT_EQ(list->size(), 1u) << json::to_text(*answer);
    EXPECT_EQ(list->front()["email"], json::Value(user()));
    EXPECT_NE(string_at(list->front(), "id"), nullptr);
}

TEST_F(CyrusPeer, DavHomesAnswerPropfindWithTheirDefaultCollection) {
    const struct {
        const char* home;        // peer.env key of the home
        const char* collection;  // peer.env key of the collection expected in it
        // Only the end of the element is compared, so it matches whatever namespace prefix the
        // server chooses, as in "<x:calendar/>".
        const char* kind;        // the resource type element that marks it
    } cases[] = {
        {"caldav_home", "calendar", "calendar/>"},
        {"carddav_home", "addressbook", "addressbook/>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home);
        http::Request r = request("PROPFIND", url(env_[c.home]));
        // Depth 1 asks for the home and its direct members, which is what puts the default
        // collection into the answer.
        r.headers.push_back({"Depth", "1"});
        r.headers.push_back({"Content-Type", "application/xml; charset=utf-8"});
        r.body =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:resourcetype/><d:displayname/></d:prop></d:propfind>";
        auto response = send(std::move(r));
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 207) << response->body;
        // The angle brackets make the path match the full text of an element. Without them "/a/"
        // would also be found inside "/a/b/", and the collection's own entry would satisfy the
        // check for the home.
        EXPECT_NE(response->body.find(">" + env_[c.home] + "<"), std::string::npos) << response->body;
        EXPECT_NE(response->body.find(">" + env_[c.collection] + "<"), std::string::npos) << response->body;
        EXPECT_NE(response->body.find(c.kind), std::string::npos) << response->body;
    }
}

TEST_F(CyrusPeer, BlobsStreamThroughTheFrontBothWays) {
    auto current = session();
    ASSERT_TRUE(current.has_value());
    const std::string* upload_url = string_at(*current, "uploadUrl");
    const std::string* download_url = string_at(*current, "downloadUrl");
    ASSERT_NE(upload_url, nullptr);
    ASSERT_NE(download_url, nullptr);

    // Larger than any buffer on the way, every byte value, not repeating at a power of two.
    std::string blob(3 * 1024 * 1024 + 17, '\0');
    // The product alone would repeat every 256 bytes; i / 251 moves the pattern on by one every
    // 251 bytes. Byte 0 is 0 and byte 1 is 239 (7919 mod 256), but byte 256 is 1 instead of 0
    // again, so a block that is lost, doubled or swapped on the way shows up.
    for (std::size_t i = 0; i < blob.size(); ++i)
        blob[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);

    http::Request upload = request("POST", replace_all(*upload_url, "{accountId}", user()));
    upload.headers.push_back({"Content-Type", "application/octet-stream"});
    // Copied, not moved, since the original is compared with the download at the end.
    upload.body = blob;
    auto uploaded = send(std::move(upload));
    ASSERT_TRUE(uploaded.has_value());
    ASSERT_EQ(uploaded->status, 201) << uploaded->body;
    auto answer = json_of(*uploaded);
    ASSERT_TRUE(answer.has_value());
    // The server's own count shows whether the upload arrived whole before the download is tried.
    EXPECT_EQ((*answer)["size"].as_u64(), std::optional<std::uint64_t>(blob.size()));
    const std::string* blob_id = string_at(*answer, "blobId");
    ASSERT_NE(blob_id, nullptr) << uploaded->body;

    // All four variables have to be filled in before the request; the blob id comes from the
    // upload's answer, the account id from the user name.
    std::string target = replace_all(*download_url, "{accountId}", user());
    target = replace_all(std::move(target), "{blobId}", *blob_id);
    target = replace_all(std::move(target), "{name}", "blob.bin");
    target = replace_all(std::move(target), "{type}", "application/octet-stream");
    auto downloaded = send(request("GET", target));
    ASSERT_TRUE(downloaded.has_value());
    ASSERT_EQ(downloaded->status, 200);
    EXPECT_EQ(downloaded->body.size(), blob.size());
    // Compared inside EXPECT_TRUE so that a difference does not print two bodies of 3 MiB each;
    // the size check above tells a cut-off download from a changed one.
    EXPECT_TRUE(downloaded->body == blob) << "the downloaded blob differs from the uploaded one";
}

}  // namespace
}  // namespace quorvane::cyrus_peer
