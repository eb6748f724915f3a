// Fuzz target of the mail autoconfiguration reader (libs/detect): any document must be read without a
// crash, and whatever it proposes must be two encrypted endpoints of the admitted kind.

#include "quorvane/detect/discovery.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view document(reinterpret_cast<const char*>(data), size);
    using quorvane::contracts::AccountKind;
    for (const auto kind :
         {std::optional<AccountKind>{}, std::optional(AccountKind::Imap), std::optional(AccountKind::Pop3)}) {
        const auto found = quorvane::detect::discovery::parse_kind("ann@example.com", document, kind);
        if (!found) continue;
        const auto& endpoints = found->settings.endpoints;
        if (endpoints.size() != 2 || !endpoints.contains("smtp_url")) std::abort();
        if (kind == AccountKind::Imap && !endpoints.contains("imap_url")) std::abort();
        if (kind == AccountKind::Pop3 && !endpoints.contains("pop3_url")) std::abort();
        for (const auto& [key, url] : endpoints) {
            if (url.starts_with("imap://") || url.starts_with("pop3://") || url.starts_with("smtp://"))
                std::abort();
        }
        if (found->username.empty()) std::abort();
    }
    return 0;
}
