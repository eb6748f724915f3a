#pragma once
// The one error of the HTTP layer. The kind is what callers branch on (providers map it to their own
// error); the message is the user-facing text of the kind, and the detail says for logs what exactly
// failed. Neither ever contains a header value, a body or a URL's credentials.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::http {

enum class ErrorKind {
    connect,          // the server could not be reached: name not resolved, connection refused
    timeout,          // the connect or total time-out passed
    tls,              // the TLS handshake or TLS layer failed for a reason other than the certificate
    certificate,      // the server's certificate is not trusted or not valid for the host name
    too_large,        // the body (or a streamed line) exceeds Request::max_response_bytes
    malformed,        // the answer is not valid HTTP, or redirects loop
    transfer,         // the connection broke while sending or receiving
    cancelled,        // cancelled by the caller (asio per-operation cancellation)
    invalid_request,  // refused before any I/O: a header with CR or LF, a bad method or URL
    // A request that is not repeatable (Request::repeatable) may have reached the server, but the
    // connection broke before an answer: the server may or may not have carried it out.
    outcome_unknown,
};

struct HttpError {
    ErrorKind kind = ErrorKind::transfer;
    std::string detail;       // for logs; may be empty
    std::uint64_t limit = 0;  // too_large: the bound that was exceeded, in bytes
    // The HTTP library's own result code when it reported the failure (a CURLcode), else 0: for a
    // provider whose texts name the transport's code.
    int library_code = 0;
    // The status of the answer whose body the failure cut short, when its head had arrived (a 2xx
    // body broken off, say); 0 when the failure came before any answer.
    int status = 0;

    [[nodiscard]] static HttpError too_large(std::uint64_t limit);

    // The user-facing text of the kind.
    [[nodiscard]] std::string message() const;

    friend bool operator==(const HttpError&, const HttpError&) = default;
};

[[nodiscard]] std::string_view to_text(ErrorKind kind);

}  // namespace quorvane::http
