#include <quorvane/webdav/checkpoint.hpp>

#include <quorvane/json/reader.hpp>
#include <quorvane/json/writer.hpp>
#include <quorvane/webdav/origin.hpp>

#include <utility>

namespace quorvane::webdav {

std::string write_checkpoint(const Checkpoint& checkpoint, std::string_view member) {
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    writer.key(member);
    writer.string(checkpoint.collection);
    writer.key("etags");
    writer.begin_object();
    for (const auto& [url, etag] : checkpoint.etags) {
        writer.key(url);
        writer.string(etag);
    }
    writer.end_object();
    writer.end_object();
    return out;
}

std::optional<Checkpoint> read_checkpoint(std::string_view text, std::string_view member) {
    if (text.size() > max_checkpoint_bytes) return std::nullopt;
    json::TextReader reader(text);
    if (!reader.begin_object("a checkpoint")) return std::nullopt;
    Checkpoint checkpoint;
    bool has_collection = false;
    bool has_etags = false;
    for (;;) {
        auto key = reader.next_key();
        if (!key) return std::nullopt;
        if (!*key) break;
        if (**key == member) {
            if (has_collection) return std::nullopt;
            has_collection = true;
            auto collection = reader.read_string("the collection URL");
            if (!collection) return std::nullopt;
            checkpoint.collection = std::string(*collection);
        } else if (**key == "etags") {
            if (has_etags) return std::nullopt;
            has_etags = true;
            if (!reader.begin_object("the ETags")) return std::nullopt;
            for (;;) {
                auto url = reader.next_key();
                if (!url) return std::nullopt;
                if (!*url) break;
                std::string name(**url);
                auto etag = reader.read_string("an ETag");
                if (!etag) return std::nullopt;
                if (!checkpoint.etags.emplace(std::move(name), std::string(*etag)).second)
                    return std::nullopt;
                if (checkpoint.etags.size() > max_listed_resources) return std::nullopt;
            }
        } else if (!reader.skip_value()) {
            return std::nullopt;
        }
    }
    if (!reader.finish() || !has_collection || !has_etags) return std::nullopt;
    return checkpoint;
}

std::optional<std::string> listing_etag(std::string_view value) {
    if (is_strong_etag(value)) return std::string(value);
    if (value.empty() || value.size() > max_bare_etag) return std::nullopt;
    for (const char c : value) {
        const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_';
        if (!token) return std::nullopt;
    }
    return "\"" + std::string(value) + "\"";
}

}  // namespace quorvane::webdav
