// The monitor's view of virtio devices: the list of them, a device's state with its features and status decoded
// into names, a queue's state, and the chain of descriptors at a place of a split ring. None of them changes a
// device, except that a bad chain found by the element query breaks it as a pop would.

#include <array>
#include <vector>

#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/zom/property.h"
#include "hw/virtio/vhost.h"
#include "hw/virtio/virtio.h"
#include "machine/memory/address_space_cache.h"
#include "schema/virtio.h"

namespace zova {
namespace {

// One row of a decoding table. The order of rows fixes the order of the answer, as decode() puts
// each name it finds in front of those found before, so a table reads backwards in the output.
struct FeatureName {
    uint64_t bit;  ///< A bit number, or for the status table a mask.
    const char* text;
};

// decode_features() goes through this table before the device's own and clears what it finds. A
// bit that stands in both is therefore reported here only: bit 27 of a net device comes out as
// VIRTIO_F_ANY_LAYOUT and never reaches the row for 27 in net_features.
constexpr FeatureName transport_features[] = {
    {24, "VIRTIO_F_NOTIFY_ON_EMPTY: Notify when device runs out of avail. descs. on VQ"},
    {27, "VIRTIO_F_ANY_LAYOUT: Device accepts arbitrary desc. layouts"},
    {32, "VIRTIO_F_VERSION_1: Device compliant for v1 spec (legacy)"},
    {33, "VIRTIO_F_IOMMU_PLATFORM: Device can be used on IOMMU platform"},
    {34, "VIRTIO_F_RING_PACKED: Device supports packed VQ layout"},
    {35, "VIRTIO_F_IN_ORDER: Device uses buffers in same order as made available by driver"},
    {36, "VIRTIO_F_ORDER_PLATFORM: Memory accesses ordered by platform"},
    {37, "VIRTIO_F_SR_IOV: Device supports single root I/O virtualization"},
    {28, "VIRTIO_RING_F_INDIRECT_DESC: Indirect descriptors supported"},
    {29, "VIRTIO_RING_F_EVENT_IDX: Used & avail. event fields enabled"},
};

// These bits are numbered apart from the feature bits: bit 0 here is multiqueue, while bit 0 in
// net_features is checksum handling. The table may only be applied to a vhost device's
// protocol_features, as the status query does.
constexpr FeatureName vhost_user_protocol_names[] = {
    {0, "VHOST_USER_PROTOCOL_F_MQ: Multiqueue protocol supported"},
    {1, "VHOST_USER_PROTOCOL_F_LOG_SHMFD: Shared log memory fd supported"},
    {2, "VHOST_USER_PROTOCOL_F_RARP: Vhost-user back-end RARP broadcasting supported"},
    {3, "VHOST_USER_PROTOCOL_F_REPLY_ACK: Requested operation status ack. supported"},
    {4, "VHOST_USER_PROTOCOL_F_NET_MTU: Expose host MTU to guest supported"},
    {5, "VHOST_USER_PROTOCOL_F_SLAVE_REQ: Socket fd for back-end initiated requests supported"},
    {6, "VHOST_USER_PROTOCOL_F_CROSS_ENDIAN: Endianness of VQs for legacy devices supported"},
    {7, "VHOST_USER_PROTOCOL_F_CRYPTO_SESSION: Session creation for crypto operations supported"},
    {8, "VHOST_USER_PROTOCOL_F_PAGEFAULT: Request servicing on userfaultfd for accessed pages supported"},
    {9, "VHOST_USER_PROTOCOL_F_CONFIG: Vhost-user messaging for virtio device configuration space supported"},
    {10, "VHOST_USER_PROTOCOL_F_SLAVE_SEND_FD: Slave fd communication channel supported"},
    {11, "VHOST_USER_PROTOCOL_F_HOST_NOTIFIER: Host notifiers for specified VQs supported"},
    {12, "VHOST_USER_PROTOCOL_F_INFLIGHT_SHMFD: Shared inflight I/O buffers supported"},
    {13, "VHOST_USER_PROTOCOL_F_RESET_DEVICE: Disabling all rings and resetting internal device state supported"},
    {14, "VHOST_USER_PROTOCOL_F_INBAND_NOTIFICATIONS: In-band messaging supported"},
    {15, "VHOST_USER_PROTOCOL_F_CONFIGURE_MEM_SLOTS: Configuration for memory slots supported"},
};

// This row and the next are shared by several device tables. The transport table has no row for
// bits 26 and 30, so for a device whose table lacks them too, they end up among the unknown bits.
constexpr FeatureName LOG_ALL{26, "VHOST_F_LOG_ALL: Logging write descriptors supported"};
constexpr FeatureName PROTOCOL_FEATURES{
    30, "VHOST_USER_F_PROTOCOL_FEATURES: Vhost-user protocol features negotiation supported"};

constexpr FeatureName net_features[] = {
    {0, "VIRTIO_NET_F_CSUM: Device handling packets with partial checksum supported"},
    {1, "VIRTIO_NET_F_GUEST_CSUM: Driver handling packets with partial checksum supported"},
    {2, "VIRTIO_NET_F_CTRL_GUEST_OFFLOADS: Control channel offloading reconfig. supported"},
    {3, "VIRTIO_NET_F_MTU: Device max MTU reporting supported"},
    {5, "VIRTIO_NET_F_MAC: Device has given MAC address"},
    {7, "VIRTIO_NET_F_GUEST_TSO4: Driver can receive TSOv4"},
    {8, "VIRTIO_NET_F_GUEST_TSO6: Driver can receive TSOv6"},
    {9, "VIRTIO_NET_F_GUEST_ECN: Driver can receive TSO with ECN"},
    {10, "VIRTIO_NET_F_GUEST_UFO: Driver can receive UFO"},
    {11, "VIRTIO_NET_F_HOST_TSO4: Device can receive TSOv4"},
    {12, "VIRTIO_NET_F_HOST_TSO6: Device can receive TSOv6"},
    {13, "VIRTIO_NET_F_HOST_ECN: Device can receive TSO with ECN"},
    {14, "VIRTIO_NET_F_HOST_UFO: Device can receive UFO"},
    {15, "VIRTIO_NET_F_MRG_RXBUF: Driver can merge receive buffers"},
    {16, "VIRTIO_NET_F_STATUS: Configuration status field available"},
    {17, "VIRTIO_NET_F_CTRL_VQ: Control channel available"},
    {18, "VIRTIO_NET_F_CTRL_RX: Control channel RX mode supported"},
    {19, "VIRTIO_NET_F_CTRL_VLAN: Control channel VLAN filtering supported"},
    {20, "VIRTIO_NET_F_CTRL_RX_EXTRA: Extra RX mode control supported"},
    {21, "VIRTIO_NET_F_GUEST_ANNOUNCE: Driver sending gratuitous packets supported"},
    {22, "VIRTIO_NET_F_MQ: Multiqueue with automatic receive steering supported"},
    {23, "VIRTIO_NET_F_CTRL_MAC_ADDR: MAC address set through control channel"},
    {57, "VIRTIO_NET_F_HASH_REPORT: Hash reporting supported"},
    {60, "VIRTIO_NET_F_RSS: RSS RX steering supported"},
    {61, "VIRTIO_NET_F_RSC_EXT: Extended coalescing info supported"},
    {62, "VIRTIO_NET_F_STANDBY: Device acting as standby for primary device with same MAC addr. supported"},
    {63, "VIRTIO_NET_F_SPEED_DUPLEX: Device set linkspeed and duplex"},
    {6, "VIRTIO_NET_F_GSO: Handling GSO-type packets supported"},
    {27, "VHOST_NET_F_VIRTIO_NET_HDR: Virtio-net headers for RX and TX packets supported"},
    LOG_ALL,
    PROTOCOL_FEATURES,
};

constexpr FeatureName blk_features[] = {
    {1, "VIRTIO_BLK_F_SIZE_MAX: Max segment size is size_max"},
    {2, "VIRTIO_BLK_F_SEG_MAX: Max segments in a request is seg_max"},
    {4, "VIRTIO_BLK_F_GEOMETRY: Legacy geometry available"},
    {5, "VIRTIO_BLK_F_RO: Device is read-only"},
    {6, "VIRTIO_BLK_F_BLK_SIZE: Block size of disk available"},
    {10, "VIRTIO_BLK_F_TOPOLOGY: Topology information available"},
    {12, "VIRTIO_BLK_F_MQ: Multiqueue supported"},
    {13, "VIRTIO_BLK_F_DISCARD: Discard command supported"},
    {14, "VIRTIO_BLK_F_WRITE_ZEROES: Write zeroes command supported"},
    {0, "VIRTIO_BLK_F_BARRIER: Request barriers supported"},
    {7, "VIRTIO_BLK_F_SCSI: SCSI packet commands supported"},
    {9, "VIRTIO_BLK_F_FLUSH: Flush command supported"},
    {11, "VIRTIO_BLK_F_CONFIG_WCE: Cache writeback and writethrough modes supported"},
    LOG_ALL,
    PROTOCOL_FEATURES,
};

constexpr FeatureName console_features[] = {
    {0, "VIRTIO_CONSOLE_F_SIZE: Host providing console size"},
    {1, "VIRTIO_CONSOLE_F_MULTIPORT: Multiple ports for device supported"},
    {2, "VIRTIO_CONSOLE_F_EMERG_WRITE: Emergency write supported"},
};

constexpr FeatureName vhost_only_features[] = {LOG_ALL, PROTOCOL_FEATURES};
constexpr FeatureName log_only_features[] = {LOG_ALL};

constexpr FeatureName balloon_features[] = {
    {0, "VIRTIO_BALLOON_F_MUST_TELL_HOST: Tell host before reclaiming pages"},
    {1, "VIRTIO_BALLOON_F_STATS_VQ: Guest memory stats VQ available"},
    {2, "VIRTIO_BALLOON_F_DEFLATE_ON_OOM: Deflate balloon when guest OOM"},
    {3, "VIRTIO_BALLOON_F_FREE_PAGE_HINT: VQ reporting free pages enabled"},
    {4, "VIRTIO_BALLOON_F_PAGE_POISON: Guest page poisoning enabled"},
    {5, "VIRTIO_BALLOON_F_REPORTING: Page reporting VQ enabled"},
};

constexpr FeatureName scsi_features[] = {
    {0, "VIRTIO_SCSI_F_INOUT: Requests including read and writable data buffers suppoted"},
    {1, "VIRTIO_SCSI_F_HOTPLUG: Reporting and handling hot-plug events supported"},
    {2, "VIRTIO_SCSI_F_CHANGE: Reporting and handling LUN changes supported"},
    {3, "VIRTIO_SCSI_F_T10_PI: T10 info included in request header"},
    LOG_ALL,
    PROTOCOL_FEATURES,
};

constexpr FeatureName gpu_features[] = {
    {0, "VIRTIO_GPU_F_VIRGL: Virgl 3D mode supported"},
    {1, "VIRTIO_GPU_F_EDID: EDID metadata supported"},
    {2, "VIRTIO_GPU_F_RESOURCE_UUID: Resource UUID assigning supported"},
    {3, "VIRTIO_GPU_F_RESOURCE_BLOB: Size-based blob resources supported"},
    {4, "VIRTIO_GPU_F_CONTEXT_INIT: Context types and synchronization timelines supported"},
    LOG_ALL,
    PROTOCOL_FEATURES,
};

constexpr FeatureName vsock_features[] = {
    {1, "VIRTIO_VSOCK_F_SEQPACKET: SOCK_SEQPACKET supported"},
    LOG_ALL,
    PROTOCOL_FEATURES,
};

constexpr FeatureName iommu_features[] = {
    {0, "VIRTIO_IOMMU_F_INPUT_RANGE: Range of available virtual addrs. available"},
    {1, "VIRTIO_IOMMU_F_DOMAIN_RANGE: Number of supported domains available"},
    {2, "VIRTIO_IOMMU_F_MAP_UNMAP: Map and unmap requests available"},
    {3, "VIRTIO_IOMMU_F_BYPASS: Endpoints not attached to domains are in bypass mode"},
    {4, "VIRTIO_IOMMU_F_PROBE: Probe requests available"},
    {5, "VIRTIO_IOMMU_F_MMIO: VIRTIO_IOMMU_MAP_F_MMIO flag available"},
    {6, "VIRTIO_IOMMU_F_BYPASS_CONFIG: Bypass field of IOMMU config available"},
};

constexpr FeatureName mem_features[] = {
    {1, "VIRTIO_MEM_F_UNPLUGGED_INACCESSIBLE: Unplugged memory cannot be accessed"},
};

#undef LOG_ALL
#undef PROTOCOL_FEATURES

// These rows hold masks, so decode() must be called with masks set. Because names come out in
// reverse, a status of 15 (1+2+4+8) reads ACKNOWLEDGE, DRIVER, FEATURES_OK, DRIVER_OK, the order
// in which a driver normally sets them.
constexpr FeatureName status_names[] = {
    {4, "VIRTIO_CONFIG_S_DRIVER_OK: Driver setup and ready"},
    {8, "VIRTIO_CONFIG_S_FEATURES_OK: Feature negotiation complete"},
    {2, "VIRTIO_CONFIG_S_DRIVER: Guest OS compatible with device"},
    {64, "VIRTIO_CONFIG_S_NEEDS_RESET: Irrecoverable error, device needs reset"},
    {128, "VIRTIO_CONFIG_S_FAILED: Error in guest, device failed"},
    {1, "VIRTIO_CONFIG_S_ACKNOWLEDGE: Valid virtio device found"},
};

// Masks again, not bit numbers. A descriptor with flags 0x3 gives "write" and then "next", since
// the later row is put in front.
constexpr FeatureName desc_flag_names[] = {
    {0x1, "next"}, {0x2, "write"}, {0x4, "indirect"}, {0x80, "avail"}, {0x8000, "used"},
};

// The spans point at constant tables with static storage, so they stay valid for as long as the
// program runs. An id without a table gets an empty span; that is no error, and whatever the
// transport table did not name is then reported as unknown bits.
std::span<const FeatureName> device_features(uint16_t device_id) {
    switch (device_id) {
    case 1: return net_features;
    case 2: return blk_features;
    case 3: return console_features;
    case 4: return vhost_only_features;
    case 5: return balloon_features;
    case 8: return scsi_features;
    case 16: return gpu_features;
    case 18: return vhost_only_features;
    case 19: return vsock_features;
    case 20: return log_only_features;
    case 23: return iommu_features;
    case 24: return mem_features;
    case 26: return vhost_only_features;
    default: return {};
    }
}

/// Takes the named bits out of `value`; the names come out last entry first.
std::vector<std::string> decode(std::span<const FeatureName> table, uint64_t* value, bool masks) {
    // After the loop `*value` holds just the bits without a row, which callers report as unknown.
    // The argument is changed, so a caller passes a local copy and not the device's own field.
    std::vector<std::string> names;
    for (const FeatureName& entry : table) {
        // The one is widened to 64 bits before the shift because bit numbers go up to 63; shifting
        // a plain int by 32 or more is undefined. Row 33 gives the mask 0x200000000.
        const uint64_t mask = masks ? entry.bit : uint64_t(1) << entry.bit;
        if (*value & mask) {
            names.insert(names.begin(), entry.text);
            *value &= ~mask;
        }
    }
    return names;
}

// `bits` is taken by value and used up in two passes, so the device's feature word stays as it
// was. For device id 4 and bits 0x104000008, the transport pass takes bit 32, the device pass
// takes bit 26, and 0x8 is left as unknown.
VirtioDeviceFeatures decode_features(uint16_t device_id, uint64_t bits) {
    VirtioDeviceFeatures features;
    features.transports = decode(transport_features, &bits, false);
    features.dev_features = decode(device_features(device_id), &bits, false);
    // The field is filled only when something is left, so a reader can tell "no unknown bits" from
    // a value.
    if (bits) {
        features.unknown_dev_features = bits;
    }
    return features;
}

/// The realized device at `path`, or null. Devices that are no longer realized leave the list.
VirtIODevice* find_device(const std::string& path) {
    // This is a reference to the shared device list and not a copy, so the erase below is seen by
    // every later query.
    auto& list = virtio_device_list();
    for (auto it = list.begin(); it != list.end(); ++it) {
        VirtIODevice* vdev = *it;
        // The match is on the exact canonical path, the same string that zmp_x_query_virtio()
        // hands out. A shortened path finds nothing.
        if (object_get_canonical_path(vdev) != path) {
            continue;
        }
        if (!vdev->realized) {
            // The erase makes `it` invalid, so the function must return at once instead of going
            // on with the loop. Only the pointer leaves the list; the device object is not freed
            // here. Other unrealized devices stay until they are looked up or until the whole list
            // is queried.
            list.erase(it);
            return nullptr;
        }
        return vdev;
    }
    return nullptr;
}

// The size of a descriptor in guest memory: 8 bytes of address, 4 of length, 2 of flags and 2 of
// next. It is used for offsets, for checking the size of the mapped ring and for counting the
// entries of an indirect table.
constexpr unsigned DESC_SIZE = 16;

// A descriptor already read out of guest memory and turned into host byte order. It is a snapshot:
// the guest may rewrite the ring at any time, so checks and uses should work on the same copy
// rather than read the memory again.
struct RingDesc {
    uint64_t addr;
    uint32_t len;
    uint16_t flags;
    uint16_t next;
};

template <class T>
T ring_load(VirtIODevice* vdev, AddressSpaceCache* cache, hwaddr offset) {
    // Byte order is a property of the device and is asked for at each load. The offset is not
    // checked here; callers make sure beforehand that the cache covers it.
    if (virtio_is_big_endian(vdev)) {
        return address_space_cache_load<T, std::endian::big>(cache, offset);
    }
    return address_space_cache_load<T, std::endian::little>(cache, offset);
}

// `i` must be below the number of descriptors that the cache holds. For i = 3 the base is 48, so
// the address is read at 48, the length at 56, the flags at 60 and next at 62. The four loads are
// separate, not one atomic read.
RingDesc read_desc(VirtIODevice* vdev, AddressSpaceCache* cache, unsigned i) {
    const hwaddr base = hwaddr(i) * DESC_SIZE;
    return {ring_load<uint64_t>(vdev, cache, base), ring_load<uint32_t>(vdev, cache, base + 8),
            ring_load<uint16_t>(vdev, cache, base + 12), ring_load<uint16_t>(vdev, cache, base + 14)};
}

}  // namespace

// This query cannot fail, so the error argument has no name; with no devices the result is empty.
std::vector<VirtioInfo> zmp_x_query_virtio(Error**) {
    std::vector<VirtioInfo> result;
    auto& list = virtio_device_list();
    // Unrealized devices are dropped from the shared list itself before the walk, not merely left
    // out of the answer.
    std::erase_if(list, [](VirtIODevice* vdev) { return !vdev->realized; });
    for (VirtIODevice* vdev : list) {
        // Inserting in front makes the answer run in the reverse order of the device list.
        result.insert(result.begin(), VirtioInfo{object_get_canonical_path(vdev), vdev->name});
    }
    return result;
}

// On failure the error is set and a default-constructed status is returned, so a caller must look
// at the error before it trusts the fields. The other queries by path follow the same rule.
VirtioStatus zmp_x_query_virtio_status(const std::string& path, Error** errp) {
    VirtIODevice* vdev = find_device(path);
    VirtioStatus status;
    if (!vdev) {
        error_set_msg(errp, "Path %s is not a VirtIODevice", path.c_str());
        return status;
    }
    status.name = vdev->name;
    status.device_id = vdev->device_id;
    status.vhost_started = vdev->vhost_started;
    // All three feature sets go through the same device table, so a bit has the same name in each
    // and the sets can be compared by their texts.
    status.guest_features = decode_features(vdev->device_id, vdev->guest_features);
    status.host_features = decode_features(vdev->device_id, vdev->host_features);
    status.backend_features = decode_features(vdev->device_id, vdev->backend_features);
    switch (vdev->device_endian) {
    case VIRTIO_DEVICE_ENDIAN_LITTLE: status.device_endian = "little"; break;
    case VIRTIO_DEVICE_ENDIAN_BIG: status.device_endian = "big"; break;
    default: status.device_endian = "unknown"; break;
    }
    status.num_vqs = virtio_get_num_queues(vdev);
    // decode() clears what it names, so it works on a copy, widened to the 64 bits it expects.
    // Bits 16 and 32 have no row in status_names: a status of 0x1f gives four names and leaves
    // 0x10 as unknown.
    uint64_t bits = vdev->status;
    status.status.statuses = decode(status_names, &bits, true);
    if (bits) {
        status.status.unknown_statuses = uint8_t(bits);
    }
    status.isr = vdev->isr.load();
    status.queue_sel = vdev->queue_sel;
    status.vm_running = vdev->vm_running;
    status.broken = vdev->broken;
    status.disabled = vdev->disabled;
    status.use_started = vdev->use_started;
    status.started = vdev->started;
    status.start_on_kick = vdev->start_on_kick;
    status.disable_legacy_check = vdev->disable_legacy_check;
    status.bus_name = vdev->bus_name;
    status.use_guest_notifier_mask = vdev->use_guest_notifier_mask;
    const VirtioDeviceClass* vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
    // The vhost part is filled only if the back end runs, the class has a get_vhost hook and the
    // hook returns a device. In all other cases `vhost_dev` is left unset, which is not an error.
    if (vdev->vhost_started && vdc->get_vhost) {
        if (const VhostDev* hdev = vdc->get_vhost(vdev)) {
            VhostStatus vs;
            vs.n_mem_sections = int64_t(hdev->mem_sections.size());
            vs.n_tmp_sections = int64_t(hdev->tmp_sections.size());
            vs.nvqs = hdev->nvqs;
            vs.vq_index = hdev->vq_index;
            vs.features = decode_features(vdev->device_id, hdev->features);
            vs.acked_features = decode_features(vdev->device_id, hdev->acked_features);
            vs.backend_features = decode_features(vdev->device_id, hdev->backend_features);
            // Another copy for decode() to use up. Rows exist for bits 0 to 15, so a higher bit
            // lands in unknown_protocols.
            uint64_t protocols = hdev->protocol_features;
            vs.protocol_features.protocols = decode(vhost_user_protocol_names, &protocols, false);
            if (protocols) {
                vs.protocol_features.unknown_protocols = protocols;
            }
            vs.max_queues = hdev->max_queues;
            vs.backend_cap = hdev->backend_cap;
            vs.log_enabled = hdev->log_enabled;
            vs.log_size = hdev->log_size;
            status.vhost_dev = std::move(vs);
        }
    }
    return status;
}

// Reports the device model's own record of the queue, without reading the ring in guest memory.
// For a queue served by vhost, zmp_x_query_virtio_vhost_queue_status() gives the back end's side.
VirtQueueStatus zmp_x_query_virtio_queue_status(const std::string& path, uint16_t queue, Error** errp) {
    VirtIODevice* vdev = find_device(path);
    VirtQueueStatus status;
    if (!vdev) {
        error_set_msg(errp, "Path %s is not a VirtIODevice", path.c_str());
        return status;
    }
    // The order of the two tests matters: the number is checked against the limit first, so the
    // size is never asked for a queue beyond the array. A queue of size zero is not in use and
    // counts as invalid.
    if (queue >= VIRTIO_QUEUE_MAX || !virtio_queue_get_num(vdev, queue)) {
        error_set_msg(errp, "Invalid virtqueue number %d", queue);
        return status;
    }
    const VirtQueue& vq = vdev->vq[queue];
    status.name = vdev->name;
    status.queue_index = vq.queue_index;
    status.inuse = vq.inuse;
    status.vring_num = vq.vring.num;
    status.vring_num_default = vq.vring.num_default;
    status.vring_align = vq.vring.align;
    status.vring_desc = vq.vring.desc;
    status.vring_avail = vq.vring.avail;
    status.vring_used = vq.vring.used;
    status.used_idx = vq.used_idx;
    status.signalled_used = vq.signalled_used;
    status.signalled_used_valid = vq.signalled_used_valid;
    // A running vhost back end would have to stop its ring to tell its index, which stalls the guest: with vhost
    // the two indices are left out.
    if (!vdev->vhost_started) {
        status.last_avail_idx = vq.last_avail_idx;
        status.shadow_avail_idx = vq.shadow_avail_idx;
    }
    return status;
}

// `queue` is the device's queue number, not a position in the vhost device's own array. This query
// needs a running back end, whereas the plain queue query works in both cases.
VirtVhostQueueStatus zmp_x_query_virtio_vhost_queue_status(const std::string& path, uint16_t queue, Error** errp) {
    VirtIODevice* vdev = find_device(path);
    VirtVhostQueueStatus status;
    if (!vdev) {
        error_set_msg(errp, "Path %s is not a VirtIODevice", path.c_str());
        return status;
    }
    if (!vdev->vhost_started) {
        error_set_msg(errp, "Error: vhost device has not started yet");
        return status;
    }
    const VirtioDeviceClass* vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
    VhostDev* hdev = vdc->get_vhost ? vdc->get_vhost(vdev) : nullptr;
    // A vhost device serves a window of the device's queues, beginning at vq_index. With vq_index
    // 2 and nvqs 2, queues 2 and 3 are accepted, and queue 3 is vqs[1]. Without the lower bound
    // the subtraction below would give a negative index.
    if (!hdev || queue < hdev->vq_index || queue >= hdev->vq_index + int(hdev->nvqs)) {
        error_set_msg(errp, "Invalid vhost virtqueue number %d", queue);
        return status;
    }
    const VhostVirtqueue& hvq = hdev->vqs[queue - hdev->vq_index];
    status.name = vdev->name;
    // The two descriptors come from the device's queue, looked up by the full number, while the
    // ring data below comes from the vhost entry, looked up by the number less vq_index.
    status.kick = event_notifier_fd(virtio_queue_get_host_notifier(virtio_get_queue(vdev, queue)));
    status.call_ = event_notifier_fd(virtio_queue_get_guest_notifier(virtio_get_queue(vdev, queue)));
    // These three are pointers in this process, passed on as plain numbers; the _phys fields that
    // follow hold the ring's addresses as vhost was given them.
    status.desc = uint64_t(uintptr_t(hvq.desc));
    status.avail = uint64_t(uintptr_t(hvq.avail));
    status.used = uint64_t(uintptr_t(hvq.used));
    status.num = hvq.num;
    status.desc_phys = hvq.desc_phys;
    status.desc_size = hvq.desc_size;
    status.avail_phys = hvq.avail_phys;
    status.avail_size = hvq.avail_size;
    status.used_phys = hvq.used_phys;
    status.used_size = hvq.used_size;
    return status;
}

// Reads one chain without taking it from the queue: no index of the device moves, so the same call
// can be repeated. `index` is a place in the available ring, not a descriptor number; without it
// the place is the one the device would take next. The descriptor number found there is returned
// as element.index.
VirtioQueueElement zmp_x_query_virtio_queue_element(const std::string& path, uint16_t queue,
                                                    std::optional<uint16_t> index, Error** errp) {
    VirtIODevice* vdev = find_device(path);
    VirtioQueueElement element;
    if (!vdev) {
        error_set_msg(errp, "Path %s is not a VirtIO device", path.c_str());
        return element;
    }
    if (queue >= VIRTIO_QUEUE_MAX || !virtio_queue_get_num(vdev, queue)) {
        error_set_msg(errp, "Invalid virtqueue number %d", queue);
        return element;
    }
    // The code below relies on the split layout, with separate descriptor, available and used
    // areas, which a packed ring does not have.
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_RING_PACKED)) {
        error_set_msg(errp, "Packed ring not supported");
        return element;
    }
    VirtQueue* vq = &vdev->vq[queue];
    const unsigned num = vq->vring.num;
    // The guard must be taken before the caches pointer is read and held until the last load,
    // since the caches can be replaced and are freed only after a grace period. It lasts until the
    // function returns, on the error paths too.
    RcuReadGuard rcu;
    VRingMemoryRegionCaches* caches = vq->vring.caches;
    if (!caches) {
        error_set_msg(errp, "Region caches not initialized");
        return element;
    }
    // This one check covers every later read from the main ring, as long as the descriptor number
    // is below num. For num = 256 the cache must hold 4096 bytes.
    if (caches->desc.len < hwaddr(num) * DESC_SIZE) {
        error_set_msg(errp, "Cannot map descriptor ring");
        return element;
    }
    // Ring indices run freely over 16 bits and are reduced only when used: with num 256, index 258
    // is place 2. The modulo relies on the earlier test that the queue has a size.
    const unsigned position = (index ? *index : vq->last_avail_idx) % num;
    // The available ring starts with two 16-bit fields, flags and idx, so entry p lies at 4 + 2 *
    // p; place 2 is at offset 8. The ranges checked are exactly those loaded below: that entry and
    // the first four bytes of both rings.
    if (!caches->avail.covers(4 + 2 * hwaddr(position), 2) || !caches->avail.covers(0, 4) ||
        !caches->used.covers(0, 4)) {
        error_set_msg(errp, "Region caches not initialized");
        return element;
    }
    const unsigned head = ring_load<uint16_t>(vdev, &caches->avail, 4 + 2 * hwaddr(position));
    // The guest wrote the head; it must lie in the ring before a descriptor is read.
    if (head >= num) {
        error_set_msg(errp, "Guest says index %u is available", head);
        return element;
    }
    AddressSpaceCache* desc_cache = &caches->desc;
    // Empty until an indirect table is mapped. Once it is, the function has no early return before
    // the release at the end; a new one would have to release the cache itself.
    AddressSpaceCache indirect;
    // `max` is the number of descriptors in the table being walked. It bounds both the next index
    // and the length of the walk, so it must change together with desc_cache.
    unsigned max = num;
    unsigned i = head;
    RingDesc desc = read_desc(vdev, desc_cache, i);
    // Only the head is tested for an indirect table. An indirect flag on a later descriptor is
    // shown by name but not followed.
    if (desc.flags & VRING_DESC_F_INDIRECT) {
        // The length comes from the guest and must be a whole, non-zero number of descriptors. A
        // length of 64 gives 4 entries, 40 is refused, and 0 would leave no entry 0 to read.
        if (desc.len == 0 || desc.len % DESC_SIZE) {
            error_set_msg(errp, "Invalid size for indirect buffer table");
            return element;
        }
        // The mapping can come out shorter than asked for, for example where the guest's region
        // ends. A short mapping is refused, as the walk would run past it, and is released before
        // the return.
        if (address_space_cache_init(&indirect, vdev->dma_address_space, desc.addr, desc.len, false) < desc.len) {
            address_space_cache_release(&indirect);
            error_set_msg(errp, "Cannot map indirect buffer");
            return element;
        }
        desc_cache = &indirect;
        max = desc.len / DESC_SIZE;
        // The walk starts again at entry 0 of the indirect table. `head` keeps the number from the
        // main ring, because that is what the element is known by.
        i = 0;
        desc = read_desc(vdev, desc_cache, i);
    }
    element.name = vdev->name;
    element.index = head;
    element.avail.flags = ring_load<uint16_t>(vdev, &caches->avail, 0);
    element.avail.idx = ring_load<uint16_t>(vdev, &caches->avail, 2);
    element.avail.ring = uint16_t(head);
    element.used.flags = ring_load<uint16_t>(vdev, &caches->used, 0);
    element.used.idx = ring_load<uint16_t>(vdev, &caches->used, 2);
    // The count stops a chain that loops: with max 4, a chain 0, 1, 0, 1 ends after four entries.
    // A sound chain visits each descriptor at most once, so it is never cut short.
    for (unsigned count = 0; count < max; count++) {
        uint64_t flags = desc.flags;
        // The last descriptor of the chain comes first in the answer. The flags are copied because
        // decode() clears them, while desc.flags is still needed for the test below.
        element.descs.insert(element.descs.begin(),
                             VirtioRingDesc{desc.addr, desc.len, decode(desc_flag_names, &flags, true)});
        if (!(desc.flags & VRING_DESC_F_NEXT)) {
            break;
        }
        // `next` is written by the guest and must be checked before it is used as an index. The
        // monitor command itself does not fail here: errp stays unset and the descriptors gathered
        // so far are returned.
        if (desc.next >= max) {
            virtio_error(vdev, "Desc next is %u", desc.next);
            break;
        }
        i = desc.next;
        desc = read_desc(vdev, desc_cache, i);
    }
    // Only a mapped indirect table is released. The main ring's cache belongs to the queue and
    // must be left alone.
    if (desc_cache == &indirect) {
        address_space_cache_release(&indirect);
    }
    return element;
}

}  // namespace zova
