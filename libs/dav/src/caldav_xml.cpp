#include <quorvane/dav/caldav_xml.hpp>

#include <quorvane/webdav/origin.hpp>

#include <optional>
#include <string>
#include <utility>

namespace quorvane::dav {

namespace {

using contracts::ProviderError;

}  // namespace

ProviderError refused_body(webdav::BodyError error) {
    using webdav::BodyError;
    const auto invalid = [](std::string_view text) { return ProviderError::invalid(std::string(text)); };
    switch (error) {
        case BodyError::malformed:
        case BodyError::not_xml:
            return invalid("Invalid DAV XML");
        case BodyError::incomplete:
        case BodyError::empty:
            return invalid("Incomplete DAV XML");
        case BodyError::entity:
            return invalid("Invalid DAV entity");
        case BodyError::doctype:
            return invalid("DAV DTDs are forbidden");
        case BodyError::unbound_prefix:
            return invalid("Invalid DAV namespace");
        case BodyError::duplicate_attribute:
            return invalid("Invalid DAV attribute");
        case BodyError::too_deep:
        case BodyError::too_many_elements:
        case BodyError::too_large:
            return invalid("DAV XML exceeds limits");
        case BodyError::not_multistatus:
            return invalid("Expected DAV multistatus");
        case BodyError::missing_href:
            return invalid("DAV response lacks href");
    }
    return invalid("Invalid DAV XML");
}

std::expected<std::vector<DavResponse>, ProviderError> responses(const url::Url& base,
                                                                 std::string_view body) {
    std::vector<DavResponse> found;
    std::optional<ProviderError> untrusted;
    auto walked = webdav::for_each_response(body, [&](webdav::RawResponse response) {
        auto url = webdav::trusted(base, response.href);
        if (!url) {
            untrusted = std::move(url.error());
            return false;
        }
        found.push_back(DavResponse{std::move(*url), std::move(response.props)});
        return true;
    });
    if (untrusted) return std::unexpected(std::move(*untrusted));
    if (!walked) return std::unexpected(refused_body(walked.error()));
    return found;
}

}  // namespace quorvane::dav
