#include "quorvane/pop3/reader.hpp"

#include <algorithm>

namespace quorvane::pop3 {

void ReadBuffer::refill(std::string_view bytes) {
    if (empty()) {
        data_.clear();
        start_ = 0;
    }
    data_.append(bytes);
}

LineStep ReadBuffer::next_line(std::string& line, std::size_t max_len) {
    if (empty()) return LineStep::need_more;
    const std::string_view rest = std::string_view(data_).substr(start_);
    const auto lf = rest.find('\n');
    const std::string_view piece = lf == std::string_view::npos ? rest : rest.substr(0, lf + 1);
    if (line.size() + piece.size() > max_len) return LineStep::too_long;
    line.append(piece);
    start_ += piece.size();
    if (empty()) {
        data_.clear();
        start_ = 0;
    }
    return lf == std::string_view::npos ? LineStep::need_more : LineStep::line;
}

Status judge_status(std::string_view line) {
    if (line.size() >= 3 && line.starts_with("+OK")) return Status::ok;
    if (line.size() >= 4 && line.starts_with("-ERR")) return Status::error;
    return Status::invalid;
}

std::size_t MultilineBody::line_limit() const {
    const std::size_t room = body_.size() >= limit_ ? 0 : limit_ - body_.size();
    return room < 3 ? 3 : room;
}

MultilineBody::Step MultilineBody::add(std::string_view line) {
    if (line == ".\r\n" || line == ".\n") return Step::done;
    if (line.size() >= 2 && line.starts_with("..")) line.remove_prefix(1);
    if (line.size() > limit_ - std::min(limit_, body_.size())) return Step::too_large;
    body_.append(line);
    return Step::more;
}

}  // namespace quorvane::pop3
