#include "quorvane/core/token_reply.hpp"

#include <ostream>

namespace quorvane::core::google_oauth {

void PrintTo(const TokenResponse& response, std::ostream* out) {
    *out << "TokenResponse(" << response.token_type;
    if (response.expires_in) *out << ", expires in " << *response.expires_in << " s";
    *out << ", tokens redacted)";
}

}  // namespace quorvane::core::google_oauth
