#pragma once
// Following a redirect on the caller's behalf, hop by hop, so that each hop is checked before it is
// made: libcurl's own following would carry every header the caller set to whatever host a Location
// names, and take an https request to http. Shared by the asynchronous and the blocking client.
// Internal to platform/http.

#include "quorvane/http/error.hpp"
#include "quorvane/http/message.hpp"

#include <chrono>
#include <expected>
#include <optional>

namespace quorvane::http::detail {

// More redirects than this end the request with ErrorKind::malformed (a loop, most likely).
inline constexpr int max_redirects = 10;

struct RedirectHop {
    Request request;          // what to send next
    bool same_origin = true;  // scheme, host and port as before
};

// What follows `answer` to `request`: nullopt when the answer is final (not a redirect, or one without
// a Location), else the next request. Refused with ErrorKind::malformed: a Location that is not an
// http(s) URL, and any hop from https to http.
[[nodiscard]] std::expected<std::optional<RedirectHop>, HttpError> next_hop(const Request& request,
                                                                            const Response& answer);

// The hops of one request the caller asked to have followed: their number, the total time-out shared
// by all of them, and whether the chain has left the first origin (after which it never carries the
// caller's credentials again, even back on the first origin).
class RedirectChain {
  public:
    explicit RedirectChain(const Request& first);

    // The request to send after `answer` to `sent`, or nullopt when `answer` is the one to return.
    [[nodiscard]] std::expected<std::optional<Request>, HttpError> next(const Request& sent,
                                                                        const Response& answer);
    [[nodiscard]] bool left_first_origin() const { return left_first_origin_; }

  private:
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::chrono::milliseconds total_;
    int redirects_ = 0;
    bool left_first_origin_ = false;
};

}  // namespace quorvane::http::detail
