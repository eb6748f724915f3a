#include <quorvane/xml/tree.hpp>

#include "printers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::xml {
namespace {

// A CalDAV multistatus as servers send it: two responses, one property found and one missing.
constexpr std::string_view multistatus = R"(<?xml version="1.0" encoding="utf-8"?>
<d:multistatus xmlns:d="DAV:" xmlns:cal="urn:ietf:params:xml:ns:caldav">
  <d:response>
    <d:href>/calendars/user/home/</d:href>
    <d:propstat>
      <d:prop><d:displayname>Home &amp; work</d:displayname></d:prop>
      <d:status>HTTP/1.1 200 OK</d:status>
    </d:propstat>
    <d:propstat>
      <d:prop><cal:calendar-color/></d:prop>
      <d:status>HTTP/1.1 404 Not Found</d:status>
    </d:propstat>
  </d:response>
  <d:response>
    <d:href>/calendars/user/work/</d:href>
  </d:response>
</d:multistatus>
)";

TEST(Tree, MultistatusLookups) {
    auto root = parse_document(multistatus);
    ASSERT_TRUE(root.has_value()) << root.error().message;
    EXPECT_TRUE(root->is("DAV:", "multistatus"));
    auto responses = root->children_named("DAV:", "response");
    ASSERT_EQ(responses.size(), 2u);

    const Element* href = responses[0]->child("DAV:", "href");
    ASSERT_NE(href, nullptr);
    EXPECT_EQ(href->text, "/calendars/user/home/");

    auto propstats = responses[0]->children_named("DAV:", "propstat");
    ASSERT_EQ(propstats.size(), 2u);
    const Element* prop = propstats[0]->child("DAV:", "prop");
    ASSERT_NE(prop, nullptr);
    ASSERT_NE(prop->child("DAV:", "displayname"), nullptr);
    EXPECT_EQ(prop->child("DAV:", "displayname")->text, "Home & work");
    EXPECT_EQ(propstats[1]->child("DAV:", "status")->text, "HTTP/1.1 404 Not Found");
    EXPECT_NE(propstats[1]->child("DAV:", "prop")->child("urn:ietf:params:xml:ns:caldav", "calendar-color"),
              nullptr);
    // Same local name, other namespace: not the same element.
    EXPECT_EQ(propstats[1]->child("DAV:", "prop")->child("DAV:", "calendar-color"), nullptr);
    EXPECT_EQ(responses[1]->child("DAV:", "propstat"), nullptr);
}

TEST(Tree, AttributesAndOwnText) {
    auto root = parse_document(R"(<r xmlns:t="urn:t" id="1" t:id="2">a<c>inner</c>b</r>)");
    ASSERT_TRUE(root.has_value()) << root.error().message;
    ASSERT_NE(root->attribute("", "id"), nullptr);
    EXPECT_EQ(*root->attribute("", "id"), "1");
    ASSERT_NE(root->attribute("urn:t", "id"), nullptr);
    EXPECT_EQ(*root->attribute("urn:t", "id"), "2");
    EXPECT_EQ(root->attribute("urn:other", "id"), nullptr);
    EXPECT_EQ(root->text, "ab");
    ASSERT_EQ(root->children.size(), 1u);
    EXPECT_EQ(root->children[0].text, "inner");
}

TEST(Tree, ValueTrimsAndTellsEmptyFromMissing) {
    auto read = parse_document(
        "<r xmlns=\"DAV:\"><displayname> \n Work\tcalendar \n</displayname><empty/><second>2</second>"
        "<second>3</second><nbsp>\xC2\xA0x\xC2\xA0</nbsp></r>");
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->value("DAV:", "displayname"), "Work\tcalendar");
    EXPECT_EQ(read->value("DAV:", "empty"), "");
    EXPECT_EQ(read->value("DAV:", "missing"), std::nullopt);
    EXPECT_EQ(read->value("urn:other", "displayname"), std::nullopt);
    EXPECT_EQ(read->value("DAV:", "second"), "2");
    EXPECT_EQ(read->value("DAV:", "nbsp"), "x");  // Unicode white space, not only ASCII
}

TEST(Tree, ContainsLooksAtEveryDescendant) {
    const std::string_view caldav = "urn:ietf:params:xml:ns:caldav";
    auto read = parse_document(
        "<d:resourcetype xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:collection/>"
        "<x:wrap xmlns:x=\"urn:vendor\"><c:calendar/></x:wrap></d:resourcetype>");
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_TRUE(read->contains(caldav, "calendar"));
    EXPECT_TRUE(read->contains("DAV:", "resourcetype"));  // the element itself counts
    EXPECT_FALSE(read->contains("DAV:", "calendar"));
    EXPECT_FALSE(read->contains(caldav, "addressbook"));
}

TEST(Tree, ReaderErrorsPassThrough) {
    auto root = parse_document("<!DOCTYPE r><r/>");
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error(),
              (XmlError{XmlError::Code::doctype, "XML document type declarations are not allowed"}));
}

}  // namespace
}  // namespace quorvane::xml
