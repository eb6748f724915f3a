#pragma once
// The blocking HTTP client, on libcurl's easy interface, for transports whose authentication needs a
// whole handshake on one connection (NTLM) and that run on the blocking pool (rt::blocking). Same
// records and errors as the asynchronous Client; connections are reused between calls.

#include <quorvane/http/error.hpp>
#include <quorvane/http/message.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace quorvane::http {

enum class AuthScheme {
    none,
    basic,  // RFC 7617, sent with the first request
    ntlm,   // negotiated after the server's 401, on one kept-alive connection
    // Whichever of the two the server's 401 offers, NTLM when it offers both: the first request goes
    // without credentials, so that curl learns the server's schemes from its challenge.
    basic_or_ntlm,
};

// Server credentials for one request. Deliberately without printing or comparison: it holds a password.
struct ServerAuth {
    AuthScheme scheme = AuthScheme::none;
    std::string user;
    std::string password;
};

class BlockingClient {
  public:
    BlockingClient();
    ~BlockingClient();
    BlockingClient(const BlockingClient&) = delete;
    BlockingClient& operator=(const BlockingClient&) = delete;

    // Runs the request to its end on the calling thread. Calls from several threads are serialised.
    [[nodiscard]] std::expected<Response, HttpError> send(const Request& request,
                                                          const ServerAuth& auth = {});

  private:
    // One exchange, redirects left to send(); the caller holds mutex_.
    [[nodiscard]] std::expected<Response, HttpError> send_once(const Request& request,
                                                               const ServerAuth& auth);

    struct EasyFree {
        void operator()(void* easy) const;
    };
    std::mutex mutex_;
    std::unique_ptr<void, EasyFree> easy_;  // a CURL easy handle; keeps its connections between calls
};

}  // namespace quorvane::http
