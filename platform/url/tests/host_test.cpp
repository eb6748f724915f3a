#include <quorvane/url/url.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace quorvane::url {

void PrintTo(const Host& h, std::ostream* os) {
    *os << "{kind " << static_cast<int>(h.kind) << ", \"" << h.text << "\"}";
}

namespace {

TEST(Host, Parses) {
    const struct {
        const char* name;
        std::string input;
        bool special;
        Host want;
    } cases[] = {
        {"domain_lower_cased", "EXAMPLE.com", true, {HostKind::domain, "example.com"}},
        {"trailing_dot_kept", "example.com.", true, {HostKind::domain, "example.com."}},
        {"ipv4_dotted", "192.0.2.1", true, {HostKind::ipv4, "192.0.2.1"}},
        {"ipv4_two_parts", "127.1", true, {HostKind::ipv4, "127.0.0.1"}},
        {"ipv4_one_hex_number", "0x7f000001", true, {HostKind::ipv4, "127.0.0.1"}},
        {"ipv4_octal", "0300.0250.0.1", true, {HostKind::ipv4, "192.168.0.1"}},
        {"ipv4_trailing_dot", "1.2.3.4.", true, {HostKind::ipv4, "1.2.3.4"}},
        {"ipv4_bare_hex_prefix", "0x", true, {HostKind::ipv4, "0.0.0.0"}},
        {"ipv6_loopback", "[::1]", true, {HostKind::ipv6, "[::1]"}},
        {"ipv6_all_zero", "[0:0:0:0:0:0:0:0]", true, {HostKind::ipv6, "[::]"}},
        {"ipv6_trailing_zero_run", "[1:0:0:0:0:0:0:0]", true, {HostKind::ipv6, "[1::]"}},
        {"ipv6_leading_zeros_dropped",
         "[2001:0DB8:0000:0001::0001]",
         true,
         {HostKind::ipv6, "[2001:db8:0:1::1]"}},
        {"ipv6_embedded_ipv4", "[::127.0.0.1]", true, {HostKind::ipv6, "[::7f00:1]"}},
        {"international", "\xC3\x96\x42\x42.at", true, {HostKind::domain, "xn--bb-eka.at"}},
        {"sharp_s_non_transitional", "fa\xC3\x9F.de", true, {HostKind::domain, "xn--fa-hia.de"}},
        {"fullwidth_letters", "\xEF\xBC\xA5\xEF\xBC\xB8.com", true, {HostKind::domain, "ex.com"}},
        {"valid_ace_label_lower_cased", "XN--BCHER-KVA.de", true, {HostKind::domain, "xn--bcher-kva.de"}},
        {"opaque_keeps_case_and_escapes", "Ab%20c", false, {HostKind::opaque, "Ab%20c"}},
        {"opaque_encodes_non_ascii", "\xC3\xA9", false, {HostKind::opaque, "%C3%A9"}},
        {"opaque_empty", "", false, {HostKind::empty, ""}},
        {"opaque_ipv6", "[::1]", false, {HostKind::ipv6, "[::1]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = parse_host(c.input, c.special);
        ASSERT_TRUE(host.has_value()) << host.error().message;
        EXPECT_EQ(*host, c.want);
    }
}

TEST(Host, Refusals) {
    const struct {
        const char* name;
        std::string input;
        bool special;
        UrlError::Code want;
    } cases[] = {
        {"empty_special", "", true, UrlError::Code::empty_host},
        {"five_ipv4_parts", "1.2.3.4.5", true, UrlError::Code::invalid_ipv4},
        {"ipv4_number_too_large", "4294967296", true, UrlError::Code::invalid_ipv4},
        {"ipv4_long_digit_run", "99999999999999999999999", true, UrlError::Code::invalid_ipv4},
        {"ipv4_bad_octal", "09.1.1.1", true, UrlError::Code::invalid_ipv4},
        {"ipv4_empty_part", "1..2.3", true, UrlError::Code::invalid_ipv4},
        {"ipv6_leading_single_colon", "[:1]", true, UrlError::Code::invalid_ipv6},
        {"ipv6_trailing_single_colon", "[1:]", true, UrlError::Code::invalid_ipv6},
        {"ipv6_too_short", "[1:2:3]", true, UrlError::Code::invalid_ipv6},
        {"ipv6_embedded_ipv4_leading_zero", "[::127.0.0.01]", true, UrlError::Code::invalid_ipv6},
        {"ipv6_embedded_ipv4_too_late", "[1:2:3:4:5:6:7:1.2.3.4]", true, UrlError::Code::invalid_ipv6},
        {"ipv6_five_hex_digits", "[12345::]", true, UrlError::Code::invalid_ipv6},
        {"forbidden_byte", "a^b", true, UrlError::Code::invalid_domain},
        {"control_byte",
         "a\x01"
         "b",
         true, UrlError::Code::invalid_domain},
        {"snowman_refused_by_idna2008", "\xE2\x98\x83.net", true, UrlError::Code::invalid_domain},
        {"opaque_forbidden", "a b", false, UrlError::Code::invalid_domain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = parse_host(c.input, c.special);
        ASSERT_FALSE(host.has_value()) << host->text;
        EXPECT_EQ(host.error().code, c.want);
    }
}

}  // namespace
}  // namespace quorvane::url
