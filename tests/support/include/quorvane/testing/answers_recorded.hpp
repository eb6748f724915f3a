#pragma once
// How the import answers a destination gave between two kills of a migrating program stand against
// the journal's records, for the crash tests. The engine imports one item at a time and records the
// answer for that item before anything else, and an item with a record is never imported again, so
// between two kills the answers naming one destination object never outnumber the items that came
// to record it meanwhile, but for the newest answer, whose record the kill may have cut off. Counting
// items rather than asking whether anyone records the object sees the answers that name an object
// which another item records already: a twin's share of the one message a destination keeps per
// content. Header only.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace quorvane::testing {

struct AnswersAgainstRecords {
    // The answers beyond the new records: 1 when the newest answer lacks its record, else 0, as long
    // as `wrong` is empty.
    std::size_t unrecorded = 0;
    // One line for each object that more answers named than items newly record, other than the
    // newest answer's object lacking one record.
    std::vector<std::string> wrong;
};

// `named`: the objects the answers since the last look named, in answering order. `before` and
// `now`: how many items record each object at the last look and now.
inline AnswersAgainstRecords answers_against_records(const std::vector<std::string>& named,
                                                     const std::map<std::string, std::size_t>& before,
                                                     const std::map<std::string, std::size_t>& now) {
    std::map<std::string, std::size_t> answers;
    for (const auto& object : named)
        ++answers[object];
    const auto count = [](const std::map<std::string, std::size_t>& counts, const std::string& object) {
        const auto found = counts.find(object);
        return found == counts.end() ? std::size_t{0} : found->second;
    };
    AnswersAgainstRecords out;
    for (const auto& [object, times] : answers) {
        const std::size_t had = count(before, object);
        const std::size_t has = count(now, object);
        const std::size_t newly = has > had ? has - had : 0;
        if (times <= newly) continue;
        out.unrecorded += times - newly;
        if (object == named.back() && times - newly == 1) continue;
        out.wrong.push_back(object + ": named by " + std::to_string(times) +
                            " import answers since the last kill, newly recorded by " +
                            std::to_string(newly) + " items" +
                            (object == named.back() ? "" : " (and not by the newest answer)"));
    }
    return out;
}

}  // namespace quorvane::testing
