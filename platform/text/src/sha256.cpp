#include "quorvane/text/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace quorvane::text {
namespace {

// SHA-256 over OpenSSL cannot fail for a valid context and in-memory input: there is no I/O, no key
// and no size limit. A failure means the library itself is broken (missing default provider,
// failed self-test, exhausted memory), and a wrong or missing digest must never be passed on as a
// value, so we stop the process instead of inventing an error that callers could not act on.
void require(bool ok) {
    if (!ok) std::abort();
}

// Fetched once and kept for the life of the process: EVP_sha256() would make OpenSSL 3 look the
// algorithm up again at every init.
const EVP_MD* sha256_method() {
    static const EVP_MD* const method = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        require(fetched != nullptr);
        return fetched;
    }();
    return method;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
    // EVP_Digest would allocate and free a context at every call, which is most of the cost for
    // short inputs; each thread keeps one instead (finish() leaves it ready for the next message).
    thread_local Sha256 hasher;
    hasher.update(bytes);
    return hasher.finish();
}

void Sha256::ContextDeleter::operator()(evp_md_ctx_st* context) const {
    EVP_MD_CTX_free(context);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    require(context_ != nullptr);
    require(EVP_DigestInit_ex(context_.get(), sha256_method(), nullptr) == 1);
}

void Sha256::update(std::string_view bytes) {
    if (!context_) *this = Sha256();  // moved from: start an empty message
    require(EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) == 1);
}

Sha256Digest Sha256::finish() {
    if (!context_) *this = Sha256();
    Sha256Digest digest{};
    unsigned int length = 0;
    require(EVP_DigestFinal_ex(context_.get(), digest.data(), &length) == 1);
    require(length == digest.size());
    require(EVP_DigestInit_ex(context_.get(), sha256_method(), nullptr) == 1);
    return digest;
}

std::string to_hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
    return out;
}

}  // namespace quorvane::text
