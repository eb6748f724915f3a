#include "quorvane/core/microsoft_access.hpp"

#include <algorithm>
#include <array>

#include "quorvane/text/utf8.hpp"

namespace quorvane::core::microsoft {

namespace {

// Length of the White_Space code point at the front of `rest`, or 0.
std::size_t white_space_at(std::string_view rest) {
    std::string_view probe = rest;
    const auto code_point = text::decode_next(probe);
    if (!code_point || !text::is_unicode_white_space(*code_point)) return 0;
    return rest.size() - probe.size();
}

}  // namespace

std::vector<std::string> permission_names(std::string_view scope) {
    std::vector<std::string> names;
    std::size_t start = 0;
    std::size_t i = 0;
    const auto take = [&](std::size_t end) {
        std::string_view word = scope.substr(start, end - start);
        if (word.empty()) return;
        if (word.starts_with(graph_resource_prefix)) word.remove_prefix(graph_resource_prefix.size());
        names.emplace_back(word);
    };
    while (i < scope.size()) {
        const std::size_t space = white_space_at(scope.substr(i));
        if (space == 0) {
            ++i;
            continue;
        }
        take(i);
        i += space;
        start = i;
    }
    take(scope.size());
    return names;
}

bool grants_access(std::string_view scope, AccessMode mode) {
    const auto names = permission_names(scope);
    const auto granted = [&](std::string_view name) { return std::ranges::find(names, name) != names.end(); };
    if (mode == AccessMode::ReadWrite) {
        constexpr std::array<std::string_view, 4> needed = {"Mail.ReadWrite", "Mail.Send",
                                                            "Calendars.ReadWrite", "User.Read"};
        return std::ranges::all_of(needed, granted);
    }
    const bool mail_only_read = std::ranges::none_of(
        names, [](const std::string& name) { return name.starts_with("Mail.") && name != "Mail.Read"; });
    return granted("Mail.Read") && granted("User.Read") && mail_only_read;
}

std::expected<void, CoreError> check_access(std::string_view scope, AccessMode mode) {
    if (grants_access(scope, mode)) return {};
    return std::unexpected(CoreError{.code = "PermissionDenied",
                                     .message = "Microsoft did not grant the requested permissions",
                                     .retryable = false});
}

}  // namespace quorvane::core::microsoft
