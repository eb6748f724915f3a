#pragma once
// One request as libcurl runs it, shared by the asynchronous and the blocking client: the options set
// on an easy handle, the callbacks that collect the answer, and the reading of curl's result codes.
// Internal to platform/http.

#include "quorvane/http/client.hpp"
#include "quorvane/http/error.hpp"
#include "quorvane/http/line_reader.hpp"
#include "quorvane/http/message.hpp"

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::http::detail {

// curl_global_init once per process, before the first handle; it is not thread-safe itself.
void init_curl();

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

struct EasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyFree>;

// Lives at a fixed address while curl runs the request: the handle's callbacks point at it.
class Exchange {
  public:
    // `on_line` empty: the body is collected whole. `on_head` (streaming only) sees a 2xx head.
    Exchange(Request request, LineHandler on_line, HeadHandler on_head = {});
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Sets every option of the request on `easy` (fresh or reset). Fails only when curl refuses one.
    [[nodiscard]] std::expected<void, HttpError> configure(CURL* easy);

    // The outcome once curl has finished the request with `code`.
    [[nodiscard]] std::expected<Response, HttpError> finish(CURL* easy, CURLcode code);

  private:
    // by_caller: the caller's handler asked to stop; rest_dropped: the rest of an error answer's body
    // was longer than is worth reading to keep the connection (Request::error_body_bytes).
    enum class Stop { none, too_large, by_caller, rest_dropped };

    // An address and port the request may connect to: IPv4 (4 bytes) or IPv6 (16 bytes).
    struct Pin {
        int family = 0;
        std::array<unsigned char, 16> address{};
        std::uint16_t port = 0;
    };

    std::expected<void, HttpError> pin(CURL* easy);
    static curl_socket_t open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
    static int before_sending(void* self, char* remote_ip, char* local_ip, int remote_port, int local_port);
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
    void header_line(std::string_view line);
    bool body_bytes(std::string_view bytes);
    bool head_complete();
    [[nodiscard]] bool streaming() const;
    // Whether the current answer's body is an error body read under Request::error_body_bytes.
    [[nodiscard]] bool reading_error_body() const;
    bool error_body_bytes(std::string_view bytes);

    Request request_;
    LineHandler on_line_;
    HeadHandler on_head_;
    Slist headers_;
    Slist connect_to_;
    Slist resolve_;
    std::vector<Pin> pins_;
    std::string error_text_;  // curl's CURLOPT_ERRORBUFFER
    Response response_;
    std::optional<LineReader> lines_;
    Stop stop_ = Stop::none;
    bool head_delivered_ = false;
    // Lifetime: one answer (reset by its status line). Whether its head has ended, the length it
    // declared, the part of an error body kept and the bytes of it dropped.
    bool head_done_ = false;
    std::optional<std::uint64_t> declared_length_;
    std::uint64_t error_body_kept_ = 0;
    std::uint64_t error_body_dropped_ = 0;
    // For a request that is not repeatable: how often curl was about to send it, whether the current
    // attempt has seen any answer, and whether a second sending was refused.
    int attempts_ = 0;
    bool answered_ = false;
    bool resend_refused_ = false;
};

// The error for a curl result other than CURLE_OK; `text` is curl's error buffer (may be empty).
[[nodiscard]] HttpError error_from_curl(CURLcode code, std::string_view text);

}  // namespace quorvane::http::detail
