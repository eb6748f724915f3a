#include "quorvane/text/base64.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace quorvane::text {
namespace {

constexpr std::string_view standard_symbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_safe_symbols =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t not_a_symbol = 0xFF;

using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable make_decode_table(std::string_view symbols) {
    DecodeTable table{};
    table.fill(not_a_symbol);
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        table[static_cast<std::uint8_t>(symbols[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr DecodeTable standard_table = make_decode_table(standard_symbols);
constexpr DecodeTable url_safe_table = make_decode_table(url_safe_symbols);

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
    const std::string_view symbols =
        alphabet == Base64Alphabet::standard ? standard_symbols : url_safe_symbols;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16 |
                                    static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8 |
                                    static_cast<std::uint8_t>(bytes[i + 2]);
        out.push_back(symbols[group >> 18]);
        out.push_back(symbols[(group >> 12) & 0x3F]);
        out.push_back(symbols[(group >> 6) & 0x3F]);
        out.push_back(symbols[group & 0x3F]);
    }
    const std::size_t left = bytes.size() - i;
    if (left == 0) return out;

    std::uint32_t group = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16;
    if (left == 2) group |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8;
    out.push_back(symbols[group >> 18]);
    out.push_back(symbols[(group >> 12) & 0x3F]);
    if (left == 2) out.push_back(symbols[(group >> 6) & 0x3F]);
    if (padding == Base64Padding::with) out.append(left == 1 ? "==" : "=");
    return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                         Base64Padding padding) {
    const DecodeTable& table = alphabet == Base64Alphabet::standard ? standard_table : url_safe_table;

    if (padding == Base64Padding::with) {
        if (text.size() % 4 != 0) return std::nullopt;
        // Padding only ever fills the last group, as "xx==" or "xxx="; the symbol loop below refuses
        // an '=' anywhere else.
        if (text.ends_with("==")) {
            text.remove_suffix(2);
        } else if (text.ends_with('=')) {
            text.remove_suffix(1);
        }
    }
    if (text.size() % 4 == 1) return std::nullopt;  // one symbol carries 6 bits, less than a byte

    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t group = 0;
    std::size_t symbols_in_group = 0;
    for (const char c : text) {
        const std::uint8_t value = table[static_cast<std::uint8_t>(c)];
        if (value == not_a_symbol) return std::nullopt;
        group = group << 6 | value;
        if (++symbols_in_group == 4) {
            out.push_back(static_cast<char>(group >> 16));
            out.push_back(static_cast<char>((group >> 8) & 0xFF));
            out.push_back(static_cast<char>(group & 0xFF));
            group = 0;
            symbols_in_group = 0;
        }
    }
    // A short last group: 2 symbols hold one byte and 4 spare bits, 3 symbols two bytes and 2 spare
    // bits. Spare bits that are set would let several texts decode to the same bytes.
    if (symbols_in_group == 2) {
        if ((group & 0x0F) != 0) return std::nullopt;
        out.push_back(static_cast<char>(group >> 4));
    } else if (symbols_in_group == 3) {
        if ((group & 0x03) != 0) return std::nullopt;
        out.push_back(static_cast<char>(group >> 10));
        out.push_back(static_cast<char>((group >> 2) & 0xFF));
    }
    return out;
}

}  // namespace quorvane::text
