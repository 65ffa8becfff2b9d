// Persistent-reservation managers: objects that issue PERSISTENT RESERVE IN and OUT on a host SCSI device for
// an emulator that may not issue them itself. The host-device block driver hands them such commands; the
// "pr-manager-helper" kind forwards each one, with the device's descriptor, to a privileged helper process.

#pragma once

#include <scsi/sg.h>

#include <cstdint>
#include <span>

#include "base/zom/object.h"

namespace zova {

struct AioContext;
struct Error;

inline constexpr char TYPE_PR_MANAGER[] = "pr-manager";
inline constexpr char TYPE_PR_MANAGER_HELPER[] = "pr-manager-helper";

struct PRManager : Object {};

struct PRManagerClass : ObjectClass {
    /// Runs one command in a worker thread: 0, or a negative errno.
    int (*run)(PRManager* pr_mgr, int fd, sg_io_hdr* hdr) = nullptr;
    /// Null: always connected.
    bool (*is_connected)(PRManager* pr_mgr) = nullptr;
};

inline constexpr ObjectCast<PRManager> PR_MANAGER{TYPE_PR_MANAGER};
inline constexpr ClassCast<PRManagerClass> PR_MANAGER_CLASS{TYPE_PR_MANAGER};
inline constexpr ClassOf<PRManagerClass> PR_MANAGER_GET_CLASS{TYPE_PR_MANAGER};

/// From a coroutine: runs the command in the thread pool of `ctx` and waits for its result.
int pr_manager_execute(PRManager* pr_mgr, AioContext* ctx, int fd, sg_io_hdr* hdr);
bool pr_manager_is_connected(PRManager* pr_mgr);
/// The user-created manager with this id.
PRManager* pr_manager_lookup(const char* id, Error** errp);

// What the helper client needs of the command set; the device models have their own full parse.

inline constexpr uint8_t PERSISTENT_RESERVE_IN = 0x5e;
inline constexpr uint8_t PERSISTENT_RESERVE_OUT = 0x5f;

/// The transfer length of a PERSISTENT RESERVE IN or OUT command: its allocation or parameter list length.
uint32_t pr_cdb_xfer(std::span<const uint8_t, 16> cdb);

}  // namespace zova
