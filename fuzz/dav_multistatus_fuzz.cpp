// Fuzz target of the DAV multistatus reader (libs/dav).
//
// For every input:
// 1. the raw reading and the resolved reading must agree on the number of responses whenever the
//    resolved one succeeds, and on failure it fails with one of the reader's own texts or the
//    origin guard's;
// 2. every resolved URL stays on the base URL's origin, is https, and passes the origin guard
//    again unchanged (a stored remote id must resolve to itself);
// 3. properties are only ever nameless holders, and no node lies deeper than the reader's bound;
// 4. read with the texts of the workspace provider's DAV client (the same reader), the verdict and
//    the responses are the same, and a failure carries one of that client's texts.

#include "quorvane/dav/multistatus.hpp"
#include "quorvane/dav/origin.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace quorvane;

std::size_t depth_of(const dav::Node& node) {
    std::size_t deepest = 0;
    for (const auto& child : node.children)
        deepest = std::max(deepest, depth_of(child));
    return deepest + 1;
}

bool known_failure(const contracts::ProviderError& error) {
    static const std::string_view texts[] = {"Invalid DAV XML",
                                             "Invalid DAV entity",
                                             "DAV DTDs are forbidden",
                                             "Invalid DAV namespace",
                                             "Invalid DAV attribute",
                                             "DAV XML exceeds limits",
                                             "Incomplete DAV XML",
                                             "Expected DAV multistatus",
                                             "DAV response lacks href",
                                             "Invalid CalDAV resource URL",
                                             "CalDAV returned an untrusted URL"};
    for (auto text : texts) {
        if (error == contracts::ProviderError::invalid(std::string(text))) return true;
    }
    return false;
}

// The workspace provider's DAV client reads with these texts (libs/jmap, dav.cpp).
const dav::XmlTexts destination_texts{.invalid_xml = "Invalid DAV XML",
                                      .entity = "Invalid DAV entity",
                                      .doctype = "DAV DTDs are not permitted",
                                      .prefix = "Unknown DAV namespace",
                                      .attribute = "Invalid DAV attribute",
                                      .limits = "DAV XML exceeds limits",
                                      .incomplete = "Incomplete DAV XML",
                                      .no_document = "Invalid DAV document",
                                      .nesting = "Invalid DAV XML nesting",
                                      .multistatus = "Expected DAV multistatus",
                                      .missing_href = "Missing DAV href"};

bool destination_failure(const contracts::ProviderError& error) {
    static const std::string_view texts[] = {
        "Invalid DAV XML",          "Invalid DAV entity",    "DAV DTDs are not permitted",
        "Unknown DAV namespace",    "Invalid DAV attribute", "DAV XML exceeds limits",
        "Incomplete DAV XML",       "Invalid DAV document",  "Invalid DAV XML nesting",
        "Expected DAV multistatus", "Missing DAV href"};
    for (auto text : texts) {
        if (error == contracts::ProviderError::invalid(std::string(text))) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const url::Url base = *url::Url::parse("https://dav.example.com/calendars/user/");
    const std::string_view body(reinterpret_cast<const char*>(data), size);

    auto raw = dav::read_multistatus(body);
    auto resolved = dav::responses(base, body);
    if (!raw && !known_failure(raw.error())) std::abort();
    auto destination = dav::read_multistatus(body, destination_texts);
    if (destination.has_value() != raw.has_value()) std::abort();
    if (destination && *destination != *raw) std::abort();
    if (!destination && !destination_failure(destination.error())) std::abort();
    if (!resolved) {
        if (!known_failure(resolved.error())) std::abort();
        return 0;
    }
    if (!raw || raw->size() != resolved->size()) std::abort();
    for (const auto& response : *resolved) {
        if (!url::same_origin(response.url, base) || response.url.scheme() != "https") std::abort();
        auto again = dav::trusted(base, response.url.href());
        if (!again || again->href() != response.url.href()) std::abort();
        if (!response.props.name.empty() || !response.props.namespace_uri.empty()) std::abort();
        if (depth_of(response.props) > dav::max_body_depth) std::abort();
    }
    return 0;
}
