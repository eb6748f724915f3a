#pragma once
// What the drivers read, while the program runs, of what it keeps: the rows of its store database
// and the items of the private keyring that run-smoke.sh gives it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvane/sqlite/connection.hpp"
#include "quorvane/testing/peer_env.hpp"
#include "quorvane/testing/sqlite_rows.hpp"
#include "webdriver.hpp"

namespace quorvane::e2e {

// The rows of `sql` in the store database of `profile`, read through a read-only connection of its
// own.
inline std::string store_rows(const fs::path& profile, std::string_view sql) {
    auto connection = quorvane::sqlite::Connection::open((profile / "quorvane.db").string(),
                                                         quorvane::sqlite::OpenFlags{.read_only = true});
    if (!connection) return "error: " + connection.error().message;
    return quorvane::testing::sqlite_rows(*connection, sql);
}

// The items of the private keyring's collection (run-smoke.sh names the keyring's state folder), as
// their object paths; nullopt when the keyring could not be asked.
inline std::optional<std::vector<std::string>> keyring_items() {
    const auto env = quorvane::testing::read_peer_env("QUORVANE_PEER_GNOME_KEYRING");
    if (!env || !env->contains("bus_address") || !env->contains("collection")) return std::nullopt;
    const std::string collection = "/org/freedesktop/secrets/collection/" + env->at("collection");
    const auto reply =
        output_of({"dbus-send", "--bus=" + env->at("bus_address"), "--print-reply=literal",
                   "--dest=org.freedesktop.secrets", collection, "org.freedesktop.DBus.Properties.Get",
                   "string:org.freedesktop.Secret.Collection", "string:Items"});
    if (!reply || reply->find("array [") == std::string::npos) return std::nullopt;
    std::vector<std::string> items;
    for (std::size_t at = reply->find(collection + "/"); at != std::string::npos;
         at = reply->find(collection + "/", at + 1)) {
        const auto end = reply->find_first_of(" \n\"", at);
        items.push_back(reply->substr(at, end - at));
    }
    return items;
}

}  // namespace quorvane::e2e
