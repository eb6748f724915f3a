#include "quorvane/local/delta.hpp"

#include "quorvane/local/provider.hpp"

#include <quorvane/contracts/identity.hpp>
#include <quorvane/json/json.hpp>
#include <quorvane/store/settings.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

namespace quorvane::local {

namespace {

// Keys in byte order of their UTF-8 text, each with its item's fingerprint.
using Snapshot = std::map<std::string, std::string>;
using History = std::vector<std::string>;

// Raised inside the write and turned back into the provider's Conflict: the store's text for it is
// never shown.
constexpr std::string_view unknown_token = "Unknown synchronisation token";

template <class T>
std::expected<std::optional<T>, store::StoreError> read_setting(sqlite::Connection& connection,
                                                                const std::string& key) {
    auto text = store::records::setting_json(connection, key);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::optional<T>{};
    auto value = json::from_text<T>(**text);
    if (!value) return std::unexpected(store::StoreError(std::move(value.error())));
    return std::optional<T>(std::move(*value));
}

// Reads the caller's snapshot, stores the new one and moves the history on, in the caller's
// transaction.
std::expected<store::Written<Snapshot>, store::StoreError> advance(sqlite::Connection& connection,
                                                                   std::string_view prefix,
                                                                   const std::optional<std::string>& token,
                                                                   const std::string& new_token,
                                                                   const std::string& snapshot_json) {
    Snapshot previous;
    if (token) {
        auto stored = read_setting<Snapshot>(connection, fmt::format("{}:{}", prefix, *token));
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (!*stored) return std::unexpected(store::StoreError::conflict(unknown_token));
        previous = std::move(**stored);
    }
    if (auto put =
            store::records::put_setting(connection, fmt::format("{}:{}", prefix, new_token), snapshot_json);
        !put)
        return std::unexpected(std::move(put.error()));

    const auto history_key = fmt::format("{}:history", prefix);
    auto history = read_setting<History>(connection, history_key);
    if (!history) return std::unexpected(std::move(history.error()));
    History tokens = history->value_or(History{});
    std::erase(tokens, new_token);
    tokens.push_back(new_token);
    while (tokens.size() > history_length) {
        auto removed =
            store::records::delete_setting(connection, fmt::format("{}:{}", prefix, tokens.front()));
        if (!removed) return std::unexpected(std::move(removed.error()));
        tokens.erase(tokens.begin());
    }
    if (auto put = store::records::put_setting(connection, history_key, json::to_text(tokens)); !put)
        return std::unexpected(std::move(put.error()));
    return store::Written<Snapshot>{.value = std::move(previous), .changes = {}};
}

}  // namespace

std::string mail_prefix(contracts::LocalId folder) {
    return fmt::format("local-mail-{}", folder.value());
}

std::string calendar_prefix(contracts::LocalId calendar) {
    return fmt::format("local-cal-{}", calendar.value());
}

std::string addressbook_prefix(contracts::LocalId addressbook) {
    return fmt::format("local-ab-{}", addressbook.value());
}

std::string item_json(const contracts::RemoteEvent& event) {
    return fmt::format(R"({{"remote":{},"uid":{},"ical":{}}})", json::to_text(event.remote),
                       json::to_text(event.uid), json::to_text(event.ical));
}

std::string item_json(const contracts::RemoteContact& contact) {
    return fmt::format(R"({{"remote":{},"uid":{},"vcard":{}}})", json::to_text(contact.remote),
                       json::to_text(contact.uid), json::to_text(contact.vcard));
}

std::expected<Delta, contracts::ProviderError> delta(const store::Store& store, std::string_view prefix,
                                                     const std::vector<DeltaItem>& items,
                                                     const std::optional<std::string>& token) {
    Snapshot current;
    std::vector<std::string> fingerprints;
    fingerprints.reserve(items.size());
    for (const auto& item : items) {
        fingerprints.push_back(contracts::Fingerprint::sha256(item.json).hex());
        current[item.key] = fingerprints.back();
    }
    const auto snapshot_json = json::to_text(current);
    const auto new_token = contracts::Fingerprint::sha256(snapshot_json).hex();

    auto written = store.write([&](sqlite::Connection& connection) {
        return advance(connection, prefix, token, new_token, snapshot_json);
    });
    if (!written) return std::unexpected(error(std::move(written.error())));
    const Snapshot& previous = *written;

    Delta out;
    out.token = new_token;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto known = previous.find(items[i].key);
        if (known == previous.end()) {
            out.added.push_back(i);
        } else if (known->second != fingerprints[i]) {
            out.changed.push_back(i);
        }
    }
    for (const auto& [key, fingerprint] : previous) {
        if (!current.contains(key)) out.removed.push_back(key);
    }
    return out;
}

}  // namespace quorvane::local
