// "virtio-scsi-common" and "virtio-scsi-device": a SCSI host adapter whose commands, task-management functions
// and events travel over virtqueues, with one SCSI bus for its disks.

#pragma once

#include <cstdint>
#include <vector>

#include "hw/scsi/scsi.h"
#include "hw/virtio/virtio.h"

namespace zova {

struct AioContext;
struct IOThread;

inline constexpr char TYPE_VIRTIO_SCSI_COMMON[] = "virtio-scsi-common";
inline constexpr char TYPE_VIRTIO_SCSI[] = "virtio-scsi-device";

inline constexpr uint16_t VIRTIO_ID_SCSI = 8;

inline constexpr uint32_t VIRTIO_SCSI_AUTO_NUM_QUEUES = UINT32_MAX;
inline constexpr uint32_t VIRTIO_SCSI_MAX_NUM_QUEUES = 1024 - 2;
inline constexpr uint32_t VIRTIO_SCSI_SENSE_DEFAULT_SIZE = 96;
inline constexpr uint32_t VIRTIO_SCSI_CDB_DEFAULT_SIZE = 32;
inline constexpr uint32_t VIRTIO_SCSI_CDB_MAX_SIZE = 256;

// Feature bits.
enum : unsigned {
    VIRTIO_SCSI_F_INOUT = 0,
    VIRTIO_SCSI_F_HOTPLUG = 1,
    VIRTIO_SCSI_F_CHANGE = 2,
};

/// The configuration space, in the device's byte order.
struct [[gnu::packed]] VirtioScsiConfig {
    uint32_t num_queues;
    uint32_t seg_max;
    uint32_t max_sectors;
    uint32_t cmd_per_lun;
    uint32_t event_info_size;
    uint32_t sense_size;
    uint32_t cdb_size;
    uint16_t max_channel;
    uint16_t max_target;
    uint32_t max_lun;
};
static_assert(sizeof(VirtioScsiConfig) == 36);

struct VirtioScsiConf {
    uint32_t num_queues = VIRTIO_SCSI_AUTO_NUM_QUEUES;
    uint32_t virtqueue_size = 256;
    bool seg_max_adjust = true;
    uint32_t max_sectors = 0xFFFF;
    uint32_t cmd_per_lun = 128;
    IOThread* iothread = nullptr;
};

struct VirtioScsiCommon : VirtIODevice {
    VirtioScsiConf conf;
    uint32_t sense_size = VIRTIO_SCSI_SENSE_DEFAULT_SIZE;
    uint32_t cdb_size = VIRTIO_SCSI_CDB_DEFAULT_SIZE;
    VirtQueue* ctrl_vq = nullptr;
    VirtQueue* event_vq = nullptr;
    std::vector<VirtQueue*> cmd_vqs;
};

struct VirtioScsi : VirtioScsiCommon {
    SCSIBus bus;
    int resetting = 0;
    bool events_dropped = false;
    AioContext* ctx = nullptr;
    bool dataplane_started = false;
    bool dataplane_starting = false;
    bool dataplane_stopping = false;
    bool dataplane_fenced = false;
    uint32_t host_features = 0;
};

inline constexpr ObjectCast<VirtioScsiCommon> VIRTIO_SCSI_COMMON{TYPE_VIRTIO_SCSI_COMMON};
inline constexpr ObjectCast<VirtioScsi> VIRTIO_SCSI{TYPE_VIRTIO_SCSI};

/// The common realize: the queues and the default sizes. On failure nothing is left set up.
void virtio_scsi_common_realize(VirtioScsiCommon* vs, VirtIOHandleOutput ctrl, VirtIOHandleOutput evt,
                                VirtIOHandleOutput cmd, Error** errp);
void virtio_scsi_common_unrealize(VirtioScsiCommon* vs);

}  // namespace zova
