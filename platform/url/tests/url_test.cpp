#include <quorvane/url/url.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace quorvane::url {

void PrintTo(const UrlError& e, std::ostream* os) {
    *os << "{code " << static_cast<int>(e.code) << ", \"" << e.message << "\"}";
}

namespace {

TEST(Url, ParsesAndSerialises) {
    const struct {
        const char* name;
        std::string input;
        std::string href;
    } cases[] = {
        {"special_host_lower_cased_and_root_path", "https://EXAMPLE.com", "https://example.com/"},
        {"default_port_dropped", "https://example.com:443/a", "https://example.com/a"},
        {"other_port_kept", "https://example.com:8443", "https://example.com:8443/"},
        {"port_with_leading_zeros", "http://h.test:080/", "http://h.test/"},
        {"scheme_lower_cased_userinfo_encoded", "HTTP://user:pa ss@h.test/p?q#f",
         "http://user:pa%20ss@h.test/p?q#f"},
        {"at_sign_in_userinfo", "https://a@b:c@h.test/", "https://a%40b:c@h.test/"},
        {"empty_userinfo_dropped", "https://@h.test/", "https://h.test/"},
        {"dot_segments", "https://h.test/a/./b/../c", "https://h.test/a/c"},
        {"encoded_dot_segments", "https://h.test/a/%2e%2E/c/%2e", "https://h.test/c/"},
        {"backslashes_in_special_url", "https://h.test\\a\\b", "https://h.test/a/b"},
        {"extra_slashes_after_special_scheme", "https:///h.test/x", "https://h.test/x"},
        {"outer_space_stripped_tabs_and_newlines_removed", "  https://h.test/\t a\n  ",
         "https://h.test/%20a"},
        {"path_encode_set", "https://h.test/a b\"<>`{}^|", "https://h.test/a%20b%22%3C%3E%60%7B%7D%5E|"},
        {"special_query_encodes_apostrophe", "https://h.test/?a b'c", "https://h.test/?a%20b%27c"},
        {"non_special_query_keeps_apostrophe", "sc://h/?a'b", "sc://h/?a'b"},
        {"fragment_encode_set", "https://h.test/#c d`", "https://h.test/#c%20d%60"},
        {"bare_query_and_fragment_marks", "https://h.test/?#", "https://h.test/?#"},
        {"non_special_host_keeps_case", "imaps://imap.Example.com:993", "imaps://imap.Example.com:993"},
        {"non_special_ipv6_host", "imap+starttls://[2001:DB8::1]:143", "imap+starttls://[2001:db8::1]:143"},
        {"non_special_host_percent_encoded", "sc://\xC3\xB1.test/", "sc://%C3%B1.test/"},
        {"non_special_empty_host", "sc://", "sc://"},
        {"opaque_path", "mailto:User@Example.com", "mailto:User@Example.com"},
        {"path_starting_with_empty_segment", "nonspecial:/.//p", "nonspecial:/.//p"},
        {"ipv4_shorthand", "https://0x7f.1/", "https://127.0.0.1/"},
        {"ipv4_mapped_ipv6", "https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/"},
        {"ipv6_first_longest_zero_run", "https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/"},
        {"ipv6_single_zero_not_compressed", "https://[1:0:2:3:4:5:6:7]/", "https://[1:0:2:3:4:5:6:7]/"},
        {"international_domain", "https://B\xC3\xBC\x63her.de/", "https://xn--bcher-kva.de/"},
        {"percent_encoded_domain", "https://ex%41mple.com/", "https://example.com/"},
        {"ideographic_full_stop", "https://a\xE3\x80\x82test/", "https://a.test/"},
        {"ascii_label_with_double_hyphen", "https://ab--c.test/", "https://ab--c.test/"},
        {"invalid_utf8_becomes_replacement", "https://h.test/\xFF", "https://h.test/%EF%BF%BD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = Url::parse(c.input);
        ASSERT_TRUE(url.has_value()) << url.error().message;
        EXPECT_EQ(url->href(), c.href);
        // Parsing the serialisation gives the same URL.
        auto again = Url::parse(url->href());
        ASSERT_TRUE(again.has_value()) << again.error().message;
        EXPECT_EQ(again->href(), url->href());
    }
}

TEST(Url, Components) {
    auto url = Url::parse("https://u:p@[::1]:8443/a/b%2Fc?q=1#frag");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->username(), "u");
    EXPECT_EQ(url->password(), "p");
    EXPECT_EQ(url->host(), (Host{HostKind::ipv6, "[::1]"}));
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/a/b%2Fc");
    EXPECT_EQ(url->path_segments(), (std::vector<std::string>{"a", "b%2Fc"}));
    EXPECT_EQ(url->query(), "q=1");
    EXPECT_EQ(url->fragment(), "frag");
    EXPECT_TRUE(url->is_special());
    EXPECT_FALSE(url->has_opaque_path());

    auto imaps = Url::parse("imaps://mail.test");
    ASSERT_TRUE(imaps.has_value());
    EXPECT_EQ(imaps->host(), (Host{HostKind::opaque, "mail.test"}));
    EXPECT_EQ(imaps->port(), std::nullopt);
    EXPECT_EQ(imaps->port_or_known_default(), std::nullopt);  // no default port outside special schemes
    EXPECT_EQ(imaps->path(), "");
    EXPECT_FALSE(imaps->query().has_value());

    auto mailto = Url::parse("mailto:a@b.test?subject=x");
    ASSERT_TRUE(mailto.has_value());
    EXPECT_TRUE(mailto->has_opaque_path());
    EXPECT_EQ(mailto->host().kind, HostKind::none);
    EXPECT_EQ(mailto->path(), "a@b.test");
    EXPECT_EQ(mailto->query(), "subject=x");
}

TEST(Url, Failures) {
    const struct {
        const char* name;
        std::string input;
        UrlError want;
    } cases[] = {
        {"no_scheme", "h.test/x", {UrlError::Code::relative_without_base, "relative URL without a base"}},
        {"scheme_relative_without_base",
         "//h.test/x",
         {UrlError::Code::relative_without_base, "relative URL without a base"}},
        {"empty", "", {UrlError::Code::relative_without_base, "relative URL without a base"}},
        {"file", "file:///etc/passwd", {UrlError::Code::unsupported_scheme, "file URLs are not supported"}},
        {"special_without_host", "https://", {UrlError::Code::empty_host, "empty host"}},
        {"userinfo_without_host", "https://user@/", {UrlError::Code::empty_host, "empty host"}},
        {"empty_host_before_port", "https://:443/", {UrlError::Code::empty_host, "empty host"}},
        {"port_too_large", "https://h.test:65536/", {UrlError::Code::invalid_port, "invalid port number"}},
        {"port_not_digits", "https://h.test:12a/", {UrlError::Code::invalid_port, "invalid port number"}},
        {"space_in_domain", "https://a b.test/", {UrlError::Code::invalid_domain, "invalid domain"}},
        {"percent_in_domain", "https://exa%mple.test/", {UrlError::Code::invalid_domain, "invalid domain"}},
        {"encoded_forbidden_byte", "https://a%2Fb.test/", {UrlError::Code::invalid_domain, "invalid domain"}},
        {"invalid_punycode", "https://xn--a.test/", {UrlError::Code::invalid_domain, "invalid domain"}},
        {"encoded_invalid_utf8_in_domain",
         "https://a%FF.test/",
         {UrlError::Code::invalid_domain, "invalid domain"}},
        {"ipv4_out_of_range",
         "https://192.168.0.257/",
         {UrlError::Code::invalid_ipv4, "invalid IPv4 address"}},
        {"ends_in_number_but_no_ipv4",
         "https://foo.09/",
         {UrlError::Code::invalid_ipv4, "invalid IPv4 address"}},
        {"ipv6_unclosed", "https://[::1/", {UrlError::Code::invalid_ipv6, "invalid IPv6 address"}},
        {"ipv6_two_compressions",
         "https://[1::2::3]/",
         {UrlError::Code::invalid_ipv6, "invalid IPv6 address"}},
        {"ipv6_too_many_chunks",
         "https://[1:2:3:4:5:6:7:8:9]/",
         {UrlError::Code::invalid_ipv6, "invalid IPv6 address"}},
        {"non_special_forbidden_host_byte", "sc://a<b/", {UrlError::Code::invalid_domain, "invalid domain"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = Url::parse(c.input);
        ASSERT_FALSE(url.has_value()) << url->href();
        EXPECT_EQ(url.error(), c.want);
    }
}

TEST(Url, RelativeResolution) {
    auto base = Url::parse("https://h.test/cal/user/home/?x#y");
    ASSERT_TRUE(base.has_value());
    const struct {
        const char* name;
        std::string reference;
        std::string href;
    } cases[] = {
        {"sibling_file", "event.ics", "https://h.test/cal/user/home/event.ics"},
        {"parent_directory", "../work/", "https://h.test/cal/user/work/"},
        {"above_the_root_stays_at_root", "../../../../x", "https://h.test/x"},
        {"absolute_path", "/principals/u/", "https://h.test/principals/u/"},
        {"scheme_relative", "//other.test/x", "https://other.test/x"},
        {"query_only", "?q", "https://h.test/cal/user/home/?q"},
        {"fragment_only", "#f", "https://h.test/cal/user/home/?x#f"},
        {"empty_reference_drops_fragment", "", "https://h.test/cal/user/home/?x"},
        {"same_scheme_without_slashes", "https:other", "https://h.test/cal/user/home/other"},
        {"other_scheme_is_absolute", "http://evil.test/", "http://evil.test/"},
        {"encoded_slash_kept", "a%2fb", "https://h.test/cal/user/home/a%2fb"},
        {"backslash_is_a_slash", "\\root", "https://h.test/root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto url = base->join(c.reference);
        ASSERT_TRUE(url.has_value()) << url.error().message;
        EXPECT_EQ(url->href(), c.href);
    }

    auto opaque = Url::parse("mailto:a@b.test");
    ASSERT_TRUE(opaque.has_value());
    auto fragment = opaque->join("#f");
    ASSERT_TRUE(fragment.has_value());
    EXPECT_EQ(fragment->href(), "mailto:a@b.test#f");
    auto relative = opaque->join("x");
    ASSERT_FALSE(relative.has_value());
    EXPECT_EQ(relative.error().code, UrlError::Code::relative_without_base);
}

TEST(Url, Origins) {
    const struct {
        const char* name;
        std::string a;
        std::string b;
        bool same;
    } cases[] = {
        {"default_port_written_or_not", "https://h.test/a", "https://H.test:443/b?q", true},
        {"other_scheme", "https://h.test/", "http://h.test/", false},
        {"other_port", "https://h.test:8443/", "https://h.test/", false},
        {"other_host", "https://h.test/", "https://g.test/", false},
        {"userinfo_is_not_part_of_origin", "https://u@h.test/", "https://h.test/", true},
        {"non_special_origin_is_opaque", "imaps://h.test:993", "imaps://h.test:993", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = Url::parse(c.a);
        auto b = Url::parse(c.b);
        ASSERT_TRUE(a.has_value() && b.has_value());
        EXPECT_EQ(same_origin(*a, *b), c.same);
    }
    auto url = Url::parse("https://[::1]:8443/x");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->origin(), (Origin{"https", "[::1]", 8443}));
}

TEST(Url, Editing) {
    auto url = Url::parse("https://graph.test/v1.0/");
    ASSERT_TRUE(url.has_value());
    url->pop_empty_path_segment();
    EXPECT_EQ(url->href(), "https://graph.test/v1.0");
    for (std::string segment : {"me", "a/b%c d", "$value"})
        ASSERT_TRUE(url->push_path_segment(segment).has_value());
    EXPECT_EQ(url->href(), "https://graph.test/v1.0/me/a%2Fb%25c%20d/$value");
    url->append_query_pair("$select", "id,mail");
    url->append_query_pair("q", "a b&c");
    EXPECT_EQ(url->href(), "https://graph.test/v1.0/me/a%2Fb%25c%20d/$value?%24select=id%2Cmail&q=a+b%26c");
    // The edited URL reads back as itself.
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *url);
    EXPECT_EQ(again->path_segments(), url->path_segments());

    url->set_query("a b'");
    url->set_fragment("x y");
    EXPECT_EQ(url->href(), "https://graph.test/v1.0/me/a%2Fb%25c%20d/$value?a%20b%27#x%20y");
    url->set_query(std::nullopt);
    url->set_fragment(std::nullopt);
    EXPECT_EQ(url->href(), "https://graph.test/v1.0/me/a%2Fb%25c%20d/$value");

    auto root = Url::parse("https://h.test/");
    ASSERT_TRUE(root.has_value());
    root->pop_empty_path_segment();  // a special URL keeps its "/"
    EXPECT_EQ(root->href(), "https://h.test/");
    root->append_query_pair("emailaddress", "a.b@c.test");
    EXPECT_EQ(root->href(), "https://h.test/?emailaddress=a.b%40c.test");

    const struct {
        const char* name;
        std::string url;
        std::string segment;
        UrlError::Code want;
    } refusals[] = {
        {"single_dot", "https://h.test/", ".", UrlError::Code::dot_segment},
        {"double_dot", "https://h.test/", "..", UrlError::Code::dot_segment},
        {"opaque_path", "mailto:a@b.test", "x", UrlError::Code::cannot_have_path_segments},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        auto u = Url::parse(c.url);
        ASSERT_TRUE(u.has_value());
        auto pushed = u->push_path_segment(c.segment);
        ASSERT_FALSE(pushed.has_value());
        EXPECT_EQ(pushed.error().code, c.want);
        EXPECT_EQ(u->href(), c.url);
    }
}

}  // namespace
}  // namespace quorvane::url
