#include <quorvane/dav/xml_body.hpp>

#include <gtest/gtest.h>

#include <string>

namespace quorvane::dav {
namespace {

using contracts::ProviderError;

std::string nested(std::size_t depth) {
    std::string doc;
    for (std::size_t i = 0; i < depth; ++i)
        doc += "<d:e xmlns:d=\"DAV:\">";
    for (std::size_t i = 0; i < depth; ++i)
        doc += "</d:e>";
    return doc;
}

// A document element holding count - 1 empty children: `count` elements in all.
std::string elements(std::size_t count) {
    std::string doc = "<r>";
    doc.reserve(count * 4 + 8);
    for (std::size_t i = 1; i < count; ++i)
        doc += "<e/>";
    return doc + "</r>";
}

TEST(DavXml, Refusals) {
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
        {"depth_33", nested(33), "DAV XML exceeds limits"},
        {"elements_100001", elements(100'001), "DAV XML exceeds limits"},
        {"empty_body", "", "Incomplete DAV XML"},
        {"only_white_space", " \n ", "Incomplete DAV XML"},
        {"cut_off", "<d:multistatus xmlns:d=\"DAV:\"><d:response>", "Incomplete DAV XML"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_dav_xml(c.body);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), ProviderError::invalid(c.want));
    }
}

TEST(DavXml, LimitsAreInclusive) {
    auto deep = read_dav_xml(nested(32));
    ASSERT_TRUE(deep.has_value()) << deep.error().message();
    auto many = read_dav_xml(elements(100'000));
    ASSERT_TRUE(many.has_value()) << many.error().message();
    EXPECT_EQ(many->children.size(), 99'999u);
}

// A hostile or broken server sending far more than any calendar needs is refused before the body
// is parsed, whatever its content.
TEST(DavXml, FiftyMegabyteBodyIsRefusedByItsSize) {
    std::string body = "<d:multistatus xmlns:d=\"DAV:\">";
    const std::string response =
        "<d:response><d:href>/cal/a.ics</d:href><d:propstat><d:prop><d:getetag>\"1\"</d:getetag></d:prop>"
        "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
    while (body.size() < 50u * 1024 * 1024)
        body += response;
    body += "</d:multistatus>";
    auto read = read_dav_xml(body);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), ProviderError::invalid("DAV XML exceeds limits"));
}

TEST(DavXml, NamesResolveByNamespaceNotPrefix) {
    const struct {
        const char* name;
        std::string body;
        std::string namespace_uri;
    } cases[] = {
        {"prefix_d", "<d:multistatus xmlns:d=\"DAV:\"/>", "DAV:"},
        {"prefix_upper", "<D:multistatus xmlns:D=\"DAV:\"/>", "DAV:"},
        {"odd_prefix", "<ns0:multistatus xmlns:ns0=\"DAV:\"/>", "DAV:"},
        {"default_namespace", "<multistatus xmlns=\"DAV:\"/>", "DAV:"},
        {"no_namespace", "<multistatus/>", ""},
        {"other_namespace", "<multistatus xmlns=\"urn:other\"/>", "urn:other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_dav_xml(c.body);
        ASSERT_TRUE(read.has_value()) << read.error().message();
        EXPECT_EQ(read->name, "multistatus");
        EXPECT_EQ(read->namespace_uri, c.namespace_uri);
    }
}

TEST(DavXml, TextKeepsReferencesCdataAndWhiteSpace) {
    auto read = read_dav_xml(
        "<d:r xmlns:d=\"DAV:\"><d:href>/a?b&amp;c</d:href><d:getetag>&quot;x&quot;</d:getetag>"
        "<d:t>&#x41;&#66;</d:t><d:c><![CDATA[<not a tag> &amp;]]></d:c><d:n>a\r\nb\rc</d:n>"
        "<d:w>  word \n</d:w>before<d:x/>after</d:r>");
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->value("DAV:", "href"), "/a?b&c");
    EXPECT_EQ(read->value("DAV:", "getetag"), "\"x\"");
    EXPECT_EQ(read->value("DAV:", "t"), "AB");
    EXPECT_EQ(read->value("DAV:", "c"), "<not a tag> &amp;");
    EXPECT_EQ(read->value("DAV:", "n"), "a\nb\nc");
    EXPECT_EQ(read->child("DAV:", "w")->text, "  word \n");
    EXPECT_EQ(read->text, "beforeafter");  // child text is not the parent's
}

TEST(DavXml, ValueTrimsAndTellsEmptyFromMissing) {
    auto read = read_dav_xml(
        "<r xmlns=\"DAV:\"><displayname> \n Work\tcalendar \n</displayname><empty/><second>2</second>"
        "<second>3</second><nbsp>\xC2\xA0x\xC2\xA0</nbsp></r>");
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->value("DAV:", "displayname"), "Work\tcalendar");
    EXPECT_EQ(read->value("DAV:", "empty"), "");
    EXPECT_EQ(read->value("DAV:", "missing"), std::nullopt);
    EXPECT_EQ(read->value("urn:other", "displayname"), std::nullopt);
    EXPECT_EQ(read->value("DAV:", "second"), "2");
    EXPECT_EQ(read->value("DAV:", "nbsp"), "x");  // Unicode white space, not only ASCII
}

TEST(DavXml, ContainsLooksAtEveryDescendant) {
    auto read = read_dav_xml(
        "<d:resourcetype xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:collection/>"
        "<x:wrap xmlns:x=\"urn:vendor\"><c:calendar/></x:wrap></d:resourcetype>");
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_TRUE(read->contains(caldav_namespace, "calendar"));
    EXPECT_TRUE(read->contains(dav_namespace, "resourcetype"));  // the node itself counts
    EXPECT_FALSE(read->contains(dav_namespace, "calendar"));
    EXPECT_FALSE(read->contains(caldav_namespace, "addressbook"));
}

TEST(DavXml, AttributesKeepExpandedNames) {
    auto read = read_dav_xml(
        "<c:comp xmlns:c=\"urn:ietf:params:xml:ns:caldav\" name=\"VEVENT\" c:name=\"VTODO\" v=\"a&amp;b\"/>");
    ASSERT_TRUE(read.has_value()) << read.error().message();
    ASSERT_NE(read->attribute("name"), nullptr);
    EXPECT_EQ(*read->attribute("name"), "VEVENT");  // the unprefixed one, in no namespace
    EXPECT_EQ(*read->attribute("v"), "a&b");
    EXPECT_EQ(read->attribute("missing"), nullptr);
}

TEST(DavXml, RequestBodiesAreTheFixedTexts) {
    EXPECT_EQ(propfind_body.size(), 247u);
    auto propfind = read_dav_xml(propfind_body);
    ASSERT_TRUE(propfind.has_value()) << propfind.error().message();
    ASSERT_TRUE(propfind->is(dav_namespace, "propfind"));
    const Node* prop = propfind->child(dav_namespace, "prop");
    ASSERT_NE(prop, nullptr);
    const std::pair<std::string_view, std::string_view> asked[] = {
        {dav_namespace, "current-user-principal"},
        {caldav_namespace, "calendar-home-set"},
        {dav_namespace, "resourcetype"},
        {dav_namespace, "displayname"},
        {dav_namespace, "current-user-privilege-set"},
        {caldav_namespace, "supported-calendar-component-set"}};
    ASSERT_EQ(prop->children.size(), std::size(asked));
    for (std::size_t i = 0; i < std::size(asked); ++i)
        EXPECT_TRUE(prop->children[i].is(asked[i].first, asked[i].second)) << i;

    auto query = read_dav_xml(calendar_query_body);
    ASSERT_TRUE(query.has_value()) << query.error().message();
    EXPECT_TRUE(query->is(caldav_namespace, "calendar-query"));
    EXPECT_TRUE(query->child(dav_namespace, "prop")->child(dav_namespace, "getetag") != nullptr);
    const Node* calendar = query->child(caldav_namespace, "filter")->child(caldav_namespace, "comp-filter");
    EXPECT_EQ(*calendar->attribute("name"), "VCALENDAR");
    EXPECT_EQ(*calendar->child(caldav_namespace, "comp-filter")->attribute("name"), "VEVENT");
    EXPECT_EQ(calendar_query_body.find(' ', calendar_query_body.find("<d:prop>")),
              calendar_query_body.find(" name=\"VCALENDAR\""));  // no white space between elements
}

}  // namespace
}  // namespace quorvane::dav
