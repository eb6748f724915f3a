#pragma once
// A store in a private profile folder with helpers to seed rows by SQL and to render results as text, so
// that tables of cases can compare one expected string per case.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/sqlite/statement.hpp>
#include <quorvane/store/change.hpp>
#include <quorvane/store/error.hpp>
#include <quorvane/store/store.hpp>

#include <gtest/gtest.h>

#include "store_fixture.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::store::testing {

// A fingerprint whose 32 bytes are all `fill`, and its SQL literal.
inline contracts::Fingerprint digest(std::uint8_t fill) {
    contracts::Fingerprint value;
    value.bytes.fill(fill);
    return value;
}
inline std::string digest_literal(std::uint8_t fill) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "X'";
    for (int i = 0; i < 32; ++i) {
        out += hex[fill >> 4];
        out += hex[fill & 0xf];
    }
    return out + "'";
}

class ProfileStore {
  public:
    ProfileStore() : dir_(), store_(open(dir_.path() / "profile")) {}

    [[nodiscard]] const Store& store() const { return store_; }
    [[nodiscard]] const std::filesystem::path& profile_dir() const { return store_.profile_dir(); }

    // Runs `sql` (any number of statements) on the write connection; fails the test on an error.
    void exec(std::string_view sql) const {
        auto connection = store_.write_connection();
        ASSERT_TRUE(connection) << connection.error().diagnostic();
        auto done = (*connection)->execute_batch(sql);
        ASSERT_TRUE(done) << done.error().message << "\n" << sql;
    }

    // Every row of `sql` on a read connection, as testing::rows_of renders it.
    [[nodiscard]] std::string rows(std::string_view sql) const {
        auto connection = store_.read_connection();
        EXPECT_TRUE(connection) << connection.error().diagnostic();
        if (!connection) return "no connection";
        return rows_of(**connection, sql);
    }

    // An account row of `kind` with the given id (and nothing else).
    void add_account(std::int64_t account, std::string_view kind) const {
        exec("INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES(" +
             std::to_string(account) + ",'" + std::string(kind) + "','A','a@example.test','#000000','{}',0)");
    }

    // A blob row with `refcount` references whose hash is digest(fill).
    void add_blob(std::uint8_t fill, int refcount) const {
        exec("INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES(" + digest_literal(fill) +
             ",1,1," + std::to_string(refcount) + ",0)");
    }

  private:
    static Store open(const std::filesystem::path& dir) {
        auto store = Store::open(dir);
        EXPECT_TRUE(store) << store.error().diagnostic();
        return std::move(*store);
    }

    TempDir dir_;  // before store_: the folder must exist first and outlive the store
    Store store_;
};

// Every notice published so far and not yet read.
inline std::vector<StoreChange> drain(rt::broadcast::Receiver<StoreChange>& receiver) {
    std::vector<StoreChange> out;
    for (;;) {
        auto change = receiver.try_recv();
        if (!change) return out;
        out.push_back(std::move(*change));
    }
}

// Results rendered as text: values as written, errors by their diagnostic form.
inline std::string show(bool value) {
    return value ? "true" : "false";
}
inline std::string show(std::int64_t value) {
    return std::to_string(value);
}
inline std::string show(std::uint16_t value) {
    return std::to_string(value);
}
inline std::string show(const std::string& value) {
    return "'" + value + "'";
}
inline std::string show(const sqlite::Bytes& value) {
    return "<" + std::to_string(value.size()) + " bytes>";
}
// The optional and expected forms are declared by each test file after its own record overloads, so
// that they find those by ordinary lookup.
inline std::string show(const std::expected<void, StoreError>& value) {
    return value ? "ok" : "error: " + value.error().diagnostic();
}

}  // namespace quorvane::store::testing
