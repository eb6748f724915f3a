#include "quorvane/store/records/accounts.hpp"

#include <algorithm>
#include <utility>

namespace quorvane::store::records {

bool is_account_config_id(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (i) {
            case 8:
            case 13:
            case 18:
            case 23:
                if (c != '-') return false;
                break;
            case 14:
                if (c != '4') return false;
                break;
            case 19:
                if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
                break;
            default:
                if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        }
    }
    return true;
}

bool has_valid_accounts(const PortableProfile& profile) {
    return std::ranges::all_of(profile.accounts,
                               [](const std::string& id) { return is_account_config_id(id); });
}

std::optional<contracts::Account> find_account(std::vector<contracts::Account> accounts,
                                               contracts::LocalId id) {
    auto found = std::ranges::find_if(accounts, [id](const contracts::Account& a) { return a.id == id; });
    if (found == accounts.end()) return std::nullopt;
    return std::move(*found);
}

}  // namespace quorvane::store::records
