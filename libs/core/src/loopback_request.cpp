#include "quorvane/core/loopback_request.hpp"

#include <utility>
#include <vector>

#include "quorvane/text/ascii.hpp"
#include "quorvane/text/sha256.hpp"
#include "quorvane/text/utf8.hpp"
#include "quorvane/url/percent.hpp"

namespace quorvane::core::loopback {

HeadGatherer::Step HeadGatherer::feed(std::string_view piece) {
    bytes_.append(piece);
    if (bytes_.size() > max_request_size) return Step::too_large;
    if (bytes_.find(end_of_head) != std::string::npos) return Step::complete;
    return Step::need_more;
}

std::optional<RequestHead> read_head(std::string_view head) {
    std::vector<std::string_view> trimmed;
    for (std::string_view rest = head;;) {
        const auto end = rest.find("\r\n");
        trimmed.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 2);
    }
    const auto request_line = text::split(trimmed.front(), ' ');
    if (request_line.size() != 3 || request_line[0] != "GET" || request_line[2] != "HTTP/1.1")
        return std::nullopt;
    const std::string_view target = request_line[1];
    if (!target.starts_with('/') || target.starts_with("//")) return std::nullopt;

    RequestHead parsed{.target = std::string(target), .host = std::nullopt};
    for (std::size_t i = 1; i < trimmed.size(); ++i) {
        const auto colon = trimmed[i].find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const std::string_view name = trimmed[i].substr(0, colon);
        const std::string_view value = text::trim_white_space(trimmed[i].substr(colon + 1));
        if (text::equals_ignoring_ascii_case(name, "transfer-encoding")) return std::nullopt;
        if (text::equals_ignoring_ascii_case(name, "content-length") && value != "0") return std::nullopt;
        if (text::equals_ignoring_ascii_case(name, "host")) {
            if (parsed.host) return std::nullopt;
            parsed.host = std::string(value);
        }
    }
    return parsed;
}

std::optional<std::map<std::string, std::string>> query_pairs(std::string_view query) {
    std::map<std::string, std::string> pairs;
    for (auto& [name, value] : url::form_urldecode(query))
        if (!pairs.emplace(text::to_valid_utf8_lossy(name), text::to_valid_utf8_lossy(value)).second)
            return std::nullopt;
    return pairs;
}

CallbackResponse parse_response(const url::Url& url, std::string_view expected_state, CodeRule is_code) {
    const auto invalid = CallbackResponse{.kind = CallbackResponse::Kind::Invalid, .code = {}};
    const auto pairs = query_pairs(url.query().value_or(std::string()));
    if (!pairs) return invalid;
    const auto state = pairs->find("state");
    // Digests of equal length are compared, so the time taken tells nothing about the expected value.
    if (state == pairs->end() || text::sha256(state->second) != text::sha256(expected_state)) return invalid;
    const auto code = pairs->find("code");
    if (const auto error = pairs->find("error"); error != pairs->end()) {
        if (code != pairs->end() || error->second.empty()) return invalid;
        return CallbackResponse{.kind = CallbackResponse::Kind::Denied, .code = {}};
    }
    if (code == pairs->end() || is_code == nullptr || !is_code(code->second)) return invalid;
    return CallbackResponse{.kind = CallbackResponse::Kind::Code, .code = code->second};
}

}  // namespace quorvane::core::loopback
