#include <quorvane/dav/caldav_xml.hpp>
#include <quorvane/webdav/multistatus.hpp>

#include <gtest/gtest.h>

#include <string>

namespace quorvane::dav {
namespace {

using contracts::ProviderError;

const url::Url base = *url::Url::parse("https://dav.example.com/cal/");

std::string multistatus(const std::string& inner) {
    return "<d:multistatus xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">" + inner +
           "</d:multistatus>";
}

std::string response(const std::string& href, const std::string& propstats) {
    return "<d:response><d:href>" + href + "</d:href>" + propstats + "</d:response>";
}

std::string propstat(const std::string& props, const std::string& status) {
    return "<d:propstat><d:prop>" + props + "</d:prop><d:status>" + status + "</d:status></d:propstat>";
}

TEST(Multistatus, HrefsResolveAgainstTheBaseAndStayOnItsOrigin) {
    const struct {
        const char* name;
        std::string href;
        std::string want;  // the URL, or the error text
        bool ok;
    } cases[] = {
        {"absolute_path", "/cal/work/", "https://dav.example.com/cal/work/", true},
        {"relative", "work/a.ics", "https://dav.example.com/cal/work/a.ics", true},
        {"outside_base_path", "/other/", "https://dav.example.com/other/", true},
        {"absolute_same_origin", "https://dav.example.com:443/x/", "https://dav.example.com/x/", true},
        {"encoded_space", "/cal/a%20b.ics", "https://dav.example.com/cal/a%20b.ics", true},
        {"ampersand_reference", "/cal/a&amp;b.ics", "https://dav.example.com/cal/a&b.ics", true},
        {"white_space_around", "\n  /cal/a.ics \n", "https://dav.example.com/cal/a.ics", true},
        {"other_host", "https://evil.example.com/cal/", "CalDAV returned an untrusted URL", false},
        {"other_port", "https://dav.example.com:8443/cal/", "CalDAV returned an untrusted URL", false},
        {"plain_http", "http://dav.example.com/cal/", "CalDAV returned an untrusted URL", false},
        {"scheme_relative_other_host", "//evil.example.com/cal/", "CalDAV returned an untrusted URL", false},
        {"user_info", "https://u:p@dav.example.com/cal/", "CalDAV returned an untrusted URL", false},
        {"query", "/cal/?x=1", "CalDAV returned an untrusted URL", false},
        {"fragment", "/cal/#top", "CalDAV returned an untrusted URL", false},
        {"encoded_slash_upper", "/cal/a%2Fb.ics", "CalDAV returned an untrusted URL", false},
        {"encoded_cr", "/cal/a%0db.ics", "CalDAV returned an untrusted URL", false},
        {"encoded_backslash", "/cal/a%5Cb.ics", "CalDAV returned an untrusted URL", false},
        {"does_not_parse", "https://[::1/", "Invalid CalDAV resource URL", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = responses(base, multistatus(response(c.href, "")));
        if (c.ok) {
            ASSERT_TRUE(read.has_value()) << read.error().message();
            ASSERT_EQ(read->size(), 1u);
            EXPECT_EQ(read->front().url.href(), c.want);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), ProviderError::invalid(c.want));
        }
    }
}

TEST(Multistatus, OneRefusedHrefFailsTheWholeReading) {
    auto read =
        responses(base, multistatus(response("/cal/a.ics", "") + response("https://evil.example.com/", "") +
                                    response("/cal/b.ics", "")));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), ProviderError::invalid("CalDAV returned an untrusted URL"));
}

TEST(Multistatus, OnlyPropertiesReportedWith200AreKept) {
    const struct {
        const char* name;
        std::string status;
        bool kept;
    } cases[] = {
        {"ok", "HTTP/1.1 200 OK", true},
        {"spaces_and_tabs", "HTTP/1.1 \t  200\t OK", true},
        {"no_reason", "HTTP/1.1 200", true},
        {"not_found", "HTTP/1.1 404 Not Found", false},
        {"forbidden", "HTTP/1.1 403 Forbidden", false},
        {"2000", "HTTP/1.1 2000 OK", false},
        {"200_dot", "HTTP/1.1 200. OK", false},
        {"one_word", "200", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = responses(
            base, multistatus(response("/cal/", propstat("<d:displayname>W</d:displayname>", c.status))));
        ASSERT_TRUE(read.has_value()) << read.error().message();
        ASSERT_EQ(read->size(), 1u);
        EXPECT_EQ(read->front().props.value("DAV:", "displayname").has_value(), c.kept);
    }
}

TEST(Multistatus, PropstatsMergeInOrderAndMissingPartsGiveNothing) {
    const std::string body = multistatus(
        response("/cal/",
                 propstat("<d:displayname>Work</d:displayname>", "HTTP/1.1 200 OK") +
                     propstat("<c:calendar-home-set/>", "HTTP/1.1 404 Not Found") +
                     "<d:propstat><d:prop><d:owner/></d:prop></d:propstat>" +           // no status
                     "<d:propstat><d:status>HTTP/1.1 200 OK</d:status></d:propstat>" +  // no prop
                     propstat("<d:resourcetype><d:collection/></d:resourcetype><d:getetag>\"e\"</d:getetag>",
                              "HTTP/1.1 200 OK")) +
        response("/cal/gone.ics", "<d:status>HTTP/1.1 404 Not Found</d:status>") +
        "<d:sync-token>ignored</d:sync-token>");
    auto read = responses(base, body);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    ASSERT_EQ(read->size(), 2u);
    const xml::Element& props = (*read)[0].props;
    EXPECT_TRUE(props.name.local.empty());
    EXPECT_TRUE(props.name.namespace_uri.empty());
    ASSERT_EQ(props.children.size(), 3u);
    EXPECT_TRUE(props.children[0].is(webdav::dav_namespace, "displayname"));
    EXPECT_TRUE(props.children[1].is(webdav::dav_namespace, "resourcetype"));
    EXPECT_TRUE(props.children[2].is(webdav::dav_namespace, "getetag"));
    EXPECT_FALSE(props.contains(webdav::caldav_namespace, "calendar-home-set"));
    EXPECT_EQ((*read)[1].url.href(), "https://dav.example.com/cal/gone.ics");
    EXPECT_TRUE((*read)[1].props.children.empty());
}

TEST(Multistatus, DocumentShapeRefusals) {
    const struct {
        const char* name;
        std::string body;
        std::string want;
    } cases[] = {
        {"not_multistatus", "<d:propfind xmlns:d=\"DAV:\"/>", "Expected DAV multistatus"},
        {"multistatus_in_no_namespace", "<multistatus/>", "Expected DAV multistatus"},
        {"multistatus_in_other_namespace", "<m:multistatus xmlns:m=\"urn:x\"/>", "Expected DAV multistatus"},
        {"response_without_href", multistatus("<d:response><d:propstat/></d:response>"),
         "DAV response lacks href"},
        {"href_in_other_namespace",
         multistatus("<d:response><x:href xmlns:x=\"urn:x\">/cal/</x:href></d:response>"),
         "DAV response lacks href"},
        {"doctype", "<!DOCTYPE d:multistatus>" + multistatus(""), "DAV DTDs are forbidden"},
        {"undeclared_prefix", "<D:multistatus><D:response/></D:multistatus>", "Invalid DAV namespace"},
        {"unknown_entity", multistatus(response("/cal/&nbsp;", "")), "Invalid DAV entity"},
        {"cut_off", multistatus("").substr(0, 40), "Incomplete DAV XML"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = responses(base, c.body);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), ProviderError::invalid(c.want));
    }
}

TEST(Multistatus, RawReadingKeepsTheHrefText) {
    auto read = webdav::read_multistatus(
        multistatus(response(" https://evil.example.com/x ", "") + response("/a", "")));
    ASSERT_TRUE(read.has_value()) << static_cast<int>(read.error());
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0].href, "https://evil.example.com/x");
    EXPECT_EQ((*read)[1].href, "/a");
}

TEST(Multistatus, FirstHrefOfAResponseCounts) {
    auto read =
        responses(base, multistatus("<d:response><d:href>/cal/a.ics</d:href><d:href>/cal/b.ics</d:href>"
                                    "</d:response>"));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(read->front().url.href(), "https://dav.example.com/cal/a.ics");
}

}  // namespace
}  // namespace quorvane::dav
