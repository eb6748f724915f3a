#pragma once
// A small element tree for documents that are read whole and then looked up by name (DAV multistatus,
// SOAP answers). It keeps elements, attributes and each element's own text; the interleaving of text
// and child elements (mixed content) is not kept, since none of those formats uses it.

#include <quorvane/xml/error.hpp>
#include <quorvane/xml/reader.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::xml {

struct Element {
    Name name;
    std::vector<Attribute> attributes;
    std::string text;               // the element's own character data, chunks joined in order
    std::vector<Element> children;  // in document order

    // True when the name is {namespace_uri}local.
    [[nodiscard]] bool is(std::string_view namespace_uri, std::string_view local) const;
    // The first child named {namespace_uri}local, or nullptr.
    [[nodiscard]] const Element* child(std::string_view namespace_uri, std::string_view local) const;
    // Every child named {namespace_uri}local, in document order.
    [[nodiscard]] std::vector<const Element*> children_named(std::string_view namespace_uri,
                                                             std::string_view local) const;
    // The value of the attribute {namespace_uri}local, or nullptr. An unprefixed attribute is in no
    // namespace (""), whatever the default namespace is.
    [[nodiscard]] const std::string* attribute(std::string_view namespace_uri, std::string_view local) const;
    // The text of the first child named {namespace_uri}local, trimmed of Unicode white space at both
    // ends: an empty child gives the empty text, a missing one nullopt.
    [[nodiscard]] std::optional<std::string> value(std::string_view namespace_uri,
                                                   std::string_view local) const;
    // True when this element or any element below it is named {namespace_uri}local.
    [[nodiscard]] bool contains(std::string_view namespace_uri, std::string_view local) const;

    friend bool operator==(const Element&, const Element&) = default;
};

// The document element of `document`, read under `limits`.
[[nodiscard]] std::expected<Element, XmlError> parse_document(std::string_view document, Limits limits = {});

}  // namespace quorvane::xml
