#include <quorvane/tls/reach.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::tls {
namespace {

TEST(ReachOverride, HostNamesCompareWithoutCaseAndPortsExactly) {
    const Reach reach{.host_overrides = {{.host = "imap.example.test", .port = 993, .to_port = 10993},
                                         {.host = "imap.example.test", .port = 143, .to_port = 10143}}};
    struct Case {
        std::string_view host;
        std::uint16_t port;
        std::optional<std::uint16_t> to_port;
    };
    const Case cases[] = {
        {"imap.example.test", 993, 10993},        {"IMAP.Example.TEST", 143, 10143},
        {"imap.example.test", 995, std::nullopt}, {"imap.example.tes", 993, std::nullopt},
        {"mail.example.test", 993, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
        const HostOverride* found = reach.override_for(c.host, c.port);
        ASSERT_EQ(found != nullptr, c.to_port.has_value());
        if (found) {
            EXPECT_EQ(found->to_port, *c.to_port);
        }
    }
}

}  // namespace
}  // namespace quorvane::tls
