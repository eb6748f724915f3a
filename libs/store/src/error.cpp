#include <quorvane/store/error.hpp>

#include <fmt/format.h>

#include <cerrno>

namespace quorvane::store {

namespace {

template <class... F>
struct Cases : F... {
    using F::operator()...;
};

}  // namespace

StoreError StoreError::last_os_error(std::string detail) {
    return Io{std::error_code(errno, std::system_category()), std::move(detail)};
}

std::string StoreError::message() const {
    return std::visit(Cases{
                          [](const Sql& c) { return c.error.message; },
                          [](const Io& c) {
                              return c.detail.empty() ? c.code.message()
                                                      : fmt::format("{}: {}", c.detail, c.code.message());
                          },
                          [](const Pool& c) { return c.message; },
                          [](const PoolTimeout& c) { return c.message; },
                          [](const Json& c) { return c.message; },
                          [](const NotFound&) { return std::string("Not found"); },
                          [](const Forbidden&) { return std::string("Forbidden"); },
                          [](const Unsupported& c) { return std::string(c.label); },
                          [](const Busy&) { return std::string("Busy"); },
                          [](const Conflict& c) { return std::string(c.text); },
                          [](const CacheLimit& c) {
                              return fmt::format("Content cache limit of {} bytes reached", c.limit);
                          },
                          [](const Invalid& c) { return std::string(c.text); },
                      },
                      case_);
}

std::string StoreError::diagnostic() const {
    return std::visit(
        Cases{
            [](const Sql& c) { return fmt::format("Sql({})", c.error.message); },
            [this](const Io&) { return fmt::format("Io({})", message()); },
            [](const Pool& c) { return fmt::format("Pool({})", c.message); },
            [](const PoolTimeout& c) { return fmt::format("PoolTimeout({})", c.message); },
            [](const Json& c) { return fmt::format("Json({})", c.message); },
            [](const NotFound&) { return std::string("NotFound"); },
            [](const Forbidden&) { return std::string("Forbidden"); },
            [](const Unsupported& c) { return fmt::format("Unsupported(\"{}\")", c.label); },
            [](const Busy&) { return std::string("Busy"); },
            [](const Conflict& c) { return fmt::format("Conflict(\"{}\")", c.text); },
            [](const CacheLimit& c) { return fmt::format("CacheLimit {{ limit: {} }}", c.limit); },
            [](const Invalid& c) { return fmt::format("Invalid(\"{}\")", c.text); },
        },
        case_);
}

}  // namespace quorvane::store
