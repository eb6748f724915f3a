#include "quorvane/testing/dav_peer.hpp"

#include <quorvane/text/base64.hpp>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

namespace quorvane::testing {

std::string DavPeer::url(std::string_view path) const {
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return base_url + std::string(path);
}

std::expected<DavPeer, std::string> parse_peer_env(std::string_view text) {
    std::map<std::string, std::string, std::less<>> values;
    std::size_t number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos)
            return std::unexpected(fmt::format("peer.env line {} has no '='", number));
        values.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }

    DavPeer peer;
    const std::array<std::pair<const char*, std::string*>, 5> fields{{
        {"base_url", &peer.base_url},
        {"user", &peer.user},
        {"password", &peer.password},
        {"addressbook", &peer.addressbook},
        {"calendar", &peer.calendar},
    }};
    for (const auto& [key, field] : fields) {
        const auto found = values.find(std::string_view(key));
        if (found == values.end()) return std::unexpected(fmt::format("peer.env has no '{}'", key));
        *field = found->second;
    }
    const bool http = peer.base_url.starts_with("http://") || peer.base_url.starts_with("https://");
    if (!http || !peer.base_url.ends_with('/'))
        return std::unexpected(std::string("peer.env base_url must be http(s) and end in '/'"));
    return peer;
}

std::expected<DavPeer, std::string> load_dav_peer(const char* variable) {
    const char* dir = std::getenv(variable);
    if (dir == nullptr || *dir == '\0')
        return std::unexpected(fmt::format(
            "{} is not set; run this test through ctest, whose peer fixture starts the server", variable));
    const std::string path = std::string(dir) + "/peer.env";
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("cannot read {}", path));
    std::ostringstream text;
    text << in.rdbuf();
    return parse_peer_env(text.str());
}

DavClient::DavClient(DavPeer peer, asio::any_io_executor executor)
    : peer_(std::move(peer)), client_(std::move(executor)) {}

http::Request DavClient::request(std::string method, std::string_view path) const {
    const std::string credentials = peer_.user + ":" + peer_.password;
    http::Request r{.method = std::move(method), .url = peer_.url(path)};
    r.headers.push_back(
        {"Authorization", "Basic " + text::base64_encode(credentials, text::Base64Alphabet::standard,
                                                         text::Base64Padding::with)});
    // Generous: the server is local, but the sanitizer builds and a loaded machine are slow. A hang
    // still ends the test instead of the CTest time-out.
    r.connect_timeout = std::chrono::seconds(20);
    r.total_timeout = std::chrono::seconds(60);
    return r;
}

asio::awaitable<std::expected<http::Response, http::HttpError>> DavClient::put(
    std::string path, std::string body, std::string content_type) const {
    http::Request r = request("PUT", path);
    r.headers.push_back({"Content-Type", std::move(content_type)});
    r.body = std::move(body);
    const http::Client client = client_;  // shares the pool; the frame no longer needs this object
    co_return co_await client.send(std::move(r));
}

asio::awaitable<std::expected<http::Response, http::HttpError>> DavClient::get(std::string path) const {
    const http::Client client = client_;
    co_return co_await client.send(request("GET", path));
}

asio::awaitable<std::expected<http::Response, http::HttpError>> DavClient::remove(std::string path) const {
    const http::Client client = client_;
    co_return co_await client.send(request("DELETE", path));
}

namespace {

std::string failure(std::string_view method, std::string_view path, const http::HttpError& error) {
    return fmt::format("{} {}: {} ({})", method, path, error.message(), error.detail);
}

std::string failure(std::string_view method, std::string_view path, const http::Response& response) {
    return fmt::format("{} {} answered {}: {}", method, path, response.status, response.body);
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> DavClient::store_and_fetch(
    std::string path, std::string body, std::string content_type) const {
    const DavClient self = *this;  // the frame keeps its own copy; copies share the connection pool
    auto put = co_await self.put(path, std::move(body), std::move(content_type));
    if (!put) co_return std::unexpected(failure("PUT", path, put.error()));
    if (put->status != 201 && put->status != 204) co_return std::unexpected(failure("PUT", path, *put));
    auto get = co_await self.get(path);
    if (!get) co_return std::unexpected(failure("GET", path, get.error()));
    if (get->status != 200) co_return std::unexpected(failure("GET", path, *get));
    co_return std::move(get->body);
}

asio::awaitable<std::expected<void, std::string>> DavClient::delete_resource(std::string path) const {
    const DavClient self = *this;
    auto deleted = co_await self.remove(path);
    if (!deleted) co_return std::unexpected(failure("DELETE", path, deleted.error()));
    if (deleted->status != 200 && deleted->status != 204)
        co_return std::unexpected(failure("DELETE", path, *deleted));
    co_return std::expected<void, std::string>{};
}

}  // namespace quorvane::testing
