#include <quorvane/store/configuration.hpp>

#include <fmt/format.h>

namespace quorvane::store::configuration {

std::expected<std::string, StoreError> new_uuid(sqlite::Connection& connection) {
    auto random = connection.prepare("SELECT randomblob(16)");
    if (!random) return std::unexpected(std::move(random.error()));
    auto row = random->step();
    if (!row) return std::unexpected(std::move(row.error()));
    auto bytes = random->bytes(0);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto& b = *bytes;
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string text;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += fmt::format("{:02x}", b[i]);
    }
    return text;
}

std::expected<void, StoreError> initialize(sqlite::Connection& connection) {
    auto device = new_uuid(connection);
    if (!device) return std::unexpected(std::move(device.error()));
    auto insert = connection.prepare("INSERT INTO configuration_meta(id,device) VALUES(1,?1)");
    if (!insert) return std::unexpected(std::move(insert.error()));
    if (auto bound = insert->bind(1, *device); !bound) return std::unexpected(std::move(bound.error()));
    if (auto done = insert->execute(); !done) return std::unexpected(std::move(done.error()));
    return {};
}

}  // namespace quorvane::store::configuration
