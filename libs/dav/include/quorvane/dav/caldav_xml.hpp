#pragma once
// The CalDAV provider's side of DAV XML: the fixed request bodies it sends, the texts it reports a
// refused answer body with, and its reading of a multistatus with every href resolved against the
// configured URL.

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/url/url.hpp>
#include <quorvane/webdav/multistatus.hpp>
#include <quorvane/webdav/xml_body.hpp>

#include <expected>
#include <string_view>
#include <vector>

namespace quorvane::dav {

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

// A refused body as the provider reports it, all Invalid:
//   "Invalid DAV XML"           not well-formed, not UTF-8, text where the document belongs
//   "Invalid DAV entity"        a reference to an entity other than amp, lt, gt, apos, quot
//   "DAV DTDs are forbidden"    a document type declaration, even an empty one
//   "Invalid DAV namespace"     a prefix that no declaration in scope binds
//   "Invalid DAV attribute"     an attribute given twice on one element
//   "DAV XML exceeds limits"    more elements, deeper nesting or more bytes than the bounds
//   "Incomplete DAV XML"        cut off inside an element, or no element at all
//   "Expected DAV multistatus"  another document element than DAV:multistatus
//   "DAV response lacks href"   a response element without href
[[nodiscard]] contracts::ProviderError refused_body(webdav::BodyError error);

struct DavResponse {
    url::Url url;  // the href resolved against the base URL and accepted by webdav::trusted()
    xml::Element props;
    friend bool operator==(const DavResponse&, const DavResponse&) = default;
};

// The response elements of a multistatus body with every href resolved by trusted() against `base`
// (not against the URL that was asked), in document order. A refused body fails with
// refused_body(), a refused href with trusted()'s error; the first failure ends the reading.
[[nodiscard]] std::expected<std::vector<DavResponse>, contracts::ProviderError> responses(
    const url::Url& base, std::string_view body);

}  // namespace quorvane::dav
