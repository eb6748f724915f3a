#include "quorvane/core/local_folders.hpp"

#include "quorvane/contracts/capabilities.hpp"
#include "quorvane/store/folders.hpp"

namespace quorvane::core::local_folders {

std::expected<std::shared_ptr<LocalProvider>, CoreError> LocalProvider::create(store::Store store) {
    // What a store-only account offers: mail kept in nested folders, and messages imported into it.
    contracts::CapabilitySet capabilities;
    capabilities.mail = true;
    capabilities.mail_import = true;
    capabilities.folder_hierarchy = true;
    auto account = store::folders::ensure_local_account(store, capabilities);
    if (!account) return std::unexpected(to_core_error(account.error()));
    return std::make_shared<LocalProvider>(std::move(store), *account);
}

}  // namespace quorvane::core::local_folders
