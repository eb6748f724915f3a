#include "quorvane/pop3/stream.hpp"

#include <utility>

namespace quorvane::pop3 {

using contracts::ProviderError;

ProviderError protocol(std::string text) {
    return ProviderError::invalid(std::move(text));
}

}  // namespace quorvane::pop3
