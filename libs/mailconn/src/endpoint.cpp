#include "quorvane/mailconn/endpoint.hpp"

#include <quorvane/text/utf8.hpp>
#include <quorvane/url/url.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <utility>

namespace quorvane::mailconn::connection {
namespace {

using contracts::ProviderError;

constexpr std::string_view text_invalid_address = "Invalid mail server address";
constexpr std::string_view text_unsupported_type = "Unsupported mail connection type";
constexpr std::string_view text_unsupported_protocol = "Unsupported mail protocol";
constexpr std::string_view text_path_or_sign_in = "Enter a server hostname without a path or sign-in details";
constexpr std::string_view text_invalid_hostname = "Enter a valid server hostname";
constexpr std::string_view text_host_only = "Enter only the server hostname, optionally followed by a port";
constexpr std::string_view text_port_range = "Server port must be between 1 and 65535";
constexpr std::string_view text_both_servers = "Enter both incoming and outgoing server hostnames";

std::unexpected<ProviderError> invalid(std::string_view text) {
    return std::unexpected(ProviderError::invalid(std::string(text)));
}

struct Candidate {
    std::uint16_t port;
    Security security;
};

// The usual ports of each protocol and mode, in the order a host without a port is tried.
constexpr std::array<Candidate, 3> imap_candidates{
    {{993, Security::ImplicitTls}, {143, Security::StartTls}, {143, Security::Plain}}};
constexpr std::array<Candidate, 3> pop3_candidates{
    {{995, Security::ImplicitTls}, {110, Security::StartTls}, {110, Security::Plain}}};
constexpr std::array<Candidate, 4> smtp_candidates{{{465, Security::ImplicitTls},
                                                    {587, Security::StartTls},
                                                    {25, Security::StartTls},
                                                    {25, Security::Plain}}};

bool is_known_protocol(std::string_view protocol) {
    return protocol == "imap" || protocol == "pop3" || protocol == "smtp";
}

std::uint16_t default_port(std::string_view protocol, Security security) {
    if (protocol == "imap") return security == Security::ImplicitTls ? 993 : 143;
    if (protocol == "pop3") return security == Security::ImplicitTls ? 995 : 110;
    switch (security) {
        case Security::ImplicitTls:
            return 465;
        case Security::StartTls:
            return 587;
        case Security::Plain:
            return 25;
    }
    return 25;
}

bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The host of a parsed URL as an endpoint holds it, after the checks every address passes:
// nothing but a host and a port, and a host that is not empty.
std::expected<std::string, ProviderError> checked_host(const url::Url& u) {
    const std::string path = u.path();
    if (!u.username().empty() || !u.password().empty() || u.query() || u.fragment() ||
        !(path.empty() || path == "/") || u.port() == std::uint16_t{0}) {
        return invalid(text_path_or_sign_in);
    }
    const auto& host = u.host();
    if (host.kind == url::HostKind::none || host.kind == url::HostKind::empty || host.text.empty())
        return invalid(text_invalid_hostname);
    if (host.kind == url::HostKind::ipv6 && host.text.size() >= 2 && host.text.front() == '[')
        return host.text.substr(1, host.text.size() - 2);
    return host.text;
}

std::optional<std::string> lookup(const contracts::AccountSettings& settings, const std::string& key) {
    const auto it = settings.endpoints.find(key);
    if (it == settings.endpoints.end()) return std::nullopt;
    return it->second;
}

std::expected<ConnectionPlans, ProviderError> host_form_plans(std::string_view raw, std::string_view protocol,
                                                              bool allow_unencrypted) {
    // Control characters first, so that a tab or line feed reads as a bad host rather than as
    // white space inside the value.
    for (std::string_view rest = raw; !rest.empty();) {
        const auto c = text::decode_next(rest);
        if (!c || is_control(*c)) return invalid(text_invalid_hostname);
    }
    const std::string_view value = text::trim_white_space(raw);
    if (value.empty()) return invalid(text_host_only);
    for (std::string_view rest = value; !rest.empty();) {
        const auto c = text::decode_next(rest);
        if (!c || text::is_unicode_white_space(*c)) return invalid(text_host_only);
    }
    if (value.find_first_of("/?#@\\") != std::string_view::npos) return invalid(text_host_only);

    // A port only when the text after the last colon is digits: "host:" and "[::1]" carry none.
    std::optional<std::uint16_t> port;
    if (const auto colon = value.rfind(':'); colon != std::string_view::npos) {
        const std::string_view digits = value.substr(colon + 1);
        const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                               [](char c) { return c >= '0' && c <= '9'; });
        if (all_digits) {
            if (digits.find_first_not_of('0') == std::string_view::npos) return invalid(text_port_range);
            std::uint16_t parsed = 0;
            const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
            // Above 65535 the URL parser refuses it below, with the host text.
            if (ec == std::errc{} && end == digits.data() + digits.size()) port = parsed;
        }
    }
    const std::string text = "https://" + std::string(value) + "/";
    auto parsed = url::Url::parse(text);
    if (!parsed) return invalid(text_invalid_hostname);
    auto host = checked_host(*parsed);
    if (!host) return std::unexpected(host.error());
    if (!is_known_protocol(protocol)) return invalid(text_unsupported_protocol);

    std::span<const Candidate> candidates;
    if (protocol == "imap") candidates = imap_candidates;
    if (protocol == "pop3") candidates = pop3_candidates;
    if (protocol == "smtp") candidates = smtp_candidates;
    ConnectionPlans out{.allow_unencrypted = allow_unencrypted};
    for (const auto& candidate : candidates) {
        Endpoint e{.host = *host, .port = port.value_or(candidate.port), .security = candidate.security};
        if (std::find(out.endpoints.begin(), out.endpoints.end(), e) == out.endpoints.end())
            out.endpoints.push_back(std::move(e));
    }
    return out;
}

}  // namespace

std::string Endpoint::url(std::string_view protocol) const {
    std::string out(protocol);
    if (security == Security::ImplicitTls) out += 's';
    if (security == Security::StartTls) out += "+starttls";
    out += "://";
    if (host.find(':') != std::string::npos) {
        out += '[';
        out += host;
        out += ']';
    } else {
        out += host;
    }
    out += ':';
    out += std::to_string(port);
    return out;
}

std::expected<Endpoint, ProviderError> endpoint(std::string_view url, std::string_view protocol) {
    auto parsed = url::Url::parse(url);
    if (!parsed) return invalid(text_invalid_address);
    // The scheme is tested before the protocol, so an unknown protocol whose scheme matches still
    // reaches the protocol check.
    const std::string& scheme = parsed->scheme();
    Security security;
    if (scheme == std::string(protocol) + "s") {
        security = Security::ImplicitTls;
    } else if (scheme == std::string(protocol) + "+starttls") {
        security = Security::StartTls;
    } else if (scheme == protocol) {
        security = Security::Plain;
    } else {
        return invalid(text_unsupported_type);
    }
    if (!is_known_protocol(protocol)) return invalid(text_unsupported_protocol);
    auto host = checked_host(*parsed);
    if (!host) return std::unexpected(host.error());
    return Endpoint{.host = std::move(*host),
                    .port = parsed->port().value_or(default_port(protocol, security)),
                    .security = security};
}

std::expected<ConnectionPlans, ProviderError> plans(const contracts::AccountSettings& settings,
                                                    std::string_view protocol) {
    const bool allow = setting_enabled(lookup(settings, std::string(contracts::endpoint::allow_unencrypted)));
    if (const auto host = lookup(settings, std::string(protocol) + "_host"))
        return host_form_plans(*host, protocol, allow);
    if (const auto url = lookup(settings, std::string(protocol) + "_url")) {
        auto e = endpoint(*url, protocol);
        if (!e) return std::unexpected(e.error());
        if (e->security == Security::Plain && !allow)
            return std::unexpected(
                ProviderError::insecure_connection(protocol == "smtp" ? "SMTP" : "incoming mail"));
        return ConnectionPlans{.endpoints = {std::move(*e)}, .allow_unencrypted = allow};
    }
    return invalid(text_both_servers);
}

}  // namespace quorvane::mailconn::connection

namespace quorvane::mailconn {

bool setting_enabled(const std::optional<std::string>& value) {
    return value && *value == "true";
}

}  // namespace quorvane::mailconn
