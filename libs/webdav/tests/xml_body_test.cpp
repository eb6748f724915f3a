#include <quorvane/webdav/xml_body.hpp>

#include <gtest/gtest.h>

#include <string>

namespace quorvane::webdav {
namespace {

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

TEST(DavXml, LimitsAreInclusive) {
    auto deep = read_dav_xml(nested(32));
    ASSERT_TRUE(deep.has_value()) << static_cast<int>(deep.error());
    auto many = read_dav_xml(elements(100'000));
    ASSERT_TRUE(many.has_value()) << static_cast<int>(many.error());
    EXPECT_EQ(many->children.size(), 99'999u);
}

// The reader's verdicts that each client words differently: a body without any document is told
// apart from one cut off or broken further on.
TEST(DavXml, BodiesWithoutADocumentAreToldApart) {
    const struct {
        const char* name;
        std::string body;
        BodyError want;
    } cases[] = {
        {"empty", "", BodyError::empty},
        {"blank", " \r\n ", BodyError::empty},
        {"comment_only", "<?xml version=\"1.0\"?><!-- none -->", BodyError::empty},
        {"text", "HTTP/1.1 207", BodyError::not_xml},
        {"text_before_element", "x<d:multistatus xmlns:d=\"DAV:\"/>", BodyError::not_xml},
        {"cut_off", "<d:multistatus xmlns:d=\"DAV:\"><d:response>", BodyError::incomplete},
        {"mismatched_end_tag", "<d:a xmlns:d=\"DAV:\"></d:b>", BodyError::malformed},
        {"not_utf8", "caf\xE9", BodyError::malformed},
        {"depth_33", nested(33), BodyError::too_deep},
        {"elements_100001", elements(100'001), BodyError::too_many_elements},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_dav_xml(c.body);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), c.want);
    }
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
        ASSERT_TRUE(read.has_value()) << static_cast<int>(read.error());
        EXPECT_EQ(read->name.local, "multistatus");
        EXPECT_EQ(read->name.namespace_uri, c.namespace_uri);
    }
}

TEST(DavXml, TextKeepsReferencesCdataAndWhiteSpace) {
    auto read = read_dav_xml(
        "<d:r xmlns:d=\"DAV:\"><d:href>/a?b&amp;c</d:href><d:getetag>&quot;x&quot;</d:getetag>"
        "<d:t>&#x41;&#66;</d:t><d:c><![CDATA[<not a tag> &amp;]]></d:c><d:n>a\r\nb\rc</d:n>"
        "<d:w>  word \n</d:w>before<d:x/>after</d:r>");
    ASSERT_TRUE(read.has_value()) << static_cast<int>(read.error());
    EXPECT_EQ(read->value("DAV:", "href"), "/a?b&c");
    EXPECT_EQ(read->value("DAV:", "getetag"), "\"x\"");
    EXPECT_EQ(read->value("DAV:", "t"), "AB");
    EXPECT_EQ(read->value("DAV:", "c"), "<not a tag> &amp;");
    EXPECT_EQ(read->value("DAV:", "n"), "a\nb\nc");
    EXPECT_EQ(read->child("DAV:", "w")->text, "  word \n");
    EXPECT_EQ(read->text, "beforeafter");  // child text is not the parent's
}

TEST(DavXml, AttributesKeepExpandedNames) {
    auto read = read_dav_xml(
        "<c:comp xmlns:c=\"urn:ietf:params:xml:ns:caldav\" name=\"VEVENT\" c:name=\"VTODO\" v=\"a&amp;b\"/>");
    ASSERT_TRUE(read.has_value()) << static_cast<int>(read.error());
    ASSERT_NE(read->attribute("", "name"), nullptr);
    EXPECT_EQ(*read->attribute("", "name"), "VEVENT");  // the unprefixed one, in no namespace
    EXPECT_EQ(*read->attribute("", "v"), "a&b");
    EXPECT_EQ(read->attribute("", "missing"), nullptr);
}

}  // namespace
}  // namespace quorvane::webdav
