#pragma once
// The extras service of a provider object, reached through Provider::extras(): automatic replies,
// server-side mail rules and meeting links. Every operation must be implemented by a provider that
// offers the view; one it cannot perform answers Unsupported with a label of its own, without
// contacting the server.

#include <optional>
#include <string>
#include <vector>

#include "quorvane/contracts/async.hpp"
#include "quorvane/contracts/event.hpp"
#include "quorvane/contracts/remote_records.hpp"
#include "quorvane/text/instant.hpp"

namespace quorvane::contracts {

// Automatic-reply (vacation) settings of a mailbox. A server that has no subject or HTML body for
// its replies answers them as empty and absent and ignores them when writing.
struct AutoReply {
    std::optional<std::string> subject;
    std::string message;  // the reply as plain text
    std::optional<std::string> html_message;
    std::optional<text::Instant> start;  // the scheduled period, where one is set
    std::optional<text::Instant> end;
    bool enabled = false;
    friend bool operator==(const AutoReply&, const AutoReply&) = default;
};

// A server-side mail rule, as a Sieve script (RFC 5228). No provider reads or writes rules yet;
// the one extras provider refuses them because its rules are not Sieve.
struct ServerRule {
    std::string sieve;
    friend bool operator==(const ServerRule&, const ServerRule&) = default;
};

class ExtrasProvider {
  public:
    // 1.
    virtual Async<AutoReply> get_oof() = 0;
    // 2.
    virtual Async<void> set_oof(AutoReply settings) = 0;
    // 3.
    virtual Async<std::vector<ServerRule>> list_server_rules() = 0;
    // 4.
    virtual Async<void> set_server_rules(std::vector<ServerRule> rules) = 0;
    // 5.
    virtual Async<MeetLink> create_meet_link(std::string title, DateRange when) = 0;

  protected:
    ExtrasProvider() = default;
    ExtrasProvider(const ExtrasProvider&) = default;
    ExtrasProvider& operator=(const ExtrasProvider&) = default;
    // The provider object is owned and destroyed through its Provider handle, never through a view.
    virtual ~ExtrasProvider() = default;
};

}  // namespace quorvane::contracts
