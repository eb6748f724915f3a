#include "quorvane/jmap/session.hpp"

#include "quorvane/jmap/wire.hpp"

#include <quorvane/text/utf8.hpp>

#include <string>

namespace quorvane::jmap {

namespace session {

ProviderError protocol(std::string_view text) {
    return ProviderError::invalid(std::string(text));
}

std::expected<url::Url, ProviderError> https_url(std::string_view text) {
    auto parsed = url::Url::parse(text);
    if (!parsed) return std::unexpected(protocol("Invalid HTTPS endpoint"));
    const bool has_host =
        parsed->host().kind != url::HostKind::none && parsed->host().kind != url::HostKind::empty;
    if (parsed->scheme() != "https" || !has_host || !parsed->username().empty() ||
        !parsed->password().empty() || parsed->fragment().has_value())
        return std::unexpected(
            protocol("Endpoints must use HTTPS without embedded credentials or fragments"));
    return std::move(*parsed);
}

std::expected<url::Url, ProviderError> expand_template(std::string_view template_text,
                                                       const Parameters& parameters) {
    if (template_text.size() > max_template_bytes)
        return std::unexpected(protocol("JMAP URL template is too long"));
    std::string out;
    out.reserve(template_text.size());
    std::string_view rest = template_text;
    for (;;) {
        const auto open = rest.find('{');
        if (open == std::string_view::npos) {
            out += rest;
            break;
        }
        out += rest.substr(0, open);
        const auto close = rest.find('}', open + 1);
        if (close == std::string_view::npos) return std::unexpected(protocol("Invalid JMAP URL template"));
        const std::string_view name = rest.substr(open + 1, close - open - 1);
        const auto* found = [&]() -> const std::pair<std::string_view, std::string_view>* {
            for (const auto& p : parameters)
                if (p.first == name) return &p;
            return nullptr;
        }();
        if (!found) return std::unexpected(protocol("Unknown JMAP URL template parameter"));
        constexpr char hex[] = "0123456789ABCDEF";
        for (unsigned char c : found->second) {
            const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
            if (plain) {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 0xF];
            }
        }
        rest = rest.substr(close + 1);
    }
    // Braces can only have come from the template's literal text: a malformed template.
    if (out.find_first_of("{}") != std::string::npos)
        return std::unexpected(protocol("Invalid JMAP URL template"));
    return https_url(out);
}

std::expected<void, ProviderError> check_origin(const std::vector<url::Origin>& trusted,
                                                const url::Url& url) {
    const auto origin = url.origin();
    if (url.scheme() == "https" && origin) {
        for (const auto& t : trusted)
            if (t == *origin) return {};
    }
    return std::unexpected(protocol("JMAP endpoint origin is not configured as trusted"));
}

std::expected<std::uint64_t, ProviderError> limit(const json::Value& core_capability, std::string_view name) {
    const auto* member = core_capability.find(name);
    // Only a plain integer counts: 1.0e7 and "10000000" are read as floating or text and refused.
    if (member == nullptr || !member->is_u64() || *member->as_u64() == 0)
        return std::unexpected(protocol("Invalid JMAP server limits"));
    return *member->as_u64();
}

}  // namespace session

using session::protocol;

std::expected<Session, ProviderError> Session::parse(const json::Value& resource, const url::Url& session_url,
                                                     const contracts::AccountSettings& settings) {
    auto wire = WireSession::decode(resource);
    if (!wire) return std::unexpected(protocol("Malformed JMAP session"));

    const auto core = wire->capabilities.find(capability::core);
    if (core == wire->capabilities.end()) return std::unexpected(protocol("JMAP core capability is missing"));

    const auto primary = wire->primaryAccounts.find(std::string(capability::mail));
    if (primary == wire->primaryAccounts.end())
        return std::unexpected(ProviderError::unsupported("JMAP mail account"));
    const std::string& account_id = primary->second;

    const auto account = wire->accounts.find(account_id);
    if (account == wire->accounts.end()) return std::unexpected(protocol("JMAP primary account is missing"));

    if (!wire->capabilities.contains(capability::mail) ||
        !account->second.accountCapabilities.contains(capability::mail))
        return std::unexpected(ProviderError::unsupported("JMAP mail"));

    if (account_id.empty() || account_id.size() > 255 || wire->state.size() > 4096)
        return std::unexpected(protocol("Invalid JMAP account or session state"));

    std::vector<url::Origin> trusted;
    if (auto origin = session_url.origin()) trusted.push_back(*origin);
    for (std::string_view key :
         {endpoint::jmap_api, endpoint::jmap_upload, endpoint::jmap_download, endpoint::jmap_events}) {
        const auto configured = settings.endpoints.find(std::string(key));
        if (configured == settings.endpoints.end()) continue;
        auto checked = session::https_url(configured->second);
        if (!checked) return std::unexpected(checked.error());
        if (auto origin = checked->origin()) trusted.push_back(*origin);
    }

    std::uint64_t limits[4] = {};
    const std::string_view names[4] = {"maxSizeUpload", "maxSizeRequest", "maxObjectsInGet",
                                       "maxObjectsInSet"};
    for (int i = 0; i < 4; ++i) {
        auto value = session::limit(core->second, names[i]);
        if (!value) return std::unexpected(value.error());
        limits[i] = *value;
    }

    auto api = session::https_url(wire->apiUrl);
    if (!api) return std::unexpected(api.error());

    Session built(std::move(*api));
    built.account_id = account_id;
    built.state = wire->state;
    built.upload_template = wire->uploadUrl;
    built.download_template = wire->downloadUrl;
    built.event_template = wire->eventSourceUrl;
    built.trusted_origins = std::move(trusted);
    built.max_size_upload = limits[0];
    built.max_size_request = limits[1];
    built.max_objects_in_get = std::min(limits[2], max_objects_cap);
    built.max_objects_in_set = std::min(limits[3], max_objects_cap);
    built.capabilities = wire->capabilities;
    built.account_capabilities = account->second.accountCapabilities;
    built.read_only = account->second.isReadOnly;

    if (auto ok = session::check_origin(built.trusted_origins, built.api_url); !ok)
        return std::unexpected(ok.error());
    // Every template must expand now, so that a broken one fails the sign-in, not a later transfer.
    if (auto u = built.upload_url(); !u) return std::unexpected(u.error());
    if (auto d = built.download_url("validation", "message.eml", "message/rfc822"); !d)
        return std::unexpected(d.error());
    if (auto e = built.event_url(); !e) return std::unexpected(e.error());
    return built;
}

bool Session::supports(std::string_view name) const {
    if (!capabilities.contains(name)) return false;
    if (name == capability::core) return true;
    return account_capabilities.contains(name);
}

bool Session::supports_delivery_receipts() const {
    const auto submission = account_capabilities.find(capability::submission);
    if (submission == account_capabilities.end()) return false;
    const auto* extensions = submission->second.find("submissionExtensions");
    if (extensions == nullptr || !extensions->is_object()) return false;
    for (const auto& [name, value] : *extensions->as_object()) {
        (void)value;
        if (name.size() == 3 && (name[0] | 0x20) == 'd' && (name[1] | 0x20) == 's' && (name[2] | 0x20) == 'n')
            return true;
    }
    return false;
}

std::expected<url::Url, ProviderError> Session::upload_url() const {
    auto u = session::expand_template(upload_template, {{"accountId", account_id}});
    if (!u) return u;
    if (auto ok = session::check_origin(trusted_origins, *u); !ok) return std::unexpected(ok.error());
    return u;
}

std::expected<url::Url, ProviderError> Session::download_url(std::string_view blob_id, std::string_view name,
                                                             std::string_view type) const {
    auto u = session::expand_template(
        download_template, {{"accountId", account_id}, {"blobId", blob_id}, {"name", name}, {"type", type}});
    if (!u) return u;
    if (auto ok = session::check_origin(trusted_origins, *u); !ok) return std::unexpected(ok.error());
    return u;
}

std::expected<url::Url, ProviderError> Session::event_url() const {
    auto u = session::expand_template(
        event_template, {{"types", "Email,Mailbox,Thread"}, {"closeafter", "no"}, {"ping", "300"}});
    if (!u) return u;
    if (auto ok = session::check_origin(trusted_origins, *u); !ok) return std::unexpected(ok.error());
    return u;
}

}  // namespace quorvane::jmap
