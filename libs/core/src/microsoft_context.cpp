#include "quorvane/core/microsoft_context.hpp"

namespace quorvane::core::microsoft {

CoreError auth_required() {
    return CoreError{.code = "AuthRequired", .message = std::string(sign_in_again), .retryable = false};
}

}  // namespace quorvane::core::microsoft
