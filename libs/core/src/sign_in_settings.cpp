// The Google and Microsoft addresses and Google's issuer of this build (libs/core/CMakeLists.txt), in
// one source so that no other source depends on them.

#include "quorvane/core/google_oauth_rules.hpp"
#include "quorvane/core/google_oauth_transport.hpp"
#include "quorvane/core/microsoft.hpp"

namespace quorvane::core::google_oauth {

std::string_view google_issuer() {
    return QUORVANE_GOOGLE_ISSUER;
}

Endpoints Endpoints::google() {
    return Endpoints{.authorization_url = QUORVANE_GOOGLE_AUTHORIZATION_URL,
                     .token_url = QUORVANE_GOOGLE_TOKEN_URL,
                     .userinfo_url = QUORVANE_GOOGLE_USERINFO_URL,
                     .profile_url = QUORVANE_GOOGLE_PROFILE_URL};
}

}  // namespace quorvane::core::google_oauth

namespace quorvane::core::microsoft {

Endpoints Endpoints::microsoft() {
    return Endpoints{.authorization_url = QUORVANE_MICROSOFT_AUTHORIZATION_URL,
                     .token_url = QUORVANE_MICROSOFT_TOKEN_URL};
}

}  // namespace quorvane::core::microsoft
