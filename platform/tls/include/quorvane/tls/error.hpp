#pragma once
// The one error type of the TCP/TLS layer. Kinds tell the caller what went wrong in terms it can act on:
// a certificate problem (untrusted, expired, issued for another host) is reported apart from every other
// TLS failure, because the user can fix the first (trust the certificate, fix the host name) and not the
// second. Each value carries its user-facing text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::tls {

enum class TlsErrorKind {
    resolve,                // the host name did not resolve
    connect,                // no TCP connection (refused, unreachable)
    timed_out,              // connecting, reading, writing or a handshake made no progress in time
    closed,                 // the server closed the connection
    io,                     // any other socket failure
    handshake,              // TLS failed for a reason other than the server's certificate
    untrusted_certificate,  // the chain does not lead to a trusted authority (self-signed included)
    expired_certificate,    // a certificate of the chain is outside its validity period
    wrong_host,             // the certificate is valid but for another host name or address
    line_too_long,          // a line passed the reader's bound; the connection cannot be resynchronised
    trust_anchors,          // the extra CA certificates given as trust anchors could not be read
};

struct TlsError {
    TlsErrorKind kind = TlsErrorKind::io;
    std::string message;  // user-facing; never holds data the server sent

    // True for the three certificate kinds.
    [[nodiscard]] bool is_certificate() const;

    [[nodiscard]] static TlsError resolve(std::string_view host, std::string_view reason);
    [[nodiscard]] static TlsError connect(std::string_view host, std::uint16_t port, std::string_view reason);
    [[nodiscard]] static TlsError timed_out(std::string_view host);
    [[nodiscard]] static TlsError closed(std::string_view host);
    [[nodiscard]] static TlsError io(std::string_view host, std::string_view reason);
    [[nodiscard]] static TlsError handshake(std::string_view host, std::string_view reason);
    [[nodiscard]] static TlsError untrusted_certificate(std::string_view host, std::string_view reason);
    [[nodiscard]] static TlsError expired_certificate(std::string_view host);
    [[nodiscard]] static TlsError wrong_host(std::string_view host);
    [[nodiscard]] static TlsError line_too_long(std::string_view host, std::size_t max_line);
    [[nodiscard]] static TlsError trust_anchors(std::string_view reason);

    friend bool operator==(const TlsError&, const TlsError&) = default;
};

}  // namespace quorvane::tls
