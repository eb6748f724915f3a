// Examples of the WHATWG URL Standard's shared test data (urltestdata.json), kept apart from our own
// cases: each row is an input, an optional base and the expected serialisation, or failure. Rows of
// that data which this parser leaves out on purpose (file URLs; symbols that IDNA2008 refuses) are
// not listed.
#include <quorvane/url/url.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvane::url {
namespace {

struct Example {
    std::string input;
    std::optional<std::string> base;
    std::optional<std::string> href;  // none: the parser must fail
};

TEST(StandardExamples, ParseOrFail) {
    const std::string b = "http://example.org/foo/bar";
    const Example examples[] = {
        {"http://example.com/foo/../../..", {}, "http://example.com/"},
        {"http://example.com////../..", {}, "http://example.com//"},
        {"http://example.com/foo/bar/../ton/../../a", {}, "http://example.com/a"},
        {"http://example.com/foo/%2e%2", {}, "http://example.com/foo/%2e%2"},
        {"http://example.com/foo/%2e./%2e%2e/.%2e/%2e.bar", {}, "http://example.com/%2e.bar"},
        {"http://www/foo%2Ehtml", {}, "http://www/foo%2Ehtml"},
        {"http://example.com/foo%00%51", {}, "http://example.com/foo%00%51"},
        {"http://example.com/(%28:%3A%29)", {}, "http://example.com/(%28:%3A%29)"},
        {"http://f:21/ b ? d # e ", {}, "http://f:21/%20b%20?%20d%20#%20e"},
        {"http://f:/c", {}, "http://f/c"},
        {"http://f:00000000000000/c", {}, "http://f:0/c"},
        {"http://f:00000000000000000000080/c", {}, "http://f/c"},
        {"http://f:b/c", {}, {}},
        {"http://f: /c", {}, {}},
        {"http://f:999999/c", {}, {}},
        {"non-special://f:999999/c", {}, {}},
        {"http://[1::2]:3:4", {}, {}},
        {"http://a:b@c:29/d", {}, "http://a:b@c:29/d"},
        {"http::@c:29", b, "http://example.org/foo/:@c:29"},
        {"http://user@/www.example.com", {}, {}},
        {"http:/:@/www.example.com", {}, {}},
        {"http://www.google.com/foo?bar=baz# \xC2\xBB", {}, "http://www.google.com/foo?bar=baz#%20%C2%BB"},
        {"sc:\\../", {}, "sc:\\../"},
        {"sc::a@example.net", {}, "sc::a@example.net"},
        {"a:\t foo.com", {}, "a: foo.com"},
        {"http://192.168.0.1 hello", {}, {}},
        {"https://x x:12", {}, {}},
        {"http://%30%78%63%30%2e%30%32%35%30.01", {}, "http://192.168.0.1/"},
        {"http://%30%78%63%30%2e%30%32%35%30.01%2e", {}, "http://192.168.0.1/"},
        {"http://0Xc0.0250.01", {}, "http://192.168.0.1/"},
        {"http://"
         "\xEF\xBC\x90\xEF\xBC\xB8\xEF\xBD\x83\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x95"
         "\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x91",
         {},
         "http://192.168.0.1/"},
        {"http://www.foo\xE3\x80\x82"
         "bar.com",
         {},
         "http://www.foo.bar.com/"},
        {"http:\\\\www.google.com\\foo", {}, "http://www.google.com/foo"},
        {"http://%zz%66%a.com", {}, {}},
        {"http://%25", {}, {}},
        {"http://hello%00", {}, {}},
        {"http://192.168.0.257", {}, {}},
        {"http://[www.google.com]/", {}, {}},
        {"http://1.2.3.4.5", {}, {}},
        {"http://0..0x300/", {}, {}},
        {"http://foo.09..", {}, "http://foo.09../"},
        {"http://[::127.0.0.1]", {}, "http://[::7f00:1]/"},
        {"http://[::1.2.3.]", {}, {}},
        {"http://[::1.2.]", {}, {}},
        {"http://[::1.]", {}, {}},
        {"http://[0:1:0:1:0:1:0:1]", {}, "http://[0:1:0:1:0:1:0:1]/"},
        {"http://[1:0:1:0:1:0:1:0]", {}, "http://[1:0:1:0:1:0:1:0]/"},
        {"non-special://[1:2:0:0:5:0:0:0]/", {}, "non-special://[1:2:0:0:5::]/"},
        {"non-special://test:@test/x", {}, "non-special://test@test/x"},
        {"non-special://:@test/x", {}, "non-special://test/x"},
        {"http://foo:\xF0\x9F\x92\xA9@example.com/bar", {}, "http://foo:%F0%9F%92%A9@example.com/bar"},
        {"#\xCE\xB2", b, "http://example.org/foo/bar#%CE%B2"},
        {"data:text/html,test#test", {}, "data:text/html,test#test"},
        {"//example.com/x", "https://h.test/", "https://example.com/x"},
        {"/..//localhost//pig", "http://lh/", "http://lh//localhost//pig"},
        {"..", "http://a/b/c/", "http://a/b/"},
        {"?", b, "http://example.org/foo/bar?"},
        {"#", b, "http://example.org/foo/bar#"},
        {"", "http://example.org/foo/bar?x#y", "http://example.org/foo/bar?x"},
        {"test", "sc:sd", {}},
        {"#x", "sc:sd", "sc:sd#x"},
        {"i", "sc:/pa/pa", "sc:/pa/i"},
        {"../i", "sc:/pa/pa", "sc:/i"},
        {"?i", "sc:/pa/pa", "sc:/pa/pa?i"},
        {"i", "sc://ho/pa", "sc://ho/i"},
        {"/i", "sc://ho/pa", "sc://ho/i"},
        {"http://GOO\xE2\x80\x8B\xE2\x81\xA0\xEF\xBB\xBFgoo.com", {}, "http://googoo.com/"},
    };
    for (const auto& e : examples) {
        SCOPED_TRACE(e.input + (e.base ? " against " + *e.base : std::string()));
        std::expected<Url, UrlError> url = std::unexpected(UrlError{});
        if (e.base) {
            auto base = Url::parse(*e.base);
            ASSERT_TRUE(base.has_value());
            url = Url::parse(e.input, *base);
        } else {
            url = Url::parse(e.input);
        }
        if (e.href) {
            ASSERT_TRUE(url.has_value()) << url.error().message;
            EXPECT_EQ(url->href(), *e.href);
        } else {
            EXPECT_FALSE(url.has_value()) << url->href();
        }
    }
}

}  // namespace
}  // namespace quorvane::url
