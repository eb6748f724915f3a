#pragma once
// What a test expects a store's folders to hold against what they hold, as lines that name only what
// differs, so that a failure shows exactly the items that came out wrong. Header only.

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

// The texts, in their order, joined by `separator`.
inline std::string joined(const auto& texts, std::string_view separator = " ") {
    std::string out;
    for (const auto& t : texts)
        out += (out.empty() ? "" : std::string(separator)) + std::string(t);
    return out;
}

// Folder by folder (by name), the names each should hold against the names it holds, each as often as
// it is there: "<folder>: missing <names>; more <names>" for every folder of either whose two lists
// differ, in folder order.
inline std::vector<std::string> unlike_folders(
    const std::map<std::string, std::multiset<std::string>>& want,
    const std::map<std::string, std::multiset<std::string>>& held) {
    std::set<std::string> folders;
    for (const auto& [folder, _] : want)
        folders.insert(folder);
    for (const auto& [folder, _] : held)
        folders.insert(folder);
    const std::multiset<std::string> none;
    const auto of = [&](const auto& lists, const std::string& folder) -> const std::multiset<std::string>& {
        const auto found = lists.find(folder);
        return found == lists.end() ? none : found->second;
    };
    std::vector<std::string> lines;
    for (const auto& folder : folders) {
        std::multiset<std::string> missing;
        std::multiset<std::string> more;
        std::ranges::set_difference(of(want, folder), of(held, folder),
                                    std::inserter(missing, missing.end()));
        std::ranges::set_difference(of(held, folder), of(want, folder), std::inserter(more, more.end()));
        if (!missing.empty() || !more.empty())
            lines.push_back(folder + ": missing " + joined(missing) + "; more " + joined(more));
    }
    return lines;
}

}  // namespace quorvane::testing
