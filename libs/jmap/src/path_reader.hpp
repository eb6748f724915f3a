#pragma once
// A json::Source over a parsed value that remembers where it is: the member names and array
// positions from the root down to the value being read. When a codec fails, nothing more is read, so
// the steps left open are the path of the failing value (for a missing member: of its record).
// Internal to the component.

#include "quorvane/jmap/wire.hpp"

#include <quorvane/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quorvane::jmap::detail {

class PathReader {
  public:
    explicit PathReader(const json::Value& root) : inner_(root) {}

    // The open steps, outermost first.
    [[nodiscard]] std::vector<PathStep> path() const {
        std::vector<PathStep> out;
        for (const Frame& f : frames_) {
            if (!f.open) continue;
            if (f.array) {
                out.emplace_back(f.index);
            } else {
                out.emplace_back(f.key);
            }
        }
        return out;
    }

    std::expected<json::Kind, json::Error> peek_kind() { return inner_.peek_kind(); }
    std::expected<void, json::Error> read_null(std::string_view expectation = "null") {
        return inner_.read_null(expectation);
    }
    std::expected<bool, json::Error> read_bool(std::string_view e) { return inner_.read_bool(e); }
    std::expected<json::Number, json::Error> read_number(std::string_view e) { return inner_.read_number(e); }
    std::expected<std::string_view, json::Error> read_string(std::string_view e) {
        return inner_.read_string(e);
    }

    std::expected<void, json::Error> begin_array(std::string_view e) {
        auto r = inner_.begin_array(e);
        if (r) frames_.push_back(Frame{.array = true});
        return r;
    }
    std::expected<bool, json::Error> has_next_element() {
        auto r = inner_.has_next_element();
        if (!r || frames_.empty()) return r;
        Frame& top = frames_.back();
        if (*r) {
            top.index = top.open ? top.index + 1 : 0;
            top.open = true;
        } else {
            frames_.pop_back();
        }
        return r;
    }
    std::expected<void, json::Error> finish_array() {
        // Elements left over fail the array as a whole, so its own path is the one reported.
        auto r = inner_.finish_array();
        if (!frames_.empty()) frames_.pop_back();
        return r;
    }

    std::expected<void, json::Error> begin_object(std::string_view e) {
        auto r = inner_.begin_object(e);
        if (r) frames_.push_back(Frame{.array = false});
        return r;
    }
    std::expected<std::optional<std::string_view>, json::Error> next_key() {
        auto r = inner_.next_key();
        if (!r || frames_.empty()) return r;
        if (*r) {
            frames_.back().key = std::string(**r);
            frames_.back().open = true;
        } else {
            frames_.pop_back();
        }
        return r;
    }

    std::expected<void, json::Error> skip_value() { return inner_.skip_value(); }
    std::expected<json::VariantHead, json::Error> begin_variant() { return inner_.begin_variant(); }
    std::expected<void, json::Error> read_unit_variant() { return inner_.read_unit_variant(); }
    std::expected<void, json::Error> end_variant() { return inner_.end_variant(); }

    json::Error invalid_type(std::string_view e) { return inner_.invalid_type(e); }
    json::Error invalid_value(const json::Unexpected& found, std::string_view e) {
        return inner_.invalid_value(found, e);
    }
    json::Error fail(json::Error error) const { return inner_.fail(std::move(error)); }
    bool secret() const { return inner_.secret(); }
    void set_secret(bool secret) { inner_.set_secret(secret); }

  private:
    struct Frame {
        bool array = false;
        bool open = false;  // an element or member is being read
        std::size_t index = 0;
        std::string key;
    };
    json::ValueReader inner_;
    std::vector<Frame> frames_;
};

}  // namespace quorvane::jmap::detail
