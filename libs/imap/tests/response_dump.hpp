#pragma once
// A readable one-line text of each response, for golden files and failure messages.

#include "quorvane/imap/response.hpp"

#include <string>

namespace quorvane::imap::protocol::testing {

[[nodiscard]] std::string dump(const Response& response);

}  // namespace quorvane::imap::protocol::testing
