#include "quorvane/imap/folder_actions.hpp"

#include <quorvane/json/reader.hpp>
#include <quorvane/json/writer.hpp>
#include <quorvane/text/utf8.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

namespace quorvane::imap::folder_actions {
namespace {

using contracts::ProviderError;

std::unexpected<ProviderError> conflict() {
    return std::unexpected(ProviderError::conflict());
}

// Each read_* consumes one value from `reader` or gives nullopt; the whole plan is then refused, so
// no reader needs to leave the position untouched on failure.
std::optional<std::uint64_t> read_unsigned(json::TextReader& reader, std::uint64_t max) {
    auto number = reader.read_number("an unsigned number");
    if (!number || number->type != json::Number::Type::unsigned_integer || number->unsigned_value > max)
        return std::nullopt;
    return number->unsigned_value;
}

std::optional<std::string> read_text(json::TextReader& reader) {
    auto text = reader.read_string("a string");
    if (!text) return std::nullopt;
    return std::string(*text);
}

std::optional<Witness> read_witness(json::TextReader& reader) {
    if (!reader.begin_array("a witness")) return std::nullopt;
    Witness w;
    for (int i = 0; i < 3; ++i) {
        auto next = reader.has_next_element();
        if (!next || !*next) return std::nullopt;
        if (i == 2) {
            auto v = read_unsigned(reader, std::numeric_limits<std::uint32_t>::max());
            if (!v) return std::nullopt;
            w.uidvalidity = static_cast<std::uint32_t>(*v);
            continue;
        }
        auto text = read_text(reader);
        if (!text) return std::nullopt;
        (i == 0 ? w.source : w.target) = std::move(*text);
    }
    auto more = reader.has_next_element();
    if (!more || *more) return std::nullopt;
    return w;
}

std::optional<std::vector<Witness>> read_witnesses(json::TextReader& reader) {
    if (!reader.begin_array("witnesses")) return std::nullopt;
    std::vector<Witness> out;
    for (;;) {
        auto next = reader.has_next_element();
        if (!next) return std::nullopt;
        if (!*next) return out;
        auto w = read_witness(reader);
        if (!w) return std::nullopt;
        out.push_back(std::move(*w));
    }
}

constexpr std::array<std::string_view, 6> member_names = {"version", "source",    "target",
                                                          "trash",   "delimiter", "witnesses"};

// Reads member `index` of the plan.
bool read_member(json::TextReader& reader, std::size_t index, MovePlan& plan) {
    switch (index) {
        case 0: {
            auto v = read_unsigned(reader, std::numeric_limits<std::uint8_t>::max());
            if (!v) return false;
            plan.version = static_cast<std::uint8_t>(*v);
            return true;
        }
        case 5: {
            auto w = read_witnesses(reader);
            if (!w) return false;
            plan.witnesses = std::move(*w);
            return true;
        }
        default: {
            auto text = read_text(reader);
            if (!text) return false;
            std::string* slots[] = {nullptr, &plan.source, &plan.target, &plan.trash, &plan.delimiter};
            *slots[index] = std::move(*text);
            return true;
        }
    }
}

// The part of `name` before its last `delimiter`, or nullopt when the delimiter does not occur.
std::optional<std::string_view> parent_prefix(std::string_view name, std::string_view delimiter) {
    const auto at = name.rfind(delimiter);
    if (at == std::string_view::npos) return std::nullopt;
    return name.substr(0, at);
}

}  // namespace

bool MovePlan::has_witness(std::string_view s, std::string_view t) const {
    return std::any_of(witnesses.begin(), witnesses.end(),
                       [&](const Witness& w) { return w.source == s && w.target == t; });
}

bool MovePlan::stale_witness() const {
    return std::any_of(witnesses.begin(), witnesses.end(), [&](const Witness& w) {
        // A witness of UIDVALIDITY 0 could never be checked against the server.
        if (w.uidvalidity == 0) return true;
        if (w.source != source && !beneath(w.source, source, delimiter)) return true;
        const std::string_view rest = std::string_view(w.source).substr(source.size());
        return w.target.size() != target.size() + rest.size() || !w.target.starts_with(target) ||
               !w.target.ends_with(rest);
    });
}

std::string write_plan(const MovePlan& plan) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("version");
    w.integer(plan.version);
    w.key("source");
    w.string(plan.source);
    w.key("target");
    w.string(plan.target);
    w.key("trash");
    w.string(plan.trash);
    w.key("delimiter");
    w.string(plan.delimiter);
    w.key("witnesses");
    w.begin_array();
    for (const auto& witness : plan.witnesses) {
        w.begin_array();
        w.string(witness.source);
        w.string(witness.target);
        w.integer(witness.uidvalidity);
        w.end_array();
    }
    w.end_array();
    w.end_object();
    return out;
}

std::expected<MovePlan, ProviderError> read_plan(std::string_view text) {
    json::TextReader reader(text);
    MovePlan plan;
    auto kind = reader.peek_kind();
    if (!kind) return conflict();
    if (*kind == json::Kind::array) {
        if (!reader.begin_array("a plan")) return conflict();
        for (std::size_t i = 0; i < member_names.size(); ++i) {
            auto next = reader.has_next_element();
            if (!next || !*next || !read_member(reader, i, plan)) return conflict();
        }
        auto more = reader.has_next_element();
        if (!more || *more) return conflict();
    } else {
        if (!reader.begin_object("a plan")) return conflict();
        std::array<bool, member_names.size()> seen{};
        for (;;) {
            auto key = reader.next_key();
            if (!key) return conflict();
            if (!*key) break;
            const auto it = std::find(member_names.begin(), member_names.end(), **key);
            if (it == member_names.end()) return conflict();
            const auto index = static_cast<std::size_t>(it - member_names.begin());
            if (seen[index] || !read_member(reader, index, plan)) return conflict();
            seen[index] = true;
        }
        if (!std::all_of(seen.begin(), seen.end(), [](bool b) { return b; })) return conflict();
    }
    if (!reader.finish()) return conflict();
    return plan;
}

std::expected<void, ProviderError> check_plan(const MovePlan& plan, std::string_view remote_id) {
    if (plan.version != 1 && plan.version != 2) return conflict();
    if (plan.source != remote_id) return conflict();
    if (plan.delimiter.empty() || plan.witnesses.empty()) return conflict();
    if (plan.version == 1) {
        if (!beneath(plan.target, plan.trash, plan.delimiter) ||
            plan.target.find(trash_marker) == std::string::npos)
            return conflict();
    } else {
        // A rename stays within its parent: both top-level, or both under the same prefix.
        const auto from = parent_prefix(plan.source, plan.delimiter);
        const auto to = parent_prefix(plan.target, plan.delimiter);
        if (from.has_value() != to.has_value() || (from && *from != *to)) return conflict();
    }
    if (plan.target.empty() || has_control(plan.target)) return conflict();
    if (!plan.has_witness(plan.source, plan.target)) return conflict();
    if (plan.stale_witness()) return conflict();
    return {};
}

bool has_control(std::string_view text) {
    while (!text.empty()) {
        const auto c = text::decode_next(text);
        if (!c || *c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return true;
    }
    return false;
}

bool beneath(std::string_view path, std::string_view parent, std::string_view delimiter) {
    return path.starts_with(parent) && path.substr(parent.size()).starts_with(delimiter);
}

std::vector<contracts::RemoteFolder> subtree(const std::vector<contracts::RemoteFolder>& listing,
                                             std::string_view root, std::string_view delimiter) {
    std::vector<contracts::RemoteFolder> out;
    for (const auto& folder : listing) {
        const auto& name = folder.remote.remote_id;
        if (name == root || beneath(name, root, delimiter)) out.push_back(folder);
    }
    return out;
}

bool contains_path(const std::vector<contracts::RemoteFolder>& listing, std::string_view name) {
    return std::any_of(listing.begin(), listing.end(),
                       [&](const contracts::RemoteFolder& f) { return f.remote.remote_id == name; });
}

bool is_trash_path(const std::vector<contracts::RemoteFolder>& listing, std::string_view name) {
    return std::any_of(listing.begin(), listing.end(), [&](const contracts::RemoteFolder& f) {
        return f.remote.remote_id == name && f.role == contracts::FolderRole::Trash;
    });
}

bool has_other_role_folder(const std::vector<contracts::RemoteFolder>& tree, std::string_view except) {
    return std::any_of(tree.begin(), tree.end(), [&](const contracts::RemoteFolder& f) {
        return f.remote.remote_id != except && f.role.has_value();
    });
}

bool has_unlisted_folder(const std::vector<contracts::RemoteFolder>& tree, const MovePlan& plan) {
    return std::any_of(tree.begin(), tree.end(), [&](const contracts::RemoteFolder& f) {
        if (f.role) return true;
        return std::none_of(plan.witnesses.begin(), plan.witnesses.end(),
                            [&](const Witness& w) { return w.source == f.remote.remote_id; });
    });
}

std::string_view leaf(std::string_view name, std::string_view delimiter) {
    if (delimiter.empty()) return name;
    const auto at = name.rfind(delimiter);
    return at == std::string_view::npos ? name : name.substr(at + delimiter.size());
}

}  // namespace quorvane::imap::folder_actions
