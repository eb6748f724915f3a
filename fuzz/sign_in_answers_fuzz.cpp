// Fuzz target of the browser sign-in's readers of outside text: the first byte picks the reader, the
// rest is the text.
//
//   0  a stored Google grant       3  an answer of Microsoft's token endpoint
//   1  a Google token answer       4  a stored Microsoft grant
//   2  a Google token refusal      5  a Google client file
//
// Every input is read or refused with one of the sign-in's fixed texts (so nothing of the input, a
// token least of all, can reach an error); a grant that was read writes a text that reads back to it;
// an accepted token satisfies the rules it was accepted by.

#include "quorvane/core/google_oauth_grant.hpp"
#include "quorvane/core/google_oauth_registration.hpp"
#include "quorvane/core/google_oauth_rules.hpp"
#include "quorvane/core/google_oauth_token.hpp"
#include "quorvane/core/microsoft_grant.hpp"
#include "quorvane/core/microsoft_token.hpp"
#include "quorvane/text/utf8.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

namespace {

namespace google = quorvane::core::google_oauth;
namespace microsoft = quorvane::core::microsoft;
using quorvane::core::CoreError;

void require(bool holds) {
    if (!holds) std::abort();
}

// The only texts a refusal may carry.
void require_fixed_text(const CoreError& error) {
    static const std::set<std::string_view> texts = {
        google::invalid_text,
        google::vault_text,
        google::expired_or_revoked_text,
        google::grant_mismatch_text,
        google::permissions_unconfirmed_text,
        google::mail_permission_missing_text,
        google::unreachable_text,
        google::unavailable_text,
        google::access_denied_text,
        google::outage_text,
        microsoft::invalid_text,
        microsoft::permissions_text,
    };
    require(texts.contains(error.message));
}

// A grant that was read writes a text that reads back to it; a refusal carries a fixed text (a
// Microsoft grant that cannot be read asks for a new sign-in instead).
template <class Grant>
void grant_round_trip(std::string_view text) {
    auto grant = Grant::from_json(text);
    if (!grant) {
        if constexpr (std::is_same_v<decltype(grant.error()), CoreError&>) require_fixed_text(grant.error());
        return;
    }
    auto written = grant->to_json();
    if (!written) {
        require_fixed_text(written.error());
        return;
    }
    auto again = Grant::from_json(written->reveal());
    require(again.has_value() && *again == *grant);
}

void google_grant(std::string_view text) {
    grant_round_trip<google::Grant>(text);
    if (auto grant = google::Grant::from_json(text)) {
        (void)grant->accepts(grant->client_id, google::GoogleIdentity{grant->subject, grant->email},
                             google::read_write_scopes);
    }
}

void google_token_answer(std::string_view text) {
    const quorvane::http::Response answer{
        .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = std::string(text)};
    auto read = google::read_token_answer(answer);
    if (!read) {
        require_fixed_text(google::token_error(read.error()));
        return;
    }
    const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    for (const bool with_previous : {false, true}) {
        std::optional<std::vector<std::string>> previous;
        if (with_previous)
            previous.emplace(google::read_write_scopes.begin(), google::read_write_scopes.end());
        auto checked = google::checked_token_for(*read, previous, google::read_write_scopes, now);
        if (!checked) {
            require_fixed_text(checked.error());
            continue;
        }
        require(google::is_token_text(checked->token.access_token.reveal()));
        require(checked->token.expires_at > now && checked->token.expires_at <= now + std::chrono::hours(24));
        require(google::scopes_valid(checked->scopes, google::read_write_scopes));
    }
}

void google_token_refusal(std::string_view text) {
    const quorvane::http::Response answer{.status = 400, .headers = {}, .body = std::string(text)};
    auto read = google::read_token_answer(answer);
    require(!read.has_value());
    require_fixed_text(google::token_error(read.error()));
}

void microsoft_token_answer(std::string_view text) {
    for (const auto mode : {microsoft::AccessMode::ReadWrite, microsoft::AccessMode::ReadOnly}) {
        auto read = microsoft::parse_token_for(text, mode);
        if (!read) {
            require_fixed_text(read.error());
            continue;
        }
        require(read->expires_in >= 1 && read->expires_in <= microsoft::max_expires_in);
        require(!read->access_token.empty() && read->access_token.size() <= microsoft::max_token_size);
        require(!read->refresh_token || !read->refresh_token->empty());
    }
}

void google_client_file(std::string_view text) {
    auto config = google::GoogleClientConfig::from_download(text);
    if (!config) {
        require_fixed_text(config.error());
        return;
    }
    require(google::is_installed_client_id(config->client_id));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
        case 0:
            google_grant(text);
            break;
        case 1:
            google_token_answer(text);
            break;
        case 2:
            google_token_refusal(text);
            break;
        case 3:
            microsoft_token_answer(text);
            break;
        case 4:
            grant_round_trip<microsoft::Grant>(text);
            break;
        default:
            google_client_file(text);
            break;
    }
    return 0;
}
