#include <quorvane/webdav/xml_body.hpp>

#include <quorvane/xml/error.hpp>
#include <quorvane/xml/reader.hpp>

#include <utility>

namespace quorvane::webdav {

namespace {

BodyError body_error_of(const xml::XmlError& error, std::string_view body) {
    using Code = xml::XmlError::Code;
    switch (error.code) {
        case Code::doctype:
            return BodyError::doctype;
        case Code::entity:
            return BodyError::entity;
        case Code::unbound_prefix:
            return BodyError::unbound_prefix;
        case Code::duplicate_attribute:
            return BodyError::duplicate_attribute;
        case Code::too_deep:
            return BodyError::too_deep;
        case Code::too_many_elements:
        case Code::too_many_attributes:  // a bound of the reader's work like the element count
            return BodyError::too_many_elements;
        case Code::too_large:
            return BodyError::too_large;
        case Code::incomplete:
            return xml::reaches_a_tag(body) ? BodyError::incomplete : BodyError::empty;
        case Code::malformed:
            return xml::reaches_a_tag(body) ? BodyError::malformed : BodyError::not_xml;
        case Code::invalid_utf8:
            break;
    }
    return BodyError::malformed;
}

}  // namespace

std::expected<xml::Element, BodyError> read_dav_xml(std::string_view body, BodyLimits limits) {
    auto root = xml::parse_document(body, xml::Limits{.max_depth = limits.max_depth,
                                                      .max_elements = limits.max_elements,
                                                      .max_bytes = limits.max_bytes});
    if (!root) return std::unexpected(body_error_of(root.error(), body));
    return std::move(*root);
}

}  // namespace quorvane::webdav
