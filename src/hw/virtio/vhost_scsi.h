// "vhost-scsi-common", "vhost-scsi" and "vhost-user-scsi": the virtio SCSI adapter whose queues an outside agent
// serves, the host kernel's SCSI target (found by its WWPN) or a vhost-user back-end process. The guest sees
// the same device as "virtio-scsi-device"; this side only negotiates features and starts and stops the agent.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/chardev/char_fe.h"
#include "host/vhost/vhost_user_state.h"
#include "hw/virtio/vhost.h"
#include "hw/virtio/virtio_scsi.h"

namespace zova {

inline constexpr char TYPE_VHOST_SCSI_COMMON[] = "vhost-scsi-common";
inline constexpr char TYPE_VHOST_SCSI[] = "vhost-scsi";
inline constexpr char TYPE_VHOST_USER_SCSI[] = "vhost-user-scsi";

/// Feature bit of the T10 protection information.
inline constexpr unsigned VIRTIO_SCSI_F_T10_PI = 3;
/// The newest kernel interface version this side speaks.
inline constexpr int VHOST_SCSI_ABI_VERSION = 1;

/// The endpoint record of the kernel's SCSI target, as its interface lays it out.
struct VhostScsiTarget {
    int32_t abi_version;
    char vhost_wwpn[224];
    uint16_t vhost_tpgt;
    uint16_t reserved;
};
static_assert(sizeof(VhostScsiTarget) == 232);

struct VhostScsiCommon : VirtioScsiCommon {
    Error* migration_blocker = nullptr;
    VhostDev dev;
    const int* feature_bits = nullptr;
    int32_t bootindex = -1;
    int channel = 0;
    int target = 0;
    int lun = 0;
    uint64_t host_features = 0;
    bool migratable = false;
    /// Present while the agent runs.
    std::unique_ptr<VhostInflight> inflight;
    std::unique_ptr<VhostVirtqueue[]> vhost_vqs;
    uint32_t boot_tpgt = 0;
};

struct VhostScsi : VhostScsiCommon {
    std::optional<std::string> vhostfd;
    std::optional<std::string> wwpn;
};

struct VhostUserScsi : VhostScsiCommon {
    CharFrontEnd chardev;
    VhostUserState vhost_user;
};

inline constexpr ObjectCast<VhostScsiCommon> VHOST_SCSI_COMMON{TYPE_VHOST_SCSI_COMMON};
inline constexpr ObjectCast<VhostScsi> VHOST_SCSI{TYPE_VHOST_SCSI};
inline constexpr ObjectCast<VhostUserScsi> VHOST_USER_SCSI{TYPE_VHOST_USER_SCSI};

/// Starts the agent on the device's queues: 0 or a negative errno, with everything undone.
int vhost_scsi_common_start(VhostScsiCommon* vsc);
void vhost_scsi_common_stop(VhostScsiCommon* vsc);

/// The kernel's endpoint record for a target named `wwpn`, cut to fit.
VhostScsiTarget vhost_scsi_target_record(const std::string& wwpn);

}  // namespace zova
