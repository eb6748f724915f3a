#include "quorvane/tls/error.hpp"

#include <string>

namespace quorvane::tls {
namespace {

TlsError make(TlsErrorKind kind, std::string message) {
    return TlsError{.kind = kind, .message = std::move(message)};
}

std::string str(std::string_view s) {
    return std::string(s);
}

}  // namespace

bool TlsError::is_certificate() const {
    return kind == TlsErrorKind::untrusted_certificate || kind == TlsErrorKind::expired_certificate ||
           kind == TlsErrorKind::wrong_host;
}

TlsError TlsError::resolve(std::string_view host, std::string_view reason) {
    return make(TlsErrorKind::resolve, "Could not find the server " + str(host) + ": " + str(reason) + ".");
}

TlsError TlsError::connect(std::string_view host, std::uint16_t port, std::string_view reason) {
    return make(TlsErrorKind::connect, "Could not connect to " + str(host) + " on port " +
                                           std::to_string(port) + ": " + str(reason) + ".");
}

TlsError TlsError::timed_out(std::string_view host) {
    return make(TlsErrorKind::timed_out, "The server " + str(host) + " did not answer in time.");
}

TlsError TlsError::closed(std::string_view host) {
    return make(TlsErrorKind::closed, "The server " + str(host) + " closed the connection.");
}

TlsError TlsError::io(std::string_view host, std::string_view reason) {
    return make(TlsErrorKind::io, "The connection to " + str(host) + " failed: " + str(reason) + ".");
}

TlsError TlsError::handshake(std::string_view host, std::string_view reason) {
    return make(TlsErrorKind::handshake,
                "Could not establish a secure connection to " + str(host) + ": " + str(reason) + ".");
}

TlsError TlsError::untrusted_certificate(std::string_view host, std::string_view reason) {
    return make(TlsErrorKind::untrusted_certificate,
                "The certificate of " + str(host) + " is not trusted: " + str(reason) + ".");
}

TlsError TlsError::expired_certificate(std::string_view host) {
    return make(TlsErrorKind::expired_certificate,
                "The certificate of " + str(host) + " has expired or is not yet valid.");
}

TlsError TlsError::wrong_host(std::string_view host) {
    return make(TlsErrorKind::wrong_host,
                "The certificate of " + str(host) + " was issued for another server.");
}

TlsError TlsError::line_too_long(std::string_view host, std::size_t max_line) {
    return make(TlsErrorKind::line_too_long, "The server " + str(host) + " sent a line longer than " +
                                                 std::to_string(max_line) + " bytes.");
}

TlsError TlsError::trust_anchors(std::string_view reason) {
    return make(TlsErrorKind::trust_anchors,
                "The trusted certificates could not be read: " + str(reason) + ".");
}

}  // namespace quorvane::tls
