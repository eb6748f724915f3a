/*
 * Pins how a JMAP session document becomes a Session, or the exact error that refuses it, and how
 * URL templates are filled in. The session cases start from Doc, whose default parts make a valid
 * document; a case changes some of them, text() joins them, and parse_doc() hands the result to
 * Session::parse with a session address on jmap.example.com and the account's settings. That
 * address decides which origin the endpoints may have, unless the settings add others. The
 * template cases call session::expand_template directly, and no server takes part.
 */
#include "quorvane/jmap/session.hpp"

#include <quorvane/json/codec.hpp>

#include <gtest/gtest.h>

#include <string>

namespace quorvane::jmap::session_test {
namespace {

using contracts::ProviderError;

// Text that is not JSON fails the running test but does not stop it: the caller goes on with a
// default value.
json::Value parse(std::string_view text) {
    auto v = json::from_text<json::Value>(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

ProviderError invalid(std::string text) {
    return ProviderError::invalid(std::move(text));
}

// The endpoints are the one part the cases vary, since their origins are trusted beside that of
// the session address.
contracts::AccountSettings settings_with(std::map<std::string, std::string> endpoints = {}) {
    return {.kind = contracts::AccountKind::Vantrel,
            .email = "a@example.com",
            .display_name = "a@example.com",
            .colour = "#2f6db5",
            .sync_window = contracts::SyncWindow::All{},
            .endpoints = std::move(endpoints)};
}

// A valid session document whose parts the cases replace one at a time.
struct Doc {
    // The 500 for maxObjectsInGet lies above the client's own ceiling of 200 on purpose, so that
    // the first test can see it lowered.
    std::string capabilities =
        R"({"urn:ietf:params:jmap:core":{"maxSizeUpload":50000000,"maxSizeRequest":10000000,"maxObjectsInGet":500,"maxObjectsInSet":100},"urn:ietf:params:jmap:mail":{}})";
    std::string accounts =
        R"({"A1":{"accountCapabilities":{"urn:ietf:params:jmap:mail":{}},"isReadOnly":false}})";
    std::string primary = R"({"urn:ietf:params:jmap:mail":"A1"})";
    std::string api = "https://jmap.example.com/api/";
    std::string upload = "https://jmap.example.com/upload/{accountId}/";
    std::string download = "https://jmap.example.com/download/{accountId}/{blobId}/{name}?type={type}";
    std::string events = "https://jmap.example.com/events/?types={types}&closeafter={closeafter}&ping={ping}";
    std::string state = "s1";
    // Goes in right after the closing quote of the state, so a value has to begin with a comma.
    std::string extra;

    // The parts are joined without escaping: the first three must be JSON already, and the URLs
    // and the state must hold no quote or backslash. The state comes last but for extra, which the
    // case without a state relies on when it cuts the text.
    std::string text() const {
        return R"({"capabilities":)" + capabilities + R"(,"accounts":)" + accounts +
               R"(,"primaryAccounts":)" + primary + R"(,"apiUrl":")" + api + R"(","uploadUrl":")" + upload +
               R"(","downloadUrl":")" + download + R"(","eventSourceUrl":")" + events + R"(","state":")" +
               state + "\"" + extra + "}";
    }
};

// The session address sits on jmap.example.com, the host of the default endpoints, so an unchanged
// Doc passes the origin check with no endpoint settings.
std::expected<Session, ProviderError> parse_doc(const Doc& doc,
                                                contracts::AccountSettings settings = settings_with()) {
    auto session_url = url::Url::parse("https://jmap.example.com/.well-known/jmap");
    return Session::parse(parse(doc.text()), *session_url, settings);
}

TEST(Session, ParsesLimitsCapsAndTemplates) {
    auto s = parse_doc(Doc{});
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->account_id, "A1");
    EXPECT_EQ(s->max_size_upload, 50000000u);
    EXPECT_EQ(s->max_objects_in_get, 200u);  // 500 lowered
    EXPECT_EQ(s->max_objects_in_set, 100u);
    // Values are percent-encoded before they go into the template. The slash in "b/1" becomes %2F
    // and so cannot open a new path segment, and even the dot of "message.eml" becomes %2E.
    EXPECT_EQ(s->download_url("b/1", "message.eml", "message/rfc822")->href(),
              "https://jmap.example.com/download/A1/b%2F1/message%2Eeml?type=message%2Frfc822");
    // The three type names form one value joined by commas, which are encoded too, as %2C.
    EXPECT_EQ(s->event_url()->href(),
              "https://jmap.example.com/events/?types=Email%2CMailbox%2CThread&closeafter=no&ping=300");
    EXPECT_EQ(s->upload_url()->href(), "https://jmap.example.com/upload/A1/");
}

TEST(Session, Refusals) {
    // Applies one change to a fresh Doc, so a case differs from the valid document just where its
    // lambda says and no change leaks into the next.
    const auto with = [](auto change) {
        Doc d;
        change(d);
        return d;
    };
    // JMAP ids have at most 255 octets, so 256 is the shortest length that is too long.
    const std::string long_id(256, 'x');
    const struct {
        const char* name;
        Doc doc;
        ProviderError want;
    } cases[] = {
        {"no_state", Doc{}, invalid("Malformed JMAP session")},  // the member is cut out below
        {"read_only_as_text", with([](Doc& d) {
             // The text "false" is not the boolean. It is refused rather than read as either
             // answer.
             d.accounts =
                 R"({"A1":{"accountCapabilities":{"urn:ietf:params:jmap:mail":{}},"isReadOnly":"false"}})";
         }),
         invalid("Malformed JMAP session")},
        {"primary_as_number", with([](Doc& d) { d.primary = R"({"urn:ietf:params:jmap:mail":5})"; }),
         invalid("Malformed JMAP session")},
        {"no_core", with([](Doc& d) { d.capabilities = R"({"urn:ietf:params:jmap:mail":{}})"; }),
         invalid("JMAP core capability is missing")},
        {"no_mail_primary", with([](Doc& d) { d.primary = "{}"; }),
         ProviderError::unsupported("JMAP mail account")},
        {"primary_not_listed", with([](Doc& d) { d.primary = R"({"urn:ietf:params:jmap:mail":"B"})"; }),
         invalid("JMAP primary account is missing")},
        {"account_without_mail",
         with([](Doc& d) { d.accounts = R"({"A1":{"accountCapabilities":{},"isReadOnly":false}})"; }),
         ProviderError::unsupported("JMAP mail")},
        {"long_account_id", with([&](Doc& d) {
             // The same long id stands in both places. Were it changed in one alone, the document
             // would be refused for a missing primary account and the length would go untested.
             d.primary = R"({"urn:ietf:params:jmap:mail":")" + long_id + "\"}";
             d.accounts = R"({")" + long_id +
                          R"(":{"accountCapabilities":{"urn:ietf:params:jmap:mail":{}},"isReadOnly":false}})";
         }),
         invalid("Invalid JMAP account or session state")},
        {"long_state", with([](Doc& d) { d.state = std::string(4097, 's'); }),
         invalid("Invalid JMAP account or session state")},
        {"zero_upload", with([](Doc& d) {
             // The other limits are 1, the smallest positive value, so the zero alone can cause
             // the refusal.
             d.capabilities =
                 R"({"urn:ietf:params:jmap:core":{"maxSizeUpload":0,"maxSizeRequest":1,"maxObjectsInGet":1,"maxObjectsInSet":1},"urn:ietf:params:jmap:mail":{}})";
         }),
         invalid("Invalid JMAP server limits")},
        {"exponent_request", with([](Doc& d) {
             // 1.0e7 equals ten million, yet a limit has to be written as a plain integer; the
             // fraction and exponent are refused instead of being converted.
             d.capabilities =
                 R"({"urn:ietf:params:jmap:core":{"maxSizeUpload":1,"maxSizeRequest":1.0e7,"maxObjectsInGet":1,"maxObjectsInSet":1},"urn:ietf:params:jmap:mail":{}})";
         }),
         invalid("Invalid JMAP server limits")},
        {"text_request", with([](Doc& d) {
             d.capabilities =
                 R"({"urn:ietf:params:jmap:core":{"maxSizeUpload":1,"maxSizeRequest":"10000000","maxObjectsInGet":1,"maxObjectsInSet":1},"urn:ietf:params:jmap:mail":{}})";
         }),
         invalid("Invalid JMAP server limits")},
        {"api_other_host", with([](Doc& d) { d.api = "https://other.example.com/api"; }),
         invalid("JMAP endpoint origin is not configured as trusted")},
        {"api_port_8443", with([](Doc& d) { d.api = "https://jmap.example.com:8443/api"; }),
         invalid("JMAP endpoint origin is not configured as trusted")},
        {"api_http", with([](Doc& d) { d.api = "http://jmap.example.com/api"; }),
         invalid("Endpoints must use HTTPS without embedded credentials or fragments")},
        {"api_user", with([](Doc& d) { d.api = "https://u@jmap.example.com/api"; }),
         invalid("Endpoints must use HTTPS without embedded credentials or fragments")},
        {"api_empty_fragment", with([](Doc& d) { d.api = "https://jmap.example.com/api#"; }),
         invalid("Endpoints must use HTTPS without embedded credentials or fragments")},
        {"download_operator", with([](Doc& d) { d.download = "https://jmap.example.com/d/{blobId}{?type}"; }),
         invalid("Unknown JMAP URL template parameter")},
        {"events_unclosed", with([](Doc& d) { d.events = "https://jmap.example.com/e/{types"; }),
         invalid("Invalid JMAP URL template")},
        {"events_lone_close", with([](Doc& d) { d.events = "https://jmap.example.com/e}/"; }),
         invalid("Invalid JMAP URL template")},
        {"upload_too_long",
         with([](Doc& d) { d.upload = "https://jmap.example.com/" + std::string(8193 - 25, 'a'); }),
         invalid("JMAP URL template is too long")},
        {"upload_other_origin", with([](Doc& d) { d.upload = "https://cdn.example.com/{accountId}"; }),
         invalid("JMAP endpoint origin is not configured as trusted")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.name) == "no_state") {
            // A document without "state" at all.
            std::string text = c.doc.text();
            // Everything from the state on is cut off and the object closed again, so the rest
            // stays valid JSON. An empty state would not do here, as that is accepted.
            text = text.substr(0, text.find(",\"state\"")) + "}";
            auto session_url = url::Url::parse("https://jmap.example.com/s");
            auto s = Session::parse(parse(text), *session_url, settings_with());
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error(), invalid("Malformed JMAP session"));
            continue;
        }
        auto s = parse_doc(c.doc);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), c.want) << s.error().message();
    }
}

TEST(Session, AcceptsEdgeValues) {
    Doc d;
    // An empty state is a value like any other; what gets refused is a missing or an overlong one.
    d.state = "";
    // Origins are compared after normalising: scheme and host are lowered and the default port 443
    // is dropped, so this is the same origin as that of the session address.
    d.api = "HTTPS://JMAP.EXAMPLE.COM:443/api";
    // A template need not use each parameter it could; here the account, name and type are left
    // out.
    d.download = "https://jmap.example.com/d/{blobId}";
    d.extra = R"(,"username":"x","other":[1,2])";
    auto s = parse_doc(d);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->api_url.href(), "https://jmap.example.com/api");
}

TEST(Session, EndpointSettingsAddTrustedOrigins) {
    Doc d;
    // Both host and port differ from the session address, so the document is refused until a
    // setting names this origin.
    d.api = "https://api.example.net:8443/jmap";
    auto refused = parse_doc(d);
    ASSERT_FALSE(refused);
    // The setting ends in "/" and the API URL in "/jmap": the origin is what counts, not the path.
    auto s = parse_doc(d, settings_with({{"jmap_api", "https://api.example.net:8443/"}}));
    ASSERT_TRUE(s) << s.error().message();
    // The document's own URL is still https here, so the error comes from the setting, which has
    // to meet the same rule as the endpoints.
    auto bad = parse_doc(d, settings_with({{"jmap_api", "http://api.example.net:8443/"}}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), invalid("Endpoints must use HTTPS without embedded credentials or fragments"));
}

TEST(Session, Supports) {
    Doc d;
    d.capabilities =
        R"({"urn:ietf:params:jmap:core":{"maxSizeUpload":1,"maxSizeRequest":1,"maxObjectsInGet":1,"maxObjectsInSet":1},"urn:ietf:params:jmap:mail":{},"urn:ietf:params:jmap:submission":{},"urn:ietf:params:jmap:contacts":{}})";
    // Calendars appear here but not in the session, and contacts the other way round, while
    // submission is in both. The core capability counts as supported although the account does not
    // list it.
    d.accounts =
        R"({"A1":{"accountCapabilities":{"urn:ietf:params:jmap:mail":{},"urn:ietf:params:jmap:calendars":{},"urn:ietf:params:jmap:submission":{"submissionExtensions":{"DSN":[]}}},"isReadOnly":true}})";
    auto s = parse_doc(d);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(s->supports(capability::core));
    EXPECT_TRUE(s->supports(capability::submission));
    EXPECT_FALSE(s->supports(capability::calendars));  // only the account lists it
    EXPECT_FALSE(s->supports(capability::contacts));   // only the session lists it
    EXPECT_TRUE(s->supports_delivery_receipts());
    EXPECT_TRUE(s->read_only);

    // An array holding "dsn" does not count as the DSN member of an object, so receipts are off
    // even though submission itself is still listed.
    d.accounts =
        R"({"A1":{"accountCapabilities":{"urn:ietf:params:jmap:mail":{},"urn:ietf:params:jmap:submission":{"submissionExtensions":["dsn"]}},"isReadOnly":false}})";
    EXPECT_FALSE(parse_doc(d)->supports_delivery_receipts());
}

TEST(SessionTemplate, Expansion) {
    const struct {
        const char* name;
        std::string_view text;
        std::string want;  // href, or the error text
    } cases[] = {
        {"every_byte_but_alnum", "https://h/{p}", "https://h/a%2D%2E%5F%7E%20%C3%A9Z9"},
        {"empty_value", "https://h/x{e}y", "https://h/xy"},
        {"unknown", "https://h/{q}", "Unknown JMAP URL template parameter"},
        {"operator", "https://h/{+p}", "Unknown JMAP URL template parameter"},
        {"unclosed", "https://h/{p", "Invalid JMAP URL template"},
        {"brace_in_value_is_encoded", "https://h/{brace}", "https://h/%7B%7D"},
        {"not_https", "http://h/{p}", "Endpoints must use HTTPS without embedded credentials or fragments"},
        {"not_a_url", "{p}", "Invalid HTTPS endpoint"},
    };
    // The first value mixes letters, a digit, marks, a space and a two-byte character. Just
    // letters and digits pass unchanged: "-" becomes %2D although URLs allow it bare, and the two
    // bytes of the accented letter become %C3%A9.
    const session::Parameters params{{"p", "a-._~ \xC3\xA9Z9"}, {"e", ""}, {"brace", "{}"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto u = session::expand_template(c.text, params);
        // One column serves both outcomes. A failure has to be of the Invalid kind here, because
        // its detail is read without a check for null.
        EXPECT_EQ(u ? u->href() : u.error().get_if<ProviderError::Invalid>()->detail, c.want);
    }
    EXPECT_TRUE(session::expand_template("https://h/" + std::string(8192 - 10, 'a'), {}));
    EXPECT_EQ(session::expand_template("https://h/" + std::string(8193 - 10, 'a'), {}).error(),
              invalid("JMAP URL template is too long"));
}

}  // namespace
}  // namespace quorvane::jmap::session_test
