#pragma once
// How the browser sign-in's requests to Google and Microsoft go out, one profile for both: no
// redirect is followed (the HTTP kit hands a redirect back as an answer), and a request that does not
// finish in time fails, for the caller to decide; nothing is retried here.

#include <chrono>

#include "quorvane/httpkit/transport.hpp"

namespace quorvane::core {

inline constexpr std::chrono::seconds sign_in_connect_timeout{10};
inline constexpr std::chrono::seconds sign_in_request_timeout{30};

// The profile of the sign-in's requests; a reach may set other time-outs (tests do).
[[nodiscard]] inline httpkit::Profile sign_in_http_profile() {
    return httpkit::Profile{.user_agent = {},
                            .connect_timeout = sign_in_connect_timeout,
                            .total_timeout = sign_in_request_timeout};
}

}  // namespace quorvane::core
