#pragma once
// The IMAP command writer: one command's arguments, and its bytes once the runner gives it a tag.
// Strings are written quoted when they can be (7-bit text without CR, LF or NUL) and as literals
// otherwise. Literals are always synchronising: the command is cut into pieces, and after each piece
// that ends in "{n}" the runner waits for the server's continuation request before sending the next,
// so a server that refuses the command never receives the literal. (LITERAL+ is never used.)

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::imap::protocol {

enum class CommandErrorKind {
    unwritable,  // an argument no IMAP syntax can carry (NUL in a string, CR or LF in a bare argument)
};

struct CommandError {
    CommandErrorKind kind = CommandErrorKind::unwritable;
    friend bool operator==(const CommandError&, const CommandError&) = default;
};

// The bytes of one tagged command: send pieces[0]; before each later piece wait for "+".
struct CommandBytes {
    std::vector<std::string> pieces;
};

class Command {
  public:
    // `name` is the command itself, "LOGIN" or "UID FETCH".
    explicit Command(std::string name) : name_(std::move(name)) {}

    // Syntax the caller has already formed: atoms, sequence sets, parenthesised item lists.
    Command& raw(std::string_view text);
    // astring: quoted, or a literal when the text holds 8-bit bytes, CR or LF.
    Command& string(std::string_view text);
    // Always a literal (APPEND's message).
    Command& literal(std::string_view bytes);

    // True for commands that carry a secret (LOGIN): the runner keeps no copy in its transcript.
    Command& sensitive() {
        sensitive_ = true;
        return *this;
    }
    [[nodiscard]] bool is_sensitive() const { return sensitive_; }
    [[nodiscard]] const std::string& name() const { return name_; }

    // The bytes under `tag`, or the first argument that cannot be written.
    [[nodiscard]] std::expected<CommandBytes, CommandError> render(std::string_view tag) const;

  private:
    struct Argument {
        enum class Kind { raw, string, literal } kind;
        std::string text;
    };
    std::string name_;
    std::vector<Argument> arguments_;
    bool sensitive_ = false;
};

// The quoted form of `text`, when it has one: a backslash before each backslash and double quote.
// Fails when `text` holds a byte a quoted string cannot carry (8-bit, CR, LF, NUL).
[[nodiscard]] std::expected<std::string, CommandError> quote(std::string_view text);

}  // namespace quorvane::imap::protocol
