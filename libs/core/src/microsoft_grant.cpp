#include "quorvane/core/microsoft_grant.hpp"

#include <ostream>

#include "quorvane/core/microsoft.hpp"
#include "quorvane/json/codec.hpp"
#include "quorvane/text/utf8.hpp"

#include "secret_json.hpp"

namespace quorvane::core::microsoft {

std::expected<Grant, contracts::ProviderError> Grant::from_json(std::string_view text) {
    auto grant = json::from_text<Grant>(text);
    if (!grant) return std::unexpected(contracts::ProviderError::auth(contracts::AuthKind::SignInRequired));
    return std::move(*grant);
}

std::expected<contracts::SecretString, CoreError> Grant::to_json() const {
    const auto token = refresh.reveal();
    std::size_t room = detail::record_room;
    bool utf8 = true;
    for (std::string_view text :
         {std::string_view(client), std::string_view(user), std::string_view(email), token}) {
        room += detail::json_string_room(text);
        utf8 = utf8 && text::is_valid_utf8(text);
    }
    if (!utf8) return std::unexpected(invalid());
    return detail::write_secret_json(room, [&](json::Writer& w) {
        w.begin_object();
        w.key("version");
        w.integer(version);
        w.key("client");
        w.string(client);
        w.key("user");
        w.string(user);
        w.key("email");
        w.string(email);
        w.key("refresh");
        w.string(token);
        w.end_object();
    });
}

bool Grant::matches(std::string_view client_id, std::string_view user_id) const {
    return version == grant_version && client == client_id && user == user_id;
}

void PrintTo(const Grant& grant, std::ostream* out) {
    *out << "microsoft::Grant(version " << static_cast<int>(grant.version) << ", " << grant.client << ", "
         << grant.user << ", " << grant.email << ", refresh token redacted)";
}

}  // namespace quorvane::core::microsoft
