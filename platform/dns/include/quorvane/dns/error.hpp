#pragma once
// The one error type of the DNS layer. The codes keep apart what callers treat differently: a name
// that does not exist (NXDOMAIN) is an answer, a server that failed or never answered is not. A name
// that exists without records of the asked type is no error at all: the query gives an empty list.

#include <cstdint>
#include <string>

namespace quorvane::dns {

struct DnsError {
    enum class Code : std::uint8_t {
        no_such_name,       // NXDOMAIN: the name does not exist
        timed_out,          // no server answered within the time-out and attempts
        server_failure,     // SERVFAIL, REFUSED, NOTIMP or FORMERR from every server
        connection_failed,  // no server could be reached (connection refused, network down)
        bad_answer,         // an answer that cannot be decoded
        bad_name,           // the query name cannot be sent (empty label, label above 63 bytes, NUL)
        bad_configuration,  // no usable server list: the injected one is invalid or the system's unreadable
        cancelled,          // the awaiting coroutine was cancelled
        failed,             // anything else the resolver library reports
    };

    Code code = Code::failed;
    std::string message;

    friend bool operator==(const DnsError&, const DnsError&) = default;
};

}  // namespace quorvane::dns
