#include "quorvane/tls/line_buffer.hpp"

#include <algorithm>

namespace quorvane::tls {

void LineBuffer::append(std::string_view bytes) {
    compact();
    data_.append(bytes);
}

LineBuffer::Step LineBuffer::next_line(std::string& line) {
    const std::size_t from = start_ + scanned_;
    const std::size_t lf = data_.find('\n', from);
    if (lf == std::string::npos) {
        scanned_ = data_.size() - start_;
        // One byte over the bound may still be the CR of a line of exactly max_line bytes.
        return scanned_ > max_line_ + 1 ? Step::too_long : Step::need_more;
    }
    std::size_t end = lf;
    if (end > start_ && data_[end - 1] == '\r') --end;
    if (end - start_ > max_line_) return Step::too_long;
    line.assign(data_, start_, end - start_);
    start_ = lf + 1;
    scanned_ = 0;
    return Step::line;
}

std::string LineBuffer::take(std::size_t count) {
    const std::size_t n = std::min(count, size());
    std::string out(data_, start_, n);
    start_ += n;
    scanned_ = scanned_ > n ? scanned_ - n : 0;
    return out;
}

std::size_t LineBuffer::discard() {
    const std::size_t n = size();
    data_.clear();
    start_ = 0;
    scanned_ = 0;
    return n;
}

// Consumed bytes are dropped lazily, once they are at least half the buffer, so that taking many
// short lines from one large read does not move the rest each time.
void LineBuffer::compact() {
    if (start_ == 0 || start_ < data_.size() / 2) return;
    data_.erase(0, start_);
    start_ = 0;
}

}  // namespace quorvane::tls
