#pragma once
// Counts the syncs SQLite asks of the file system in this process: installs, once, a VFS that wraps
// the default one and becomes the default, passing every call on and counting each xSync (the
// fsyncs and fdatasyncs of databases, write-ahead logs and checkpoints alike). Only connections
// opened after install() go through it. For tests and benchmarks that hold a writer to the syncs its
// guarantees need.

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

namespace quorvane::testing {

class SqliteSyncs {
  public:
    static SqliteSyncs& install() {
        static SqliteSyncs counter;
        return counter;
    }
    [[nodiscard]] std::uint64_t count() const { return syncs_.load(); }

  private:
    struct File {
        sqlite3_file base;
        sqlite3_file* real;  // the wrapped file, just behind this struct in the same allocation
    };

    SqliteSyncs() {
        real_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_;
        vfs_.zName = "quorvane-counting-syncs";
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
        vfs_.pAppData = this;
        vfs_.xOpen = &open;
        sqlite3_vfs_register(&vfs_, 1);
    }

    static sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
        auto& self = *static_cast<SqliteSyncs*>(vfs->pAppData);
        auto* wrapper = reinterpret_cast<File*>(file);
        wrapper->real = reinterpret_cast<sqlite3_file*>(wrapper + 1);
        wrapper->real->pMethods = nullptr;
        const int rc = self.real_->xOpen(self.real_, name, wrapper->real, flags, out_flags);
        if (wrapper->real->pMethods == nullptr) {
            wrapper->base.pMethods = nullptr;
            return rc;
        }
        self.adopt(wrapper->real->pMethods);
        wrapper->base.pMethods = &self.methods_;
        return rc;
    }

    // The wrapper's methods, filled from the first file opened: every file of the default VFS has
    // the same ones. Each passes the call on; xSync counts it first.
    void adopt(const sqlite3_io_methods* m) {
        if (methods_.iVersion != 0) return;
        methods_.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
        methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
            return real(f)->pMethods->xRead(real(f), b, n, o);
        };
        methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
            return real(f)->pMethods->xWrite(real(f), b, n, o);
        };
        methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 s) {
            return real(f)->pMethods->xTruncate(real(f), s);
        };
        methods_.xSync = [](sqlite3_file* f, int flags) {
            ++install().syncs_;
            return real(f)->pMethods->xSync(real(f), flags);
        };
        methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) {
            return real(f)->pMethods->xFileSize(real(f), s);
        };
        methods_.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
        methods_.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
        methods_.xCheckReservedLock = [](sqlite3_file* f, int* r) {
            return real(f)->pMethods->xCheckReservedLock(real(f), r);
        };
        methods_.xFileControl = [](sqlite3_file* f, int op, void* a) {
            return real(f)->pMethods->xFileControl(real(f), op, a);
        };
        methods_.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
        methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
            return real(f)->pMethods->xDeviceCharacteristics(real(f));
        };
        if (m->iVersion >= 2) {
            methods_.xShmMap = [](sqlite3_file* f, int p, int s, int e, void volatile** a) {
                return real(f)->pMethods->xShmMap(real(f), p, s, e, a);
            };
            methods_.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
                return real(f)->pMethods->xShmLock(real(f), o, n, fl);
            };
            methods_.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
            methods_.xShmUnmap = [](sqlite3_file* f, int d) {
                return real(f)->pMethods->xShmUnmap(real(f), d);
            };
        }
        if (m->iVersion >= 3) {
            methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
                return real(f)->pMethods->xFetch(real(f), o, n, p);
            };
            methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
                return real(f)->pMethods->xUnfetch(real(f), o, p);
            };
        }
        methods_.iVersion = m->iVersion;
    }

    sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs vfs_{};
    sqlite3_io_methods methods_{};
    std::atomic<std::uint64_t> syncs_{0};
};

}  // namespace quorvane::testing
