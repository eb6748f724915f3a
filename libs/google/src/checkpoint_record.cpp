#include "quorvane/google/checkpoint_record.hpp"

#include <quorvane/json/codec.hpp>
#include <quorvane/text/sha256.hpp>

#include <vector>

namespace quorvane::google {

std::expected<std::string, ProviderError> checkpoint_cursor(const json::Value& checkpoint) {
    if (!finite_numbers(checkpoint)) return std::unexpected(invalid(invalid_checkpoint));
    return "g1:" + text::to_hex_lower(text::sha256(json::to_text(checkpoint)));
}

std::expected<std::set<std::string>, ProviderError> read_id_set(const json::Value& value) {
    auto ids = json::from_value<std::vector<std::string>>(value);
    if (!ids) return std::unexpected(invalid(invalid_checkpoint));
    return std::set<std::string>(std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end()));
}

}  // namespace quorvane::google
