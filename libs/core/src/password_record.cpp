#include "quorvane/core/password_record.hpp"

#include <ostream>

#include <fmt/format.h>

#include "quorvane/json/codec.hpp"
#include "quorvane/text/utf8.hpp"

#include "secret_json.hpp"

namespace quorvane::core::accounts {

namespace {

CoreError undecodable() {
    return CoreError::invalid("Stored credentials could not be decoded; sign in again");
}

}  // namespace

std::expected<PasswordRecord, CoreError> PasswordRecord::from_json(std::string_view text) {
    auto record = json::from_text<PasswordRecord>(text);
    if (!record) return std::unexpected(undecodable());
    return std::move(*record);
}

std::expected<contracts::SecretString, CoreError> PasswordRecord::to_json() const {
    const auto user = username.reveal();
    const auto secret = password.reveal();
    if (!text::is_valid_utf8(user) || !text::is_valid_utf8(secret)) {
        return std::unexpected(CoreError::invalid("Could not prepare keychain credentials"));
    }
    const std::size_t room =
        detail::record_room + detail::json_string_room(user) + detail::json_string_room(secret);
    return detail::write_secret_json(room, [&](json::Writer& w) {
        w.begin_object();
        w.key("version");
        w.integer(version);
        w.key("username");
        w.string(user);
        w.key("password");
        w.string(secret);
        w.end_object();
    });
}

bool PasswordRecord::is_usable() const {
    return version == password_record_version && !username.empty() && !password.empty();
}

void PrintTo(const PasswordRecord& record, std::ostream* out) {
    *out << "PasswordRecord(version " << static_cast<int>(record.version) << ", redacted)";
}

std::expected<void, CoreError> check_shared_record(std::string_view text) {
    if (text.size() > max_shared_record_size) {
        return std::unexpected(CoreError::invalid("Shared sign-in is too large; sign in again"));
    }
    auto record = json::from_text<PasswordRecord>(text);
    if (!record || !record->is_usable()) {
        return std::unexpected(CoreError::invalid("Shared sign-in could not be read; sign in again"));
    }
    return {};
}

std::string credential_key(std::string_view profile_namespace, contracts::LocalId account_id) {
    return fmt::format("quorvane/profile-{}/{}/credentials-v1", profile_namespace, account_id.value());
}

}  // namespace quorvane::core::accounts
