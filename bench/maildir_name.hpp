#pragma once
// File names for the messages the mail benchmarks write straight into a Dovecot Maildir. Dovecot keys
// its UID list by the part of the name before the flags, in a hash table whose hash keeps mostly the
// last characters; names that differ only in a counter followed by a fixed tail (".B42P1.bench") fall
// into a few hundred buckets, and every SELECT of a 10,000-message folder then spends about 0.3 s
// comparing names. Real delivery names (seconds, microseconds, process id, host) spread well; these
// follow that form with a microsecond and process part that vary from message to message.

#include <string>

namespace quorvane::bench {

// The name without size and flags, unique for each `n` (the seconds part is 1,600,000,000 + n).
inline std::string maildir_base_name(int n) {
    return std::to_string(1'600'000'000 + n) + ".M" + std::to_string((n * 7919L) % 1'000'000) + "P" +
           std::to_string(1000 + n % 30'000) + ".bench";
}

}  // namespace quorvane::bench
