#include "quorvane/contracts/credentials.hpp"

#include <string.h>  // explicit_bzero: a plain memset before free may be optimised away

#include <ostream>

namespace quorvane::contracts {

SecretString::SecretString(std::string_view value) {
    // One allocation of the final size: no grown-and-freed buffer keeps a partial copy.
    value_.reserve(value.size());
    value_.assign(value);
}

SecretString::SecretString(std::string&& value) noexcept : value_(std::move(value)) {
    // A short text lives inside the std::string object itself and is copied, not moved.
    value.resize(value.capacity());
    explicit_bzero(value.data(), value.size());
    value.clear();
}

SecretString::SecretString(const SecretString& other) : SecretString(other.reveal()) {}

SecretString::SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) {
    other.wipe();
}

SecretString& SecretString::operator=(const SecretString& other) {
    if (this != &other) {
        wipe();
        value_.assign(other.value_);
    }
    return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
    if (this != &other) {
        wipe();
        value_ = std::move(other.value_);
        other.wipe();
    }
    return *this;
}

SecretString::~SecretString() {
    wipe();
}

void SecretString::wipe() noexcept {
    // Growing to the capacity never reallocates; it makes every byte of the buffer, including
    // what a shorter later value left behind, part of what is overwritten.
    value_.resize(value_.capacity());
    explicit_bzero(value_.data(), value_.size());
    value_.clear();
}

bool operator==(const SecretString& a, const SecretString& b) noexcept {
    if (a.value_.size() != b.value_.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.value_.size(); ++i)
        difference |= static_cast<unsigned char>(a.value_[i] ^ b.value_[i]);
    return difference == 0;
}

void PrintTo(const SecretString& secret, std::ostream* out) {
    *out << (secret.empty() ? "SecretString(empty)" : "SecretString(redacted)");
}

void PrintTo(const Credentials& credentials, std::ostream* out) {
    constexpr const char* names[] = {"Credentials::None", "Credentials::Password(redacted)",
                                     "Credentials::Bearer(redacted)"};
    *out << names[credentials.value().index()];
}

}  // namespace quorvane::contracts
