#include <quorvane/dns/records.hpp>

#include <quorvane/text/utf8.hpp>

#include <algorithm>
#include <cstdint>
#include <random>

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

namespace {

std::mt19937_64& generator() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return engine;
}

}  // namespace

std::vector<SrvRecord> weighted_order(std::vector<SrvRecord> records) {
    std::stable_sort(records.begin(), records.end(), [](const SrvRecord& a, const SrvRecord& b) {
        if (a.priority != b.priority) return a.priority < b.priority;
        return a.weight < b.weight;
    });
    std::vector<SrvRecord> out;
    out.reserve(records.size());
    while (!records.empty()) {
        std::size_t run = 0;
        std::uint32_t sum = 0;
        while (run < records.size() && records[run].priority == records.front().priority) {
            sum += records[run].weight;
            ++run;
        }
        std::size_t pick = 0;
        if (sum > 0) {
            std::uniform_int_distribution<std::uint32_t> draw(0, sum);
            const std::uint32_t value = draw(generator());
            std::uint32_t running = 0;
            for (std::size_t i = 0; i < run; ++i) {
                running += records[i].weight;
                if (running >= value) {
                    pick = i;
                    break;
                }
            }
        } else {
            std::uniform_int_distribution<std::size_t> draw(0, run - 1);
            pick = draw(generator());
        }
        out.push_back(std::move(records[pick]));
        records.erase(records.begin() + static_cast<std::ptrdiff_t>(pick));
    }
    return out;
}

bool is_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        const auto dot = host.find('.', start);
        const auto label =
            host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            const bool ok =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::optional<std::string> email_domain(std::string_view email) {
    if (email.size() > max_email_address_bytes || !text::is_valid_utf8(email)) return std::nullopt;
    const auto at = email.find('@');
    if (at == std::string_view::npos || at == 0 || email.find('@', at + 1) != std::string_view::npos)
        return std::nullopt;
    for (std::string_view rest = email; !rest.empty();) {
        const auto c = text::decode_next(rest);
        if (!c || *c <= 0x1f || (*c >= 0x7f && *c <= 0x9f) || text::is_unicode_white_space(*c))
            return std::nullopt;
    }
    const auto domain = email.substr(at + 1);
    if (!is_host_name(domain)) return std::nullopt;
    return std::string(domain);
}

}  // namespace quorvane::dns
