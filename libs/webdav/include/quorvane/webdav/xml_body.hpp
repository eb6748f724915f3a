#pragma once
// The reading of a DAV answer body into platform/xml's element tree, shared by both DAV clients of
// the program. Reading is where hostile input is stopped: the bounds below, no DTD, no entity other
// than the predefined five, namespaces resolved and unbound prefixes refused. A refused body is a
// BodyError, which each client reports with its own text. The multistatus walk on top of the tree
// is multistatus.hpp.

#include <quorvane/xml/tree.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

namespace quorvane::webdav {

inline constexpr std::string_view dav_namespace = "DAV:";
inline constexpr std::string_view caldav_namespace = "urn:ietf:params:xml:ns:caldav";

// The bounds of one answer body. A calendar home of a few thousand calendars or a listing of
// 10,000 resources stays well within them; callers recurse over the tree, so depth is kept small.
inline constexpr std::size_t max_body_elements = 100'000;
inline constexpr std::size_t max_body_depth = 32;  // the document element is at depth 1
inline constexpr std::size_t max_body_bytes = 4'194'304;

// The bounds a body is read under: the ones above unless a caller (a fuzz target reaching them with
// short inputs) sets its own.
struct BodyLimits {
    std::size_t max_elements = max_body_elements;
    std::size_t max_depth = max_body_depth;
    std::size_t max_bytes = max_body_bytes;
};

// What made a body unusable.
enum class BodyError : std::uint8_t {
    malformed,   // not well-formed, or not UTF-8
    incomplete,  // cut off inside the document element
    // No document at all (xml::reaches_a_tag is false), apart by what the reader found:
    empty,                // nothing, white space, comments or processing instructions
    not_xml,              // text, or a broken declaration or comment, where the document belongs
    entity,               // a reference to an entity other than amp, lt, gt, apos, quot
    doctype,              // a document type declaration, even an empty one
    unbound_prefix,       // a prefix that no declaration in scope binds
    duplicate_attribute,  // an attribute given twice on one element
    too_deep,             // nesting deeper than the depth bound
    too_many_elements,    // more elements than the bound, or too many attributes on one
    too_large,            // more bytes than the bound
    not_multistatus,      // (multistatus.hpp) the document element is not DAV:multistatus
    missing_href,         // (multistatus.hpp) a response element without DAV:href
};

// The document element of `body`, read under `limits`.
[[nodiscard]] std::expected<xml::Element, BodyError> read_dav_xml(std::string_view body,
                                                                  BodyLimits limits = {});

}  // namespace quorvane::webdav
