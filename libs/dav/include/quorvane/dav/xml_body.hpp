#pragma once
// The DAV XML of a CalDAV conversation: the fixed request bodies we send (PROPFIND, calendar-query)
// and the element tree every answer body is read into, with the two lookups callers make on it.
// Reading a body into the tree is where hostile input is stopped: the bounds below, no DTD, no
// entity other than the predefined five, namespaces resolved and unbound prefixes refused. The
// multistatus walk on top of the tree is multistatus.hpp.

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/xml/reader.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::dav {

inline constexpr std::string_view dav_namespace = "DAV:";
inline constexpr std::string_view caldav_namespace = "urn:ietf:params:xml:ns:caldav";

// The bounds of one answer body. A calendar home of a few thousand calendars or a listing of
// 10,000 resources stays well within them; the tree is recursed over, so depth is kept small.
inline constexpr std::size_t max_body_elements = 100'000;
inline constexpr std::size_t max_body_depth = 32;  // the document element is at depth 1
inline constexpr std::size_t max_body_bytes = 4'194'304;

// One element. Names are compared by namespace and local name; the prefix a server chose plays no
// part. Attributes keep their expanded names: an unprefixed attribute is in no namespace.
struct Node {
    std::string namespace_uri;  // empty when the name is in no namespace
    std::string name;           // the local name
    std::string text;           // the element's own character data, pieces joined, not trimmed
    std::vector<xml::Attribute> attributes;
    std::vector<Node> children;

    // The text of the first child named {namespace_uri}name, trimmed of Unicode white space at both
    // ends; an empty child gives the empty text, a missing one nullopt.
    [[nodiscard]] std::optional<std::string> value(std::string_view namespace_uri,
                                                   std::string_view name) const;
    // The first child named {namespace_uri}name, or nullptr.
    [[nodiscard]] const Node* child(std::string_view namespace_uri, std::string_view name) const;
    // True when this node or any descendant is named {namespace_uri}name.
    [[nodiscard]] bool contains(std::string_view namespace_uri, std::string_view name) const;
    [[nodiscard]] bool is(std::string_view namespace_uri, std::string_view name) const;
    // The value of the attribute named `name` in no namespace, or nullptr.
    [[nodiscard]] const std::string* attribute(std::string_view name) const;

    friend bool operator==(const Node&, const Node&) = default;
};

// The texts a refused body is reported with. Both DAV clients of the program read bodies the same
// way and differ only in these; the defaults are the CalDAV provider's.
struct XmlTexts {
    std::string_view invalid_xml = "Invalid DAV XML";      // not well-formed, not UTF-8
    std::string_view entity = "Invalid DAV entity";        // an entity other than amp, lt, gt, apos, quot
    std::string_view doctype = "DAV DTDs are forbidden";   // a document type declaration, even empty
    std::string_view prefix = "Invalid DAV namespace";     // a prefix no declaration in scope binds
    std::string_view attribute = "Invalid DAV attribute";  // an attribute given twice on one element
    std::string_view limits = "DAV XML exceeds limits";    // more elements, depth or bytes than allowed
    std::string_view incomplete = "Incomplete DAV XML";    // cut off inside an element
    // A body without any element (empty, blank, comments or text only); when unset such a body is
    // reported as the reader sees it (incomplete or invalid XML).
    std::optional<std::string_view> no_document;
    std::string_view nesting = "Invalid DAV nesting";           // an end tag that closes nothing
    std::string_view multistatus = "Expected DAV multistatus";  // another document element
    std::string_view missing_href = "DAV response lacks href";  // a response element without href
};

// Reads `body` and returns its document element. Failures, all Invalid, with the texts of `texts`
// (the CalDAV provider's by default):
//   "Invalid DAV XML"           not well-formed, not UTF-8, an end tag that closes nothing open
//   "Invalid DAV entity"        a reference to an entity other than amp, lt, gt, apos, quot
//   "DAV DTDs are forbidden"    a document type declaration, even an empty one
//   "Invalid DAV namespace"     a prefix that no declaration in scope binds
//   "Invalid DAV attribute"     an attribute given twice on one element
//   "DAV XML exceeds limits"    more elements, deeper nesting or more bytes than the bounds above
//   "Incomplete DAV XML"        cut off inside an element, or no document element at all
[[nodiscard]] std::expected<Node, contracts::ProviderError> read_dav_xml(std::string_view body,
                                                                         const XmlTexts& texts = {});

// The PROPFIND body of every discovery request: the six properties discovery reads, and no others.
inline constexpr std::string_view propfind_body =
    "<d:propfind xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop>"
    "<d:current-user-principal/><c:calendar-home-set/><d:resourcetype/><d:displayname/>"
    "<d:current-user-privilege-set/><c:supported-calendar-component-set/></d:prop></d:propfind>";

// The REPORT body of a calendar listing: the ETag of every VEVENT resource, with no time range, so
// that events of any date are listed.
inline constexpr std::string_view calendar_query_body =
    "<c:calendar-query xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop><d:getetag/>"
    "</d:prop><c:filter><c:comp-filter name=\"VCALENDAR\"><c:comp-filter name=\"VEVENT\"/></c:comp-filter>"
    "</c:filter></c:calendar-query>";

}  // namespace quorvane::dav
