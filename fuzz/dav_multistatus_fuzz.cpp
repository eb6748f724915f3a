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
// 4. properties are only ever nameless holders, and no element lies deeper than the reader's bound;
// 5. read under small bounds, which short inputs reach, a body is either read as under the real ones
//    and within the small bounds, or refused for a bound it really passes, or refused as the real
//    reading refuses it.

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

std::size_t elements_of(const xml::Element& element) {
    std::size_t count = 1;
    for (const auto& child : element.children)
        count += elements_of(child);
    return count;
}

void check_small_bounds(std::string_view body) {
    const webdav::BodyLimits small{.max_elements = 24, .max_depth = 5, .max_bytes = 1024};
    const auto full = webdav::read_dav_xml(body);
    const auto bounded = webdav::read_dav_xml(body, small);
    const auto within = [&](const xml::Element& root) {
        return elements_of(root) <= small.max_elements && depth_of(root) <= small.max_depth &&
               body.size() <= small.max_bytes;
    };
    if (bounded) {
        if (!full || *full != *bounded || !within(*bounded)) std::abort();
        return;
    }
    switch (bounded.error()) {
        case webdav::BodyError::too_large:
            if (body.size() <= small.max_bytes) std::abort();
            return;
        case webdav::BodyError::too_deep:
        case webdav::BodyError::too_many_elements:
            if (full && within(*full)) std::abort();
            return;
        default:
            if (full || full.error() != bounded.error()) std::abort();
    }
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
    check_small_bounds(body);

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
