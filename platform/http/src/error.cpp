#include "quorvane/http/error.hpp"

#include <fmt/format.h>

namespace quorvane::http {

HttpError HttpError::too_large(std::uint64_t limit) {
    return HttpError{.kind = ErrorKind::too_large, .detail = {}, .limit = limit};
}

std::string_view to_text(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::connect:
            return "connect";
        case ErrorKind::timeout:
            return "timeout";
        case ErrorKind::tls:
            return "tls";
        case ErrorKind::certificate:
            return "certificate";
        case ErrorKind::too_large:
            return "too_large";
        case ErrorKind::malformed:
            return "malformed";
        case ErrorKind::transfer:
            return "transfer";
        case ErrorKind::cancelled:
            return "cancelled";
        case ErrorKind::invalid_request:
            return "invalid_request";
        case ErrorKind::outcome_unknown:
            return "outcome_unknown";
    }
    return "transfer";
}

std::string HttpError::message() const {
    switch (kind) {
        case ErrorKind::connect:
            return "Could not connect to the server.";
        case ErrorKind::timeout:
            return "The server did not answer in time.";
        case ErrorKind::tls:
            return "The secure connection to the server failed.";
        case ErrorKind::certificate:
            return "The server's certificate is not trusted.";
        case ErrorKind::too_large:
            return fmt::format("The server's response is larger than the limit of {} bytes.", limit);
        case ErrorKind::malformed:
            return "The server's response is not valid HTTP.";
        case ErrorKind::transfer:
            return "The connection to the server was interrupted.";
        case ErrorKind::cancelled:
            return "The request was cancelled.";
        case ErrorKind::invalid_request:
            return "The request is invalid and was not sent.";
        case ErrorKind::outcome_unknown:
            return "The connection to the server was interrupted before it answered; the request may or "
                   "may not have been carried out.";
    }
    return "The connection to the server was interrupted.";
}

}  // namespace quorvane::http
