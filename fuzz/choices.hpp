#pragma once
// A fuzz input read as a sequence of choices, one byte each (zeros once it runs out): what the
// targets that write protocol text from a grammar draw their decisions and values from.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::fuzzing {

class Choices {
  public:
    explicit Choices(std::string_view bytes) : bytes_(bytes) {}
    [[nodiscard]] bool more() const { return at_ < bytes_.size(); }
    unsigned byte() { return more() ? static_cast<unsigned char>(bytes_[at_++]) : 0; }
    // 1 to 100,000.
    std::uint32_t number() { return 1 + ((byte() << 8 | byte()) % 100000); }
    // `length` printable ASCII characters, space to tilde.
    std::string printable(std::size_t length) {
        std::string out(length, ' ');
        for (char& c : out)
            c = static_cast<char>(0x20 + byte() % 95);
        return out;
    }
    // 1 to `most` upper-case letters.
    std::string letters(std::size_t most) {
        std::string out(1 + byte() % most, 'A');
        for (char& c : out)
            c = static_cast<char>('A' + byte() % 26);
        return out;
    }

  private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

}  // namespace quorvane::fuzzing
