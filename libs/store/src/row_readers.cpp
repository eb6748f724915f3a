#include <quorvane/store/row_readers.hpp>

#include <quorvane/text/utf8.hpp>

#include <algorithm>

namespace quorvane::store {

std::expected<contracts::LocalId, sqlite::Error> local_id(const sqlite::Statement& row, int index) {
    auto value = row.int64(index);
    if (!value) return std::unexpected(std::move(value.error()));
    auto id = contracts::LocalId::from_row_id(*value);
    if (!id) return std::unexpected(sqlite::Statement::out_of_range_error(index, *value));
    return *id;
}

std::expected<std::optional<contracts::LocalId>, sqlite::Error> optional_local_id(
    const sqlite::Statement& row, int index) {
    if (row.column_type(index) == sqlite::ValueType::null && index < row.column_count()) {
        return std::optional<contracts::LocalId>{};
    }
    auto id = local_id(row, index);
    if (!id) return std::unexpected(std::move(id.error()));
    return std::optional<contracts::LocalId>{*id};
}

std::expected<contracts::Fingerprint, sqlite::Error> fingerprint(const sqlite::Statement& row, int index) {
    auto bytes = row.bytes(index);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    contracts::Fingerprint digest;
    if (bytes->size() != digest.bytes.size()) {
        return std::unexpected(sqlite::Statement::conversion_error(
            index, "a SHA-256 digest needs 32 bytes, found " + std::to_string(bytes->size())));
    }
    std::copy(bytes->begin(), bytes->end(), digest.bytes.begin());
    return digest;
}

std::expected<std::optional<contracts::Fingerprint>, sqlite::Error> optional_fingerprint(
    const sqlite::Statement& row, int index) {
    if (row.column_type(index) == sqlite::ValueType::null && index < row.column_count()) {
        return std::optional<contracts::Fingerprint>{};
    }
    auto digest = fingerprint(row, index);
    if (!digest) return std::unexpected(std::move(digest.error()));
    return std::optional<contracts::Fingerprint>{*digest};
}

std::expected<contracts::RemoteRef, sqlite::Error> remote_ref(const sqlite::Statement& row,
                                                              contracts::LocalId account, int remote_id_index,
                                                              int remote_rev_index) {
    auto remote_id = row.text(remote_id_index);
    if (!remote_id) return std::unexpected(std::move(remote_id.error()));
    auto remote_rev = row.get<std::optional<std::string>>(remote_rev_index);
    if (!remote_rev) return std::unexpected(std::move(remote_rev.error()));
    return contracts::RemoteRef{account, std::move(*remote_id), std::move(*remote_rev)};
}

std::expected<contracts::LocalId, StoreError> positive_local_id(std::int64_t row_id) {
    auto id = contracts::LocalId::from_row_id(row_id);
    if (!id) return std::unexpected(StoreError::invalid(id_not_positive));
    return *id;
}

std::expected<std::vector<contracts::LocalId>, StoreError> collect_local_ids(
    const std::set<std::int64_t>& row_ids) {
    std::vector<contracts::LocalId> ids;
    ids.reserve(row_ids.size());
    for (const auto row_id : row_ids) {
        auto id = positive_local_id(row_id);
        if (!id) return std::unexpected(std::move(id.error()));
        ids.push_back(*id);
    }
    return ids;
}

namespace {

// Unicode's White_Space property: tab to carriage return, space, NEL, no-break spaces and the
// typographic spaces and separators.
bool is_search_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

void close_term(std::string& word, std::vector<std::string>& terms) {
    if (word.empty()) return;
    std::string term = "\"";
    for (const char c : word) {
        if (c == '"') term += '"';
        term += c;
    }
    term += '"';
    terms.push_back(std::move(term));
    word.clear();
}

}  // namespace

std::vector<std::string> search_terms(std::string_view text) {
    std::vector<std::string> terms;
    std::string word;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::string_view before = rest;
        auto c = text::decode_next(rest);
        if (!c) {
            // Ill-formed bytes cannot be white space; they stay part of the word.
            word += before.front();
            rest = before.substr(1);
            continue;
        }
        if (is_search_space(*c)) {
            close_term(word, terms);
        } else {
            word.append(before.substr(0, before.size() - rest.size()));
        }
    }
    close_term(word, terms);
    return terms;
}

}  // namespace quorvane::store
