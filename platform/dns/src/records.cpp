#include <quorvane/dns/records.hpp>

#include <algorithm>

namespace quorvane::dns {

void sort_srv_by_priority(std::vector<SrvRecord>& records) {
    std::ranges::stable_sort(records, {}, &SrvRecord::priority);
}

void sort_srv_by_priority_then_weight(std::vector<SrvRecord>& records) {
    std::ranges::stable_sort(records, [](const SrvRecord& a, const SrvRecord& b) {
        if (a.priority != b.priority) return a.priority < b.priority;
        return a.weight > b.weight;
    });
}

void sort_mx_by_preference(std::vector<MxRecord>& records) {
    std::ranges::stable_sort(records, {}, &MxRecord::preference);
}

}  // namespace quorvane::dns
