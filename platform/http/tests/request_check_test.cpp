#include "quorvane/http/client.hpp"
#include "quorvane/http/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::http {
namespace {

Request valid() {
    return Request{.method = "GET", .url = "https://mail.example.test/a?b=c"};
}

TEST(CheckRequest, RefusesWhatWouldChangeTheRequestOnTheWire) {
    const struct {
        const char* name;
        Request request;
        std::string detail;
    } cases[] = {
        {"cr_lf_in_value",
         [] {
             auto r = valid();
             r.headers = {{"Authorization", "Bearer secret\r\nX-Injected: 1"}};
             return r;
         }(),
         "the value of header Authorization contains CR, LF or NUL"},
        {"lone_lf_in_value",
         [] {
             auto r = valid();
             r.headers = {{"X-Subject", "a\nb"}};
             return r;
         }(),
         "the value of header X-Subject contains CR, LF or NUL"},
        {"lone_cr_in_value",
         [] {
             auto r = valid();
             r.headers = {{"X-Subject", "a\rb"}};
             return r;
         }(),
         "the value of header X-Subject contains CR, LF or NUL"},
        {"nul_in_value",
         [] {
             auto r = valid();
             r.headers = {{"X-Subject", std::string("a\0b", 3)}};
             return r;
         }(),
         "the value of header X-Subject contains CR, LF or NUL"},
        {"space_in_name",
         [] {
             auto r = valid();
             r.headers = {{"X Bad", "1"}};
             return r;
         }(),
         "a header name is not an HTTP token"},
        {"colon_in_name",
         [] {
             auto r = valid();
             r.headers = {{"Host: evil\r\nX", "1"}};
             return r;
         }(),
         "a header name is not an HTTP token"},
        {"empty_name",
         [] {
             auto r = valid();
             r.headers = {{"", "1"}};
             return r;
         }(),
         "a header name is not an HTTP token"},
        {"method_with_space",
         [] {
             auto r = valid();
             r.method = "GET /x HTTP/1.1\r\n";
             return r;
         }(),
         "the method is not an HTTP token"},
        {"empty_method",
         [] {
             auto r = valid();
             r.method = "";
             return r;
         }(),
         "the method is not an HTTP token"},
        {"other_scheme",
         [] {
             auto r = valid();
             r.url = "ftp://example.test/";
             return r;
         }(),
         "the URL is not an http or https URL"},
        {"no_scheme",
         [] {
             auto r = valid();
             r.url = "example.test/";
             return r;
         }(),
         "the URL is not an http or https URL"},
        {"crlf_in_url",
         [] {
             auto r = valid();
             r.url = "https://a.test/x\r\nHost: b";
             return r;
         }(),
         "the URL contains a space or a control character"},
        {"space_in_url",
         [] {
             auto r = valid();
             r.url = "https://a.test/x y";
             return r;
         }(),
         "the URL contains a space or a control character"},
        {"override_without_port",
         [] {
             auto r = valid();
             r.host_overrides = {{.host = "a.test", .port = 443, .address = "127.0.0.1", .to_port = 0}};
             return r;
         }(),
         "a host override is incomplete or malformed"},
        {"override_with_colon_in_host",
         [] {
             auto r = valid();
             r.host_overrides = {{.host = "a.test:1", .port = 443, .address = "127.0.0.1", .to_port = 8}};
             return r;
         }(),
         "a host override is incomplete or malformed"},
        {"pinned_name",
         [] {
             auto r = valid();
             r.pinned_addresses = {"127.0.0.1", "localhost"};
             return r;
         }(),
         "a pinned address is not an IP address"},
        {"pinned_bracketed_ipv6",
         [] {
             auto r = valid();
             r.pinned_addresses = {"[::1]"};
             return r;
         }(),
         "a pinned address is not an IP address"},
        {"pinned_address_with_nul",
         [] {
             auto r = valid();
             r.pinned_addresses = {std::string("127.0.0.1\0evil", 14)};
             return r;
         }(),
         "a pinned address is not an IP address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = check_request(c.request);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().kind, ErrorKind::invalid_request);
        EXPECT_EQ(checked.error().detail, c.detail);
        EXPECT_EQ(checked.error().message(), "The request is invalid and was not sent.");
        EXPECT_EQ(checked.error().detail.find("secret"), std::string::npos);
    }
}

TEST(CheckRequest, AcceptsOrdinaryRequests) {
    const struct {
        const char* name;
        Request request;
    } cases[] = {
        {"plain_get", valid()},
        {"upper_case_scheme",
         [] {
             auto r = valid();
             r.url = "HTTPS://A.TEST/";
             return r;
         }()},
        {"http",
         [] {
             auto r = valid();
             r.url = "http://127.0.0.1:8080/x";
             return r;
         }()},
        {"webdav_method",
         [] {
             auto r = valid();
             r.method = "PROPFIND";
             return r;
         }()},
        {"empty_value_and_tab",
         [] {
             auto r = valid();
             r.headers = {{"X-Empty", ""}, {"X-Tab", "a\tb"}};
             return r;
         }()},
        {"utf8_value",
         [] {
             auto r = valid();
             r.headers = {{"X-Name", "J\xc3\xb6rg"}};
             return r;
         }()},
        {"ipv6_override",
         [] {
             auto r = valid();
             r.host_overrides = {{.host = "a.test", .port = 443, .address = "[::1]", .to_port = 8443}};
             return r;
         }()},
        {"pinned_addresses",
         [] {
             auto r = valid();
             r.pinned_addresses = {"2001:db8::1", "192.0.2.7"};
             return r;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(check_request(c.request).has_value());
    }
}

TEST(HttpError, MessagesPerKind) {
    const struct {
        HttpError error;
        const char* message;
    } cases[] = {
        {{.kind = ErrorKind::connect}, "Could not connect to the server."},
        {{.kind = ErrorKind::timeout}, "The server did not answer in time."},
        {{.kind = ErrorKind::tls}, "The secure connection to the server failed."},
        {{.kind = ErrorKind::certificate}, "The server's certificate is not trusted."},
        {HttpError::too_large(1048576), "The server's response is larger than the limit of 1048576 bytes."},
        {{.kind = ErrorKind::malformed}, "The server's response is not valid HTTP."},
        {{.kind = ErrorKind::transfer}, "The connection to the server was interrupted."},
        {{.kind = ErrorKind::cancelled}, "The request was cancelled."},
        {{.kind = ErrorKind::invalid_request, .detail = "x"}, "The request is invalid and was not sent."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_text(c.error.kind));
        EXPECT_EQ(c.error.message(), c.message);
    }
}

}  // namespace
}  // namespace quorvane::http
