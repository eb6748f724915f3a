#include "quorvane/tls/trust_anchors.hpp"

#include <utility>

namespace quorvane::tls {

TrustAnchors TrustAnchors::system() {
    return TrustAnchors{};
}

TrustAnchors TrustAnchors::only(std::string pem) {
    return TrustAnchors{.system_store = false, .extra_pem = std::move(pem)};
}

}  // namespace quorvane::tls
