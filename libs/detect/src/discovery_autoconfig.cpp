#include <quorvane/detect/discovery.hpp>

#include <quorvane/dns/records.hpp>
#include <quorvane/url/url.hpp>
#include <quorvane/xml/tree.hpp>

#include <fmt/format.h>

#include <charconv>

namespace quorvane::detect::discovery {

namespace {

using contracts::AccountKind;

constexpr std::string_view xml_space = " \t\r\n";

std::string_view trim_xml(std::string_view text) {
    const auto first = text.find_first_not_of(xml_space);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(xml_space);
    return text.substr(first, last - first + 1);
}

// The document's servers, each item present exactly once; nothing when any server lacks one.
struct Provider {
    std::vector<Server> incoming;
    std::vector<Server> outgoing;
};

std::optional<std::uint16_t> read_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint16_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<Server> read_server(const xml::Element& element) {
    Server server;
    const std::string* type = element.attribute("", "type");
    if (type == nullptr) return std::nullopt;
    server.type = *type;
    auto only = [&element](std::string_view name) -> std::optional<std::string> {
        const auto found = element.children_named("", name);
        if (found.size() != 1) return std::nullopt;
        return std::string(trim_xml(found.front()->text));
    };
    auto hostname = only("hostname");
    auto port = only("port");
    auto socket_type = only("socketType");
    auto username = only("username");
    if (!hostname || !port || !socket_type || !username) return std::nullopt;
    auto number = read_port(*port);
    if (!number) return std::nullopt;
    server.hostname = std::move(*hostname);
    server.port = *number;
    server.socket_type = std::move(*socket_type);
    server.username = std::move(*username);
    return server;
}

std::optional<std::vector<Provider>> read_config(std::string_view document) {
    xml::Limits limits;
    limits.max_bytes = max_document_bytes;
    auto root = xml::parse_document(document, limits);
    if (!root) return std::nullopt;
    std::vector<Provider> providers;
    for (const auto* provider_element : root->children_named("", "emailProvider")) {
        Provider provider;
        for (const auto& child : provider_element->children) {
            const bool incoming = child.is("", "incomingServer");
            if (!incoming && !child.is("", "outgoingServer")) continue;
            auto server = read_server(child);
            if (!server) return std::nullopt;
            (incoming ? provider.incoming : provider.outgoing).push_back(std::move(*server));
        }
        providers.push_back(std::move(provider));
    }
    if (providers.empty()) return std::nullopt;
    return providers;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) return true;
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        if (byte == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

bool admits(std::optional<AccountKind> kind, std::string_view type) {
    if (!kind) return type == "imap" || type == "pop3";
    if (*kind == AccountKind::Imap) return type == "imap";
    return type == "pop3";
}

}  // namespace

std::array<std::string, 3> autoconfig_urls(std::string_view domain) {
    return {fmt::format("https://autoconfig.{}/mail/config-v1.1.xml", domain),
            fmt::format("https://{}/.well-known/autoconfig/mail/config-v1.1.xml", domain),
            fmt::format("https://{}/mail/config-v1.1.xml", domain)};
}

std::optional<std::string> server_url(std::string_view type, const Server& server) {
    std::string scheme;
    if (server.socket_type == "STARTTLS")
        scheme = fmt::format("{}+starttls", type);
    else if (server.socket_type == "SSL")
        scheme = fmt::format("{}s", type);
    else
        return std::nullopt;
    if (server.port == 0) return std::nullopt;
    if (!dns::is_host_name(server.hostname)) return std::nullopt;
    auto parsed = url::Url::parse(fmt::format("{}://{}:{}", scheme, server.hostname, server.port));
    if (!parsed) return std::nullopt;
    std::string text = parsed->href();
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

std::optional<AccountProposal> parse_kind(std::string_view email, std::string_view document,
                                          std::optional<AccountKind> kind) {
    if (document.size() > max_document_bytes) return std::nullopt;
    if (document.find("<!DOCTYPE") != std::string_view::npos ||
        document.find("<!ENTITY") != std::string_view::npos) {
        return std::nullopt;
    }
    const auto mail_domain = dns::email_domain(email);
    if (!mail_domain) return std::nullopt;
    const auto providers = read_config(document);
    if (!providers) return std::nullopt;
    const auto at = email.find('@');
    const std::string local(email.substr(0, at));
    auto user = [&](const Server& server) {
        std::string name = replace_all(server.username, "%EMAILADDRESS%", email);
        name = replace_all(std::move(name), "%EMAILLOCALPART%", local);
        return replace_all(std::move(name), "%EMAILDOMAIN%", *mail_domain);
    };
    for (const auto& provider : *providers) {
        const Server* incoming = nullptr;
        std::string incoming_url;
        int best_rank = 4;
        for (const auto& server : provider.incoming) {
            if (!admits(kind, server.type)) continue;
            auto url = server_url(server.type, server);
            if (!url) continue;
            const int rank = (server.type != "imap" ? 2 : 0) + (server.socket_type != "SSL" ? 1 : 0);
            if (rank < best_rank) {
                best_rank = rank;
                incoming = &server;
                incoming_url = std::move(*url);
            }
        }
        if (incoming == nullptr) continue;
        const Server* outgoing = nullptr;
        std::string outgoing_url;
        for (const auto& server : provider.outgoing) {
            if (server.type != "smtp") continue;
            auto url = server_url("smtp", server);
            if (!url) continue;
            if (outgoing == nullptr || (outgoing->socket_type != "SSL" && server.socket_type == "SSL")) {
                outgoing = &server;
                outgoing_url = std::move(*url);
            }
        }
        if (outgoing == nullptr) continue;
        const std::string username = user(*incoming);
        if (username.empty() || has_control(username) || username != user(*outgoing)) continue;
        const bool imap = incoming->type == "imap";
        return AccountProposal{.settings = {.kind = imap ? AccountKind::Imap : AccountKind::Pop3,
                                            .email = std::string(email),
                                            .display_name = std::string(email),
                                            .colour = std::string(discovery_dns::colour),
                                            .sync_window = contracts::SyncWindow::All{},
                                            .endpoints = {{imap ? "imap_url" : "pop3_url", incoming_url},
                                                          {"smtp_url", outgoing_url}}},
                               .username = username};
    }
    return std::nullopt;
}

}  // namespace quorvane::detect::discovery
