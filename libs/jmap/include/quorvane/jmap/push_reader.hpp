#pragma once
// The reader of the mail push event stream (RFC 8620 section 7.3, text/event-stream): received bytes
// in, change notices out. Pure: the stream that feeds it from an open answer is push.hpp's.

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/http/line_reader.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::jmap::push {

using contracts::ProviderError;

// The server chooses line lengths and event sizes, and both are buffered until they end.
inline constexpr std::size_t max_line_bytes = 65536;   // an unfinished line
inline constexpr std::size_t max_event_bytes = 65536;  // the data of one event
inline constexpr std::chrono::seconds max_duration{3600};

// The event layer: complete lines in (terminator removed), notices out. The bound of one event's
// data is the product's unless a test sets a smaller one.
class EventReader {
  public:
    explicit EventReader(std::string account_id, std::size_t event_bytes = max_event_bytes)
        : account_id_(std::move(account_id)), max_event_bytes_(event_bytes) {}

    // True when the line completes an event that reports a change of this account's mail. An error
    // ends the reader: every later call answers the same error.
    [[nodiscard]] std::expected<bool, ProviderError> line(std::string_view line);

  private:
    std::string account_id_;
    std::size_t max_event_bytes_;
    std::string event_name_;
    std::string event_data_;
    std::optional<ProviderError> failed_;
};

// Chunks in as they arrive: complete lines are split out at once and only the unfinished remainder is
// bounded, so how the transport cuts the stream never matters.
class StreamReader {
  public:
    explicit StreamReader(std::string account_id, std::size_t line_bytes = max_line_bytes,
                          std::size_t event_bytes = max_event_bytes)
        : lines_(line_bytes), events_(std::move(account_id), event_bytes) {}

    struct Items {
        std::size_t notices = 0;
        std::optional<ProviderError> error;  // ends the stream, after the notices before it
    };
    [[nodiscard]] Items feed(std::string_view chunk);

  private:
    http::LineReader lines_;
    EventReader events_;
    bool failed_ = false;
};

// "text/event-stream" before any ";", exactly, in a value of visible ASCII and tabs.
[[nodiscard]] bool event_stream_type(std::optional<std::string_view> content_type);

}  // namespace quorvane::jmap::push
