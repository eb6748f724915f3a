#pragma once
// The envelope of one message from a FETCH answer that carries its header section: the MIME
// reader builds it from the headers, the answer supplies flags, keywords, received time and size.

#include <quorvane/contracts/provider_error.hpp>
#include <quorvane/contracts/remote_records.hpp>
#include <quorvane/imap/response.hpp>
#include <quorvane/text/instant.hpp>

#include <expected>
#include <string>

namespace quorvane::imap::mail {

// `received_at` is the INTERNALDATE the caller settled on (the answer's, or its fallback).
// Invalid "IMAP server omitted message headers" without a header section, Invalid "IMAP server
// omitted message size" without RFC822.SIZE; the MIME reader's error unchanged.
[[nodiscard]] std::expected<contracts::RemoteEnvelope, contracts::ProviderError> envelope_of(
    const protocol::data::Fetch& fetch, const contracts::RemoteRef& folder, contracts::RemoteRef message,
    text::Instant received_at);

}  // namespace quorvane::imap::mail
