#pragma once
// The real keychain: items of the freedesktop Secret Service (gnome-keyring, KWallet's bridge, ...)
// reached over D-Bus through libsecret. Items belong to a schema of ours with the attributes
// `service` and `key`. There is no other store behind it: when the Secret Service cannot be
// reached, calls fail; nothing is ever written to a plain file instead.

#include <quorvane/keychain/keychain.hpp>

#include <memory>
#include <string>

namespace quorvane::keychain {

// The schema our items are stored under; other programs' items with the same attributes are
// neither found nor touched.
inline constexpr std::string_view secret_schema_name = "app.quorvane.desktop.Credential";

struct SecretServiceOptions {
    // The alias (or object path) of the collection new items are written to. An alias that names no
    // collection fails the put; the Secret Service is never asked to create one.
    std::string collection_alias = "default";
};

// Connects lazily: the first call opens a Secret Service session on the user's session bus (GIO
// finds it from the desktop session, DBUS_SESSION_BUS_ADDRESS first) and later calls
// reuse it. A failed connection is the failing call's error, and the next call tries again. Calls on
// one keychain object run one at a time; separate objects have separate sessions.
[[nodiscard]] std::shared_ptr<Keychain> make_secret_service_keychain(SecretServiceOptions options = {});

}  // namespace quorvane::keychain
