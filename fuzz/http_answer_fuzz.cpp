// Fuzz target of the reading of HTTP answers (platform/http's exchange over libcurl, then the HTTP
// kit's reading of the body): what any server, or whatever answers in its place, can send back.
//
// Each answer is served over a real loopback TCP connection by a scripted peer in this process, in
// pieces, between steps of curl's multi interface, so that curl reads it in those pieces; the exchange
// collects what curl hands over exactly as the clients do.
//
// The input is read as choices: answers written from RFC 9112's grammar (interim 1xx answers before
// the final one, header fields with optional white space and obsolete line folding, bodies framed by
// Content-Length, by chunks with extensions and trailer fields, or by the end of the connection;
// 204 and 304 without a body, a HEAD request) must read as what was written: the status, the fields
// in order with their white space removed and folds joined, and the body; a body longer than the
// bound, or a declared length over it, is refused as too large and never delivered; an error body
// read under a caller's part keeps that part and says it was cut. The same answer served whole and
// in pieces reads the same, and the same body framed the other way reads to the same bytes. Then
// the kit's read_body() passes exactly the 2xx bodies within its own bound.
//
// The input is also an answer as it arrives: served whole and in pieces, it reads the same.

#include "choices.hpp"
#include "exchange.hpp"
#include "property.hpp"
#include "quorvane/httpkit/answers.hpp"

#include <curl/curl.h>

extern "C" {
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
}

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <iterator>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quorvane::fuzzing::require;

using quorvane::fuzzing::Choices;
using quorvane::http::ErrorKind;
using quorvane::http::Header;
using quorvane::http::HttpError;
using quorvane::http::Request;
using quorvane::http::Response;

// --- The scripted peer ----------------------------------------------------------------------------

// A listening socket on 127.0.0.1 for the whole run; each exchange is one connection to it.
class Listener {
  public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        require(fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                ::listen(fd_, 16) == 0 &&
                ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/answer";
    }
    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] const std::string& url() const { return url_; }

  private:
    int fd_ = -1;
    std::string url_;
};

const Listener& listener() {
    static const Listener one;
    return one;
}

// One request run by curl's multi interface while the peer serves `pieces`, each written only after
// curl has read the one before it.
class Transfer {
  public:
    explicit Transfer(Request request) : exchange_(std::move(request), {}) {
        quorvane::http::detail::init_curl();
        easy_ = curl_easy_init();
        multi_ = curl_multi_init();
        require(easy_ != nullptr && multi_ != nullptr && exchange_.configure(easy_).has_value());
        require(curl_multi_add_handle(multi_, easy_) == CURLM_OK);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        curl_multi_remove_handle(multi_, easy_);
        curl_easy_cleanup(easy_);
        curl_multi_cleanup(multi_);
        if (peer_ >= 0) ::close(peer_);
    }

    std::expected<Response, HttpError> run(const std::vector<std::string_view>& pieces) {
        while (peer_ < 0 && step(Wait::yes)) {
            peer_ = ::accept4(listener().fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (peer_ < 0) require(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
        }
        // Each piece goes out in a segment of its own.
        const int on = 1;
        if (peer_ >= 0) require(::setsockopt(peer_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0);
        for (std::string_view piece : pieces) {
            while (!piece.empty() && !done_) {
                const ssize_t sent = ::send(peer_, piece.data(), piece.size(), MSG_NOSIGNAL);
                if (sent > 0) {
                    piece.remove_prefix(static_cast<std::size_t>(sent));
                    continue;
                }
                // A full socket: curl's turn. A transfer curl has ended reads nothing more.
                require(errno == EAGAIN || errno == EWOULDBLOCK || errno == EPIPE || errno == ECONNRESET);
                if (errno != EAGAIN && errno != EWOULDBLOCK) break;
                step(Wait::yes);
            }
            step(Wait::no);
        }
        if (peer_ >= 0) ::shutdown(peer_, SHUT_WR);
        while (step(Wait::yes)) {
        }
        return exchange_.finish(easy_, result_);
    }

  private:
    enum class Wait : std::uint8_t { no, yes };

    // Lets curl do what it can now; false once the transfer has ended. With Wait::yes, then waits
    // briefly for curl's sockets, for a step that has to make progress.
    bool step(Wait wait) {
        if (done_) return false;
        int running = 0;
        require(curl_multi_perform(multi_, &running) == CURLM_OK);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg == CURLMSG_DONE) {
                result_ = message->data.result;
                done_ = true;
            }
        }
        if (done_) return false;
        if (wait == Wait::yes) require(curl_multi_poll(multi_, nullptr, 0, 1, nullptr) == CURLM_OK);
        return true;
    }

    quorvane::http::detail::Exchange exchange_;
    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;
    int peer_ = -1;
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
};

std::expected<Response, HttpError> serve(const Request& request,
                                         const std::vector<std::string_view>& pieces) {
    Transfer transfer(request);
    return transfer.run(pieces);
}

std::vector<std::string_view> cut(std::string_view answer, Choices& in) {
    std::vector<std::string_view> pieces;
    while (!answer.empty()) {
        const std::size_t size = std::min<std::size_t>(answer.size(), 1 + in.byte() % 48);
        pieces.push_back(answer.substr(0, size));
        answer.remove_prefix(size);
    }
    return pieces;
}

Request request_for(std::string method, std::uint64_t bound) {
    Request request;
    request.method = std::move(method);
    request.url = listener().url();
    request.max_response_bytes = bound;
    return request;
}

// What a reading is compared by: a failure by its kind, limit and status (curl's own text may name
// where in the stream it stopped).
bool same(const std::expected<Response, HttpError>& a, const std::expected<Response, HttpError>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (a) return *a == *b;
    return a.error().kind == b.error().kind && a.error().limit == b.error().limit &&
           a.error().status == b.error().status;
}

// --- Answers written from the grammar -------------------------------------------------------------

enum class Framing : std::uint8_t { length, chunked, close };

struct Written {
    std::string head;            // interim answers and the final status line and fields
    std::vector<Header> fields;  // the final answer's fields as read: trimmed, folds joined
    int status = 200;
    std::string body;
    std::vector<Header> trailers;  // chunked only
};

// A field value: visible ASCII and spaces inside, none at either end.
std::string field_value(Choices& in) {
    std::string value = in.printable(in.byte() % 24);
    const auto first = value.find_first_not_of(' ');
    if (first == std::string::npos) return "v";
    return value.substr(first, value.find_last_not_of(' ') - first + 1);
}

std::string optional_white_space(Choices& in) {
    static constexpr std::string_view kinds[] = {"", "", " ", "\t", "  \t"};
    return std::string(kinds[in.byte() % std::size(kinds)]);
}

// Names that say nothing about framing: the target writes those itself.
std::string field_name(Choices& in) {
    static constexpr std::string_view names[] = {"Content-Type", "ETag",   "Cache-Control", "Retry-After",
                                                 "X-Request-Id", "Server", "Date",          "Vary"};
    return in.byte() % 3 == 0 ? "X-" + in.letters(8) : std::string(names[in.byte() % std::size(names)]);
}

// Writes fields into `head` and, as read, into `fields`.
void write_fields(Choices& in, std::string& head, std::vector<Header>& fields, std::size_t most) {
    const std::size_t count = in.byte() % (most + 1);
    for (std::size_t i = 0; i < count; ++i) {
        Header field{.name = field_name(in), .value = field_value(in)};
        head += field.name + ":" + optional_white_space(in) + field.value + optional_white_space(in) + "\r\n";
        if (in.byte() % 6 == 0) {
            // An obsolete fold: the next line continues the value.
            const std::string more = field_value(in);
            head += (in.byte() % 2 == 0 ? " " : "\t") + more + optional_white_space(in) + "\r\n";
            field.value += " " + more;
        }
        fields.push_back(std::move(field));
    }
}

int final_status(Choices& in) {
    static constexpr int statuses[] = {200, 200, 201, 203, 204, 206, 301, 304,
                                       400, 401, 403, 404, 429, 500, 503};
    return statuses[in.byte() % std::size(statuses)];
}

Written write_answer(Choices& in) {
    Written out;
    const std::size_t interim = in.byte() % 4 == 0 ? 1 + in.byte() % 2 : 0;
    for (std::size_t i = 0; i < interim; ++i) {
        // 100 Continue, or 103 Early Hints with fields of its own that the final answer replaces.
        std::vector<Header> dropped;
        if (in.byte() % 2 == 0) {
            out.head += "HTTP/1.1 100 Continue\r\n\r\n";
        } else {
            out.head += "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload; as=style\r\n";
            write_fields(in, out.head, dropped, 2);
            out.head += "\r\n";
        }
    }
    out.status = final_status(in);
    out.head += "HTTP/1.1 " + std::to_string(out.status) + " " + in.printable(in.byte() % 12) + "\r\n";
    write_fields(in, out.head, out.fields, 5);
    std::size_t size = in.byte() % 64;
    if (in.byte() % 8 == 0) size += in.number() % 3000;
    for (std::size_t i = 0; i < size; ++i)
        out.body += static_cast<char>(in.byte());
    const std::size_t trailers = in.byte() % 3;
    for (std::size_t i = 0; i < trailers; ++i)
        out.trailers.push_back(Header{.name = "X-Checksum-" + in.letters(4), .value = field_value(in)});
    return out;
}

std::string hex(std::size_t n, bool upper) {
    static constexpr std::string_view lower_digits = "0123456789abcdef";
    static constexpr std::string_view upper_digits = "0123456789ABCDEF";
    const std::string_view digits = upper ? upper_digits : lower_digits;
    std::string out;
    do {
        out.insert(out.begin(), digits[n % 16]);
        n /= 16;
    } while (n != 0);
    return out;
}

struct Framed {
    std::string bytes;
    std::vector<Header> fields;  // as read
};

// The answer with its body framed as asked; `body` false leaves the body out (204, 304, HEAD).
Framed frame(const Written& answer, Framing framing, bool body, Choices& in) {
    Framed out{.bytes = answer.head, .fields = answer.fields};
    const auto field = [&out](std::string name, std::string value) {
        out.bytes += name + ": " + value + "\r\n";
        out.fields.push_back(Header{.name = std::move(name), .value = std::move(value)});
    };
    if (!body) {
        // A 304 names the length its representation would have; nothing follows.
        if (answer.status == 304 && in.byte() % 2 == 0)
            field("Content-Length", std::to_string(answer.body.size()));
        out.bytes += "\r\n";
        return out;
    }
    switch (framing) {
        case Framing::length:
            field("Content-Length", std::to_string(answer.body.size()));
            out.bytes += "\r\n" + answer.body;
            break;
        case Framing::close:
            field("Connection", "close");
            out.bytes += "\r\n" + answer.body;
            break;
        case Framing::chunked: {
            field("Transfer-Encoding", "chunked");
            out.bytes += "\r\n";
            for (std::string_view rest = answer.body; !rest.empty();) {
                const std::size_t size = std::min<std::size_t>(rest.size(), 1 + in.byte() % 700);
                out.bytes += hex(size, in.byte() % 2 == 0);
                if (in.byte() % 4 == 0) out.bytes += ";ext=" + in.letters(6);
                out.bytes += "\r\n" + std::string(rest.substr(0, size)) + "\r\n";
                rest.remove_prefix(size);
            }
            out.bytes += "0\r\n";
            for (const Header& trailer : answer.trailers) {
                out.bytes += trailer.name + ": " + trailer.value + "\r\n";
                out.fields.push_back(trailer);
            }
            out.bytes += "\r\n";
            break;
        }
    }
    return out;
}

// What the exchange must give for `answer` framed as `framed`.
std::expected<Response, HttpError> expected_reading(const Written& answer, const Framed& framed,
                                                    const Request& request, bool body) {
    Response want{.status = answer.status, .headers = framed.fields, .body = {}, .body_cut = false};
    if (!body) return want;
    const bool error_part = request.error_body_bytes && answer.status / 100 != 2;
    if (error_part) {
        const std::uint64_t kept = request.error_body_bytes(answer.status);
        want.body = answer.body.substr(
            0, static_cast<std::size_t>(std::min<std::uint64_t>(kept, answer.body.size())));
        want.body_cut = answer.body.size() > kept;
        return want;
    }
    if (answer.body.size() > request.max_response_bytes)
        return std::unexpected(HttpError::too_large(request.max_response_bytes));
    want.body = answer.body;
    return want;
}

// The kit's reading of the body under its own bound: 2xx within it, else the status's error or
// TooLarge.
void check_kit(const std::expected<Response, HttpError>& reading, std::uint64_t bound) {
    if (!reading) return;
    using quorvane::contracts::ProviderError;
    const quorvane::httpkit::StatusTable statuses({}, ProviderError::invalid("refused"));
    const auto body = quorvane::httpkit::read_body(statuses, *reading, "http://127.0.0.1/", bound,
                                                   quorvane::text::Instant{});
    const bool success = reading->status / 100 == 2;
    if (success && reading->body.size() <= bound) {
        require(body && *body == reading->body);
    } else {
        require(!body && body.error() ==
                             (success ? ProviderError::too_large(bound) : ProviderError::invalid("refused")));
    }
}

void check_written(Choices& in) {
    const Written answer = write_answer(in);
    const bool head_request = in.byte() % 10 == 0;
    const bool body = !head_request && answer.status != 204 && answer.status != 304;
    const auto framing = static_cast<Framing>(in.byte() % 3);
    // A bound near the body's size, so that both sides of it are reached.
    const std::uint64_t bound =
        answer.body.size() + (in.byte() % 5) - std::min<std::size_t>(answer.body.size(), 2);
    Request request = request_for(head_request ? "HEAD" : "GET", bound);
    if (in.byte() % 4 == 0) {
        const std::uint64_t part = in.byte() % 80;
        request.error_body_bytes = [part](int) { return part; };
    }

    const Framed framed = frame(answer, framing, body, in);
    const auto whole = serve(request, {framed.bytes});
    require(same(whole, expected_reading(answer, framed, request, body)));
    require(same(serve(request, cut(framed.bytes, in)), whole));
    check_kit(whole, in.byte() % 2 == 0 ? bound : bound / 2);

    // The same body framed another way reads to the same bytes.
    const auto other = static_cast<Framing>((static_cast<unsigned>(framing) + 1 + in.byte() % 2) % 3);
    const Framed reframed = frame(answer, other, body, in);
    const auto again = serve(request, {reframed.bytes});
    require(same(again, expected_reading(answer, reframed, request, body)));
    require(again.has_value() == whole.has_value());
    if (whole) require(again->status == whole->status && again->body == whole->body);
}

// --- Answers as they arrive -----------------------------------------------------------------------

void check_raw(std::string_view input) {
    if (input.empty()) return;
    Choices in(input);
    const Request request = request_for("GET", 1 + in.byte() * 16);
    const auto whole = serve(request, {input});
    if (whole) {
        require(whole->body.size() <= request.max_response_bytes);
    } else if (whole.error().kind == ErrorKind::too_large) {
        require(whole.error().limit == request.max_response_bytes);
    }
    // libcurl (7.88) reads a header line that holds a NUL byte differently depending on where the
    // pieces end: whole, it drops the line; cut inside it, it hands over the part after the cut as a
    // line of its own. That is curl's reading of an answer no server may send, so answers with a NUL
    // byte are only held to the bound.
    if (input.find('\0') != std::string_view::npos) return;
    require(same(serve(request, cut(input, in)), whole));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_raw(input);
    Choices in(input);
    check_written(in);
    return 0;
}
