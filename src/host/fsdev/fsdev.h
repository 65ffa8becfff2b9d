// Exports of host file systems for the 9P server: the -fsdev entries, their drivers and options, and the
// throttle of an export's reads and writes. Main thread only; entries live for the whole run.

#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>

#include "base/async/co_lock.h"
#include "base/util/throttle.h"
#include "host/fsdev/file_ops.h"

namespace zova {

struct Error;
struct ZovaOpts;

struct FsThrottle {
    ThrottleState ts;
    ThrottleTimers tt;
    ThrottleConfig cfg;
    ZovaCoQueue throttled_reqs[2];  ///< Reads, then writes.
};

struct FsDriverEntry {
    std::string fsdev_id;
    std::string path;
    uint32_t export_flags = 0;
    const FileOperations* ops = nullptr;
    FsThrottle fst;
    mode_t fmode = 0;
    mode_t dmode = 0;
};

int zova_fsdev_add(ZovaOpts* opts, Error** errp);
/// The first entry of that id, or null (also for a null id).
FsDriverEntry* zova_fsdev_find(const char* id);

/// Reads the throttling options of an -fsdev into `fst`'s configuration and checks it: 0, or -1 with an error.
int fsdev_throttle_parse_opts(ZovaOpts* opts, FsThrottle* fst, Error** errp);
void fsdev_throttle_init(FsThrottle* fst);
/// Waits, in a coroutine, until the export may move these bytes, and charges them.
void fsdev_co_throttle_request(FsThrottle* fst, bool is_write, const iovec* iov, int iovcnt);
void fsdev_throttle_cleanup(FsThrottle* fst);

/// Makes the exports of -fsdev, and the exports and devices of -zedivo. Exits on an error.
void fsdev_create_command_line_exports();

}  // namespace zova
