#include <quorvane/store/sync_items.hpp>

#include <quorvane/text/instant.hpp>

#include <algorithm>
#include <type_traits>
#include <variant>

namespace quorvane::store::collaboration {

bool removed_by_update(std::span<const std::string> removed, bool complete_listing,
                       const std::set<std::string, std::less<>>& listed, std::string_view remote_id) {
    if (std::find(removed.begin(), removed.end(), remote_id) != removed.end()) return true;
    if (!complete_listing) return false;
    return !listed.contains(remote_id);
}

std::string due_sort_text(const records::TaskDate& due) {
    return std::visit(
        [](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, records::TaskDate::Date>) {
                return value.text;
            } else {
                std::string text = text::format_rfc3339(value.at);
                // The writer ends UTC with "Z"; the stored sort text spells the offset out.
                text.pop_back();
                text += "+00:00";
                return text;
            }
        },
        due.value);
}

}  // namespace quorvane::store::collaboration
