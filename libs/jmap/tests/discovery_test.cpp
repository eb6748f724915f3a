/*
 * Checks the parts of account discovery that need no server: getting the domain out of an email
 * address and turning an autoconfig document into account settings. Inputs are written as text,
 * converted by parse where JSON is needed, and the result or the exact error is compared. The
 * error texts matter because they tell a malformed address from a bad domain, and a malformed
 * document from an unsupported one.
 */
#include "quorvane/jmap/discovery.hpp"

#include <quorvane/json/codec.hpp>

#include <gtest/gtest.h>

namespace quorvane::jmap::discovery {
namespace {

using contracts::ProviderError;

// Text that does not parse marks the test as failed but still yields a default value, so the
// caller never dereferences an empty result.
json::Value parse(std::string_view text) {
    auto v = json::from_text<json::Value>(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

TEST(EmailDomain, Table) {
    // "@example.com" has 12 characters, so 308 letters before it give exactly 320, the longest
    // address accepted. The next size up is built by adding one letter.
    const std::string valid_320 = std::string(320 - 12, 'a') + "@example.com";
    // Spaces, tabs, a second @, a port or a path are faults of the address, while empty or
    // hyphen-led labels and a trailing dot are faults of the domain. The idn literal is split
    // because the "c" of "cher" would otherwise be read as another hex digit of the escape before
    // it.
    const struct {
        const char* name;
        std::string email;
        std::string want;  // domain, or the error text
    } cases[] = {
        {"capitals", "a@EXAMPLE.com", "example.com"},
        {"idn",
         "a@b\xC3\xBC"
         "cher.example",
         "xn--bcher-kva.example"},
        {"exactly_320", valid_320, "example.com"},
        {"321", "a" + valid_320, "Enter a valid email address"},
        {"two_at", "a@b@example.com", "Enter a valid email address"},
        {"leading_at", "@example.com", "Enter a valid email address"},
        {"space", "a b@example.com", "Enter a valid email address"},
        {"tab", "a\t@example.com", "Enter a valid email address"},
        {"nbsp", "a\xC2\xA0@example.com", "Enter a valid email address"},
        {"trailing_at", "a@", "Enter a valid email address"},
        {"no_at", "example.com", "Enter a valid email address"},
        {"port", "a@example.com:443", "Enter a valid email address"},
        {"slash", "a@example.com/x", "Enter a valid email address"},
        {"hyphen_label", "a@-x.example.com", "Invalid email domain"},
        {"double_dot", "a@x..example.com", "Invalid email domain"},
        {"trailing_dot", "a@example.com.", "Invalid email domain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = email_domain(c.email);
        EXPECT_EQ(d ? *d : d.error().get_if<ProviderError::Invalid>()->detail, c.want);
    }
}

TEST(Autoconfig, Table) {
    // The auth argument is inserted as raw JSON, so a case can pass a list or a bare string.
    // Whatever is passed as extra must begin with a comma, because it lands just before the
    // closing brace.
    const auto doc = [](std::string_view provider, std::string_view auth, std::string_view extra = "") {
        return parse(R"({"provider":")" + std::string(provider) +
                     R"(","jmap_session_url":"https://JMAP.example.com","auth":)" + std::string(auth) +
                     std::string(extra) + "}");
    };
    // The null portal_url is treated as absent and the unknown member "x" is ignored, so neither
    // may fail the document.
    auto ok = parse_autoconfig(doc("vantrel", R"(["password","oauth"])",
                                   R"(,"portal_url":null,"caldav_url":"https://dav.example.com/c","x":1)"),
                               "a@example.com");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->methods, (std::vector<std::string>{"password", "oauth"}));
    // The session URL is normalised on the way in: the host is lowercased and an empty path
    // becomes "/".
    EXPECT_EQ(ok->settings.endpoints,
              (std::map<std::string, std::string>{{"caldav_url", "https://dav.example.com/c"},
                                                  {"jmap_session_url", "https://jmap.example.com/"}}));
    EXPECT_EQ(ok->settings.colour, "#2f6db5");
    EXPECT_EQ(ok->settings.display_name, "a@example.com");
    EXPECT_TRUE(ok->settings.sync_window.is_all());
    EXPECT_EQ(ok->settings.kind, contracts::AccountKind::Vantrel);

    // One error covers three causes: a provider name in the wrong case, an empty method list and a
    // list with no known method.
    const auto unsupported =
        ProviderError::invalid("Unsupported Quorvane autoconfig provider or authentication");
    EXPECT_EQ(parse_autoconfig(doc("Vantrel", R"(["password"])"), "a@x").error(), unsupported);
    EXPECT_EQ(parse_autoconfig(doc("vantrel", "[]"), "a@x").error(), unsupported);
    EXPECT_EQ(parse_autoconfig(doc("vantrel", R"(["kerberos"])"), "a@x").error(), unsupported);
    // A string in place of the list is a fault of the document's shape, so it gets a different
    // error from an unknown method.
    EXPECT_EQ(parse_autoconfig(doc("vantrel", R"("password")"), "a@x").error(),
              ProviderError::invalid("Invalid Quorvane autoconfig response"));
    // An optional endpoint may be missing or null, but once given it must meet the same HTTPS rule
    // as the session URL.
    EXPECT_EQ(
        parse_autoconfig(doc("vantrel", R"(["oauth"])", R"(,"portal_url":"http://p.example.com")"), "a@x")
            .error(),
        ProviderError::invalid("Endpoints must use HTTPS without embedded credentials or fragments"));
}

}  // namespace
}  // namespace quorvane::jmap::discovery
