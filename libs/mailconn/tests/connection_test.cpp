// What the mail connections accept as a TLS server name.

#include "quorvane/mailconn/connection.hpp"

#include <gtest/gtest.h>

namespace quorvane::mailconn::connection {
namespace {

TEST(ServerName, Forms) {
    for (const char* good :
         {"imap.example.com", "localhost", "127.0.0.1", "2001:db8::5", "a-b.c_d.example", "x."})
        EXPECT_TRUE(is_server_name(good)) << good;
    for (const char* bad : {"", "bad host", "-a.example", "a..b", "[::1]", "h%41.example", "a/b"})
        EXPECT_FALSE(is_server_name(bad)) << bad;
}

}  // namespace
}  // namespace quorvane::mailconn::connection
