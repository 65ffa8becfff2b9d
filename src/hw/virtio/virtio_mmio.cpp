// "virtio-mmio": the MMIO transport of a virtio device, in the legacy register layout (version 1) or the current
// one (version 2). Registers below 0x100 are 4 bytes wide; the device's configuration space follows.

#include "hw/virtio/virtio_mmio.h"

#include <bit>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/log.h"
#include "base/vmstate/stream.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Presents one virtio device to the guest as a window of memory-mapped registers. Guest accesses
// enter through virtio_mmio_read and virtio_mmio_write, which work on the device plugged into the
// transport's bus; the bus hooks drive the interrupt line, wire event notifiers and save state.
// Legacy feature and queue writes reach the device at once, while the current layout collects
// feature words and ring addresses in the transport and hands them over at FEATURES_OK and
// QUEUE_READY. Apart from QUEUE_NOTIFY, queue registers act on the queue last chosen through
// QUEUE_SEL.
enum Reg : hwaddr {
    MAGIC_VALUE = 0x000,
    VERSION = 0x004,
    DEVICE_ID = 0x008,
    VENDOR_ID = 0x00c,
    DEVICE_FEATURES = 0x010,
    DEVICE_FEATURES_SEL = 0x014,
    DRIVER_FEATURES = 0x020,
    DRIVER_FEATURES_SEL = 0x024,
    GUEST_PAGE_SIZE = 0x028,
    QUEUE_SEL = 0x030,
    QUEUE_NUM_MAX = 0x034,
    QUEUE_NUM = 0x038,
    QUEUE_ALIGN = 0x03c,
    QUEUE_PFN = 0x040,
    QUEUE_READY = 0x044,
    QUEUE_NOTIFY = 0x050,
    INTERRUPT_STATUS = 0x060,
    INTERRUPT_ACK = 0x064,
    STATUS = 0x070,
    QUEUE_DESC_LOW = 0x080,
    QUEUE_DESC_HIGH = 0x084,
    QUEUE_AVAIL_LOW = 0x090,
    QUEUE_AVAIL_HIGH = 0x094,
    QUEUE_USED_LOW = 0x0a0,
    QUEUE_USED_HIGH = 0x0a4,
    SHM_LEN_LOW = 0x0b0,
    SHM_LEN_HIGH = 0x0b4,
    CONFIG_GENERATION = 0x0fc,
    CONFIG = 0x100,
};

// Both constants spell their text from the lowest byte up: 0x76 is 'v', 0x69 'i', 0x72 'r' and
// 0x74 't', the order in which a little-endian region lays them out.
constexpr uint32_t MAGIC = 0x74726976;   // "virt"
constexpr uint32_t VENDOR = 0x41564f5a;  // "ZOVA"
constexpr uint32_t QUEUE_NUM_LIMIT = VIRTIO_QUEUE_MAX;
// A bit number, not a mask: its users shift by it, which gives 1u << 1 = 2.
constexpr unsigned FLAG_USE_IOEVENTFD_BIT = 1;

ZOVA_TRACE_EVENT(virtio_mmio_read, "offset 0x%lx");
ZOVA_TRACE_EVENT(virtio_mmio_write_offset, "offset 0x%lx value 0x%lx");
ZOVA_TRACE_EVENT(virtio_mmio_guest_page, "guest page size 0x%lx shift %d");
ZOVA_TRACE_EVENT(virtio_mmio_queue_write, "mmio_queue write 0x%lx max %d");
ZOVA_TRACE_EVENT(virtio_mmio_setting_irq, "setting IRQ %d");

VirtIODevice* plugged(VirtioMMIO* s) { return virtio_bus_get_device(&s->bus); }

// Resets the device and marks the queues of the current layout not ready. Selectors, page shift
// and collected ring addresses stay; virtio_mmio_reset clears those as well.
void soft_reset(VirtioMMIO* s) {
    virtio_bus_reset(&s->bus);
    if (!s->legacy) {
        for (VirtioMMIOQueue& q : s->vqs) {
            q.enabled = false;
        }
    }
}

// Consulted after a read has matched no register, only to word the log message, so it blocks
// nothing by itself. Registers that work both ways, such as STATUS, are in neither this list nor
// is_read_only.
bool is_write_only(hwaddr offset) {
    switch (offset) {
    case DEVICE_FEATURES_SEL:
    case DRIVER_FEATURES:
    case DRIVER_FEATURES_SEL:
    case GUEST_PAGE_SIZE:
    case QUEUE_SEL:
    case QUEUE_NUM:
    case QUEUE_ALIGN:
    case QUEUE_NOTIFY:
    case INTERRUPT_ACK:
    case QUEUE_DESC_LOW:
    case QUEUE_DESC_HIGH:
    case QUEUE_AVAIL_LOW:
    case QUEUE_AVAIL_HIGH:
    case QUEUE_USED_LOW:
    case QUEUE_USED_HIGH: return true;
    default: return false;
    }
}

bool is_read_only(hwaddr offset) {
    switch (offset) {
    case MAGIC_VALUE:
    case VERSION:
    case DEVICE_ID:
    case VENDOR_ID:
    case DEVICE_FEATURES:
    case QUEUE_NUM_MAX:
    case INTERRUPT_STATUS:
    case CONFIG_GENERATION: return true;
    default: return false;
    }
}

// Rebases the offset, so 0x104 is byte 4 of the configuration space. The two layouts need
// different accessors because virtio 1 fixes configuration fields as little-endian, while legacy
// fields follow the guest's byte order. A width other than 1, 2 or 4 reads as 0.
uint64_t config_read(VirtioMMIO* s, VirtIODevice* vdev, hwaddr offset, unsigned size) {
    const uint32_t addr = uint32_t(offset - CONFIG);
    if (s->legacy) {
        switch (size) {
        case 1: return virtio_config_readb(vdev, addr);
        case 2: return virtio_config_readw(vdev, addr);
        case 4: return virtio_config_readl(vdev, addr);
        }
    } else {
        switch (size) {
        case 1: return virtio_config_modern_readb(vdev, addr);
        case 2: return virtio_config_modern_readw(vdev, addr);
        case 4: return virtio_config_modern_readl(vdev, addr);
        }
    }
    return 0;
}

// Counterpart of config_read with the same rebasing and accessor choice; a write of another width
// is dropped.
void config_write(VirtioMMIO* s, VirtIODevice* vdev, hwaddr offset, uint32_t value, unsigned size) {
    const uint32_t addr = uint32_t(offset - CONFIG);
    if (s->legacy) {
        switch (size) {
        case 1: virtio_config_writeb(vdev, addr, value); break;
        case 2: virtio_config_writew(vdev, addr, value); break;
        case 4: virtio_config_writel(vdev, addr, value); break;
        }
    } else {
        switch (size) {
        case 1: virtio_config_modern_writeb(vdev, addr, value); break;
        case 2: virtio_config_modern_writew(vdev, addr, value); break;
        case 4: virtio_config_modern_writel(vdev, addr, value); break;
        }
    }
}

uint64_t virtio_mmio_read(VirtioMMIO* s, hwaddr offset, unsigned size) {
    trace_virtio_mmio_read(offset);
    VirtIODevice* vdev = plugged(s);
    // An empty transport still identifies itself but reads 0 for DEVICE_ID, which tells a probing
    // guest that no device sits behind it.
    if (!vdev) {
        switch (offset) {
        case MAGIC_VALUE: return MAGIC;
        case VERSION: return s->legacy ? 1 : 2;
        case VENDOR_ID: return VENDOR;
        default: return 0;
        }
    }
    // Comes before the width check because configuration fields may be 1 or 2 bytes wide, while
    // the registers below take 4-byte accesses only.
    if (offset >= CONFIG) {
        return config_read(s, vdev, offset, size);
    }
    if (size != 4) {
        log_guest_error("virtio_mmio_read: wrong size access to register!\n");
        return 0;
    }
    switch (offset) {
    case MAGIC_VALUE: return MAGIC;
    case VERSION: return s->legacy ? 1 : 2;
    case DEVICE_ID: return vdev->device_id;
    case VENDOR_ID: return VENDOR;
    case DEVICE_FEATURES:
        if (s->legacy) {
            // Legacy has just the low 32 feature bits, so the high word reads as 0.
            return s->host_features_sel ? 0 : uint32_t(vdev->host_features);
        } else {
            // Legacy-only bits are hidden here. The selector then picks a 32-bit half: with 1 the
            // shift is 32, so feature bit 32 appears as bit 0 of the result.
            const uint64_t features = vdev->host_features & ~VIRTIO_DEVICE_GET_CLASS(vdev)->legacy_only_features;
            return uint32_t(features >> (32 * s->host_features_sel));
        }
    // A queue of size 0 does not exist and reports a maximum of 0. An existing one reports the
    // transport's limit, not its current size.
    case QUEUE_NUM_MAX: return virtio_queue_get_num(vdev, vdev->queue_sel) ? QUEUE_NUM_LIMIT : 0;
    case QUEUE_PFN:
        if (!s->legacy) {
            log_guest_error("virtio_mmio_read: read from legacy register (0x%lx) in non-legacy mode\n", offset);
            return 0;
        }
        // Reverses the shift done by a QUEUE_PFN write: with a shift of 12, a ring at 0x80000000
        // reads as page 0x80000.
        return virtio_queue_get_desc_addr(vdev, vdev->queue_sel) >> s->guest_page_shift;
    case QUEUE_READY:
        if (s->legacy) {
            log_guest_error("virtio_mmio_read: read from non-legacy register (0x%lx) in legacy mode\n", offset);
            return 0;
        }
        return s->vqs[vdev->queue_sel].enabled;
    case INTERRUPT_STATUS: return vdev->isr.load();
    case STATUS: return vdev->status;
    case CONFIG_GENERATION:
        if (s->legacy) {
            log_guest_error("virtio_mmio_read: read from non-legacy register (0x%lx) in legacy mode\n", offset);
            return 0;
        }
        return vdev->config_generation;
    // All ones in both halves make a length of 2^64 - 1, which in virtio means that the selected
    // shared memory region does not exist.
    case SHM_LEN_LOW:
    case SHM_LEN_HIGH: return 0xffffffff;
    default:
        if (is_write_only(offset)) {
            log_guest_error("virtio_mmio_read: read of write-only register (0x%lx)\n", offset);
        } else {
            log_guest_error("virtio_mmio_read: bad register offset (0x%lx)\n", offset);
        }
        return 0;
    }
}

void write_status(VirtioMMIO* s, VirtIODevice* vdev, uint32_t value) {
    // A refused value is dropped before anything changes, so neither the event notifiers nor the
    // features are touched.
    if (!virtio_driver_status_allowed(vdev, uint8_t(value))) {
        return;
    }
    // Event notifiers stop before the status changes and start after it, so queues are served
    // through them only while the device's status includes DRIVER_OK.
    if (!(value & VIRTIO_CONFIG_S_DRIVER_OK)) {
        virtio_bus_stop_ioeventfd(&s->bus);
    }
    // The device must have its features by the time it sees FEATURES_OK, so this precedes
    // virtio_set_status. A high word of 0x1 and a low word of 0x20 join to 0x100000020. Legacy
    // already passed its features on when they were written.
    if (!s->legacy && (value & VIRTIO_CONFIG_S_FEATURES_OK)) {
        virtio_set_features(vdev, (uint64_t(s->guest_features[1]) << 32) | s->guest_features[0]);
    }
    virtio_set_status(vdev, uint8_t(value));
    if (value & VIRTIO_CONFIG_S_DRIVER_OK) {
        virtio_bus_start_ioeventfd(&s->bus);
    }
    // Tests the status the device now holds, not the written value. A driver writes 0 to reset the
    // device, and the transport's ready flags must fall with it.
    if (vdev->status == 0) {
        soft_reset(s);
    }
}

// Gate for registers that exist in version 1 only: a write in the other mode is logged and the
// caller skips its action. modern_only is the reverse.
bool legacy_only(VirtioMMIO* s, hwaddr offset) {
    if (!s->legacy) {
        log_guest_error("virtio_mmio_write: write to legacy register (0x%lx) in non-legacy mode\n", offset);
        return false;
    }
    return true;
}

bool modern_only(VirtioMMIO* s, hwaddr offset) {
    if (s->legacy) {
        log_guest_error("virtio_mmio_write: write to non-legacy register (0x%lx) in legacy mode\n", offset);
        return false;
    }
    return true;
}

void virtio_mmio_write(VirtioMMIO* s, hwaddr offset, uint64_t value64, unsigned size) {
    trace_virtio_mmio_write_offset(offset, value64);
    VirtIODevice* vdev = plugged(s);
    // Writes to an empty transport vanish without a log entry. The check must stay ahead of the
    // queue_sel read below.
    if (!vdev) {
        return;
    }
    const uint32_t value = uint32_t(value64);
    if (offset >= CONFIG) {
        config_write(s, vdev, offset, value, size);
        return;
    }
    if (size != 4) {
        log_guest_error("virtio_mmio_write: wrong size access to register!\n");
        return;
    }
    // QUEUE_SEL ignores values from VIRTIO_QUEUE_MAX upwards, so a register write cannot push this
    // index past that limit.
    const uint16_t sel = vdev->queue_sel;
    VirtioMMIOQueue& q = s->vqs[sel];
    switch (offset) {
    // Any nonzero value becomes 1, since the selector is later multiplied by 32 to form a shift; 2
    // would shift a 64-bit value by 64, which is undefined. The driver's selector is narrowed
    // likewise because it indexes two words.
    case DEVICE_FEATURES_SEL: s->host_features_sel = value ? 1 : 0; break;
    case DRIVER_FEATURES:
        // The current layout only stores the word here, so the driver can write both halves in
        // either order before FEATURES_OK. Legacy applies the low word immediately and has no high
        // word.
        if (!s->legacy) {
            s->guest_features[s->guest_features_sel] = value;
        } else if (s->guest_features_sel) {
            log_guest_error(
                "virtio_mmio_write: attempt to write guest features with guest_features_sel > 0 in legacy mode\n");
        } else {
            virtio_set_features(vdev, value);
        }
        break;
    case DRIVER_FEATURES_SEL: s->guest_features_sel = value ? 1 : 0; break;
    case GUEST_PAGE_SIZE:
        if (legacy_only(s, offset)) {
            // Turns the page size into a shift by counting trailing zero bits: 4096 gives 12. Zero
            // is handled apart because countr_zero would return 32, a shift that
            // virtio_mmio_load_config rejects.
            s->guest_page_shift = value ? unsigned(std::countr_zero(value)) : 0;
            trace_virtio_mmio_guest_page(uint64_t(value), int(s->guest_page_shift));
        }
        break;
    case QUEUE_SEL:
        if (value < VIRTIO_QUEUE_MAX) {
            vdev->queue_sel = uint16_t(value);
        }
        break;
    case QUEUE_NUM:
        trace_virtio_mmio_queue_write(uint64_t(value), int(QUEUE_NUM_LIMIT));
        // The cap keeps a value above INT32_MAX from turning negative in the conversion to int.
        virtio_queue_set_num(vdev, sel, int(std::min<uint32_t>(value, INT32_MAX)));
        // Legacy rings lie in one block whose layout follows from the queue size, so a new size
        // moves the rings after the descriptor table. The current layout gets explicit addresses
        // and only remembers the size for QUEUE_READY.
        if (s->legacy) {
            virtio_queue_update_rings(vdev, sel);
        } else {
            q.num = uint16_t(value);
        }
        break;
    case QUEUE_ALIGN:
        if (legacy_only(s, offset)) {
            virtio_queue_set_align(vdev, sel, int(std::min<uint32_t>(value, INT32_MAX)));
        }
        break;
    case QUEUE_PFN:
        if (legacy_only(s, offset)) {
            // Page 0 is the legacy way to reset, and it resets the whole device, not just the
            // selected queue.
            if (value == 0) {
                soft_reset(s);
            } else {
                // Widened before the shift so that high pages survive: page 0x100000 with a shift
                // of 12 is 0x100000000, which does not fit in 32 bits.
                virtio_queue_set_addr(vdev, sel, uint64_t(value) << s->guest_page_shift);
            }
        }
        break;
    case QUEUE_READY:
        if (modern_only(s, offset)) {
            // The collected addresses reach the device here, so a driver has to write size and all
            // halves first. A descriptor low word of 0x40000000 and a high word of 1 give
            // 0x140000000.
            if (value) {
                virtio_queue_set_num(vdev, sel, q.num);
                virtio_queue_set_rings(vdev, sel, (uint64_t(q.desc[1]) << 32) | q.desc[0],
                                       (uint64_t(q.avail[1]) << 32) | q.avail[0],
                                       (uint64_t(q.used[1]) << 32) | q.used[0]);
                q.enabled = true;
            } else {
                q.enabled = false;
            }
        }
        break;
    case QUEUE_NOTIFY:
        // The queue number comes from the written value, not from QUEUE_SEL, so a kick does not
        // disturb the selected queue.
        if (value < VIRTIO_QUEUE_MAX) {
            virtio_queue_notify(vdev, int(value));
        }
        break;
    case INTERRUPT_ACK:
        // Clears only the acknowledged bits: with isr at 3, writing 1 leaves 2 pending. The atomic
        // operation keeps a bit that is raised at the same moment, and the interrupt is then
        // updated from what remains.
        vdev->isr.fetch_and(uint8_t(~value));
        virtio_update_irq(vdev);
        break;
    case STATUS: write_status(s, vdev, value); break;
    case QUEUE_DESC_LOW:
    case QUEUE_DESC_HIGH:
        if (modern_only(s, offset)) {
            // The comparison gives index 0 for the low word and 1 for the high word; the available
            // and used rings below do the same.
            q.desc[offset == QUEUE_DESC_HIGH] = value;
        }
        break;
    case QUEUE_AVAIL_LOW:
    case QUEUE_AVAIL_HIGH:
        if (modern_only(s, offset)) {
            q.avail[offset == QUEUE_AVAIL_HIGH] = value;
        }
        break;
    case QUEUE_USED_LOW:
    case QUEUE_USED_HIGH:
        if (modern_only(s, offset)) {
            q.used[offset == QUEUE_USED_HIGH] = value;
        }
        break;
    default:
        if (is_read_only(offset)) {
            log_guest_error("virtio_mmio_write: write to read-only register (0x%lx)\n", offset);
        } else {
            log_guest_error("virtio_mmio_write: bad register offset (0x%lx)\n", offset);
        }
        break;
    }
}

constexpr MemoryRegionOps virtio_mmio_ops{
    .read = hook<virtio_mmio_read>,
    .write = hook<virtio_mmio_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

// ---- Bus hooks ----

VirtioMMIO* transport(Device* d) { return static_cast<VirtioMMIO*>(d); }

// The line follows the isr as a level: it stays high until every pending bit is acknowledged. The
// second argument goes unused because this transport has a single interrupt line for all queues.
void virtio_mmio_notify(Device* d, uint16_t) {
    VirtioMMIO* s = transport(d);
    VirtIODevice* vdev = plugged(s);
    if (!vdev) {
        return;
    }
    const int level = vdev->isr.load() != 0;
    trace_virtio_mmio_setting_irq(level);
    zova_set_irq(s->irq, level);
}

// Adds VERSION_1 to the offered features in the current layout, so the driver finds it in the high
// word of DEVICE_FEATURES. This relies on the legacy property being settled before a device is
// plugged.
void virtio_mmio_pre_plugged(Device* d, Error**) {
    VirtioMMIO* s = transport(d);
    if (!s->legacy) {
        if (VirtIODevice* vdev = plugged(s)) {
            vdev->host_features |= uint64_t(1) << VIRTIO_F_VERSION_1;
        }
    }
}

// Here dev is the device on the virtio bus, so the transport is its bus's parent. The base address
// tells transports apart: 0xa000000 yields "virtio-mmio@000000000a000000", after the parent path
// and a slash if there is one.
std::string virtio_mmio_bus_get_dev_path(Device* dev) {
    auto* s = static_cast<VirtioMMIO*>(dev->parent_bus->parent);
    const std::string proxy_path = zdev_get_dev_path(s);
    if (!s->format_transport_address) {
        return proxy_path;
    }
    const hwaddr base = s->mmio[0].addr;
    if (!proxy_path.empty()) {
        return string_printf("%s/virtio-mmio@%016lx", proxy_path.c_str(), base);
    }
    return string_printf("virtio-mmio@%016lx", base);
}

/// The device goes, perhaps with its queues served in an I/O thread: its dataplane stops and its host notifiers are
/// released, so that the next device on this transport starts its own.
void virtio_mmio_device_unplugged(Device* d) { virtio_bus_stop_ioeventfd(&transport(d)->bus); }

// Realize clears this bit, so the "ioeventfd" property's default of true does not last beyond it.
bool virtio_mmio_ioeventfd_enabled(Device* d) { return transport(d)->flags & (1u << FLAG_USE_IOEVENTFD_BIT); }

int virtio_mmio_ioeventfd_assign(Device* d, EventNotifier* notifier, int n, bool assign) {
    VirtioMMIO* s = transport(d);
    if (assign) {
        // Matches a 4-byte write of exactly n to QUEUE_NOTIFY, which lets the queues share one
        // register and still have a notifier each. Removal has to name the same offset, width and
        // value to find the entry.
        memory_region_insert_eventfd(&s->iomem, QUEUE_NOTIFY, 4, true, uint64_t(n), notifier);
    } else {
        memory_region_del_eventfd(&s->iomem, QUEUE_NOTIFY, 4, true, uint64_t(n), notifier);
    }
    return 0;
}

void virtio_mmio_vmstate_change(Device* d, bool running) {
    if (running) {
        virtio_bus_start_ioeventfd(&transport(d)->bus);
    } else {
        virtio_bus_stop_ioeventfd(&transport(d)->bus);
    }
}

// Sets up or tears down one queue's guest notifier. The notifier must exist before a handler
// watches it, and teardown reverses this so that no handler is left on a closed descriptor.
int set_guest_notifier(VirtIODevice* vdev, int n, bool assign) {
    VirtQueue* vq = virtio_get_queue(vdev, n);
    if (assign) {
        if (const int ret = event_notifier_init(&vq->guest_notifier, false)) {
            return ret;
        }
        virtio_queue_set_guest_notifier_fd_handler(vq, true, false);
    } else {
        virtio_queue_set_guest_notifier_fd_handler(vq, false, false);
        event_notifier_close(&vq->guest_notifier);
    }
    auto* vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
    if (vdc->guest_notifier_mask && vdev->use_guest_notifier_mask) {
        // The last argument means "masked", hence the negation: an assigned notifier is unmasked,
        // a released one masked.
        vdc->guest_notifier_mask(vdev, n, !assign);
    }
    return 0;
}

int virtio_mmio_set_guest_notifiers(Device* d, int count, bool assign) {
    VirtIODevice* vdev = plugged(transport(d));
    if (!vdev) {
        return 0;
    }
    const int limit = std::min(count, int(VIRTIO_QUEUE_MAX));
    for (int n = 0; n < limit; n++) {
        // Queues are taken to be numbered without gaps, so the first one of size 0 ends the walk.
        if (!virtio_queue_get_num(vdev, n)) {
            break;
        }
        if (const int ret = set_guest_notifier(vdev, n, assign)) {
            // Only creating a notifier can fail, so an error implies assign. The loop then undoes
            // the earlier queues: a failure at n = 2 releases 1 and then 0, skipping the queue
            // that was never set up.
            assert(assign);
            while (--n >= 0) {
                set_guest_notifier(vdev, n, false);
            }
            return ret;
        }
    }
    return 0;
}

// ---- Saved state ----

void virtio_mmio_save_config(Device* d, ZOVAFile* f) {
    VirtioMMIO* s = transport(d);
    // Three big-endian words that virtio_mmio_load_config reads in this same order; changing the
    // order or count breaks existing saved state.
    zova_file_put_be32(f, s->host_features_sel);
    zova_file_put_be32(f, s->guest_features_sel);
    zova_file_put_be32(f, s->guest_page_shift);
}

int virtio_mmio_load_config(Device* d, ZOVAFile* f) {
    VirtioMMIO* s = transport(d);
    const uint32_t host_sel = zova_file_get_be32(f);
    const uint32_t guest_sel = zova_file_get_be32(f);
    const uint32_t shift = zova_file_get_be32(f);
    // The register path stores only 0 or 1, and version 2 indexes two words with the selector.
    if (host_sel > 1 || guest_sel > 1 || shift > 31) {
        return -EINVAL;
    }
    // Stored only after all three values pass, so a rejected stream leaves the transport
    // unchanged.
    s->host_features_sel = host_sel;
    s->guest_features_sel = guest_sel;
    s->guest_page_shift = shift;
    return 0;
}

// The address halves are saved as the driver wrote them, along with the ready flag, so a guest
// stopped midway through setting up a queue can carry on after loading.
constexpr VMStateField queue_fields[] = {
    VMSTATE(VirtioMMIOQueue, num),   VMSTATE(VirtioMMIOQueue, enabled), VMSTATE(VirtioMMIOQueue, desc),
    VMSTATE(VirtioMMIOQueue, avail), VMSTATE(VirtioMMIOQueue, used),
};
constexpr VMStateDescription queue_vmstate{
    .name = "virtio_mmio/queue_state", .version_id = 1, .minimum_version_id = 1, .fields = queue_fields};

constexpr VMStateField state_fields[] = {
    VMSTATE(VirtioMMIO, guest_features),
    VMSTATE_STRUCT(VirtioMMIO, vqs, queue_vmstate),
};
constexpr VMStateDescription state_vmstate{
    .name = "virtio_mmio/state", .version_id = 1, .minimum_version_id = 1, .fields = state_fields};
constexpr const VMStateDescription* mmio_subsections[] = {&state_vmstate};
// Has no fields of its own; the feature words and queues travel in the subsection.
constexpr VMStateDescription mmio_vmstate{
    .name = "virtio_mmio", .version_id = 1, .minimum_version_id = 1, .subsections = mmio_subsections};

// A legacy transport collects no queue state, since its queue writes go straight to the device, so
// there is nothing extra to save.
bool virtio_mmio_has_extra_state(Device* d) { return !transport(d)->legacy; }

void virtio_mmio_save_extra_state(Device* d, ZOVAFile* f) { vmstate_save_state_current(f, &mmio_vmstate, d); }

int virtio_mmio_load_extra_state(Device* d, ZOVAFile* f) { return vmstate_load_state(f, &mmio_vmstate, d, 1); }

// ---- Device ----

void virtio_mmio_init(VirtioMMIO* s) { zbus_init(&s->bus, TYPE_VIRTIO_MMIO_BUS, s, ""); }

void virtio_mmio_realize(VirtioMMIO* s, Error**) {
    sysbus_init_irq(s, &s->irq);
    // TCG offers no event notifiers for kicks.
    s->flags &= ~(1u << FLAG_USE_IOEVENTFD_BIT);
    memory_region_init_with_ops(&s->iomem, s, &virtio_mmio_ops, s, "virtio-mmio", VIRTIO_MMIO_SIZE);
    // Registered as the first region, which makes it the mmio[0] whose address
    // virtio_mmio_bus_get_dev_path prints.
    sysbus_init_mmio(s, &s->iomem);
}

// Goes further than a reset requested by the guest: selectors, page shift, feature words and ring
// settings are cleared too. The loop leaves out the ready flags because soft_reset has already
// dropped them.
void virtio_mmio_reset(VirtioMMIO* s) {
    soft_reset(s);
    s->host_features_sel = 0;
    s->guest_features_sel = 0;
    s->guest_page_shift = 0;
    if (!s->legacy) {
        s->guest_features = {};
        for (VirtioMMIOQueue& q : s->vqs) {
            q.num = 0;
            q.desc = {};
            q.avail = {};
            q.used = {};
        }
    }
}

// With "force-legacy" on by default, VERSION reads 1 unless the property is turned off.
constexpr Property virtio_mmio_properties[] = {
    PROPERTY_BIT(VirtioMMIO, flags, "ioeventfd", FLAG_USE_IOEVENTFD_BIT, true),
    PROPERTY(VirtioMMIO, legacy, "force-legacy", true),
    PROPERTY(VirtioMMIO, format_transport_address, "format_transport_address", true),
};

void virtio_mmio_class_init(DeviceClass* dc) {
    dc->realize = hook<virtio_mmio_realize>;
    dc->reset = hook<virtio_mmio_reset>;
    dc->categories |= DEVICE_CATEGORY_MISC;
    device_class_set_props(dc, virtio_mmio_properties);
}

void virtio_mmio_bus_class_init(VirtioBusClass* k) {
    k->notify = virtio_mmio_notify;
    k->pre_plugged = virtio_mmio_pre_plugged;
    k->device_unplugged = virtio_mmio_device_unplugged;
    // Legacy drivers choose the ring alignment themselves through QUEUE_ALIGN.
    k->has_variable_vring_alignment = true;
    k->get_dev_path = virtio_mmio_bus_get_dev_path;
    // One device per transport, which is why plugged() can return a single device.
    k->max_dev = 1;
    k->ioeventfd_enabled = virtio_mmio_ioeventfd_enabled;
    k->vmstate_change = virtio_mmio_vmstate_change;
    k->ioeventfd_assign = virtio_mmio_ioeventfd_assign;
    k->set_guest_notifiers = virtio_mmio_set_guest_notifiers;
    k->save_config = virtio_mmio_save_config;
    k->load_config = virtio_mmio_load_config;
    k->has_extra_state = virtio_mmio_has_extra_state;
    k->save_extra_state = virtio_mmio_save_extra_state;
    k->load_extra_state = virtio_mmio_load_extra_state;
}

const TypeRegistration<VirtioMMIO> virtio_mmio_type{{
    .name = TYPE_VIRTIO_MMIO,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<virtio_mmio_init>,
    .class_init = hook<virtio_mmio_class_init>,
}};

// The hooks belong to the bus type but receive the transport as a Device, which transport() casts
// back without a check; this bus must therefore sit only on a VirtioMMIO.
const TypeRegistration<VirtioBus, VirtioBusClass> virtio_mmio_bus_type{{
    .name = TYPE_VIRTIO_MMIO_BUS,
    .parent = TYPE_VIRTIO_BUS,
    .class_init = hook<virtio_mmio_bus_class_init>,
}};

}  // namespace
}  // namespace zova
