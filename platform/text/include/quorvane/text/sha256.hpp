#pragma once
// SHA-256 (FIPS 180-4) over OpenSSL's EVP interface, in one call or streamed, and the lowercase
// hexadecimal form digests are usually compared in. Other digests and HMAC are not here.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// OpenSSL's digest context, declared here so that no OpenSSL header reaches our callers.
struct evp_md_ctx_st;

namespace quorvane::text {

using Sha256Digest = std::array<std::uint8_t, 32>;

[[nodiscard]] Sha256Digest sha256(std::string_view bytes);

// Hashes a message given in pieces. finish() returns the digest and starts a new, empty message,
// so one object can hash several messages in turn. A moved-from object is also an empty message.
class Sha256 {
  public:
    Sha256();
    Sha256(Sha256&&) noexcept = default;
    Sha256& operator=(Sha256&&) noexcept = default;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256() = default;

    void update(std::string_view bytes);
    [[nodiscard]] Sha256Digest finish();

  private:
    struct ContextDeleter {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, ContextDeleter> context_;
};

[[nodiscard]] std::string to_hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace quorvane::text
