// The peer.env reader of the DAV peer tests; the requests themselves run against the real server
// in the vCard and iCalendar peer tests.
#include "quorvane/testing/dav_peer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::testing {
namespace {

constexpr std::string_view complete =
    "host=127.0.0.1\nport=4\nuser=u\npassword=p=w\nbase_url=http://127.0.0.1:4/\n"
    "addressbook=/u/contacts/\ncalendar=/u/calendar/\n";

TEST(ParsePeerEnv, ReadsTheScriptsKeys) {
    const DavPeer want{.base_url = "http://127.0.0.1:4/",
                       .user = "u",
                       .password = "p=w",  // only the first "=" separates
                       .addressbook = "/u/contacts/",
                       .calendar = "/u/calendar/"};
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"lf_lines", std::string(complete)},
        {"crlf_lines_and_blank_lines",
         "\r\nbase_url=http://127.0.0.1:4/\r\nuser=u\r\n\r\npassword=p=w\r\n"
         "addressbook=/u/contacts/\r\ncalendar=/u/calendar/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto peer = parse_peer_env(c.text);
        ASSERT_TRUE(peer.has_value()) << peer.error();
        EXPECT_EQ(*peer, want);
    }
}

TEST(ParsePeerEnv, Refusals) {
    const struct {
        const char* name;
        std::string text;
        std::string want;
    } cases[] = {
        {"line_without_separator", "user=u\n\npassword\n", "peer.env line 3 has no '='"},
        {"empty", "", "peer.env has no 'base_url'"},
        {"no_calendar", "base_url=http://h/\nuser=u\npassword=p\naddressbook=/a/\n",
         "peer.env has no 'calendar'"},
        {"base_url_without_slash", "base_url=http://h:1\nuser=u\npassword=p\naddressbook=/a/\ncalendar=/c/\n",
         "peer.env base_url must be http(s) and end in '/'"},
        {"base_url_not_http", "base_url=ftp://h/\nuser=u\npassword=p\naddressbook=/a/\ncalendar=/c/\n",
         "peer.env base_url must be http(s) and end in '/'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto peer = parse_peer_env(c.text);
        ASSERT_FALSE(peer.has_value());
        EXPECT_EQ(peer.error(), c.want);
    }
}

TEST(DavPeerUrl, JoinsWithoutDoubledSlash) {
    const DavPeer peer{.base_url = "http://127.0.0.1:4/"};
    EXPECT_EQ(peer.url("/u/contacts/a.vcf"), "http://127.0.0.1:4/u/contacts/a.vcf");
    EXPECT_EQ(peer.url("u/calendar/"), "http://127.0.0.1:4/u/calendar/");
}

TEST(LoadDavPeer, UnsetVariableSaysHowToRun) {
    const auto peer = load_dav_peer("QUORVANE_PEER_NOT_A_PEER_OF_THIS_BUILD");
    ASSERT_FALSE(peer.has_value());
    EXPECT_EQ(
        peer.error(),
        "QUORVANE_PEER_NOT_A_PEER_OF_THIS_BUILD is not set; run this test through ctest, whose peer fixture "
        "starts the server");
}

}  // namespace
}  // namespace quorvane::testing
