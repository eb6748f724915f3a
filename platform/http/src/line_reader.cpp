#include "quorvane/http/line_reader.hpp"

#include <utility>

namespace quorvane::http {

bool LineReader::feed(std::string_view bytes) {
    if (failed_) return false;
    for (std::size_t i = 0; i < bytes.size();) {
        if (after_cr_) {
            after_cr_ = false;
            if (bytes[i] == '\n') {
                ++i;
                continue;
            }
        }
        const std::size_t end = bytes.find_first_of("\r\n", i);
        const std::size_t stop = end == std::string_view::npos ? bytes.size() : end;
        if (partial_.size() + (stop - i) > max_line_bytes_) {
            failed_ = true;
            partial_.clear();
            return false;
        }
        partial_.append(bytes.substr(i, stop - i));
        if (end == std::string_view::npos) break;
        complete_.push_back(std::exchange(partial_, {}));
        after_cr_ = bytes[end] == '\r';
        i = end + 1;
    }
    return true;
}

std::optional<std::string> LineReader::next() {
    if (complete_.empty()) return std::nullopt;
    std::string line = std::move(complete_.front());
    complete_.pop_front();
    return line;
}

std::optional<std::string> LineReader::finish() {
    if (failed_ || partial_.empty()) return std::nullopt;
    return std::exchange(partial_, {});
}

}  // namespace quorvane::http
