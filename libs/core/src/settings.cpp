#include "quorvane/core/settings.hpp"

#include <string>

#include <fmt/format.h>

#include "quorvane/json/writer.hpp"
#include "quorvane/store/settings.hpp"
#include "quorvane/text/utf8.hpp"
#include "quorvane/url/url.hpp"

namespace quorvane::core {

namespace {

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The characters that make a pasted address or credentials out of a host name: a scheme's or a
// path's slash, a query, a fragment, user information, and the backslash browsers read as a slash.
bool is_address_punctuation(char32_t c) {
    return c == '/' || c == '?' || c == '#' || c == '@' || c == '\\';
}

// A host that is empty, or holds white space, a control character or address punctuation, is not
// a bare host name. Text that is not UTF-8 is refused as well: it cannot be a host name either.
bool is_bare_host(std::string_view host) {
    if (host.empty()) return false;
    std::string_view rest = host;
    while (!rest.empty()) {
        const auto c = text::decode_next(rest);
        if (!c) return false;
        if (text::is_unicode_white_space(*c) || is_control(*c) || is_address_punctuation(*c)) return false;
    }
    return true;
}

}  // namespace

std::expected<contracts::AccountSettings, CoreError> migration_settings(contracts::AccountSettings settings) {
    auto entry = settings.endpoints.extract(std::string(contracts::endpoint::ews_host));
    if (entry.empty()) return settings;
    const std::string_view host = text::trim_white_space(entry.mapped());
    if (settings.kind != contracts::AccountKind::ExchangeEws || !is_bare_host(host)) {
        return std::unexpected(CoreError::invalid(std::string(exchange_host_only)));
    }
    auto parsed = url::Url::parse(fmt::format("https://{}/EWS/Exchange.asmx", host));
    if (!parsed || parsed->host().kind == url::HostKind::none ||
        parsed->host().kind == url::HostKind::empty || !parsed->username().empty() ||
        !parsed->password().empty()) {
        return std::unexpected(CoreError::invalid(std::string(exchange_host_invalid)));
    }
    settings.endpoints.insert_or_assign(std::string(contracts::endpoint::ews_url), parsed->href());
    return settings;
}

void request_configuration_sync(bool configuration_sync, rt::Notify& wake, rt::Notify& wake_second) {
    if (!configuration_sync) return;
    wake.notify_one();
    wake_second.notify_one();
}

std::expected<void, store::StoreError> set_credential_detail(const store::Store& store,
                                                             std::optional<std::string_view> text) {
    std::string value_json;
    json::Writer writer(value_json);
    if (text) {
        writer.string(*text);
    } else {
        writer.null();
    }
    auto connection = store.write_connection();
    if (!connection) return std::unexpected(std::move(connection.error()));
    return store::records::put_setting(**connection, credential_detail_key, value_json);
}

}  // namespace quorvane::core
