#pragma once
// A GoogleTest fixture over one collection of the CardDAV/CalDAV peer: resources are named by the
// test case, stored, read back and removed, with every failure reported where the test runs. Only
// for test executables, which link GoogleTest; the support library itself does not.

#include <quorvane/runtime/runtime.hpp>
#include <quorvane/testing/dav_peer.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::testing {

// Which collection of the peer a fixture writes to, and how its resources are named and typed.
struct DavCollection {
    std::string DavPeer::*path;     // &DavPeer::addressbook or &DavPeer::calendar
    std::string_view extension;     // ".vcf"
    std::string_view content_type;  // "text/vcard; charset=utf-8"
};

class DavCollectionTest : public ::testing::Test {
  protected:
    explicit DavCollectionTest(DavCollection collection) : collection_(collection) {}

    void SetUp() override {
        auto peer = load_dav_peer("QUORVANE_PEER_RADICALE");
        ASSERT_TRUE(peer.has_value()) << peer.error();
        client_.emplace(*peer, runtime_.executor());
    }

    [[nodiscard]] std::string href(std::string_view name) const {
        return client_->peer().*collection_.path + std::string(name) + std::string(collection_.extension);
    }

    // Stores `text` under `name` and returns the server's text of it (empty after a failure).
    std::string store_and_fetch(std::string_view name, const std::string& text) {
        auto stored = runtime_.block_on(
            client_->store_and_fetch(href(name), text, std::string(collection_.content_type)));
        EXPECT_TRUE(stored.has_value()) << stored.error();
        return stored.value_or(std::string{});
    }

    void remove(std::string_view name) {
        auto deleted = runtime_.block_on(client_->delete_resource(href(name)));
        EXPECT_TRUE(deleted.has_value()) << deleted.error();
    }

  private:
    DavCollection collection_;
    rt::Runtime runtime_{2, 1};
    std::optional<DavClient> client_;
};

}  // namespace quorvane::testing
