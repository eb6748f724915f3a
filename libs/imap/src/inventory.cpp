#include "quorvane/imap/inventory.hpp"

#include "quorvane/imap/checkpoint.hpp"
#include "quorvane/imap/envelopes.hpp"
#include "quorvane/imap/mailbox.hpp"
#include "quorvane/imap/message_ref.hpp"
#include "quorvane/imap/provider.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <unordered_map>
#include <utility>

namespace quorvane::imap {
namespace mail {

using contracts::ProviderError;

std::expected<std::string, ProviderError> inventory_criterion(const std::optional<text::Instant>& anchor) {
    static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (!anchor) return "ALL";
    const std::chrono::sys_seconds at{std::chrono::seconds(anchor->unix_seconds())};
    const auto day_before = std::chrono::floor<std::chrono::days>(at) - std::chrono::days(1);
    const std::chrono::year_month_day date{day_before};
    if (date.year() < std::chrono::year(0))
        return std::unexpected(ProviderError::invalid("Invalid mail cutoff"));
    return fmt::format("SINCE {:02}-{}-{:04}", static_cast<unsigned>(date.day()),
                       months[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()));
}

std::optional<text::Instant> day_window_cutoff(text::Instant now, std::uint16_t days) {
    const std::int64_t start = now.unix_seconds() - std::int64_t{days} * 86'400;
    const std::int64_t day = start >= 0 ? start / 86'400 : -((-start + 86'399) / 86'400);
    return text::Instant::from_unix(day * 86'400);
}

std::expected<std::vector<protocol::data::Fetch>, ProviderError> merge_chunk(
    std::vector<protocol::Response>& responses, const std::vector<std::uint32_t>& chunk) {
    std::vector<protocol::data::Fetch> merged;
    std::unordered_map<std::uint32_t, std::size_t> at;
    for (auto& response : responses) {
        auto* fetch = std::get_if<protocol::data::Fetch>(&response);
        if (!fetch) continue;
        const auto uid = fetch_uid(*fetch);
        if (!uid) {
            const bool flags_only = std::all_of(fetch->items.begin(), fetch->items.end(),
                                                [](const auto& item) { return item.name == "FLAGS"; });
            if (flags_only) continue;
            return std::unexpected(ProviderError::invalid("IMAP server omitted UID"));
        }
        if (!std::binary_search(chunk.begin(), chunk.end(), *uid)) continue;
        const auto [slot, first] = at.try_emplace(*uid, merged.size());
        if (first) {
            merged.push_back(std::move(*fetch));
            continue;
        }
        merge_answer(merged[slot->second], std::move(*fetch));
    }
    return merged;
}

}  // namespace mail

namespace {

using contracts::ProviderError;

// Ascending `a` minus ascending `b`.
std::vector<std::uint32_t> minus(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    std::vector<std::uint32_t> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

}  // namespace

contracts::Async<contracts::MailSyncBatch> ImapProvider::inventory(contracts::RemoteRef folder,
                                                                   std::optional<std::string> checkpoint_text,
                                                                   std::optional<text::Instant> cutoff,
                                                                   std::uint16_t days) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    if (auto checked = check(folder); !checked) co_return std::unexpected(checked.error());
    const std::string& name = folder.remote_id;

    std::optional<mail::Checkpoint> known_checkpoint;
    if (checkpoint_text) {
        if (checkpoint_text->size() > mail::max_checkpoint_bytes)
            co_return std::unexpected(ProviderError::conflict());
        auto read = mail::Checkpoint::parse(*checkpoint_text);
        if (!read) co_return std::unexpected(ProviderError::conflict());
        if (auto expanded = read->expand_ranges(); !expanded) co_return std::unexpected(expanded.error());
        known_checkpoint = std::move(*read);
    }
    std::optional<text::Instant> effective = cutoff;
    std::optional<text::Instant> anchor = cutoff;
    if (known_checkpoint) {
        const auto& cp = *known_checkpoint;
        if (cutoff) {
            if (cp.days != days || cp.folder != name || !cp.cutoff || !cp.anchor || *cp.cutoff > *cutoff)
                co_return std::unexpected(ProviderError::conflict());
        } else if (cp.days) {
            co_return std::unexpected(ProviderError::conflict());
        }
        anchor = cp.anchor;
    }
    auto criterion = mail::inventory_criterion(anchor);
    if (!criterion) co_return std::unexpected(criterion.error());

    auto selected = co_await mail::select_folder(*this, name, mail::Access::read_only);
    if (!selected) co_return std::unexpected(selected.error());
    const std::uint32_t validity = selected->uidvalidity;
    protocol::Command search("UID SEARCH");
    search.raw(*criterion);
    auto searched = co_await selected->session.run(std::move(search), mail::command_limit);
    if (!searched) co_return std::unexpected(searched.error());
    auto found = mail::search_results(*searched);
    searched->untagged.clear();
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    if (found.size() > (cutoff ? mail::max_uids_with_days : mail::max_uids_whole_history))
        co_return std::unexpected(
            ProviderError::invalid("Mail inventory exceeds its limit; choose a shorter history period"));

    const bool same_validity = known_checkpoint && known_checkpoint->validity == validity;
    const std::vector<std::uint32_t> known =
        same_validity ? known_checkpoint->uids : std::vector<std::uint32_t>{};
    const auto fresh = minus(found, known);
    const auto existing = minus(found, fresh);

    contracts::MailSyncBatch batch;
    if (same_validity) {
        for (const auto uid : minus(known, found))
            batch.removed.push_back(mail::message_id(name, validity, uid));
    } else if (known_checkpoint) {
        for (const auto uid : known_checkpoint->uids)
            batch.removed.push_back(mail::message_id(name, known_checkpoint->validity, uid));
    }

    std::size_t received = 0;
    for (const bool is_new : {true, false}) {
        const auto& uids = is_new ? fresh : existing;
        for (std::size_t at = 0; at < uids.size(); at += mail::inventory_chunk) {
            const std::vector<std::uint32_t> chunk(
                uids.begin() + static_cast<std::ptrdiff_t>(at),
                uids.begin() +
                    static_cast<std::ptrdiff_t>(std::min(uids.size(), at + mail::inventory_chunk)));
            protocol::Command fetch("UID FETCH");
            fetch.raw(mail::uid_list(chunk.data(), chunk.size()))
                .raw(is_new ? "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])"
                            : "(UID FLAGS INTERNALDATE)");
            protocol::RunBounds bounds(mail::command_limit);
            bounds.untagged = mail::chunk_untagged_bound(chunk.size(), is_new);
            bounds.fetch_uids = chunk;
            auto fetched = co_await selected->session.run(std::move(fetch), std::move(bounds));
            if (!fetched) co_return std::unexpected(fetched.error());
            auto answers = mail::merge_chunk(fetched->untagged, chunk);
            if (!answers) co_return std::unexpected(answers.error());
            for (const auto& answer : *answers) {
                const std::uint32_t uid = *mail::fetch_uid(answer);
                ++received;
                auto date = mail::internal_date(answer);
                if (!date && effective)
                    co_return std::unexpected(
                        ProviderError::invalid("IMAP server omitted a valid INTERNALDATE"));
                const text::Instant received_at = date ? *date : reach_.clock->now();
                if (effective && received_at < *effective) continue;
                contracts::RemoteRef message{.account_id = account_id_,
                                             .remote_id = mail::message_id(name, validity, uid)};
                if (is_new) {
                    auto envelope = mail::envelope_of(answer, folder, std::move(message), received_at);
                    if (!envelope) co_return std::unexpected(envelope.error());
                    batch.envelopes.push_back(std::move(*envelope));
                } else {
                    auto [flags, keywords] = mail::fetch_flags(answer);
                    batch.flag_updates.push_back(
                        {.remote = std::move(message), .keywords = std::move(keywords), .flags = flags});
                }
            }
        }
    }
    // Each chunk's answers hold distinct UIDs of that chunk, so the counts alone tell whether every
    // UID found came back.
    if (received != found.size()) co_return std::unexpected(ProviderError::conflict());

    mail::Checkpoint next{
        .validity = validity, .uids = std::move(found), .anchor = anchor, .cutoff = effective};
    if (cutoff) {
        next.days = days;
        next.folder = name;
    }
    auto text = mail::Checkpoint::encode(std::move(next));
    if (!text) co_return std::unexpected(text.error());
    batch.checkpoint = std::move(*text);
    co_return batch;
}

contracts::Async<contracts::MailSyncBatch> ImapProvider::sync_folder(contracts::RemoteRef folder,
                                                                     std::optional<std::string> checkpoint,
                                                                     contracts::SyncWindow window) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    std::optional<text::Instant> cutoff;
    std::uint16_t days = 0;
    if (const auto count = window.days()) {
        if (*count == 0) co_return std::unexpected(ProviderError::invalid("Mail period must be positive"));
        cutoff = mail::day_window_cutoff(reach_.clock->now(), *count);
        if (!cutoff) co_return std::unexpected(ProviderError::invalid("Invalid mail cutoff"));
        days = *count;
    }
    co_return co_await inventory(std::move(folder), std::move(checkpoint), cutoff, days);
}

contracts::Async<contracts::MailSyncBatch> ImapProvider::sync_folder_bounded(
    contracts::RemoteRef folder, std::optional<std::string> checkpoint, contracts::SyncBound bound) {
    auto self = std::static_pointer_cast<ImapProvider>(shared_from_this());
    co_return co_await inventory(std::move(folder), std::move(checkpoint), bound.cutoff, bound.days);
}

}  // namespace quorvane::imap
