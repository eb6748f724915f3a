#pragma once
// Reading a DAV multistatus answer (RFC 4918 section 13): each response element becomes the
// response's href and the properties the server reported with status 200 for it. Properties under
// any other status (404 for a property the collection does not have, 403 for one we may not read)
// are left out, so a caller sees a property exactly when it has a value.

#include <quorvane/webdav/xml_body.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::webdav {

// One response element before its href is resolved.
struct RawResponse {
    std::string href;    // the first DAV:href, trimmed
    xml::Element props;  // a nameless element whose children are the properties reported with 200
    friend bool operator==(const RawResponse&, const RawResponse&) = default;
};

// The response elements of a multistatus body, in document order. Besides the failures of
// read_dav_xml: not_multistatus when the document element is not DAV:multistatus, missing_href for
// a response element without one. The first failure ends the reading.
[[nodiscard]] std::expected<std::vector<RawResponse>, BodyError> read_multistatus(std::string_view body);

// The same walk, handing each response to `take` as it is met; `take` answers false to end the walk
// there (a caller that checks each href keeps its own failure), which is then no failure of the body.
[[nodiscard]] std::expected<void, BodyError> for_each_response(std::string_view body,
                                                               const std::function<bool(RawResponse)>& take);

}  // namespace quorvane::webdav
