// Fuzz target of the DAV multistatus reader (libs/webdav) and the CalDAV provider's reading of it
// (libs/dav).
//
// For every input:
// 1. the raw reading and the CalDAV provider's resolved reading agree: a refused body fails both, the
//    resolved one with the provider's words for the raw one's code (or with the origin guard's
//    failure for an href met before the response that lacks one); a body read raw is either
//    resolved with as many responses or fails with the origin guard's failure for its first
//    refused href;
// 2. a body said to hold no document at all reaches no tag;
// 3. every resolved URL stays on the base URL's origin, is https, and passes the origin guard
//    again unchanged (a stored remote id must resolve to itself);
// 4. properties are only ever nameless holders, and no element lies deeper than the reader's bound.

#include "quorvane/dav/caldav_xml.hpp"
#include "quorvane/webdav/multistatus.hpp"
#include "quorvane/webdav/origin.hpp"
#include "quorvane/xml/reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace quorvane;

std::size_t depth_of(const xml::Element& element) {
    std::size_t deepest = 0;
    for (const auto& child : element.children)
        deepest = std::max(deepest, depth_of(child));
    return deepest + 1;
}

bool url_refusal(const contracts::ProviderError& error) {
    const webdav::UrlTexts texts;
    return error == contracts::ProviderError::invalid(std::string(texts.invalid)) ||
           error == contracts::ProviderError::invalid(std::string(texts.untrusted));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const url::Url base = *url::Url::parse("https://dav.example.com/calendars/user/");
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    auto raw = webdav::read_multistatus(body);
    auto resolved = dav::responses(base, body);
    if (!raw) {
        const webdav::BodyError code = raw.error();
        if ((code == webdav::BodyError::empty || code == webdav::BodyError::not_xml) &&
            xml::reaches_a_tag(body))
            std::abort();
        if (resolved) std::abort();
        if (resolved.error() == dav::refused_body(code)) return 0;
        if (code != webdav::BodyError::missing_href || !url_refusal(resolved.error())) std::abort();
        return 0;
    }
    if (!resolved) {
        for (const auto& response : *raw) {
            auto url = webdav::trusted(base, response.href);
            if (url) continue;
            if (url.error() != resolved.error()) std::abort();
            return 0;
        }
        std::abort();
    }
    if (raw->size() != resolved->size()) std::abort();
    for (const auto& response : *resolved) {
        if (!url::same_origin(response.url, base) || response.url.scheme() != "https") std::abort();
        auto again = webdav::trusted(base, response.url.href());
        if (!again || again->href() != response.url.href()) std::abort();
        if (!response.props.name.local.empty() || !response.props.name.namespace_uri.empty()) std::abort();
        if (depth_of(response.props) > webdav::max_body_depth) std::abort();
    }
    return 0;
}
