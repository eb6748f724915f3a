/*
 * Both directions between a data kind and its wire name go through the JSON codec, and an unknown
 * name yields none.
 */
#include "quorvane/migration/model.hpp"

namespace quorvane::migration::model {

std::string_view wire_name(DataKind kind) {
    return json::Codec<DataKind>::name_of(kind);
}

std::optional<DataKind> data_kind_of(std::string_view wire_name) {
    for (const auto& c : json::Codec<DataKind>::cases) {
        if (c.name == wire_name) return c.value;
    }
    return std::nullopt;
}

}  // namespace quorvane::migration::model
