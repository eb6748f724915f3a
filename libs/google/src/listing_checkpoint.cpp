#include "quorvane/google/listing_checkpoint.hpp"

#include "quorvane/google/checkpoint_record.hpp"
#include "quorvane/google/checkpoints.hpp"

#include <algorithm>
#include <iterator>

namespace quorvane::google {

contracts::Async<std::set<std::string>> listed_before(std::shared_ptr<GoogleProvider> provider,
                                                      std::string scope, std::optional<std::string> cursor) {
    auto loaded = co_await load_checkpoint(provider, std::move(scope), std::move(cursor));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if (!*loaded) co_return std::set<std::string>{};
    co_return read_id_set(**loaded);
}

contracts::Async<ListingCheckpoint> save_listing(std::shared_ptr<GoogleProvider> provider, std::string scope,
                                                 std::set<std::string> previous,
                                                 std::set<std::string> current,
                                                 std::optional<std::string> cursor) {
    ListingCheckpoint out;
    std::ranges::set_difference(previous, current, std::back_inserter(out.removed));
    json::Value ids(json::Value::Array(current.begin(), current.end()));
    auto saved =
        co_await save_checkpoint(std::move(provider), std::move(scope), std::move(ids), std::move(cursor));
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    out.cursor = std::move(*saved);
    co_return out;
}

}  // namespace quorvane::google
