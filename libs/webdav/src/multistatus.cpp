#include <quorvane/webdav/multistatus.hpp>

#include <utility>

namespace quorvane::webdav {

namespace {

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

xml::Element properties_of(const xml::Element& response) {
    xml::Element props;
    for (const auto& propstat : response.children) {
        if (!propstat.is(dav_namespace, "propstat")) continue;
        const auto status = propstat.value(dav_namespace, "status");
        if (!status || second_word(*status) != "200") continue;
        const xml::Element* prop = propstat.child(dav_namespace, "prop");
        if (prop == nullptr) continue;
        props.children.insert(props.children.end(), prop->children.begin(), prop->children.end());
    }
    return props;
}

}  // namespace

std::expected<void, BodyError> for_each_response(std::string_view body,
                                                 const std::function<bool(RawResponse)>& take) {
    auto root = read_dav_xml(body);
    if (!root) return std::unexpected(root.error());
    if (!root->is(dav_namespace, "multistatus")) return std::unexpected(BodyError::not_multistatus);
    for (const auto& response : root->children) {
        if (!response.is(dav_namespace, "response")) continue;
        auto href = response.value(dav_namespace, "href");
        if (!href) return std::unexpected(BodyError::missing_href);
        if (!take(RawResponse{std::move(*href), properties_of(response)})) break;
    }
    return {};
}

std::expected<std::vector<RawResponse>, BodyError> read_multistatus(std::string_view body) {
    std::vector<RawResponse> found;
    auto walked = for_each_response(body, [&](RawResponse response) {
        found.push_back(std::move(response));
        return true;
    });
    if (!walked) return std::unexpected(walked.error());
    return found;
}

}  // namespace quorvane::webdav
