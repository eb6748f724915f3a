#pragma once
// Which certificate authorities a connection trusts. A value, passed to every connection that
// verifies a peer, so that tests can trust their own CA without touching the system store.

#include <string>

namespace quorvane::tls {

struct TrustAnchors {
    // The operating system's store (OpenSSL's default verify paths).
    bool system_store = true;
    // Further CA certificates in PEM form, one or more concatenated; empty for none.
    std::string extra_pem;

    // The system store alone: what the product uses.
    [[nodiscard]] static TrustAnchors system();
    // Only the given CA certificates, without the system store: what tests use.
    [[nodiscard]] static TrustAnchors only(std::string pem);

    friend bool operator==(const TrustAnchors&, const TrustAnchors&) = default;
};

}  // namespace quorvane::tls
