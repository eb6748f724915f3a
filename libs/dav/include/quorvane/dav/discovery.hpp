#pragma once
// Calendar discovery: from the configured URL to the user's principal (RFC 5397), from there to the
// calendar home sets (RFC 4791 section 6.2.1), and from those to the calendar collections that can
// hold events. Nothing is cached: every caller that needs the list walks it again, so a calendar
// that loses its write privilege or disappears is seen at the next operation.

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/dav/caldav_xml.hpp>
#include <quorvane/webdav/transport.hpp>

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::dav {

struct DavCalendar {
    std::string url;        // absolute, as the URL parser prints it; its path ends with "/"
    std::string name;       // displayname trimmed; "Calendar" when the collection has none
    bool writable = false;  // the privilege set holds DAV:write or DAV:all
    friend bool operator==(const DavCalendar&, const DavCalendar&) = default;
};

// PROPFIND of `target` with the six discovery properties at `depth` ("0" or "1"); any 2xx answer
// is read as a multistatus.
[[nodiscard]] asio::awaitable<std::expected<std::vector<DavResponse>, contracts::ProviderError>> propfind(
    std::shared_ptr<const webdav::Session> session, url::Url target, std::string depth);

// The calendars that hold events, each URL once, in ascending byte order of the URL text.
[[nodiscard]] asio::awaitable<std::expected<std::vector<DavCalendar>, contracts::ProviderError>> discover(
    std::shared_ptr<const webdav::Session> session);

}  // namespace quorvane::dav
