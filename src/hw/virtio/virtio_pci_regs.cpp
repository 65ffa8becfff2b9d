// "virtio-pci" registers: the modern common configuration, ISR, device configuration and notification regions,
// the legacy register block, and the configuration-space window onto the modern regions. All little-endian.

#include <cstring>

#include "base/trace/trace.h"
#include "base/util/format.h"
#include "base/util/log.h"
#include "hw/pci/msix.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_aer.h"
#include "hw/virtio/virtio_pci.h"
#include "machine/memory/mmio.h"

namespace zova {
namespace {

// Answers guest accesses to the registers of a virtio PCI device. Modern drivers use separate
// regions for common configuration, ISR, device configuration and notifications, while legacy
// drivers use one block in which a header is followed by the device configuration. Both paths act
// on the same VirtIODevice, share its queue_sel as the selected queue, and send status writes
// through write_status. Ring addresses written by a modern driver are collected in the proxy's vqs
// and reach the device when the queue is enabled. The configuration-space window forwards accesses
// to the modern regions, so they take effect as direct ones would.
ZOVA_TRACE_EVENT(virtio_pci_notify_write, "0x%lx = 0x%lx (%d)");
ZOVA_TRACE_EVENT(virtio_pci_notify_write_pio, "0x%lx = 0x%lx (%d)");

// Byte offsets in the common configuration region. The registers are matched by exact offset, so
// an access into the middle of one falls to the default case.
enum CommonReg : hwaddr {
    DFSELECT = 0x00,
    DF = 0x04,
    GFSELECT = 0x08,
    GF = 0x0c,
    MSIX = 0x10,
    NUMQ = 0x12,
    STATUS = 0x14,
    CFGGENERATION = 0x15,
    Q_SELECT = 0x16,
    Q_SIZE = 0x18,
    Q_MSIX = 0x1a,
    Q_ENABLE = 0x1c,
    Q_NOFF = 0x1e,
    Q_DESCLO = 0x20,
    Q_DESCHI = 0x24,
    Q_AVAILLO = 0x28,
    Q_AVAILHI = 0x2c,
    Q_USEDLO = 0x30,
    Q_USEDHI = 0x34,
    Q_RESET = 0x3a,
};

// Offsets in the legacy header. The last two registers exist just while MSI-X is on; without it
// the header ends at 20 and the device configuration starts there.
enum LegacyReg : hwaddr {
    HOST_FEATURES = 0,
    GUEST_FEATURES = 4,
    QUEUE_PFN = 8,
    QUEUE_NUM = 12,
    QUEUE_SEL = 14,
    QUEUE_NOTIFY = 16,
    LEGACY_STATUS = 18,
    ISR = 19,
    MSI_CONFIG_VECTOR = 20,
    MSI_QUEUE_VECTOR = 22,
};

// Legacy drivers give a queue's address as a 4096-byte page number: 0x1234 means address
// 0x1234000.
constexpr unsigned VIRTIO_PCI_QUEUE_ADDR_SHIFT = 12;

VirtIODevice* plugged(VirtioPCI* proxy) { return virtio_bus_get_device(&proxy->bus); }

// ---- Status ----

void write_status(VirtioPCI* proxy, VirtIODevice* vdev, uint8_t value) {
    // The ioeventfds stop before the device sees a status without DRIVER_OK and start after it
    // sees one with it, so they do not run while the device is not driven.
    if (!(value & VIRTIO_CONFIG_S_DRIVER_OK)) {
        virtio_bus_stop_ioeventfd(&proxy->bus);
    }
    virtio_set_status(vdev, value);
    if (value & VIRTIO_CONFIG_S_DRIVER_OK) {
        virtio_bus_start_ioeventfd(&proxy->bus);
    }
    // Tests the status the device now holds, not the value written. A status of 0 is the driver's
    // reset, which has to clear the transport's state too.
    if (vdev->status == 0) {
        virtio_pci_reset_transport(proxy);
    }
}

// ---- Common configuration ----

uint64_t common_read(VirtioPCI* proxy, hwaddr addr, unsigned) {
    VirtIODevice* vdev = plugged(proxy);
    if (!vdev) {
        return UINT64_MAX;
    }
    const VirtioPCIQueue& q = proxy->vqs[vdev->queue_sel];
    switch (addr) {
    case DFSELECT: return proxy->dfselect;
    case DF:
        // The 64 feature bits are read in two halves: with dfselect 1, feature bit 32 shows up as
        // bit 0. Features that exist for legacy drivers alone are hidden, and higher selectors
        // read as 0.
        if (proxy->dfselect <= 1) {
            const uint64_t features = vdev->host_features & ~VIRTIO_DEVICE_GET_CLASS(vdev)->legacy_only_features;
            return uint32_t(features >> (32 * proxy->dfselect));
        }
        return 0;
    case GFSELECT: return proxy->gfselect;
    case GF: return proxy->gfselect <= 1 ? proxy->guest_features[proxy->gfselect] : 0;
    case MSIX: return vdev->config_vector;
    case NUMQ: {
        uint32_t count = 0;
        // Gives the highest used index plus one and not the number of used queues: with queues 0,
        // 1 and 4 in use the result is 5.
        for (unsigned i = 0; i < VIRTIO_QUEUE_MAX; i++) {
            if (virtio_queue_get_num(vdev, int(i))) {
                count = i + 1;
            }
        }
        return count;
    }
    case STATUS: return vdev->status;
    case CFGGENERATION: return vdev->config_generation & 0xff;
    case Q_SELECT: return vdev->queue_sel;
    case Q_SIZE: return uint32_t(virtio_queue_get_num(vdev, vdev->queue_sel));
    case Q_MSIX: return virtio_queue_vector(vdev, vdev->queue_sel);
    case Q_ENABLE: return q.enabled;
    // The notify offset equals the queue index, which fits notify_write dividing the address by
    // the multiplier.
    case Q_NOFF: return vdev->queue_sel;
    case Q_DESCLO: return q.desc[0];
    case Q_DESCHI: return q.desc[1];
    case Q_AVAILLO: return q.avail[0];
    case Q_AVAILHI: return q.avail[1];
    case Q_USEDLO: return q.used[0];
    case Q_USEDHI: return q.used[1];
    case Q_RESET: return q.reset;
    default: return 0;
    }
}

void queue_enable(VirtioPCI* proxy, VirtIODevice* vdev, uint64_t value) {
    const uint16_t sel = vdev->queue_sel;
    VirtioPCIQueue& q = proxy->vqs[sel];
    // Writing 0 does not disable a queue; any value but 1 is reported as a device error and
    // changes nothing. A driver takes a queue back through Q_RESET.
    if (value != 1) {
        virtio_error(vdev, "wrong value for queue_enable %lx", value);
        return;
    }
    // Size and rings must be in the device before virtio_queue_enable. Each address is joined from
    // two 32-bit halves, widened before the shift: high 0x1 and low 0x2000 give 0x100002000.
    virtio_queue_set_num(vdev, sel, q.num);
    virtio_queue_set_rings(vdev, sel, uint64_t(q.desc[1]) << 32 | q.desc[0], uint64_t(q.avail[1]) << 32 | q.avail[0],
                           uint64_t(q.used[1]) << 32 | q.used[0]);
    q.enabled = true;
    q.reset = false;
    virtio_queue_enable(vdev, sel);
}

void common_write(VirtioPCI* proxy, hwaddr addr, uint64_t value, unsigned) {
    VirtIODevice* vdev = plugged(proxy);
    if (!vdev) {
        return;
    }
    const uint16_t sel = vdev->queue_sel;
    VirtioPCIQueue& q = proxy->vqs[sel];
    const uint32_t val = uint32_t(value);
    switch (addr) {
    case DFSELECT: proxy->dfselect = val; break;
    case GFSELECT: proxy->gfselect = val; break;
    case GF:
        if (proxy->gfselect <= 1) {
            // The half not selected keeps its earlier value, so the device is given all 64 bits on
            // each write.
            proxy->guest_features[proxy->gfselect] = val;
            virtio_set_features(vdev, uint64_t(proxy->guest_features[1]) << 32 | proxy->guest_features[0]);
            // The driver reads back what the device goes by: nothing of a write that it refused, as the features
            // are fixed by then, and no bit that it does not offer.
            proxy->guest_features = {uint32_t(vdev->guest_features), uint32_t(vdev->guest_features >> 32)};
        }
        break;
    // The old vector's use is released and the new one taken in one step. A vector out of range is
    // stored as VIRTIO_NO_VECTOR, which the driver sees when it reads back.
    case MSIX: vdev->config_vector = virtio_pci_vector_update(proxy, vdev->config_vector, uint16_t(val)); break;
    case STATUS:
        // A refused status write is dropped without an error, and the driver can find this out by
        // reading the register.
        if (virtio_driver_status_allowed(vdev, uint8_t(val))) {
            write_status(proxy, vdev, uint8_t(val));
        }
        break;
    case Q_SELECT:
        // An index out of range leaves the old selection in place, which keeps the vqs index valid
        // for the other registers.
        if (val < VIRTIO_QUEUE_MAX) {
            vdev->queue_sel = uint16_t(val);
        }
        break;
    case Q_SIZE:
        // The size is kept in the proxy as well, because queue_enable sets it again from there.
        q.num = uint16_t(val);
        virtio_queue_set_num(vdev, sel, q.num);
        break;
    case Q_MSIX:
        virtio_queue_set_vector(vdev, sel,
                                virtio_pci_vector_update(proxy, virtio_queue_vector(vdev, sel), uint16_t(val)));
        break;
    case Q_ENABLE: queue_enable(proxy, vdev, value); break;
    case Q_DESCLO: q.desc[0] = val; break;
    case Q_DESCHI: q.desc[1] = val; break;
    case Q_AVAILLO: q.avail[0] = val; break;
    case Q_AVAILHI: q.avail[1] = val; break;
    case Q_USEDLO: q.used[0] = val; break;
    case Q_USEDHI: q.used[1] = val; break;
    case Q_RESET:
        if (val == 1) {
            // The flag is up while the device resets the queue and down again afterwards, so a
            // driver that polls for 0 sees the reset as finished once the write returns. The queue
            // then stays disabled until it is enabled anew.
            q.reset = true;
            virtio_queue_reset(vdev, sel);
            q.reset = false;
            q.enabled = false;
        }
        break;
    default: break;
    }
}

// ---- ISR, device configuration, notification ----

uint64_t isr_read(VirtioPCI* proxy, hwaddr, unsigned) {
    VirtIODevice* vdev = plugged(proxy);
    if (!vdev) {
        return UINT64_MAX;
    }
    const uint8_t value = vdev->isr.exchange(0);
    pci_irq_deassert(proxy);
    return value;
}

void ignore_write(VirtioPCI*, hwaddr, uint64_t, unsigned) {}

// The access width picks the accessor, and widths other than 1, 2 and 4 read as 0. No bytes are
// swapped here, unlike in legacy_read.
uint64_t device_read(VirtioPCI* proxy, hwaddr addr, unsigned size) {
    VirtIODevice* vdev = plugged(proxy);
    if (!vdev) {
        return UINT64_MAX;
    }
    // Beyond the configuration the accessors read all ones of their width.
    switch (size) {
    case 1: return virtio_config_modern_readb(vdev, uint32_t(addr));
    case 2: return virtio_config_modern_readw(vdev, uint32_t(addr));
    case 4: return virtio_config_modern_readl(vdev, uint32_t(addr));
    default: return 0;
    }
}

void device_write(VirtioPCI* proxy, hwaddr addr, uint64_t value, unsigned size) {
    VirtIODevice* vdev = plugged(proxy);
    if (!vdev) {
        return;
    }
    switch (size) {
    case 1: virtio_config_modern_writeb(vdev, uint32_t(addr), uint32_t(value)); break;
    case 2: virtio_config_modern_writew(vdev, uint32_t(addr), uint32_t(value)); break;
    case 4: virtio_config_modern_writel(vdev, uint32_t(addr), uint32_t(value)); break;
    default: break;
    }
}

uint64_t zero_read(VirtioPCI*, hwaddr, unsigned) { return 0; }

// The address names the queue and the value is not used to find it: with a multiplier of 4, a
// write at 12 notifies queue 3. An address past the last queue is ignored.
void notify_write(VirtioPCI* proxy, hwaddr addr, uint64_t value, unsigned size) {
    VirtIODevice* vdev = plugged(proxy);
    const uint64_t queue = addr / virtio_pci_notify_multiplier(proxy);
    if (vdev && queue < VIRTIO_QUEUE_MAX) {
        trace_virtio_pci_notify_write(addr, value, int(size));
        virtio_queue_notify(vdev, int(queue));
    }
}

// One register serves all queues, so here the value names the queue and the address does not
// matter.
void notify_pio_write(VirtioPCI* proxy, hwaddr addr, uint64_t value, unsigned size) {
    VirtIODevice* vdev = plugged(proxy);
    if (vdev && value < VIRTIO_QUEUE_MAX) {
        trace_virtio_pci_notify_write_pio(addr, value, int(size));
        virtio_queue_notify(vdev, int(value));
    }
}

// Handlers are called with accesses of 1 to 4 bytes, which is why the device configuration
// handlers deal with 1, 2 and 4.
constexpr MemoryRegionOps::Impl four_bytes{.min_access_size = 1, .max_access_size = 4};

constexpr MemoryRegionOps common_ops{
    .read = hook<common_read>, .write = hook<common_write>, .endianness = DEVICE_ENDIAN_LITTLE, .impl = four_bytes};
constexpr MemoryRegionOps isr_ops{
    .read = hook<isr_read>, .write = hook<ignore_write>, .endianness = DEVICE_ENDIAN_LITTLE, .impl = four_bytes};
constexpr MemoryRegionOps device_ops{
    .read = hook<device_read>, .write = hook<device_write>, .endianness = DEVICE_ENDIAN_LITTLE, .impl = four_bytes};
constexpr MemoryRegionOps notify_ops{
    .read = hook<zero_read>, .write = hook<notify_write>, .endianness = DEVICE_ENDIAN_LITTLE, .impl = four_bytes};
constexpr MemoryRegionOps notify_pio_ops{
    .read = hook<zero_read>, .write = hook<notify_pio_write>, .endianness = DEVICE_ENDIAN_LITTLE, .impl = four_bytes};

// ---- Legacy register block ----

unsigned legacy_header_size(VirtioPCI* proxy) { return msix_enabled(proxy) ? 24 : 20; }

// Returns the whole register whatever the access size, and legacy_read cuts it down. Legacy
// drivers see just the low 32 feature bits. Reading ISR clears it and lowers the line, as in
// isr_read.
uint32_t legacy_header_read(VirtioPCI* proxy, VirtIODevice* vdev, hwaddr addr) {
    switch (addr) {
    case HOST_FEATURES: return uint32_t(vdev->host_features);
    case GUEST_FEATURES: return uint32_t(vdev->guest_features);
    case QUEUE_PFN: return uint32_t(virtio_queue_get_desc_addr(vdev, vdev->queue_sel) >> VIRTIO_PCI_QUEUE_ADDR_SHIFT);
    case QUEUE_NUM: return uint32_t(virtio_queue_get_num(vdev, vdev->queue_sel));
    case QUEUE_SEL: return vdev->queue_sel;
    case LEGACY_STATUS: return vdev->status;
    case ISR: {
        const uint8_t value = vdev->isr.exchange(0);
        pci_irq_deassert(proxy);
        return value;
    }
    case MSI_CONFIG_VECTOR:
        if (msix_enabled(proxy)) {
            return vdev->config_vector;
        }
        return UINT32_MAX;
    case MSI_QUEUE_VECTOR:
        if (msix_enabled(proxy)) {
            return virtio_queue_vector(vdev, vdev->queue_sel);
        }
        return UINT32_MAX;
    default: return UINT32_MAX;
    }
}

void legacy_header_write(VirtioPCI* proxy, VirtIODevice* vdev, hwaddr addr, uint32_t value) {
    switch (addr) {
    case GUEST_FEATURES:
        // A driver that sets the bad-feature bit is one that acks whatever it sees: give it the safe set.
        if (value & (1u << VIRTIO_F_BAD_FEATURE)) {
            value = uint32_t(virtio_bus_get_vdev_bad_features(&proxy->bus));
        }
        virtio_set_features(vdev, value);
        break;
    case QUEUE_PFN: {
        // Widened before the shift, so that a page number above 0xfffff does not lose its top
        // bits. Page 0 is not an address but the legacy way to reset the device.
        const uint64_t pa = uint64_t(value) << VIRTIO_PCI_QUEUE_ADDR_SHIFT;
        if (pa == 0) {
            virtio_pci_reset_transport(proxy);
        } else {
            virtio_queue_set_addr(vdev, vdev->queue_sel, pa);
        }
        break;
    }
    case QUEUE_SEL:
        if (value < VIRTIO_QUEUE_MAX) {
            vdev->queue_sel = uint16_t(value);
        }
        break;
    case QUEUE_NOTIFY:
        if (value < VIRTIO_QUEUE_MAX) {
            virtio_queue_notify(vdev, int(value));
        }
        break;
    case LEGACY_STATUS:
        if (!virtio_driver_status_allowed(vdev, uint8_t(value))) {
            break;
        }
        write_status(proxy, vdev, uint8_t(value));
        // Old drivers never set bus mastering themselves.
        if (value == (VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER)) {
            pci_default_write_config(proxy, PCI_COMMAND, proxy->config[PCI_COMMAND] | PCI_COMMAND_MASTER, 1);
        }
        break;
    case MSI_CONFIG_VECTOR:
        if (msix_enabled(proxy)) {
            vdev->config_vector = virtio_pci_vector_update(proxy, vdev->config_vector, uint16_t(value));
            break;
        }
        // With MSI-X off the vector registers do not exist, so a write falls through to the error
        // report. The address test in the next case keeps a config vector write from being taken
        // for a queue vector.
        [[fallthrough]];
    case MSI_QUEUE_VECTOR:
        if (addr == MSI_QUEUE_VECTOR && msix_enabled(proxy)) {
            const int sel = vdev->queue_sel;
            virtio_queue_set_vector(vdev, sel,
                                    virtio_pci_vector_update(proxy, virtio_queue_vector(vdev, sel), uint16_t(value)));
            break;
        }
        [[fallthrough]];
    default: log_guest_error("virtio_ioport_write: unexpected address 0x%x value 0x%x\n", unsigned(addr), value); break;
    }
}

// Once VERSION_1 is negotiated the configuration is little-endian whatever the guest's byte order,
// so just a legacy big-endian guest needs swapping.
bool device_big_endian(VirtIODevice* vdev) {
    return !virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1) && vdev->device_endian == VIRTIO_DEVICE_ENDIAN_BIG;
}

uint64_t legacy_read(VirtioPCI* proxy, hwaddr addr, unsigned size) {
    VirtIODevice* vdev = plugged(proxy);
    if (!vdev) {
        return UINT64_MAX;
    }
    const unsigned header = legacy_header_size(proxy);
    if (addr < header) {
        const uint32_t value = legacy_header_read(proxy, vdev, addr);
        // Masks to the width of the access: an unknown register read with 2 bytes gives 0xffff
        // instead of 0xffffffff. The shift is done in 64 bits.
        return size == 4 ? value : value & ((uint64_t(1) << (8 * size)) - 1);
    }
    // Past the header comes the device configuration, counted from 0: with MSI-X off, address 22
    // is offset 2.
    const uint32_t offset = uint32_t(addr - header);
    switch (size) {
    case 1: return virtio_config_readb(vdev, offset);
    case 2: {
        const uint16_t value = uint16_t(virtio_config_readw(vdev, offset));
        // The region is declared little-endian, so a big-endian guest's value has to be swapped
        // here: 0x1234 becomes 0x3412. Single bytes need no swap.
        return device_big_endian(vdev) ? __builtin_bswap16(value) : value;
    }
    case 4: {
        const uint32_t value = virtio_config_readl(vdev, offset);
        return device_big_endian(vdev) ? __builtin_bswap32(value) : value;
    }
    default: return 0;
    }
}

void legacy_write(VirtioPCI* proxy, hwaddr addr, uint64_t value, unsigned size) {
    VirtIODevice* vdev = plugged(proxy);
    if (!vdev) {
        return;
    }
    // The header size is taken anew on each access, in the same way as for reads, so that both
    // agree on where the configuration begins.
    const unsigned header = legacy_header_size(proxy);
    if (addr < header) {
        legacy_header_write(proxy, vdev, addr, uint32_t(value));
        return;
    }
    const uint32_t offset = uint32_t(addr - header);
    switch (size) {
    case 1: virtio_config_writeb(vdev, offset, uint32_t(value)); break;
    case 2: {
        const uint16_t v = uint16_t(value);
        // The mirror of the swap in legacy_read, so a value that is written reads back the same.
        virtio_config_writew(vdev, offset, device_big_endian(vdev) ? __builtin_bswap16(v) : v);
        break;
    }
    case 4: {
        const uint32_t v = uint32_t(value);
        virtio_config_writel(vdev, offset, device_big_endian(vdev) ? __builtin_bswap32(v) : v);
        break;
    }
    default: break;
    }
}

constexpr MemoryRegionOps legacy_ops{
    .read = hook<legacy_read>, .write = hook<legacy_write>, .endianness = DEVICE_ENDIAN_LITTLE, .impl = four_bytes};

// ---- Configuration-space window ----

constexpr unsigned CFG_CAP_BAR = 4;
constexpr unsigned CFG_CAP_OFFSET = 8;
constexpr unsigned CFG_CAP_LENGTH = 12;
constexpr unsigned CFG_CAP_DATA = 16;

// Tests two half-open ranges. For the command byte at 4, a 4-byte write at 4 overlaps, while a
// 2-byte write at 6 does not.
bool overlaps(uint32_t address, int len, uint32_t first, uint32_t size) {
    return address < first + size && first < address + uint32_t(len);
}

/// The region of BAR `bar` that holds all of [offset, offset + len), at the offset within it. The notify-PIO
/// register and the common configuration both start at offset 0, of BARs 2 and 4: only the BAR tells them apart, and
/// a BAR that holds none of the regions reaches none.
VirtioPCIRegion* window_region(VirtioPCI* proxy, uint8_t bar, uint32_t offset, uint32_t len, hwaddr* within) {
    if (bar >= PCI_ROM_SLOT || !proxy->io_regions[bar].memory) {
        return nullptr;
    }
    for (VirtioPCIRegion& region : proxy->regs) {
        // The end is computed in 64 bits, as an offset of 0xfffffffc plus 4 would wrap to 0 in 32
        // bits and seem to fit. An access that runs over a region's end matches nothing.
        if (region.mr.container == proxy->io_regions[bar].memory && offset >= region.offset &&
            uint64_t(offset) + len <= uint64_t(region.offset) + region.size) {
            *within = offset - region.offset;
            return &region;
        }
    }
    return nullptr;
}

/// The window's BAR, and its length, when it is one the device can take, and its offset rounded down to it.
bool window(VirtioPCI* proxy, uint8_t* bar, uint32_t* offset, uint32_t* len) {
    // These fields come from the guest, so the length is checked before it is used: the rounding
    // in the last step relies on a power of two. An offset of 0x13 with length 4 becomes 0x10.
    const uint8_t* cap = &proxy->config[size_t(proxy->config_cap)];
    *len = pci_get_long(cap + CFG_CAP_LENGTH);
    if (*len != 1 && *len != 2 && *len != 4) {
        return false;
    }
    *bar = cap[CFG_CAP_BAR];
    *offset = pci_get_long(cap + CFG_CAP_OFFSET) & ~(*len - 1);
    return true;
}

}  // namespace

// A read that touches the data field first performs the window's access, so it has the side
// effects of a direct one; on the ISR region, for example, it clears the ISR.
uint32_t virtio_pci_read_config(PCIDevice* dev, uint32_t address, int len) {
    auto* proxy = static_cast<VirtioPCI*>(dev);
    uint8_t bar = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    if (proxy->config_cap && overlaps(address, len, uint32_t(proxy->config_cap) + CFG_CAP_DATA, 4) &&
        window(proxy, &bar, &offset, &size)) {
        hwaddr within = 0;
        uint64_t value = 0;
        if (VirtioPCIRegion* region = window_region(proxy, bar, offset, size, &within)) {
            memory_region_io_read(&region->mr, within, &value, size_memop(size) | MO_LE, MEMTXATTRS_UNSPECIFIED);
        }
        // The result goes into configuration space before the default read picks it up from there.
        // When no region matches, the field reads as 0. The access uses the window's length, not
        // the length of this read.
        pci_set_long(&proxy->config[size_t(proxy->config_cap) + CFG_CAP_DATA], uint32_t(value));
    }
    return pci_default_read_config(dev, address, len);
}

void virtio_pci_write_config(PCIDevice* dev, uint32_t address, uint32_t value, int len) {
    auto* proxy = static_cast<VirtioPCI*>(dev);
    VirtIODevice* vdev = plugged(proxy);
    // The default write comes first, since the checks below read the new command byte and window
    // fields back out of configuration space.
    pci_default_write_config(dev, address, value, len);
    if ((proxy->flags & (1u << VIRTIO_PCI_FLAG_INIT_FLR_BIT)) && pci_is_express(dev) && dev->exp.exp_cap) {
        pcie_cap_flr_write_config(dev, address, value, len);
    }
    if (pci_is_express(dev) && dev->exp.aer_cap) {
        pcie_aer_write_config(dev, address, value, len);
    }
    if (overlaps(address, len, PCI_COMMAND, 1) && vdev) {
        if (!(dev->config[PCI_COMMAND] & PCI_COMMAND_MASTER)) {
            // Without bus mastering the device can reach nothing: it stops until the driver starts over.
            if (vdev->use_disabled_flag) {
                vdev->disabled = true;
            }
            virtio_bus_stop_ioeventfd(&proxy->bus);
            // Clearing DRIVER_OK goes through write_status, so the device is told as if the driver
            // had done it, and the transport is reset if no status bit remains.
            write_status(proxy, vdev, vdev->status & uint8_t(~VIRTIO_CONFIG_S_DRIVER_OK));
        } else {
            vdev->disabled = false;
        }
    }
    uint8_t bar = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
    if (proxy->config_cap && overlaps(address, len, uint32_t(proxy->config_cap) + CFG_CAP_DATA, 4) &&
        window(proxy, &bar, &offset, &size)) {
        hwaddr within = 0;
        // The whole data field is taken from configuration space, so after a partial write it also
        // holds the bytes written before. How many of them reach the region is set by the window's
        // length.
        const uint32_t data = pci_get_long(&proxy->config[size_t(proxy->config_cap) + CFG_CAP_DATA]);
        if (VirtioPCIRegion* region = window_region(proxy, bar, offset, size, &within)) {
            memory_region_io_write(&region->mr, within, data, size_memop(size) | MO_LE, MEMTXATTRS_UNSPECIFIED);
        }
    }
}

void virtio_pci_init_modern_regions(VirtioPCI* proxy, std::string_view vdev_name) {
    struct Table {
        const MemoryRegionOps* ops;
        const char* prefix;
    };
    // Rows are matched to proxy->regs by index, so their order must follow the region constants;
    // swapped rows would give a region the handlers of another.
    static constexpr Table table[VIRTIO_PCI_REGION_COUNT] = {
        {&common_ops, "virtio-pci-common"},         {&isr_ops, "virtio-pci-isr"},
        {&device_ops, "virtio-pci-device"},         {&notify_ops, "virtio-pci-notify"},
        {&notify_pio_ops, "virtio-pci-notify-pio"},
    };
    for (unsigned i = 0; i < VIRTIO_PCI_REGION_COUNT; i++) {
        const std::string name = std::string(table[i].prefix) + "-" + std::string(vdev_name);
        // Each region's size must have been filled in before this call. For a device named
        // "virtio-blk" the first region is called "virtio-pci-common-virtio-blk".
        memory_region_init_with_ops(&proxy->regs[i].mr, proxy, table[i].ops, proxy, name, proxy->regs[i].size);
    }
}

// The size must cover the larger, 24-byte header as well as the device configuration, because the
// driver can turn MSI-X on later.
void virtio_pci_init_legacy_region(VirtioPCI* proxy, uint64_t size) {
    memory_region_init_with_ops(&proxy->bar, proxy, &legacy_ops, proxy, "virtio-pci", size);
}

}  // namespace zova
