#include "exchange.hpp"

#include <openssl/x509.h>

extern "C" {
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

namespace quorvane::http::detail {
namespace {

// Large enough that a fast loopback or LAN transfer is not cut into many small reads, small enough for
// many concurrent requests. curl allocates it for every transfer; at 128 KiB it lay above the
// sanitizers' largest size class, so under them each request mapped and unmapped a block of its own,
// flushing the other threads' TLBs (glibc, too, maps a block that size until its threshold adapts). At
// 64 KiB loopback downloads of 1 KiB and 8 MiB run as fast, and the cloud migrations under the
// sanitizers take up to a fifth less CPU.
constexpr long receive_buffer_bytes = 64 * 1024;

// The rest of an error body beyond the part a caller keeps is read and dropped up to this much, so
// that the connection can serve the next request (the usual refusal is a few hundred bytes); a longer
// rest is not worth the wait, and the connection is closed instead.
constexpr std::uint64_t dropped_error_body_bytes = 64 * 1024;

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

bool has_header(const Request& request, std::string_view name) {
    return std::ranges::any_of(request.headers,
                               [name](const Header& h) { return same_ignoring_case(h.name, name); });
}

bool append(Slist& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)list.release();
    list.reset(grown);
    return true;
}

// The status code of a status line ("HTTP/1.1 200 OK", "HTTP/2 204").
int parse_status(std::string_view line) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    const std::string_view rest = line.substr(space + 1);
    int status = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), status);
    if (ec != std::errc{} || end - rest.data() != 3) return 0;
    return status;
}

}  // namespace

void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Exchange::Exchange(Request request, LineHandler on_line, HeadHandler on_head)
    : request_(std::move(request)),
      on_line_(std::move(on_line)),
      on_head_(std::move(on_head)),
      error_text_(CURL_ERROR_SIZE + 1, '\0') {}

bool Exchange::streaming() const {
    return static_cast<bool>(on_line_);
}

std::expected<void, HttpError> Exchange::configure(CURL* easy) {
    CURLcode rc = CURLE_OK;
    const auto set = [&rc, easy](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
    };
    // Signals are process-wide; curl must not use them from our threads.
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, error_text_.data());
    set(CURLOPT_URL, request_.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // An empty proxy disables proxies even when http_proxy, HTTPS_PROXY or ALL_PROXY are set; the
    // program's traffic must not leave through whatever the environment names.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
    set(CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_BUFFERSIZE, receive_buffer_bytes);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request_.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(request_.total_timeout.count()));
    if (request_.stall_timeout.count() > 0) {
        // Averaged over the whole window; at one byte a second, nothing arrived.
        set(CURLOPT_LOW_SPEED_LIMIT,
            static_cast<long>(std::max<std::uint32_t>(request_.stall_bytes_per_second, 1)));
        set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(request_.stall_timeout.count()));
    }
    // A declared length over the bound fails before the body is read (head_complete), not through
    // curl's own maximum, which would also refuse an error answer whose body is not read whole.
    //
    // Redirects the caller asked for are followed by the clients, one checked hop at a time
    // (redirect.hpp); curl itself never follows one.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // curl's pre-request hook runs before every sending of the request. It marks where the answers to
    // an earlier sending (an authentication round) end, and guards a request that must not run twice:
    // curl sends a request again on a new connection, unasked, when a reused connection ends before
    // any byte of the answer, taking that for a server that had closed the idle connection. It cannot
    // tell that apart from a server that read the request, carried it out and went away before
    // answering, and curl 7.88 has no switch for it. Opening a fresh connection for every such request
    // would avoid it too, at the price of a TCP and TLS handshake per write; instead the hook refuses
    // a second sending that follows an attempt without any answer. An attempt that got an answer (an
    // authentication round) may still be followed by the next one.
    set(CURLOPT_PREREQFUNCTION, &Exchange::before_sending);
    set(CURLOPT_PREREQDATA, this);

    // TLS 1.0 and 1.1 are deprecated (RFC 8996); as for the line protocols, 1.2 is the least accepted,
    // whatever the system's OpenSSL configuration allows.
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // The system store is the one the line protocols trust (platform/tls takes OpenSSL's default
    // paths): curl's own bundle path is built in and ignores the standard variables that move it, so
    // a store moved by SSL_CERT_FILE or SSL_CERT_DIR is handed to curl here.
    const bool system_store = request_.trust_anchors.system_store;
    const char* moved_file = std::getenv(X509_get_default_cert_file_env());
    if (!system_store || (moved_file != nullptr && *moved_file == '\0')) moved_file = nullptr;
    const char* moved_dir = std::getenv(X509_get_default_cert_dir_env());
    if (!system_store || (moved_dir != nullptr && *moved_dir == '\0')) moved_dir = nullptr;

    // The extra anchors go in as a blob, which curl also compares when it reuses a connection, so a
    // connection verified against other anchors is never handed to this request. A blob takes the
    // place of the bundle file, so a moved file's certificates join the blob.
    std::string pem = request_.trust_anchors.extra_pem;
    if (!pem.empty() && moved_file != nullptr) {
        std::ifstream in(moved_file, std::ios::binary);
        pem.insert(0,
                   std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) + "\n");
    }
    curl_blob anchors{.data = pem.data(), .len = pem.size(), .flags = CURL_BLOB_COPY};
    if (!pem.empty()) set(CURLOPT_CAINFO_BLOB, &anchors);
    if (!system_store) {
        set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    } else {
        if (moved_file != nullptr) set(CURLOPT_CAINFO, moved_file);
        if (moved_dir != nullptr) {
            set(CURLOPT_CAPATH, moved_dir);
        } else if (!pem.empty()) {
            // The blob replaces curl's bundle file; the system store then comes in as OpenSSL's directory.
            set(CURLOPT_CAPATH, X509_get_default_cert_dir());
        }
    }

    for (const HostOverride& o : request_.host_overrides) {
        if (!append(connect_to_, fmt::format("{}:{}:{}:{}", o.host, o.port, o.address, o.to_port)))
            return std::unexpected(HttpError{.kind = ErrorKind::transfer, .detail = "out of memory"});
    }
    if (connect_to_) set(CURLOPT_CONNECT_TO, connect_to_.get());
    if (rc == CURLE_OK && !request_.pinned_addresses.empty()) {
        if (auto pinned = pin(easy); !pinned) return pinned;
    }

    const std::string& method = request_.method;
    const std::string_view body = request_.content();
    const bool sends_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && body.empty()) {
        set(CURLOPT_HTTPGET, 1L);
    } else {
        if (sends_body) {
            // curl reads the body from the request, which outlives the transfer, without a copy.
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            set(CURLOPT_POSTFIELDS, body.data());
        }
        if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    bool ok = true;
    for (const Header& h : request_.headers) {
        // curl's syntax for a header with an empty value is "Name;".
        ok = ok && append(headers_, h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    if (sends_body && !has_header(request_, "Content-Type")) {
        // Otherwise curl labels every body as a form.
        ok = ok && append(headers_, "Content-Type:");
    }
    // A body is sent at once; waiting for "100 Continue" costs a round trip with servers that never
    // send it.
    if (!has_header(request_, "Expect")) ok = ok && append(headers_, "Expect:");
    if (!ok) return std::unexpected(HttpError{.kind = ErrorKind::transfer, .detail = "out of memory"});
    set(CURLOPT_HTTPHEADER, headers_.get());

    if (rc != CURLE_OK) return std::unexpected(error_from_curl(rc, curl_easy_strerror(rc)));
    return {};
}

std::expected<void, HttpError> Exchange::pin(CURL* easy) {
    // Host and port as curl itself reads the URL, so that the name entry matches what curl looks up.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    char* host = nullptr;
    char* port = nullptr;
    const bool parsed = url && curl_url_set(url.get(), CURLUPART_URL, request_.url.c_str(), 0) == CURLUE_OK &&
                        curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                        curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
    const std::string host_text = host != nullptr ? host : "";
    const std::string port_text = port != nullptr ? port : "";
    curl_free(host);
    curl_free(port);
    std::uint16_t port_number = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port_number);
    if (!parsed || ec != std::errc{} || end != port_text.data() + port_text.size())
        return std::unexpected(
            HttpError{.kind = ErrorKind::invalid_request, .detail = "the URL has no host and port to pin"});

    std::string addresses;
    for (const std::string& text : request_.pinned_addresses) {
        Pin pin{.port = port_number};
        if (::inet_pton(AF_INET, text.c_str(), pin.address.data()) == 1) {
            pin.family = AF_INET;
            addresses += (addresses.empty() ? "" : ",") + text;
        } else if (::inet_pton(AF_INET6, text.c_str(), pin.address.data()) == 1) {
            pin.family = AF_INET6;
            addresses += (addresses.empty() ? "" : ",") + ("[" + text + "]");
        } else {
            return std::unexpected(HttpError{.kind = ErrorKind::invalid_request,
                                             .detail = "a pinned address is not an IP address"});
        }
        pins_.push_back(pin);
    }
    // An IP literal host is never looked up; the socket check below still holds it to the pins.
    if (!host_text.starts_with('[') &&
        !append(resolve_, fmt::format("{}:{}:{}", host_text, port_number, addresses)))
        return std::unexpected(HttpError{.kind = ErrorKind::transfer, .detail = "out of memory"});

    CURLcode rc = CURLE_OK;
    const auto set = [&rc, easy](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
    };
    if (resolve_) set(CURLOPT_RESOLVE, resolve_.get());
    set(CURLOPT_OPENSOCKETFUNCTION, &Exchange::open_socket);
    set(CURLOPT_OPENSOCKETDATA, this);
    // A pooled connection may lead to an address this request was not given, and a connection made
    // here must not serve a later request that was given other addresses.
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
    if (rc != CURLE_OK) return std::unexpected(error_from_curl(rc, curl_easy_strerror(rc)));
    return {};
}

curl_socket_t Exchange::open_socket(void* self, curlsocktype purpose, curl_sockaddr* address) {
    const auto* exchange = static_cast<const Exchange*>(self);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    const auto allowed = [exchange, address] {
        for (const Pin& pin : exchange->pins_) {
            if (pin.family != address->family) continue;
            if (pin.family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
                sockaddr_in in{};
                std::memcpy(&in, &address->addr, sizeof in);
                if (ntohs(in.sin_port) == pin.port && std::memcmp(&in.sin_addr, pin.address.data(), 4) == 0)
                    return true;
            } else if (pin.family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
                sockaddr_in6 in6{};
                std::memcpy(&in6, &address->addr, sizeof in6);
                if (ntohs(in6.sin6_port) == pin.port &&
                    std::memcmp(&in6.sin6_addr, pin.address.data(), 16) == 0)
                    return true;
            }
        }
        return false;
    };
    if (!allowed()) return CURL_SOCKET_BAD;
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int Exchange::before_sending(void* self, char*, char*, int, int) {
    auto* exchange = static_cast<Exchange*>(self);
    // An answer's head seen so far belongs to an earlier sending (an authentication round).
    exchange->head_done_ = false;
    if (!exchange->request_.repeatable && exchange->attempts_ > 0 && !exchange->answered_) {
        exchange->resend_refused_ = true;
        return CURL_PREREQFUNC_ABORT;
    }
    ++exchange->attempts_;
    exchange->answered_ = false;
    return CURL_PREREQFUNC_OK;
}

std::size_t Exchange::on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* exchange = static_cast<Exchange*>(self);
    exchange->answered_ = true;
    const std::string_view line(data, size * count);
    exchange->header_line(line);
    // The empty line ends a head; a streamed 2xx answer's head goes to the caller at once, since its
    // body may not begin for a long time. Any other count than size * count ends the transfer.
    if (trim(line).empty() && !exchange->head_complete()) return 0;
    return size * count;
}

std::size_t Exchange::on_body(char* data, std::size_t size, std::size_t count, void* self) {
    const std::size_t n = size * count;
    // Any other count than n makes curl end the transfer with CURLE_WRITE_ERROR.
    return static_cast<Exchange*>(self)->body_bytes(std::string_view(data, n)) ? n : 0;
}

void Exchange::header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
        // A new answer begins: an interim 1xx, a redirect being followed or an authentication round
        // came before. Only the last answer's head and body are kept.
        response_.status = parse_status(trim(line));
        response_.headers.clear();
        response_.body.clear();
        response_.body_cut = false;
        lines_.reset();
        head_done_ = false;
        declared_length_.reset();
        error_body_kept_ = 0;
        error_body_dropped_ = 0;
        return;
    }
    const bool folded = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    line = trim(line);
    if (line.empty()) return;
    if (folded) {
        // RFC 9112 section 5.2: obsolete line folding is replaced by a space.
        if (!response_.headers.empty()) {
            std::string& value = response_.headers.back().value;
            value += value.empty() ? "" : " ";
            value += line;
        }
        return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (same_ignoring_case(name, "Content-Length") && !streaming()) {
        std::uint64_t length = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (ec == std::errc{} && end == value.data() + value.size()) {
            declared_length_ = length;
            // One allocation for the whole body instead of a doubling series, each copying what came
            // before and touching fresh pages; not for an error body, of which only a part is kept. A
            // declared length over the bound is refused when the head ends, before any body.
            if (length <= request_.max_response_bytes && !reading_error_body())
                response_.body.reserve(static_cast<std::size_t>(length));
        }
    }
    response_.headers.push_back(Header{std::string(name), std::string(value)});
}

bool Exchange::reading_error_body() const {
    return static_cast<bool>(request_.error_body_bytes) && response_.status / 100 != 2;
}

bool Exchange::head_complete() {
    // An interim answer (100 Continue) has no body; the final one follows.
    if (response_.status >= 200) {
        head_done_ = true;
        if (reading_error_body()) {
            error_body_kept_ = request_.error_body_bytes(response_.status);
        } else if (!streaming() && request_.method != "HEAD" && response_.status != 204 &&
                   response_.status != 304 && declared_length_ &&
                   *declared_length_ > request_.max_response_bytes) {
            stop_ = Stop::too_large;
            return false;
        }
    }
    if (!streaming() || !on_head_ || response_.status / 100 != 2 || head_delivered_) return true;
    head_delivered_ = true;
    if (on_head_(response_)) return true;
    stop_ = Stop::by_caller;
    return false;
}

bool Exchange::body_bytes(std::string_view bytes) {
    if (request_.received_bytes) request_.received_bytes->fetch_add(bytes.size(), std::memory_order_relaxed);
    if (stop_ != Stop::none) return false;
    if (reading_error_body()) return error_body_bytes(bytes);
    if (streaming() && response_.status / 100 == 2) {
        if (!lines_) lines_.emplace(request_.max_response_bytes);
        // The lines ended before an overlong one are delivered before the failure.
        const bool fits = lines_->feed(bytes);
        while (auto line = lines_->next()) {
            if (!on_line_(*line)) {
                stop_ = Stop::by_caller;
                return false;
            }
        }
        if (!fits) {
            stop_ = Stop::too_large;
            return false;
        }
        return true;
    }
    if (response_.body.size() + bytes.size() > request_.max_response_bytes) {
        stop_ = Stop::too_large;
        return false;
    }
    response_.body.append(bytes);
    return true;
}

bool Exchange::error_body_bytes(std::string_view bytes) {
    const std::uint64_t room =
        error_body_kept_ > response_.body.size() ? error_body_kept_ - response_.body.size() : 0;
    const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size()));
    response_.body.append(bytes.substr(0, kept));
    if (kept == bytes.size()) return true;
    response_.body_cut = true;
    error_body_dropped_ += bytes.size() - kept;
    if (error_body_dropped_ <= dropped_error_body_bytes) return true;
    stop_ = Stop::rest_dropped;
    return false;
}

std::expected<Response, HttpError> Exchange::finish(CURL* easy, CURLcode code) {
    if (resend_refused_)
        return std::unexpected(
            HttpError{.kind = ErrorKind::outcome_unknown,
                      .detail = "the connection closed after the request was sent and before any answer; "
                                "the request is not sent again"});
    if (stop_ == Stop::too_large || code == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(HttpError::too_large(request_.max_response_bytes));
    if (stop_ == Stop::by_caller || stop_ == Stop::rest_dropped) return std::move(response_);
    if (code != CURLE_OK && head_done_ && reading_error_body()) {
        // The answer is there: its status stands, whatever became of the rest of its body.
        response_.body_cut = true;
        return std::move(response_);
    }
    if (code != CURLE_OK) {
        HttpError error = error_from_curl(code, error_text_.c_str());
        if (head_done_) error.status = response_.status;
        // A broken connection or a garbled answer after (part of) the request went out: for a request
        // that must not run twice, what the server did is unknown, and the caller has to know that.
        long sent = 0;
        if (!request_.repeatable &&
            (error.kind == ErrorKind::transfer || error.kind == ErrorKind::malformed) &&
            curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent > 0)
            error.kind = ErrorKind::outcome_unknown;
        return std::unexpected(std::move(error));
    }
    long status = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status != 0)
        response_.status = static_cast<int>(status);
    if (lines_) {
        if (auto rest = lines_->finish()) on_line_(*rest);
    }
    return std::move(response_);
}

HttpError error_from_curl(CURLcode code, std::string_view text) {
    std::string detail = text.empty() ? std::string(curl_easy_strerror(code)) : std::string(text);
    const auto error = [&detail, code](ErrorKind kind) {
        return HttpError{.kind = kind, .detail = std::move(detail), .library_code = static_cast<int>(code)};
    };
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return error(ErrorKind::connect);
        case CURLE_OPERATION_TIMEDOUT:
            return error(ErrorKind::timeout);
        // OpenSSL reports an untrusted chain, an expired certificate and a host-name mismatch alike as a
        // failed peer verification; a pinned-key mismatch or a bad issuer are certificate problems too.
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return error(ErrorKind::certificate);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_USE_SSL_FAILED:
            return error(ErrorKind::tls);
        case CURLE_FILESIZE_EXCEEDED:
            return error(ErrorKind::too_large);
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return error(ErrorKind::malformed);
        case CURLE_URL_MALFORMAT:
            return error(ErrorKind::invalid_request);
        case CURLE_ABORTED_BY_CALLBACK:
            return error(ErrorKind::cancelled);
        default:
            return error(ErrorKind::transfer);
    }
}

}  // namespace quorvane::http::detail
