#pragma once
// The targets' check of a property: a failure names the file and line of the property that failed,
// for whoever reads the crash report, then aborts as libFuzzer expects.

#include <cstdio>
#include <cstdlib>
#include <source_location>

namespace quorvane::fuzzing {

inline void require(bool holds, std::source_location where = std::source_location::current()) {
    if (holds) return;
    std::fprintf(stderr, "property failed: %s line %u\n", where.file_name(),
                 static_cast<unsigned>(where.line()));
    std::abort();
}

}  // namespace quorvane::fuzzing
