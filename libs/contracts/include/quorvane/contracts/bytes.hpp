#pragma once
// Raw octets as they cross the provider interfaces: `Bytes` for content a caller owns outright
// (a fetched message, one decoded part) and `SharedBytes` for message content that several holders
// read at once (a queued send that is retried, an import whose bytes are also fingerprinted and
// parsed) without copying megabytes each time.
//
// Both hold octets, not text: MIME content may carry any byte, so nothing here assumes UTF-8.
// std::string is the storage because asio buffers, libcurl and SQLite blobs all fill it directly.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::contracts {

using Bytes = std::string;

// An immutable byte buffer shared by reference count. Copies share the one buffer; nothing can
// change it after construction, so it may be read from several threads at once. Two values are
// equal when their contents are, wherever they are held.
class SharedBytes {
  public:
    SharedBytes() = default;  // empty
    // Takes the buffer over without copying it.
    explicit SharedBytes(Bytes bytes) : bytes_(std::make_shared<const Bytes>(std::move(bytes))) {}
    [[nodiscard]] static SharedBytes copy_of(std::string_view bytes) { return SharedBytes(Bytes(bytes)); }

    [[nodiscard]] const Bytes& bytes() const { return bytes_ ? *bytes_ : empty_bytes(); }
    [[nodiscard]] std::string_view view() const { return bytes(); }
    [[nodiscard]] std::span<const std::byte> span() const {
        return std::as_bytes(std::span(bytes().data(), bytes().size()));
    }
    [[nodiscard]] std::size_t size() const { return bytes().size(); }
    [[nodiscard]] bool empty() const { return bytes().empty(); }
    // The buffer itself, for a holder that keeps it alive on its own (an HTTP request body); null
    // when empty.
    [[nodiscard]] std::shared_ptr<const Bytes> buffer() const { return bytes_; }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b) { return a.view() == b.view(); }

  private:
    static const Bytes& empty_bytes() {
        static const Bytes empty;
        return empty;
    }

    std::shared_ptr<const Bytes> bytes_;  // null for the default (empty) value
};

}  // namespace quorvane::contracts
