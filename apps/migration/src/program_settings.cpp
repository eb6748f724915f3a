// The shipped program starts with the default settings: the system clock, the registrations its
// build was configured with, and no Google registration for migration.

#include "shell/program.hpp"

namespace quorvane::program {

ProgramSettings program_settings() {
    return {};
}

}  // namespace quorvane::program
