// Fuzz target of the store's record readers (libs/store records): the first byte picks the
// record, the rest is the stored text.
//
// Every input is either refused with a message or read; a record that was read is written, and
// that text reads back and writes to the same bytes, and reads the same from the generic value it
// parses to.

#include "quorvane/store/records/accounts.hpp"
#include "quorvane/store/records/calendar.hpp"
#include "quorvane/store/records/collaboration.hpp"
#include "quorvane/store/records/conventions.hpp"
#include "quorvane/store/records/enumerations.hpp"
#include "quorvane/store/records/jobs.hpp"
#include "quorvane/store/records/message_columns.hpp"
#include "quorvane/store/records/operations.hpp"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace records = quorvane::store::records;
namespace contracts = quorvane::contracts;
namespace json = quorvane::json;

template <class T>
void check(std::string_view text) {
    auto value = records::from_json<T>(text);
    if (!value) {
        if (value.error().message.empty()) std::abort();
        return;
    }
    const std::string written = records::to_json(*value);
    auto again = records::from_json<T>(written);
    if (!again || records::to_json(*again) != written) std::abort();
    auto tree = records::from_json<json::Value>(text);
    if (!tree) return;  // nested beyond the generic reader's limit only inside skipped members
    auto from_tree = records::from_json_value<T>(*tree);
    if (!from_tree || records::to_json(*from_tree) != written) std::abort();
}

using Check = void (*)(std::string_view);

constexpr Check checks[] = {
    check<contracts::LocalId>,
    check<contracts::RemoteRef>,
    check<contracts::Fingerprint>,
    check<records::LocalOpKind>,
    check<records::JobKind>,
    check<records::JobState>,
    check<records::TaskStatus>,
    check<std::optional<records::TaskDate>>,
    check<contracts::SyncWindow>,
    check<records::SendPayload>,
    check<records::SendProgress>,
    check<records::DraftPayload>,
    check<records::DraftDiscardPayload>,
    check<records::FlagPayload>,
    check<records::TrashOperation>,
    check<std::vector<contracts::RemoteRef>>,
    check<records::MessageSidecar>,
    check<records::Received>,
    check<std::vector<contracts::Address>>,
    check<std::set<std::string>>,
    check<std::vector<contracts::AttachmentMeta>>,
    check<std::vector<records::Labelled>>,
    check<records::Task>,
    check<contracts::Event>,
    check<contracts::Calendar>,
    check<std::vector<contracts::Attendee>>,
    check<std::vector<contracts::Reminder>>,
    check<contracts::MeetLink>,
    check<records::CollaborationOperation>,
    check<contracts::EventTransferPlan>,
    check<records::Scope>,
    check<contracts::TransferPlan>,
    check<contracts::AccountSettings>,
    check<contracts::CapabilitySet>,
    check<records::Receipt>,
    check<records::PortableProfile>,
    check<records::MailDownloadPolicy>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    checks[data[0] % std::size(checks)](text);
    // The delete payload chooses its record by the text itself.
    (void)records::read_delete_payload(text);
    return 0;
}
