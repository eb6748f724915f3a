#pragma once
// The one error type of the XML layer. Each refusal that protects the reader (document type
// declarations, entities, depth, element count, attributes per element, size) has its own code and
// message, so that a caller and its tests can tell a hostile document from a broken one.

#include <cstdint>
#include <string>

namespace quorvane::xml {

struct XmlError {
    enum class Code : std::uint8_t {
        malformed,            // not well-formed XML (the message carries line and column)
        doctype,              // a document type declaration, and with it any DTD
        entity,               // a reference to an entity other than the five predefined ones
        unbound_prefix,       // a namespace prefix without a declaration in scope
        duplicate_attribute,  // one element names the same attribute twice
        invalid_utf8,         // the bytes are not UTF-8
        too_deep,             // nesting beyond Limits::max_depth
        too_many_elements,    // more than Limits::max_elements elements
        too_many_attributes,  // an element with more than Limits::max_attributes attributes
        too_large,            // more than Limits::max_bytes bytes
        incomplete,           // finish() before the document element was closed
    };

    Code code = Code::malformed;
    std::string message;

    friend bool operator==(const XmlError&, const XmlError&) = default;
};

}  // namespace quorvane::xml
