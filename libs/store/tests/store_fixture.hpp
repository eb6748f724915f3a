#pragma once
// Helpers of the store's tests: a private profile folder, queries rendered as text, and the sqlite3
// command-line shell as a second process on the same database.

#include <quorvane/contracts/identity.hpp>
#include <quorvane/sqlite/connection.hpp>
#include <quorvane/store/connection_settings.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include "quorvane/testing/sqlite_rows.hpp"
#include "quorvane/testing/temp_dir.hpp"

namespace quorvane::store::testing {

using quorvane::testing::TempDir;

// The id of table row `value`; the tests' row ids are always valid ones.
inline contracts::LocalId id(std::int64_t value) {
    return *contracts::LocalId::from_row_id(value);
}

// A configured connection of its own to `database` (as the start-up connection is prepared).
inline sqlite::Connection open_database(const std::filesystem::path& database) {
    std::filesystem::create_directories(database.parent_path());
    auto connection = sqlite::Connection::open(database.string());
    EXPECT_TRUE(connection) << connection.error().message;
    EXPECT_TRUE(configure(*connection));
    return std::move(*connection);
}

// Every row of `sql` as its columns joined by '|', rows joined by '\n'; NULL is written "NULL" and a
// BLOB by its size. A failure is returned as "error: <message>".
inline std::string rows_of(sqlite::Connection& connection, std::string_view sql) {
    return quorvane::testing::sqlite_rows(connection, sql);
}

// The sqlite3 shell on a database, fed through its standard input.
class Sqlite3Shell {
  public:
    explicit Sqlite3Shell(const std::filesystem::path& database) {
        int in[2];
        int out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            ::execl(QUORVANE_SQLITE3_CLI, "sqlite3", "-batch", database.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_shell_ = in[1];
        from_shell_ = out[0];
    }
    Sqlite3Shell(const Sqlite3Shell&) = delete;
    Sqlite3Shell& operator=(const Sqlite3Shell&) = delete;
    ~Sqlite3Shell() {
        if (to_shell_ >= 0) finish();
    }

    void send(std::string_view commands) {
        while (!commands.empty()) {
            const auto written = ::write(to_shell_, commands.data(), commands.size());
            if (written <= 0) return;
            commands.remove_prefix(static_cast<std::size_t>(written));
        }
    }

    // Reads the shell's output until `marker` has appeared; returns everything read so far.
    std::string read_until(std::string_view marker) {
        char buffer[4096];
        while (output_.find(marker) == std::string::npos) {
            const auto got = ::read(from_shell_, buffer, sizeof buffer);
            if (got <= 0) break;
            output_.append(buffer, static_cast<std::size_t>(got));
        }
        return output_;
    }

    // Closes its input, waits for it to end and returns all it printed.
    std::string finish() {
        ::close(to_shell_);
        to_shell_ = -1;
        char buffer[4096];
        for (;;) {
            const auto got = ::read(from_shell_, buffer, sizeof buffer);
            if (got <= 0) break;
            output_.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(from_shell_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        return output_;
    }

  private:
    pid_t pid_ = -1;
    int to_shell_ = -1;
    int from_shell_ = -1;
    std::string output_;
};

// `sqlite3 <database> .schema`: the schema text as the shell prints it.
inline std::string schema_text(const std::filesystem::path& database) {
    Sqlite3Shell shell(database);
    shell.send(".schema\n");
    return shell.finish();
}

}  // namespace quorvane::store::testing
