#pragma once
// How the mail benchmarks run their Dovecot. By default as a busy production host is tuned: the
// high-performance login mode (login processes that stay and serve many connections) and mail
// processes kept ready and reused for up to 100 sign-ins, Maildir folders rescanned only when their
// directory changed unexpectedly (tests/peers/dovecot.sh). With Dovecot's
// defaults every connection waits for a new login process and a new mail process, which costs far
// more than the client's TLS handshake and sign-in, and our client opens one session per operation.
// QUORVANE_BENCH_DOVECOT_DEFAULTS=1 keeps Dovecot's defaults, to measure exactly that.

#include <cstdlib>
#include <string>

namespace quorvane::bench {

// Sets the switch dovecot.sh reads; call before starting it. Answers the line the output carries.
inline std::string prepare_dovecot_mode() {
    if (std::getenv("QUORVANE_BENCH_DOVECOT_DEFAULTS") != nullptr) {
        ::unsetenv("QUORVANE_DOVECOT_HIGH_PERFORMANCE");
        return "Dovecot with its default service settings (a new login and mail process per connection)";
    }
    ::setenv("QUORVANE_DOVECOT_HIGH_PERFORMANCE", "1", 1);
    return "Dovecot tuned as a production host: high-performance login mode, mail processes kept ready "
           "and reused for up to 100 sign-ins, maildir_very_dirty_syncs";
}

}  // namespace quorvane::bench
