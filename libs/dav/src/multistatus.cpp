#include <quorvane/dav/multistatus.hpp>

#include <quorvane/dav/origin.hpp>

#include <utility>

namespace quorvane::dav {

namespace {

using contracts::ProviderError;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The second word of a status line ("HTTP/1.1 200 OK"), words split at any run of white space.
std::string_view second_word(std::string_view line) {
    std::size_t at = 0;
    for (int word = 0; word < 2; ++word) {
        while (at < line.size() && is_space(line[at]))
            ++at;
        const std::size_t start = at;
        while (at < line.size() && !is_space(line[at]))
            ++at;
        if (word == 1) return line.substr(start, at - start);
    }
    return {};
}

Node properties_of(const Node& response) {
    Node props;
    for (const auto& propstat : response.children) {
        if (!propstat.is(dav_namespace, "propstat")) continue;
        const auto status = propstat.value(dav_namespace, "status");
        if (!status || second_word(*status) != "200") continue;
        const Node* prop = propstat.child(dav_namespace, "prop");
        if (prop == nullptr) continue;
        props.children.insert(props.children.end(), prop->children.begin(), prop->children.end());
    }
    return props;
}

// Walks the response elements of `body` in document order, handing each href and its properties
// to `take`; the first failure, of the body or of `take`, ends the walk.
template <class Take>
std::expected<void, ProviderError> walk(std::string_view body, const XmlTexts& texts, Take take) {
    auto root = read_dav_xml(body, texts);
    if (!root) return std::unexpected(std::move(root.error()));
    if (!root->is(dav_namespace, "multistatus"))
        return std::unexpected(ProviderError::invalid(std::string(texts.multistatus)));
    for (const auto& response : root->children) {
        if (!response.is(dav_namespace, "response")) continue;
        auto href = response.value(dav_namespace, "href");
        if (!href) return std::unexpected(ProviderError::invalid(std::string(texts.missing_href)));
        if (auto taken = take(std::move(*href), properties_of(response)); !taken) return taken;
    }
    return {};
}

}  // namespace

std::expected<std::vector<RawResponse>, ProviderError> read_multistatus(std::string_view body,
                                                                        const XmlTexts& texts) {
    std::vector<RawResponse> found;
    auto walked = walk(body, texts, [&](std::string href, Node props) -> std::expected<void, ProviderError> {
        found.push_back(RawResponse{std::move(href), std::move(props)});
        return {};
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return found;
}

std::expected<std::vector<DavResponse>, ProviderError> responses(const url::Url& base,
                                                                 std::string_view body) {
    std::vector<DavResponse> found;
    auto walked =
        walk(body, XmlTexts{}, [&](std::string href, Node props) -> std::expected<void, ProviderError> {
            auto url = trusted(base, href);
            if (!url) return std::unexpected(std::move(url.error()));
            found.push_back(DavResponse{std::move(*url), std::move(props)});
            return {};
        });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return found;
}

}  // namespace quorvane::dav
