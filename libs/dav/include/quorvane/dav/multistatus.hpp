#pragma once
// Reading a DAV multistatus answer (RFC 4918 section 13): each response element becomes the
// response's URL and the properties the server reported with status 200 for it. Properties under
// any other status (404 for a property the collection does not have, 403 for one we may not read)
// are left out, so a caller sees a property exactly when it has a value.

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/dav/xml_body.hpp>
#include <quorvane/url/url.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::dav {

// One response element before its href is resolved.
struct RawResponse {
    std::string href;  // the first DAV:href, trimmed
    Node props;        // a nameless node whose children are the properties reported with 200
    friend bool operator==(const RawResponse&, const RawResponse&) = default;
};

struct DavResponse {
    url::Url url;  // the href resolved against the base URL and accepted by trusted()
    Node props;
    friend bool operator==(const DavResponse&, const DavResponse&) = default;
};

// The response elements of a multistatus body, in document order. Besides the failures of
// read_dav_xml: "Expected DAV multistatus" when the document element is not DAV:multistatus,
// "DAV response lacks href" for a response element without one. The first failure ends the reading.
// `texts` gives the texts of every refusal (the CalDAV provider's by default).
[[nodiscard]] std::expected<std::vector<RawResponse>, contracts::ProviderError> read_multistatus(
    std::string_view body, const XmlTexts& texts = {});

// read_multistatus with every href resolved by trusted() against `base` (not against the URL that
// was asked); a refused href fails the whole reading with trusted()'s error.
[[nodiscard]] std::expected<std::vector<DavResponse>, contracts::ProviderError> responses(
    const url::Url& base, std::string_view body);

}  // namespace quorvane::dav
