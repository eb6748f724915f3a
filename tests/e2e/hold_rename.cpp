// Preloaded into the program under test (LD_PRELOAD) by a driver that wants the program's answer to a
// saved file held back: each rename into the folder that QUORVANE_E2E_HOLD_RENAME_INTO names is done,
// then the calling thread waits QUORVANE_E2E_HOLD_SECONDS before rename returns, and afterwards
// appends the new name to "held-renames" in that folder, so that the driver can tell the hold took
// place. The file is complete and in place during the pause while the program has not yet answered,
// as on a machine whose disk is slow to sync the folder's entry. Every other rename passes straight
// through. Built without the sanitizers: it only forwards to the C library's rename.

#include <dlfcn.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Rename = int (*)(const char*, const char*);

// Whether `path` names an entry directly or deeper below `folder`.
bool below(const char* path, const char* folder) {
    const std::size_t length = std::strlen(folder);
    return length > 0 && std::strncmp(path, folder, length) == 0 && path[length] == '/';
}

void pause_for(long seconds) {
    timespec left{seconds, 0};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void note_held(const char* folder, const char* path) {
    char name[4096];
    if (std::snprintf(name, sizeof name, "%s/held-renames", folder) >= static_cast<int>(sizeof name)) return;
    if (std::FILE* out = std::fopen(name, "a")) {
        std::fprintf(out, "%s\n", path);
        std::fclose(out);
    }
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    static const auto next = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const int result = next(from, to);
    const char* folder = std::getenv("QUORVANE_E2E_HOLD_RENAME_INTO");
    if (result != 0 || folder == nullptr || to == nullptr || !below(to, folder)) return result;
    const int saved_errno = errno;
    const char* seconds = std::getenv("QUORVANE_E2E_HOLD_SECONDS");
    pause_for(seconds != nullptr ? std::strtol(seconds, nullptr, 10) : 5);
    note_held(folder, to);
    errno = saved_errno;
    return result;
}
