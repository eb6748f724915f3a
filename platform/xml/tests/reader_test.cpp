#include <quorvane/xml/reader.hpp>
#include <quorvane/xml/tree.hpp>

#include "printers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::xml {
namespace {

const std::string dav = "DAV:";
const std::string cal = "urn:ietf:params:xml:ns:caldav";

Event start(std::string ns, std::string local, std::vector<Attribute> attributes = {}) {
    return StartElement{{std::move(ns), std::move(local)}, std::move(attributes)};
}
Event end(std::string ns, std::string local) {
    return EndElement{{std::move(ns), std::move(local)}};
}
Event text(std::string t) {
    return Text{std::move(t)};
}

TEST(Reader, NamesAreResolvedByNamespaceUri) {
    const struct {
        const char* name;
        std::string document;
        std::vector<Event> want;
    } cases[] = {
        {"prefixed",
         R"(<D:href xmlns:D="DAV:">/a</D:href>)",
         {start(dav, "href"), text("/a"), end(dav, "href")}},
        {"default_namespace", R"(<href xmlns="DAV:"/>)", {start(dav, "href"), end(dav, "href")}},
        {"same_uri_other_prefix",
         R"(<a:multistatus xmlns:a="DAV:"><b:href xmlns:b="DAV:"/></a:multistatus>)",
         {start(dav, "multistatus"), start(dav, "href"), end(dav, "href"), end(dav, "multistatus")}},
        {"redeclared_in_child",
         R"(<x:a xmlns:x="DAV:"><x:b xmlns:x="urn:ietf:params:xml:ns:caldav"/><x:c/></x:a>)",
         {start(dav, "a"), start(cal, "b"), end(cal, "b"), start(dav, "c"), end(dav, "c"), end(dav, "a")}},
        {"default_namespace_undeclared",
         R"(<a xmlns="DAV:"><b xmlns=""/></a>)",
         {start(dav, "a"), start("", "b"), end("", "b"), end(dav, "a")}},
        {"unprefixed_attribute_has_no_namespace",
         R"(<a xmlns="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav" name="n" c:kind="k"/>)",
         {start(dav, "a", {{{"", "name"}, "n"}, {{cal, "kind"}, "k"}}), end(dav, "a")}},
        {"no_namespace_at_all", "<a><b/></a>", {start("", "a"), start("", "b"), end("", "b"), end("", "a")}},
        {"xml_prefix_is_always_bound",
         R"(<a xml:lang="nl"/>)",
         {start("", "a", {{{"http://www.w3.org/XML/1998/namespace", "lang"}, "nl"}}), end("", "a")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto events = read_events(c.document);
        ASSERT_TRUE(events.has_value()) << events.error().message;
        EXPECT_EQ(*events, c.want);
    }
}

TEST(Reader, TextIsDecodedAndJoined) {
    const struct {
        const char* name;
        std::string document;
        std::string want;
    } cases[] = {
        {"predefined_entities", "<a>&amp;&lt;&gt;&apos;&quot;</a>", "&<>'\""},
        {"character_references", "<a>&#233;&#xE9;&#x1F600;</a>", "\xC3\xA9\xC3\xA9\xF0\x9F\x98\x80"},
        {"cdata_joins_the_text_around_it", "<a>x<![CDATA[<y>&amp;]]>z</a>", "x<y>&amp;z"},
        {"comments_and_instructions_are_skipped", "<a>x<!-- c -->y<?pi data?>z</a>", "xyz"},
        {"utf8_passes_through", "<a>Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC</a>",
         "Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC"},
        {"crlf_becomes_lf", "<a>1\r\n2\r3</a>", "1\n2\n3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto events = read_events(c.document);
        ASSERT_TRUE(events.has_value()) << events.error().message;
        EXPECT_EQ(*events, (std::vector<Event>{start("", "a"), text(c.want), end("", "a")}));
    }
}

TEST(Reader, AttributeValuesAreDecoded) {
    auto events = read_events(R"(<a v="&lt;&#x41;&amp;&quot;	x"/>)");
    ASSERT_TRUE(events.has_value()) << events.error().message;
    EXPECT_EQ(events->front(), start("", "a", {{{"", "v"}, "<A&\" x"}}));
}

std::string nested(std::size_t depth) {
    std::string doc;
    for (std::size_t i = 0; i < depth; ++i)
        doc += "<e>";
    for (std::size_t i = 0; i < depth; ++i)
        doc += "</e>";
    return doc;
}

std::string siblings(std::size_t count) {
    std::string doc = "<r>";
    for (std::size_t i = 1; i < count; ++i)
        doc += "<e/>";
    return doc + "</r>";
}

TEST(Reader, Refusals) {
    const Limits small{.max_depth = 8, .max_elements = 10, .max_bytes = 400, .max_attributes = 4};
    const std::string entity_text = "XML entities other than the predefined five are not allowed";
    const std::string doctype_text = "XML document type declarations are not allowed";
    const struct {
        const char* name;
        std::string document;
        XmlError want;
    } cases[] = {
        {"doctype", "<!DOCTYPE a><a/>", {XmlError::Code::doctype, doctype_text}},
        {"billion_laughs",
         "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
         "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
         "<!ENTITY lol3 "
         "\"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]><lolz>&lol3;</lolz>",
         {XmlError::Code::doctype, doctype_text}},
        {"external_entity",
         "<!DOCTYPE a [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]><a>&xxe;</a>",
         {XmlError::Code::doctype, doctype_text}},
        {"external_dtd",
         "<!DOCTYPE a SYSTEM \"http://example.invalid/a.dtd\"><a/>",
         {XmlError::Code::doctype, doctype_text}},
        {"undefined_entity_in_text",
         "<a>&nbsp;</a>",
         {XmlError::Code::entity, entity_text + " at line 1, column 4"}},
        {"undefined_entity_in_attribute",
         "<a v=\"&x;\"/>",
         {XmlError::Code::entity, entity_text + " at line 1, column 1"}},
        {"unbound_element_prefix",
         "<D:a/>",
         {XmlError::Code::unbound_prefix, "XML namespace prefix is not declared at line 1, column 1"}},
        {"unbound_attribute_prefix",
         "<a\n x:v=\"1\"/>",
         {XmlError::Code::unbound_prefix, "XML namespace prefix is not declared at line 1, column 1"}},
        {"overlong_utf8", "<a>\xC0\xAF</a>", {XmlError::Code::invalid_utf8, "XML text is not valid UTF-8"}},
        {"surrogate_utf8",
         "<a>\xED\xA0\x80</a>",
         {XmlError::Code::invalid_utf8, "XML text is not valid UTF-8"}},
        {"lone_continuation_byte",
         "<a>\x80</a>",
         {XmlError::Code::invalid_utf8, "XML text is not valid UTF-8"}},
        {"latin1_declared",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xE9</a>",
         {XmlError::Code::invalid_utf8, "XML text is not valid UTF-8"}},
        {"truncated_utf8_at_end",
         "<a/>\xE2\x82",
         {XmlError::Code::invalid_utf8, "XML text is not valid UTF-8"}},
        {"utf16_bom",
         std::string("\xFF\xFE<\0a\0/\0>\0", 10),
         {XmlError::Code::invalid_utf8, "XML text is not valid UTF-8"}},
        {"depth_above_limit", nested(9), {XmlError::Code::too_deep, "XML nesting is deeper than 8 levels"}},
        {"elements_above_limit",
         siblings(11),
         {XmlError::Code::too_many_elements, "XML document has more than 10 elements"}},
        {"bytes_above_limit",
         "<a>" + std::string(394, 'x') + "</a>",
         {XmlError::Code::too_large, "XML document is larger than 400 bytes"}},
        {"attributes_above_limit",
         R"(<a xmlns:p="urn:p" p:x="1" y="2" z="3" w="4"/>)",
         {XmlError::Code::too_many_attributes, "XML element has more than 4 attributes"}},
        {"name_with_two_colons",
         R"(<a:b:c xmlns:a="urn:a"/>)",
         {XmlError::Code::malformed, "Malformed XML at line 1, column 1: not well-formed (invalid token)"}},
        {"declaration_without_prefix",
         R"(<a xmlns:="urn:a"/>)",
         {XmlError::Code::malformed, "Malformed XML at line 1, column 1: not well-formed (invalid token)"}},
        {"prefix_undeclared",
         R"(<a xmlns:p=""/>)",
         {XmlError::Code::malformed, "Malformed XML at line 1, column 1: must not undeclare prefix"}},
        {"xml_prefix_rebound",
         R"(<a xmlns:xml="urn:a"/>)",
         {XmlError::Code::malformed,
          "Malformed XML at line 1, column 1: reserved prefix (xml) must not be undeclared or bound to "
          "another "
          "namespace name"}},
        {"xmlns_namespace_bound",
         R"(<a xmlns:p="http://www.w3.org/2000/xmlns/"/>)",
         {XmlError::Code::malformed,
          "Malformed XML at line 1, column 1: prefix must not be bound to one of the reserved namespace "
          "names"}},
        {"prefix_out_of_scope",
         R"(<r><a:b xmlns:a="urn:a"/><a:c/></r>)",
         {XmlError::Code::unbound_prefix, "XML namespace prefix is not declared at line 1, column 26"}},
        {"duplicate_attribute",
         "<a v=\"1\" v=\"2\"/>",
         {XmlError::Code::duplicate_attribute, "XML attribute is given twice at line 1, column 10"}},
        {"duplicate_attribute_by_namespace",
         "<a xmlns:p=\"urn:x\" xmlns:q=\"urn:x\" p:v=\"1\" q:v=\"2\"/>",
         {XmlError::Code::duplicate_attribute, "XML attribute is given twice at line 1, column 1"}},
        {"mismatched_tag",
         "<a></b>",
         {XmlError::Code::malformed, "Malformed XML at line 1, column 6: mismatched tag"}},
        {"junk_after_document_element",
         "<a/><b/>",
         {XmlError::Code::malformed, "Malformed XML at line 1, column 5: junk after document element"}},
        {"nul_character",
         std::string("<a>\0</a>", 8),
         {XmlError::Code::malformed, "Malformed XML at line 1, column 4: not well-formed (invalid token)"}},
        {"cut_off", "<a><b>", {XmlError::Code::incomplete, "XML document is incomplete"}},
        {"empty", "", {XmlError::Code::incomplete, "XML document is incomplete"}},
        {"only_a_comment", "<!-- nothing -->", {XmlError::Code::incomplete, "XML document is incomplete"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto events = read_events(c.document, small);
        ASSERT_FALSE(events.has_value());
        EXPECT_EQ(events.error(), c.want);
    }
}

TEST(Reader, LimitsAreInclusive) {
    const Limits small{.max_depth = 8, .max_elements = 10, .max_bytes = 400, .max_attributes = 4};
    const struct {
        const char* name;
        std::string document;
    } cases[] = {
        {"depth_at_limit", nested(8)},
        {"elements_at_limit", siblings(10)},
        {"bytes_at_limit", "<a>" + std::string(393, 'x') + "</a>"},
        {"attributes_at_limit", R"(<a xmlns:p="urn:p" p:x="1" y="2" z="3"/>)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto events = read_events(c.document, small);
        EXPECT_TRUE(events.has_value()) << events.error().message;
    }
}

// A URI is held once per document however many names carry it, so that a huge namespace used by many
// short elements or attributes costs its own size once, not once per name.
TEST(Reader, NamesOfOneNamespaceShareOneUri) {
    auto events =
        read_events(R"(<a:r xmlns:a="urn:n" xmlns:b="urn:n"><b:e a:x="1"/><a:e xmlns:a="urn:n"/></a:r>)");
    ASSERT_TRUE(events.has_value()) << events.error().message;
    std::vector<const char*> uris;
    for (const auto& event : *events) {
        if (const auto* start = std::get_if<StartElement>(&event)) {
            uris.push_back(start->name.namespace_uri.data());
            for (const auto& attribute : start->attributes)
                uris.push_back(attribute.name.namespace_uri.data());
        } else if (const auto* end = std::get_if<EndElement>(&event)) {
            uris.push_back(end->name.namespace_uri.data());
        }
    }
    ASSERT_EQ(uris.size(), 7u);
    for (const char* uri : uris)
        EXPECT_EQ(uri, uris.front());
}

// A namespace of megabytes, used by tens of thousands of short elements or by the attributes of one
// tag, under the bounds of a DAV body: the first is read, the second refused by its attribute count.
TEST(Reader, HugeNamespaceUsedManyTimes) {
    const Limits dav{.max_depth = 32, .max_elements = 100'000, .max_bytes = 4'194'304};
    const std::string open =
        "<d:multistatus xmlns:d=\"DAV:\" xmlns:b=\"urn:" + std::string(3'000'000, 'x') + "\">";
    std::string elements = open;
    std::string attributes = open + "<d:e";
    for (int i = 0; i < 90'000; ++i) {
        elements += "<b:x/>";
        attributes += " b:a" + std::to_string(i) + "=\"\"";
    }
    elements += "</d:multistatus>";
    attributes += "/></d:multistatus>";

    auto read = parse_document(elements, dav);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    ASSERT_EQ(read->children.size(), 90'000u);
    EXPECT_EQ(read->children.back().name.namespace_uri.size(), 3'000'004u);
    EXPECT_EQ(read->children.back().name.namespace_uri.data(),
              read->children.front().name.namespace_uri.data());

    auto refused = parse_document(attributes, dav);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              (XmlError{XmlError::Code::too_many_attributes, "XML element has more than 256 attributes"}));
}

TEST(Reader, ByteAtATimeGivesTheSameEvents) {
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/cal/\xE2\x82\xAC%20x.ics</D:href>"
        "<D:propstat><D:prop><D:getetag>\"e&amp;1\"</D:getetag></D:prop>"
        "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>";
    auto whole = read_events(document);
    ASSERT_TRUE(whole.has_value()) << whole.error().message;

    Reader reader;
    std::vector<Event> events;
    for (std::size_t i = 0; i < document.size(); ++i) {
        ASSERT_TRUE(reader.feed(document.substr(i, 1)).has_value()) << "byte " << i;
        while (auto event = reader.next())
            events.push_back(std::move(*event));
    }
    ASSERT_TRUE(reader.finish().has_value());
    while (auto event = reader.next())
        events.push_back(std::move(*event));

    EXPECT_EQ(events, *whole);
}

TEST(Reader, InvalidUtf8SplitAcrossChunksIsFound) {
    const struct {
        const char* name;
        std::vector<std::string> chunks;
        bool valid;
    } cases[] = {
        {"euro_split_after_first_byte", {"<a>\xE2", "\x82\xAC</a>"}, true},
        {"emoji_split_in_three", {"<a>\xF0\x9F", "\x98", "\x80</a>"}, true},
        {"lead_byte_followed_by_ascii", {"<a>\xE2", "x</a>"}, false},
        {"surrogate_split", {"<a>\xED", "\xA0\x80</a>"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reader reader;
        std::expected<void, XmlError> outcome;
        for (const auto& chunk : c.chunks) {
            outcome = reader.feed(chunk);
            if (!outcome) break;
        }
        if (outcome) outcome = reader.finish();
        if (c.valid) {
            EXPECT_TRUE(outcome.has_value()) << outcome.error().message;
        } else {
            ASSERT_FALSE(outcome.has_value());
            EXPECT_EQ(outcome.error(),
                      (XmlError{XmlError::Code::invalid_utf8, "XML text is not valid UTF-8"}));
        }
    }
}

// The reader calls an empty body and one cut off inside its document element both incomplete, and
// text and a broken document both malformed; reaches_a_tag tells those without any document apart.
TEST(Reader, ReachesATagOnlyPastCommentsAndProcessingInstructions) {
    const struct {
        const char* name;
        std::string document;
        bool reaches;
    } cases[] = {
        {"empty", "", false},
        {"blank", " \r\n\t", false},
        {"byte_order_mark_only", "\xEF\xBB\xBF ", false},
        {"text", "HTTP/1.1 207", false},
        {"text_before_element", "x<a/>", false},
        {"comments_and_declaration", "<?xml version=\"1.0\"?> <!-- a --><?pi x?>\n", false},
        {"unclosed_comment", "<!-- <a/>", false},
        {"unclosed_instruction", "<?xml <a/>", false},
        {"element", "<a/>", true},
        {"element_cut_off", "<a", true},
        {"after_byte_order_mark_and_comment", "\xEF\xBB\xBF<!-- -->\n<d:m xmlns:d=\"DAV:\">", true},
        {"end_tag", "</a>", true},
        {"doctype", "<!DOCTYPE a><a/>", true},
        {"cdata", "<![CDATA[x]]>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reaches_a_tag(c.document), c.reaches);
    }
}

TEST(Reader, ErrorsAreSticky) {
    Reader reader;
    ASSERT_TRUE(reader.feed("<a>").has_value());
    auto first = reader.feed("</b>");
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(reader.feed("</a>"), first);
    EXPECT_EQ(reader.finish(), first);
    EXPECT_FALSE(reader.next().has_value());
}

}  // namespace
}  // namespace quorvane::xml
