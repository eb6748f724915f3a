#include <quorvane/dns/system_resolver.hpp>

#include <quorvane/runtime/blocking.hpp>

#include <asio/ip/address.hpp>

extern "C" {
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
}

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

namespace quorvane::dns {

namespace {

// A name written in a DNS answer as text: without trailing dots, the root name as ".".
std::string without_trailing_dots(std::string name) {
    while (!name.empty() && name.back() == '.')
        name.pop_back();
    return name.empty() ? std::string(".") : name;
}

std::expected<std::vector<asio::ip::tcp::endpoint>, DnsError> lookup_addresses(const std::string& host,
                                                                               std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
    addrinfo* list = nullptr;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (status != 0) {
        switch (status) {
            case EAI_NONAME:
                return std::unexpected(DnsError{DnsError::Code::no_such_name, "No such DNS name: " + host});
            case EAI_NODATA:
                return std::vector<asio::ip::tcp::endpoint>{};
            case EAI_AGAIN:
            case EAI_FAIL:
                return std::unexpected(
                    DnsError{DnsError::Code::server_failure, "DNS server failed or did not answer: " + host});
            default:
                return std::unexpected(DnsError{DnsError::Code::failed, "DNS query failed: " + host + " (" +
                                                                            ::gai_strerror(status) + ")"});
        }
    }
    std::vector<asio::ip::tcp::endpoint> endpoints;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        asio::ip::tcp::endpoint endpoint;
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            asio::ip::address_v4::bytes_type bytes{};
            std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
            endpoint = {asio::ip::address_v4(bytes), port};
        } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            asio::ip::address_v6::bytes_type bytes{};
            std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
            endpoint = {asio::ip::address_v6(bytes, in6->sin6_scope_id), port};
        } else {
            continue;
        }
        if (std::ranges::find(endpoints, endpoint) == endpoints.end()) endpoints.push_back(endpoint);
    }
    ::freeaddrinfo(list);
    return endpoints;
}

// A resolver state for one query, closed on every way out.
class ResolverState {
  public:
    ResolverState() = default;
    ResolverState(const ResolverState&) = delete;
    ResolverState& operator=(const ResolverState&) = delete;
    ~ResolverState() {
        if (open_) ::res_nclose(&state_);
    }

    [[nodiscard]] bool open() {
        open_ = ::res_ninit(&state_) == 0;
        return open_;
    }
    [[nodiscard]] res_state get() { return &state_; }

  private:
    struct __res_state state_ {};
    bool open_ = false;
};

// Puts `servers` in place of the configured nameservers. An IPv6 nameserver of resolv.conf lives in a
// glibc-allocated side table that takes precedence over nsaddr_list, so the slots we fill are cleared
// there, the way res_nclose would free them.
bool set_servers(res_state state, const std::vector<asio::ip::udp::endpoint>& servers) {
    if (servers.size() > MAXNS) return false;
    for (const auto& server : servers) {
        if (!server.address().is_v4()) return false;
    }
    for (std::size_t i = 0; i < servers.size(); ++i) {
        if (state->_u._ext.nsaddrs[i] != nullptr) {
            std::free(state->_u._ext.nsaddrs[i]);
            state->_u._ext.nsaddrs[i] = nullptr;
        }
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(servers[i].port());
        const auto bytes = servers[i].address().to_v4().to_bytes();
        std::memcpy(&in.sin_addr, bytes.data(), bytes.size());
        state->nsaddr_list[i] = in;
    }
    state->nscount = static_cast<int>(servers.size());
    return true;
}

}  // namespace

asio::awaitable<std::expected<std::vector<asio::ip::tcp::endpoint>, DnsError>> resolve_host(
    std::string host, std::uint16_t port) {
    std::error_code ec;
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec) co_return std::vector<asio::ip::tcp::endpoint>{{literal, port}};
    if (host.empty() || host.find('\0') != std::string::npos) {
        co_return std::unexpected(DnsError{DnsError::Code::bad_name, "Invalid DNS name: " + host});
    }
    // Both named apart from the co_await (GCC 12.2 destroys temporaries of such an expression twice).
    auto lookup = [host, port] { return lookup_addresses(host, port); };
    DnsError lost{DnsError::Code::failed, "DNS worker stopped"};
    co_return co_await rt::blocking_or(std::move(lookup), std::move(lost));
}

std::expected<std::vector<SrvRecord>, DnsError> query_srv_blocking(const std::string& name,
                                                                   const SystemResolverOptions& options) {
    if (name.empty() || name.find('\0') != std::string::npos) {
        return std::unexpected(DnsError{DnsError::Code::bad_name, "Invalid DNS name: " + name});
    }
    ResolverState state;
    if (!state.open()) {
        return std::unexpected(
            DnsError{DnsError::Code::bad_configuration, "Could not read the DNS configuration"});
    }
    res_state res = state.get();
    if (!options.servers.empty() && !set_servers(res, options.servers)) {
        return std::unexpected(DnsError{DnsError::Code::bad_configuration,
                                        "Unusable DNS configuration (IPv4 servers only, at most 3)"});
    }
    if (options.timeout_seconds > 0) res->retrans = options.timeout_seconds;
    if (options.attempts > 0) res->retry = options.attempts;

    std::array<unsigned char, 4096> buffer{};
    const int length = ::res_nquery(res, name.c_str(), ns_c_in, ns_t_srv, buffer.data(), buffer.size());
    if (length < 0) {
        switch (res->res_h_errno) {
            case HOST_NOT_FOUND:
                return std::unexpected(DnsError{DnsError::Code::no_such_name, "No such DNS name: " + name});
            case NO_DATA:
                return std::vector<SrvRecord>{};
            default:
                return std::unexpected(
                    DnsError{DnsError::Code::server_failure, "DNS server failed or did not answer: " + name});
        }
    }
    const auto bad_answer = [&name] {
        return std::unexpected(DnsError{DnsError::Code::bad_answer, "Malformed DNS answer: " + name});
    };
    // An answer longer than the buffer arrives cut off, and decoding it then fails.
    const int used = std::min<int>(length, static_cast<int>(buffer.size()));
    ns_msg message{};
    if (::ns_initparse(buffer.data(), used, &message) < 0) return bad_answer();
    std::vector<SrvRecord> records;
    for (int i = 0; i < ns_msg_count(message, ns_s_an); ++i) {
        ns_rr rr{};
        if (::ns_parserr(&message, ns_s_an, i, &rr) < 0) return bad_answer();
        if (ns_rr_type(rr) != ns_t_srv || ns_rr_class(rr) != ns_c_in) continue;
        const unsigned char* rdata = ns_rr_rdata(rr);
        // RFC 2782: priority, weight and port (16 bits each) and then the target name.
        if (ns_rr_rdlen(rr) < 7) return bad_answer();
        std::array<char, NS_MAXDNAME> target{};
        if (::dn_expand(ns_msg_base(message), ns_msg_end(message), rdata + 6, target.data(),
                        static_cast<int>(target.size())) < 0) {
            return bad_answer();
        }
        records.push_back(
            {static_cast<std::uint16_t>(ns_get16(rdata)), static_cast<std::uint16_t>(ns_get16(rdata + 2)),
             static_cast<std::uint16_t>(ns_get16(rdata + 4)), without_trailing_dots(target.data())});
    }
    return records;
}

}  // namespace quorvane::dns
