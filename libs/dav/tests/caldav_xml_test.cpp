#include <quorvane/dav/caldav_xml.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvane::dav {
namespace {

using contracts::ProviderError;

std::string times(std::size_t count, std::string_view piece) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

TEST(CalDavXml, Refusals) {
    const struct {
        const char* name;
        std::string body;
        std::string want;
    } cases[] = {
        {"not_xml", "HTTP/1.1 207", "Invalid DAV XML"},
        {"mismatched_end_tag", "<d:a xmlns:d=\"DAV:\"></d:b>", "Invalid DAV XML"},
        {"not_utf8", "<a>caf\xE9</a>", "Invalid DAV XML"},
        {"nul_byte", std::string("<a>\0</a>", 8), "Invalid DAV XML"},
        {"empty_doctype", "<!DOCTYPE multistatus><multistatus xmlns=\"DAV:\"/>", "DAV DTDs are forbidden"},
        {"doctype_with_entity", "<!DOCTYPE m [<!ENTITY x \"y\">]><m xmlns=\"DAV:\">&x;</m>",
         "DAV DTDs are forbidden"},
        {"external_dtd", "<!DOCTYPE m SYSTEM \"http://example.invalid/x.dtd\"><m/>",
         "DAV DTDs are forbidden"},
        {"undeclared_element_prefix", "<D:multistatus/>", "Invalid DAV namespace"},
        {"undeclared_inner_prefix", "<d:m xmlns:d=\"DAV:\"><x:href/></d:m>", "Invalid DAV namespace"},
        {"prefix_out_of_scope", "<m><a xmlns:d=\"DAV:\"/><d:href/></m>", "Invalid DAV namespace"},
        {"undeclared_attribute_prefix", "<m x:a=\"1\"/>", "Invalid DAV namespace"},
        {"unknown_entity", "<m>&nbsp;</m>", "Invalid DAV entity"},
        {"duplicate_attribute", "<m a=\"1\" a=\"2\"/>", "Invalid DAV attribute"},
        {"depth_33", times(33, "<d:e xmlns:d=\"DAV:\">") + times(33, "</d:e>"), "DAV XML exceeds limits"},
        {"elements_100001", "<r>" + times(100'000, "<e/>") + "</r>", "DAV XML exceeds limits"},
        {"empty_body", "", "Incomplete DAV XML"},
        {"only_white_space", " \n ", "Incomplete DAV XML"},
        {"cut_off", "<d:multistatus xmlns:d=\"DAV:\"><d:response>", "Incomplete DAV XML"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = webdav::read_dav_xml(c.body);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(refused_body(read.error()), ProviderError::invalid(c.want));
    }
}

// A hostile or broken server sending far more than any calendar needs is refused before the body
// is parsed, whatever its content.
TEST(CalDavXml, FiftyMegabyteBodyIsRefusedByItsSize) {
    std::string body = "<d:multistatus xmlns:d=\"DAV:\">";
    const std::string response =
        "<d:response><d:href>/cal/a.ics</d:href><d:propstat><d:prop><d:getetag>\"1\"</d:getetag></d:prop>"
        "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
    while (body.size() < 50u * 1024 * 1024)
        body += response;
    body += "</d:multistatus>";
    auto read = webdav::read_dav_xml(body);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(refused_body(read.error()), ProviderError::invalid("DAV XML exceeds limits"));
}

TEST(CalDavXml, RequestBodiesAreTheFixedTexts) {
    EXPECT_EQ(propfind_body.size(), 247u);
    auto propfind = webdav::read_dav_xml(propfind_body);
    ASSERT_TRUE(propfind.has_value()) << static_cast<int>(propfind.error());
    ASSERT_TRUE(propfind->is(webdav::dav_namespace, "propfind"));
    const xml::Element* prop = propfind->child(webdav::dav_namespace, "prop");
    ASSERT_NE(prop, nullptr);
    const std::pair<std::string_view, std::string_view> asked[] = {
        {webdav::dav_namespace, "current-user-principal"},
        {webdav::caldav_namespace, "calendar-home-set"},
        {webdav::dav_namespace, "resourcetype"},
        {webdav::dav_namespace, "displayname"},
        {webdav::dav_namespace, "current-user-privilege-set"},
        {webdav::caldav_namespace, "supported-calendar-component-set"}};
    ASSERT_EQ(prop->children.size(), std::size(asked));
    for (std::size_t i = 0; i < std::size(asked); ++i)
        EXPECT_TRUE(prop->children[i].is(asked[i].first, asked[i].second)) << i;

    auto query = webdav::read_dav_xml(calendar_query_body);
    ASSERT_TRUE(query.has_value()) << static_cast<int>(query.error());
    EXPECT_TRUE(query->is(webdav::caldav_namespace, "calendar-query"));
    EXPECT_TRUE(query->child(webdav::dav_namespace, "prop")->child(webdav::dav_namespace, "getetag") !=
                nullptr);
    const xml::Element* calendar =
        query->child(webdav::caldav_namespace, "filter")->child(webdav::caldav_namespace, "comp-filter");
    EXPECT_EQ(*calendar->attribute("", "name"), "VCALENDAR");
    EXPECT_EQ(*calendar->child(webdav::caldav_namespace, "comp-filter")->attribute("", "name"), "VEVENT");
    EXPECT_EQ(calendar_query_body.find(' ', calendar_query_body.find("<d:prop>")),
              calendar_query_body.find(" name=\"VCALENDAR\""));  // no white space between elements
}

}  // namespace
}  // namespace quorvane::dav
