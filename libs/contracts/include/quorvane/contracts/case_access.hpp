#pragma once
// Case queries for the closed sets of the shared model (the provider error, an account's status,
// credentials): each holds its case in a std::variant and exposes it as value().

#include <variant>

namespace quorvane::contracts {

template <class Derived>
class CaseAccess {
  public:
    template <class C>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<C>(derived().value());
    }
    template <class C>
    [[nodiscard]] const C* get_if() const {
        return std::get_if<C>(&derived().value());
    }

    friend bool operator==(const CaseAccess&, const CaseAccess&) = default;

  private:
    const Derived& derived() const { return static_cast<const Derived&>(*this); }
};

}  // namespace quorvane::contracts
