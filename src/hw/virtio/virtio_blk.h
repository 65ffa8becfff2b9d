// "virtio-blk-device": a disk of one block backend, with its requests in one or more queues, and the dataplane
// that takes those requests from the queues' host notifiers in the main loop or in an IOThread.

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/async/bottom_half.h"
#include "base/util/iovec.h"
#include "host/block/core/accounting.h"
#include "host/block/core/ram_registrar.h"
#include "hw/block/block_conf.h"
#include "hw/virtio/virtio.h"

namespace zova {

struct IOThread;
struct VirtioBlk;
struct VirtioBlkDataPlane;

inline constexpr char TYPE_VIRTIO_BLK[] = "virtio-blk-device";

inline constexpr uint16_t VIRTIO_ID_BLOCK = 2;

// Feature bits.
enum : unsigned {
    VIRTIO_BLK_F_SIZE_MAX = 1,
    VIRTIO_BLK_F_SEG_MAX = 2,
    VIRTIO_BLK_F_GEOMETRY = 4,
    VIRTIO_BLK_F_RO = 5,
    VIRTIO_BLK_F_BLK_SIZE = 6,
    VIRTIO_BLK_F_SCSI = 7,
    VIRTIO_BLK_F_WCE = 9,
    VIRTIO_BLK_F_TOPOLOGY = 10,
    VIRTIO_BLK_F_CONFIG_WCE = 11,
    VIRTIO_BLK_F_MQ = 12,
    VIRTIO_BLK_F_DISCARD = 13,
    VIRTIO_BLK_F_WRITE_ZEROES = 14,
};

/// The configuration space, in the device's byte order.
struct [[gnu::packed]] VirtIOBlkConfig {
    uint64_t capacity;
    uint32_t size_max;
    uint32_t seg_max;
    uint16_t cylinders;
    uint8_t heads;
    uint8_t sectors;
    uint32_t blk_size;
    uint8_t physical_block_exp;
    uint8_t alignment_offset;
    uint16_t min_io_size;
    uint32_t opt_io_size;
    uint8_t wce;
    uint8_t unused;
    uint16_t num_queues;
    uint32_t max_discard_sectors;
    uint32_t max_discard_seg;
    uint32_t discard_sector_alignment;
    uint32_t max_write_zeroes_sectors;
    uint32_t max_write_zeroes_seg;
    uint8_t write_zeroes_may_unmap;
    uint8_t unused1[3];
};
static_assert(sizeof(VirtIOBlkConfig) == 60);

inline constexpr VirtIOFeature virtio_blk_feature_sizes[] = {
    {uint64_t(1) << VIRTIO_BLK_F_DISCARD, offsetof(VirtIOBlkConfig, max_write_zeroes_sectors)},
    {uint64_t(1) << VIRTIO_BLK_F_WRITE_ZEROES, offsetof(VirtIOBlkConfig, unused1)},
    {0, 0},
};
/// How long the configuration is for the features offered.
inline constexpr VirtIOConfigSizeParams virtio_blk_cfg_size_params{
    .min_size = offsetof(VirtIOBlkConfig, max_discard_sectors),
    .max_size = sizeof(VirtIOBlkConfig),
    .feature_sizes = virtio_blk_feature_sizes,
};

struct VirtioBlkConf {
    BlockConf conf;
    IOThread* iothread = nullptr;
    std::optional<std::string> serial;
    bool request_merging = true;
    uint16_t num_queues = UINT16_MAX;  ///< Automatic.
    uint16_t queue_size = 256;
    bool seg_max_adjust = true;
    bool report_discard_granularity = true;
    uint32_t max_discard_sectors = 0;
    uint32_t max_write_zeroes_sectors = 0;
    bool x_enable_wce_if_config_wce = true;
};

/// The request header, the first 16 bytes of a request, in the device's byte order.
struct VirtIOBlkOutHdr {
    uint32_t type;
    uint32_t ioprio;
    uint64_t sector;
};
static_assert(sizeof(VirtIOBlkOutHdr) == 16);

/// What a request carries besides its element; constructed after the pop.
struct VirtioBlkReqState {
    VirtioBlk* dev = nullptr;
    VirtQueue* vq = nullptr;
    uint64_t sector_num = 0;
    struct VirtioBlkReq* next = nullptr;
    struct VirtioBlkReq* mr_next = nullptr;
    uint8_t* in = nullptr;  ///< The status byte, mapped.
    size_t in_len = 0;      ///< All of the device-writable bytes, the status byte at their end included.
    size_t data_in = 0;     ///< What was written of them ahead of the status byte.
    VirtIOBlkOutHdr out{};
    ZovaIovec ziov;
    BlockAcctCookie acct;
    IovDropUndo inhdr_undo;
    IovDropUndo outhdr_undo;
};

/// One allocation: the element with its arrays, then the state.
struct VirtioBlkReq {
    VirtQueueElement elem;
    VirtioBlkReqState st;
};

struct VirtioBlk : VirtIODevice {
    BlockBackend* blk = nullptr;
    VirtioBlkReq* rq = nullptr;  ///< Held back after a stop error or a load.
    BottomHalfPtr bh;
    VirtioBlkConf conf;
    uint64_t host_features = 0;
    bool initial_wce = false;
    VMStateChangeEntry* change = nullptr;
    VirtioBlkDataPlane* dataplane = nullptr;
    bool dataplane_disabled = false;
    bool dataplane_started = false;
    uint64_t sector_mask = 0;
    size_t config_size = 0;
    unsigned coroutine_pool_added = 0;
    RamBufferRegistrar blk_ram_registrar;  ///< Guest RAM registered with the backend, for requests that say so.
};

inline constexpr ObjectCast<VirtioBlk> VIRTIO_BLK{TYPE_VIRTIO_BLK};

/// One pass over a queue; the dataplane's handler too.
void virtio_blk_handle_vq(VirtioBlk* s, VirtQueue* vq);
void virtio_blk_process_queued_requests(VirtioBlk* s, bool is_bh);

// The dataplane.
bool virtio_blk_data_plane_create(VirtIODevice* vdev, VirtioBlkConf* conf, VirtioBlkDataPlane** dataplane,
                                  Error** errp);
void virtio_blk_data_plane_destroy(VirtioBlkDataPlane* s);
int virtio_blk_data_plane_start(VirtIODevice* vdev);
void virtio_blk_data_plane_stop(VirtIODevice* vdev);
void virtio_blk_data_plane_notify(VirtioBlkDataPlane* s, VirtQueue* vq);

}  // namespace zova
