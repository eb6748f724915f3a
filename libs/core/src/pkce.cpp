#include "quorvane/core/pkce.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "quorvane/text/base64.hpp"
#include "quorvane/text/sha256.hpp"

namespace quorvane::core::pkce {

std::optional<std::string> random_text(std::size_t count) {
    std::vector<char> bytes(count);
    std::size_t filled = 0;
    while (filled < count) {
        const auto got = getrandom(bytes.data() + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(got);
    }
    return text::base64_encode(std::string_view(bytes.data(), bytes.size()), text::Base64Alphabet::url_safe,
                               text::Base64Padding::without);
}

std::string s256_challenge(std::string_view verifier) {
    const auto digest = text::sha256(verifier);
    return text::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                               text::Base64Alphabet::url_safe, text::Base64Padding::without);
}

}  // namespace quorvane::core::pkce
