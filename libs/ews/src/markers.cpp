#include <quorvane/ews/markers.hpp>

#include <map>
#include <mutex>
#include <utility>

namespace quorvane::ews::markers {

namespace {

class MemoryMarkerStore final : public contracts::StateStore {
  public:
    contracts::Async<std::optional<json::Value>> get(std::string key) override {
        std::lock_guard lock(mutex_);
        const auto found = records_.find(key);
        if (found == records_.end()) co_return std::optional<json::Value>();
        co_return std::optional<json::Value>(found->second);
    }
    contracts::Async<void> put(std::string key, json::Value value) override {
        std::lock_guard lock(mutex_);
        records_.insert_or_assign(std::move(key), std::move(value));
        co_return std::expected<void, contracts::ProviderError>{};
    }
    contracts::Async<bool> reserve(std::string key, json::Value value) override {
        std::lock_guard lock(mutex_);
        co_return records_.emplace(std::move(key), std::move(value)).second;
    }

  private:
    std::mutex mutex_;
    std::map<std::string, json::Value> records_;
};

}  // namespace

std::shared_ptr<contracts::StateStore> memory_store() {
    return std::make_shared<MemoryMarkerStore>();
}

std::string submission_key(std::string_view fingerprint_hex) {
    return "submission:" + std::string(fingerprint_hex);
}

}  // namespace quorvane::ews::markers
