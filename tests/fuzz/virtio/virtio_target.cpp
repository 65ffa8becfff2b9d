// The virtio target: one virtio device on one transport, which an input drives as a guest's driver would, through
// a small program that the target interprets. Its instructions negotiate features and set queues up, build
// descriptor chains (direct or through indirect tables, in split or packed rings) whose buffers lie in RAM, in
// the device's own register windows, in other devices' windows or in the rings themselves, with lengths from
// nothing to 4 GiB, publish and notify them, reset and reconfigure the device, and on PCI reach the function's
// configuration space: its command register and the window onto its BARs. Since the target keeps the
// rings' bookkeeping itself, a mutation of one instruction leaves the rest of the rings valid.
//
// The configuration is a device and a transport: "virtio-blk-pci", "virtio-scsi-mmio-legacy". The machine is built
// once and each input runs in a forked child, as the device target's do.
//
// The evdev pass-through device gets a FIFO in place of the host's event device, and the target answers the
// device's ioctls as a keyboard with a pointer, absolute axes and LEDs would. The input's events go into the FIFO;
// what the device writes back (the guest's LEDs) comes out of it again as events.
//
// The devices whose data path a kernel vhost device or a vDPA device serves get the target's own device in its
// place (vhost_kernel_peer.h), and vhost-net a tap in a network namespace of the process's own.

#include <fcntl.h>
#include <glib.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/iothread.h"
#include "base/async/main_loop.h"
#include "base/async/rcu.h"
#include "base/util/format.h"
#include "base/zom/object.h"
#include "base/zom/type.h"
#include "host/chardev/char.h"
#include "host/net/net.h"
#include "hw/input/virtio_input.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_host.h"
#include "hw/virtio/virtio.h"
#include "hw/virtio/virtio_pci.h"
#include "machine/cpu/vm_control.h"
#include "machine/device/bus.h"
#include "machine/device/device.h"
#include "machine/memory/address_space.h"
#include "machine/memory/flatview.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/runstate.h"
#include "tests/fuzz/forked_runs.h"
#include "tests/fuzz/fuzz_disk.h"
#include "tests/fuzz/fuzz_machine.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/virtio/vhost_kernel_peer.h"
#include "tests/fuzz/virtio/vhost_user_peer.h"

namespace zova::fuzz {
namespace {

// ---- The devices ----

struct VirtioConfig {
    const char* name;
    /// The machine and the device, whose type is "@type@": the device's own type on virtio-mmio, its PCI proxy's
    /// otherwise.
    const char* args;
    /// The type's stem: "-device" or "-pci" follows it.
    const char* stem;
    /// The transports that it is fuzzed on, separated by blanks. A device whose proxy can turn ioeventfd off has
    /// "pci-noioeventfd", and on "pci" ioeventfd is turned on.
    const char* transports;
};

// clang-format off
constexpr VirtioConfig configs[] = {
    {"blk", "-M virt,highmem=off -drive if=none,id=disk,driver=fuzz-disk,size=67108864 -device @type@,drive=disk,packed=on", "virtio-blk", "mmio mmio-legacy pci pci-legacy pci-noioeventfd"},
    {"scsi", "-M virt,highmem=off -drive if=none,id=disk,driver=fuzz-disk,size=67108864 -device @type@,packed=on -device scsi-hd,drive=disk", "virtio-scsi", "mmio mmio-legacy pci pci-legacy pci-noioeventfd"},
    {"blk-queues", "-M virt,highmem=off -drive if=none,id=disk,driver=fuzz-disk,size=67108864 -device @type@,drive=disk,packed=on,num-queues=8,queue-size=64", "virtio-blk", "mmio pci"},
    {"blk-stop", "-M virt,highmem=off -drive if=none,id=disk,driver=fuzz-disk,size=67108864 -device @type@,drive=disk,packed=on,werror=stop,rerror=stop", "virtio-blk", "mmio pci"},
    {"blk-stop-iothread", "-M virt,highmem=off -object iothread,id=io -drive if=none,id=disk,driver=fuzz-disk,size=67108864 -device @type@,drive=disk,packed=on,iothread=io,werror=stop,rerror=stop", "virtio-blk", "pci"},
    {"blk-slow", "-M virt,highmem=off -drive if=none,id=disk,driver=fuzz-disk,size=67108864,delay=2000 -device @type@,drive=disk,packed=on", "virtio-blk", "mmio pci"},
    {"scsi-stop", "-M virt,highmem=off -drive if=none,id=disk,driver=fuzz-disk,size=67108864 -device @type@,packed=on -device scsi-hd,drive=disk,werror=stop,rerror=stop", "virtio-scsi", "mmio pci"},
    {"scsi-slow", "-M virt,highmem=off -drive if=none,id=disk,driver=fuzz-disk,size=67108864,delay=2000 -device @type@,packed=on -device scsi-hd,drive=disk", "virtio-scsi", "mmio pci"},
    {"blk-slow-iothread", "-M virt,highmem=off -object iothread,id=io -drive if=none,id=disk,driver=fuzz-disk,size=67108864,delay=2000 -device @type@,drive=disk,packed=on,iothread=io", "virtio-blk", "pci"},
    {"blk-slow-iothread-queues", "-M virt,highmem=off -object iothread,id=io -drive if=none,id=disk,driver=fuzz-disk,size=67108864,delay=2000 -device @type@,drive=disk,packed=on,iothread=io,num-queues=4,queue-size=64", "virtio-blk", "pci"},
    {"scsi-slow-iothread", "-M virt,highmem=off -object iothread,id=io -drive if=none,id=disk,driver=fuzz-disk,size=67108864,delay=2000 -device @type@,packed=on,iothread=io -device scsi-hd,drive=disk", "virtio-scsi", "pci"},
    {"scsi-queues", "-M virt,highmem=off -drive if=none,id=disk,driver=fuzz-disk,size=67108864 -device @type@,packed=on,num_queues=6,virtqueue_size=64 -device scsi-hd,drive=disk -device scsi-cd", "virtio-scsi", "mmio pci"},
    {"net", "-M virt,highmem=off -device @type@,packed=on", "virtio-net", "mmio mmio-legacy pci pci-legacy pci-noioeventfd"},
    {"net-queues", "-M virt,highmem=off -netdev tap,id=net,fds=@taps@ -device @type@,netdev=net,mq=on,rss=on,hash=on,packed=on", "virtio-net", "mmio pci"},
    {"net-queues-timer", "-M virt,highmem=off -netdev tap,id=net,fds=@taps@ -device @type@,netdev=net,mq=on,rss=on,hash=on,packed=on,tx=timer", "virtio-net", "pci"},
    {"net-filters", "-M virt,highmem=off -netdev hubport,id=net,hubid=0 -device @type@,netdev=net,packed=on -object filter-rewriter,id=rewriter,netdev=net,queue=all -object filter-buffer,id=buffer,netdev=net,queue=rx,interval=1000 -chardev null,id=mirror -object filter-mirror,id=mirror-filter,netdev=net,queue=rx,outdev=mirror", "virtio-net", "mmio pci"},
    {"9p", "-M virt,highmem=off -fsdev local,id=fs,path=@dir@,security_model=none -device @type@,fsdev=fs,mount_tag=fs,packed=on", "virtio-9p", "mmio mmio-legacy pci pci-legacy pci-noioeventfd"},
    {"serial", "-M virt,highmem=off -device @type@,packed=on -device virtconsole,chardev=fuzz-chr", "virtio-serial", "mmio mmio-legacy pci pci-legacy pci-noioeventfd"},
    {"gpu", "-M virt,highmem=off -device @type@,packed=on", "virtio-gpu", "mmio pci pci-noioeventfd"},
    {"gpu-resources", "-M virt,highmem=off -device @type@,packed=on,max_outputs=4,max_hostmem=1M", "virtio-gpu", "pci"},
    {"balloon", "-M virt,highmem=off -device @type@,packed=on,free-page-reporting=on", "virtio-balloon", "mmio mmio-legacy pci pci-legacy"},
    {"balloon-hints", "-M virt,highmem=off -object iothread,id=io -device @type@,packed=on,free-page-hint=on,iothread=io", "virtio-balloon", "mmio pci"},
    {"crypto", "-M virt,highmem=off -object cryptodev-backend-builtin,id=crypto -device @type@,cryptodev=crypto,packed=on", "virtio-crypto", "mmio pci pci-noioeventfd"},
    {"iommu", "-M virt,highmem=off -device @type@,packed=on", "virtio-iommu", "pci"},
    {"mem", "-M virt -m 128M,slots=2,maxmem=1G -object memory-backend-ram,id=mem,size=128M -device @type@,memdev=mem,requested-size=16M,packed=on", "virtio-mem", "pci"},
    {"rng", "-M virt,highmem=off -device @type@,packed=on", "virtio-rng", "mmio mmio-legacy pci pci-legacy pci-noioeventfd"},
    {"rng-limited", "-M virt,highmem=off -device @type@,packed=on,max-bytes=1024,period=1000", "virtio-rng", "mmio pci"},
    {"rng-egd", "-M virt,highmem=off -object rng-egd,id=entropy,chardev=fuzz-chr -device @type@,rng=entropy,packed=on", "virtio-rng", "mmio pci"},
    {"keyboard", "-M virt,highmem=off -device @type@,packed=on", "virtio-keyboard", "mmio pci"},
    {"mouse", "-M virt,highmem=off -device @type@,packed=on", "virtio-mouse", "mmio pci"},
    {"tablet", "-M virt,highmem=off -device @type@,packed=on", "virtio-tablet", "mmio pci"},
    {"vhost-user-rng", "-M virt,highmem=off,memory-backend=ram -m 128M -object memory-backend-memfd,id=ram,size=128M,share=on -chardev socket,id=vhost-user,fd=@vhost-user@ -device @type@,chardev=vhost-user", "vhost-user-rng", "mmio pci"},
    {"vhost-user-blk", "-M virt,highmem=off,memory-backend=ram -m 128M -object memory-backend-memfd,id=ram,size=128M,share=on -chardev socket,id=vhost-user,fd=@vhost-user@ -device @type@,chardev=vhost-user,num-queues=1", "vhost-user-blk", "mmio pci"},
    {"vhost-user-gpio", "-M virt,highmem=off,memory-backend=ram -m 128M -object memory-backend-memfd,id=ram,size=128M,share=on -chardev socket,id=vhost-user,fd=@vhost-user@ -device @type@,chardev=vhost-user", "vhost-user-gpio", "mmio pci"},
    {"vhost-user-input", "-M virt,highmem=off,memory-backend=ram -m 128M -object memory-backend-memfd,id=ram,size=128M,share=on -chardev socket,id=vhost-user,fd=@vhost-user@ -device @type@,chardev=vhost-user", "vhost-user-input", "mmio pci"},
    {"vhost-user-fs", "-M virt,highmem=off,memory-backend=ram -m 128M -object memory-backend-memfd,id=ram,size=128M,share=on -chardev socket,id=vhost-user,fd=@vhost-user@ -device @type@,chardev=vhost-user,tag=fs", "vhost-user-fs", "mmio pci"},
    {"vhost-user-scsi", "-M virt,highmem=off,memory-backend=ram -m 128M -object memory-backend-memfd,id=ram,size=128M,share=on -chardev socket,id=vhost-user,fd=@vhost-user@ -device @type@,chardev=vhost-user,num_queues=1", "vhost-user-scsi", "mmio pci"},
    {"vhost-user-vsock", "-M virt,highmem=off,memory-backend=ram -m 128M -object memory-backend-memfd,id=ram,size=128M,share=on -chardev socket,id=vhost-user,fd=@vhost-user@ -device @type@,chardev=vhost-user", "vhost-user-vsock", "mmio pci"},
    {"vhost-user-gpu", "-M virt,highmem=off,memory-backend=ram -m 128M -object memory-backend-memfd,id=ram,size=128M,share=on -chardev socket,id=vhost-user,fd=@vhost-user@ -device @type@,chardev=vhost-user", "vhost-user-gpu", "mmio pci pci-noioeventfd"},
    {"vhost-user-i2c", "-M virt,highmem=off,memory-backend=ram -m 128M -object memory-backend-memfd,id=ram,size=128M,share=on -chardev socket,id=vhost-user,fd=@vhost-user@ -device @type@,chardev=vhost-user", "vhost-user-i2c", "mmio pci"},
    {"input-host", "-M virt,highmem=off -device @type@,evdev=@evdev@,packed=on", "virtio-input-host", "mmio pci"},
    {"vhost-net", "-M virt,highmem=off -netdev tap,id=net,fd=@tap@,vhost=on,vhostfd=@vhost@,vhostforce=on -device @type@,netdev=net,packed=on", "virtio-net", "mmio pci pci-noioeventfd"},
    {"vhost-scsi", "-M virt,highmem=off -device @type@,wwpn=naa.5001405000000001", "vhost-scsi", "mmio pci"},
    {"vhost-vsock", "-M virt,highmem=off -device @type@,guest-cid=3", "vhost-vsock", "mmio pci"},
    {"vhost-vdpa", "-M virt,highmem=off -netdev vhost-vdpa,id=net,vhostfd=@vhost@,x-svq=on -device @type@,netdev=net,mq=on,packed=on", "virtio-net", "mmio pci pci-noioeventfd"},
    {"vhost-vdpa-passthrough", "-M virt,highmem=off -netdev vhost-vdpa,id=net,vhostfd=@vhost@ -device @type@,netdev=net,mq=on@page-per-vq@", "virtio-net", "mmio pci"},
};
// clang-format on

enum class Transport { Mmio, MmioLegacy, Pci, PciLegacy };

// ---- The rig ----

/// Bounds the work of one input: ZOVA_FUZZ_INSTRUCTIONS instructions, 512 by default. A longer budget lets growth
/// that each instruction adds a little of pass the heap's limit.
constexpr size_t DEFAULT_INSTRUCTIONS = 512;
size_t max_instructions = DEFAULT_INSTRUCTIONS;
constexpr unsigned MAX_SEGMENTS = 63;
constexpr int64_t MAX_CLOCK_STEP_NS = int64_t{1000} * 1000 * 1000;
/// The queues whose rings the target keeps.
constexpr unsigned MAX_QUEUES = 16;

// Guest RAM, from its start: a ring area for each queue, indirect tables, then the buffers.
constexpr uint64_t RING_AREA = 0x100000;
constexpr uint64_t RING_AREA_SIZE = 0x10000;
constexpr uint64_t TABLE_AREA = 0x200000;
constexpr uint64_t TABLE_AREA_SIZE = 0x100000;
constexpr uint64_t BUFFER_AREA = 0x400000;
constexpr uint64_t BUFFER_AREA_SIZE = 0x1000000;
/// Where the BARs of the PCI functions are placed, as firmware would.
constexpr uint64_t PCI_MEMORY = 0x10000000;
/// Within a ring area, where the available ring and the used ring go (the legacy layout places them itself).
constexpr uint64_t AVAIL_OFFSET = 0x4000;
constexpr uint64_t USED_OFFSET = 0x5000;

// Feature bits, descriptor flags and status bits of the virtio standard.
constexpr unsigned F_EVENT_IDX = 29;
constexpr unsigned F_RING_PACKED = 34;
constexpr uint16_t DESC_NEXT = 1;
constexpr uint16_t DESC_WRITE = 2;
constexpr uint16_t DESC_INDIRECT = 4;
constexpr uint16_t DESC_AVAIL = 1 << 7;
constexpr uint16_t DESC_USED = 1 << 15;
constexpr uint8_t STATUS_ACKNOWLEDGE = 1;
constexpr uint8_t STATUS_DRIVER = 2;
constexpr uint8_t STATUS_DRIVER_OK = 4;
constexpr uint8_t STATUS_FEATURES_OK = 8;

// virtio-mmio registers.
enum MmioReg : hwaddr {
    MMIO_DEVICE_FEATURES = 0x010,
    MMIO_DEVICE_FEATURES_SEL = 0x014,
    MMIO_DRIVER_FEATURES = 0x020,
    MMIO_DRIVER_FEATURES_SEL = 0x024,
    MMIO_GUEST_PAGE_SIZE = 0x028,
    MMIO_QUEUE_SEL = 0x030,
    MMIO_QUEUE_NUM_MAX = 0x034,
    MMIO_QUEUE_NUM = 0x038,
    MMIO_QUEUE_ALIGN = 0x03c,
    MMIO_QUEUE_PFN = 0x040,
    MMIO_QUEUE_READY = 0x044,
    MMIO_QUEUE_NOTIFY = 0x050,
    MMIO_INTERRUPT_STATUS = 0x060,
    MMIO_INTERRUPT_ACK = 0x064,
    MMIO_STATUS = 0x070,
    MMIO_QUEUE_DESC_LOW = 0x080,
    MMIO_QUEUE_AVAIL_LOW = 0x090,
    MMIO_QUEUE_USED_LOW = 0x0a0,
    MMIO_CONFIG = 0x100,
};

// The common configuration of the modern PCI interface.
enum PciCommonReg : hwaddr {
    PCI_DEVICE_FEATURE_SELECT = 0x00,
    PCI_DEVICE_FEATURE = 0x04,
    PCI_DRIVER_FEATURE_SELECT = 0x08,
    PCI_DRIVER_FEATURE = 0x0c,
    PCI_MSIX_CONFIG = 0x10,
    PCI_STATUS = 0x14,
    PCI_QUEUE_SELECT = 0x16,
    PCI_QUEUE_SIZE = 0x18,
    PCI_QUEUE_MSIX_VECTOR = 0x1a,
    PCI_QUEUE_ENABLE = 0x1c,
    PCI_QUEUE_DESC = 0x20,
    PCI_QUEUE_DRIVER = 0x28,
    PCI_QUEUE_DEVICE = 0x30,
    PCI_QUEUE_RESET = 0x3a,
};

// The legacy PCI register block.
enum PciLegacyReg : hwaddr {
    LEGACY_HOST_FEATURES = 0,
    LEGACY_GUEST_FEATURES = 4,
    LEGACY_QUEUE_PFN = 8,
    LEGACY_QUEUE_SIZE = 12,
    LEGACY_QUEUE_SELECT = 14,
    LEGACY_QUEUE_NOTIFY = 16,
    LEGACY_STATUS = 18,
    LEGACY_ISR = 19,
    LEGACY_MSIX_CONFIG = 20,
    LEGACY_QUEUE_MSIX_VECTOR = 22,
};

/// Where the legacy block's device configuration starts, without MSI-X and with it.
constexpr hwaddr LEGACY_CONFIG = 20;
constexpr hwaddr LEGACY_CONFIG_MSIX = 24;

/// The message control word of the MSI-X capability, and its enable bit.
constexpr uint32_t MSIX_CONTROL = 2;
constexpr uint16_t MSIX_ENABLE = 0x8000;

struct Window {
    hwaddr base;
    uint64_t size;
};

/// The driver's side of one queue.
struct Ring {
    uint16_t num = 0;  ///< 0: not set up.
    hwaddr desc = 0, avail = 0, used = 0;
    uint16_t avail_idx = 0;  ///< Split: the next available index; packed: the next ring position.
    uint16_t next_desc = 0;  ///< Split: the next descriptor slot to fill.
    bool wrap = true;        ///< Packed: the driver's wrap counter.
    uint16_t next_id = 0;    ///< Packed: the next buffer id.
};

struct Rig {
    Transport transport = Transport::Mmio;
    VirtIODevice* vdev = nullptr;
    PCIDevice* pci = nullptr;  ///< The proxy, on PCI.
    hwaddr regs = 0;  ///< The transport's registers: the MMIO window, the common configuration or the legacy block.
    hwaddr isr = 0, device_config = 0, notify = 0;  ///< Modern PCI.
    uint32_t notify_multiplier = 4;                 ///< A page with "page-per-vq".
    std::vector<Window> own;                        ///< The windows of the device and its transport.
    std::vector<std::string> own_names;
    std::vector<Window> others;  ///< Every other device's.
    Window ram{};
    AddressSpace* as = &system_address_space;
    unsigned queues = 0;  ///< The device's, up to MAX_QUEUES.
    Chardev* chr = nullptr;
    std::vector<NetClientState*> nics;
    int evdev = -1;  ///< The target's end of the FIFO that stands for the host's event device.
    /// The machine's I/O threads, stopped in the parent once the machine is built and started again in each child.
    std::vector<IOThread*> iothreads;
};
/// Never destroyed: the process can end from any thread while another still uses it.
Rig& rig = *new Rig;

/// What the input's child has set up; each child starts from none.
struct DriverState {
    std::array<Ring, MAX_QUEUES> rings;
    bool packed = false;
    bool event_idx = false;
    bool msix = false;         ///< Enabled in the function's capability.
    uint64_t next_buffer = 0;  ///< Offsets of the bump allocators, in their areas.
    uint64_t next_table = 0;
} driver;

bool is_legacy() { return rig.transport == Transport::MmioLegacy || rig.transport == Transport::PciLegacy; }

// ---- Guest accesses ----

void store(hwaddr addr, uint64_t value, unsigned width) {
    address_space_store(rig.as, addr, value, width, std::endian::little, MEMTXATTRS_UNSPECIFIED, nullptr);
}

uint64_t load(hwaddr addr, unsigned width) {
    return address_space_load(rig.as, addr, width, std::endian::little, MEMTXATTRS_UNSPECIFIED, nullptr);
}

bool in_ram(hwaddr addr, uint64_t length) {
    return addr >= rig.ram.base && length <= rig.ram.size && addr - rig.ram.base <= rig.ram.size - length;
}

/// Writes into RAM only: the input's bytes never go to a register by this way.
void write_ram(hwaddr addr, std::span<const uint8_t> bytes) {
    if (!bytes.empty() && in_ram(addr, bytes.size())) {
        address_space_write(rig.as, addr, MEMTXATTRS_UNSPECIFIED, bytes);
    }
}

void write_ram_le(hwaddr addr, uint64_t value, unsigned width) {
    uint8_t bytes[8];
    for (unsigned i = 0; i < width; i++) {
        bytes[i] = uint8_t(value >> (8 * i));
    }
    write_ram(addr, std::span(bytes, width));
}

// ---- The transport, as a driver uses it ----

void set_status(uint8_t status) {
    switch (rig.transport) {
    case Transport::Mmio:
    case Transport::MmioLegacy: store(rig.regs + MMIO_STATUS, status, 4); break;
    case Transport::Pci: store(rig.regs + PCI_STATUS, status, 1); break;
    case Transport::PciLegacy: store(rig.regs + LEGACY_STATUS, status, 1); break;
    }
}

uint64_t device_features() {
    switch (rig.transport) {
    case Transport::Mmio: {
        store(rig.regs + MMIO_DEVICE_FEATURES_SEL, 0, 4);
        const uint64_t low = load(rig.regs + MMIO_DEVICE_FEATURES, 4);
        store(rig.regs + MMIO_DEVICE_FEATURES_SEL, 1, 4);
        return low | load(rig.regs + MMIO_DEVICE_FEATURES, 4) << 32;
    }
    case Transport::MmioLegacy:
        store(rig.regs + MMIO_DEVICE_FEATURES_SEL, 0, 4);
        return load(rig.regs + MMIO_DEVICE_FEATURES, 4);
    case Transport::Pci: {
        store(rig.regs + PCI_DEVICE_FEATURE_SELECT, 0, 4);
        const uint64_t low = load(rig.regs + PCI_DEVICE_FEATURE, 4);
        store(rig.regs + PCI_DEVICE_FEATURE_SELECT, 1, 4);
        return low | load(rig.regs + PCI_DEVICE_FEATURE, 4) << 32;
    }
    case Transport::PciLegacy: return load(rig.regs + LEGACY_HOST_FEATURES, 4);
    }
    return 0;
}

void set_driver_features(uint64_t features) {
    switch (rig.transport) {
    case Transport::Mmio:
        for (unsigned half = 0; half < 2; half++) {
            store(rig.regs + MMIO_DRIVER_FEATURES_SEL, half, 4);
            store(rig.regs + MMIO_DRIVER_FEATURES, uint32_t(features >> (32 * half)), 4);
        }
        break;
    case Transport::MmioLegacy:
        store(rig.regs + MMIO_DRIVER_FEATURES_SEL, 0, 4);
        store(rig.regs + MMIO_DRIVER_FEATURES, uint32_t(features), 4);
        break;
    case Transport::Pci:
        for (unsigned half = 0; half < 2; half++) {
            store(rig.regs + PCI_DRIVER_FEATURE_SELECT, half, 4);
            store(rig.regs + PCI_DRIVER_FEATURE, uint32_t(features >> (32 * half)), 4);
        }
        break;
    case Transport::PciLegacy: store(rig.regs + LEGACY_GUEST_FEATURES, uint32_t(features), 4); break;
    }
}

/// The largest size of queue `q`, 0 when the device has no such queue.
uint16_t queue_max(unsigned q) {
    switch (rig.transport) {
    case Transport::Mmio:
    case Transport::MmioLegacy:
        store(rig.regs + MMIO_QUEUE_SEL, q, 4);
        return uint16_t(load(rig.regs + MMIO_QUEUE_NUM_MAX, 4));
    case Transport::Pci: store(rig.regs + PCI_QUEUE_SELECT, q, 2); return uint16_t(load(rig.regs + PCI_QUEUE_SIZE, 2));
    case Transport::PciLegacy:
        store(rig.regs + LEGACY_QUEUE_SELECT, q, 2);
        return uint16_t(load(rig.regs + LEGACY_QUEUE_SIZE, 2));
    }
    return 0;
}

/// Gives the device queue `q` of `num` entries at `desc`, with the other rings where the ring says; on the
/// legacy transports, which take one page number, the ring's available and used rings move to where they
/// place them.
void queue_set_up(unsigned q, Ring& ring) {
    const auto place_legacy = [&ring] {
        ring.avail = ring.desc + 16 * uint64_t{ring.num};
        ring.used = (ring.avail + 4 + 2 * uint64_t{ring.num} + 4095) & ~uint64_t{4095};
    };
    switch (rig.transport) {
    case Transport::Mmio:
        store(rig.regs + MMIO_QUEUE_SEL, q, 4);
        store(rig.regs + MMIO_QUEUE_NUM, ring.num, 4);
        for (const auto& [reg, addr] :
             {std::pair{MMIO_QUEUE_DESC_LOW, ring.desc}, std::pair{MMIO_QUEUE_AVAIL_LOW, ring.avail},
              std::pair{MMIO_QUEUE_USED_LOW, ring.used}}) {
            store(rig.regs + reg, uint32_t(addr), 4);
            store(rig.regs + reg + 4, uint32_t(addr >> 32), 4);
        }
        store(rig.regs + MMIO_QUEUE_READY, 1, 4);
        break;
    case Transport::MmioLegacy:
        place_legacy();
        store(rig.regs + MMIO_GUEST_PAGE_SIZE, 4096, 4);
        store(rig.regs + MMIO_QUEUE_SEL, q, 4);
        store(rig.regs + MMIO_QUEUE_NUM, ring.num, 4);
        store(rig.regs + MMIO_QUEUE_ALIGN, 4096, 4);
        store(rig.regs + MMIO_QUEUE_PFN, ring.desc >> 12, 4);
        break;
    case Transport::Pci:
        store(rig.regs + PCI_QUEUE_SELECT, q, 2);
        store(rig.regs + PCI_QUEUE_SIZE, ring.num, 2);
        for (const auto& [reg, addr] : {std::pair{PCI_QUEUE_DESC, ring.desc}, std::pair{PCI_QUEUE_DRIVER, ring.avail},
                                        std::pair{PCI_QUEUE_DEVICE, ring.used}}) {
            store(rig.regs + reg, uint32_t(addr), 4);
            store(rig.regs + reg + 4, uint32_t(addr >> 32), 4);
        }
        store(rig.regs + PCI_QUEUE_ENABLE, 1, 2);
        break;
    case Transport::PciLegacy:
        // The legacy interface has no size register: a queue has the device's size.
        ring.num = queue_max(q);
        place_legacy();
        store(rig.regs + LEGACY_QUEUE_SELECT, q, 2);
        store(rig.regs + LEGACY_QUEUE_PFN, ring.desc >> 12, 4);
        break;
    }
}

/// Takes queue `q` away from the device: a queue reset where the transport has one.
void queue_reset(unsigned q) {
    switch (rig.transport) {
    case Transport::Mmio:
        store(rig.regs + MMIO_QUEUE_SEL, q, 4);
        store(rig.regs + MMIO_QUEUE_READY, 0, 4);
        break;
    case Transport::Pci:
        store(rig.regs + PCI_QUEUE_SELECT, q, 2);
        store(rig.regs + PCI_QUEUE_RESET, 1, 2);
        break;
    case Transport::MmioLegacy:
    case Transport::PciLegacy: break;
    }
}

/// Notifies queue `value`, which may be past the device's queues. On PCI a 2-byte write, which ioeventfd takes.
void notify(uint32_t value) {
    switch (rig.transport) {
    case Transport::Mmio:
    case Transport::MmioLegacy: store(rig.regs + MMIO_QUEUE_NOTIFY, value, 4); break;
    case Transport::Pci:
        if (value < 1024) {
            store(rig.notify + value * rig.notify_multiplier, value, 2);
        }
        break;
    case Transport::PciLegacy: store(rig.regs + LEGACY_QUEUE_NOTIFY, value, 2); break;
    }
}

void acknowledge_interrupt() {
    switch (rig.transport) {
    case Transport::Mmio:
    case Transport::MmioLegacy:
        store(rig.regs + MMIO_INTERRUPT_ACK, load(rig.regs + MMIO_INTERRUPT_STATUS, 4), 4);
        break;
    case Transport::Pci: load(rig.isr, 1); break;
    case Transport::PciLegacy: load(rig.regs + LEGACY_ISR, 1); break;
    }
}

hwaddr config_address(uint32_t offset) {
    switch (rig.transport) {
    case Transport::Mmio:
    case Transport::MmioLegacy: return rig.regs + MMIO_CONFIG + offset % 0x100;
    case Transport::Pci: return rig.device_config + offset % 0x1000;
    case Transport::PciLegacy: return rig.regs + (driver.msix ? LEGACY_CONFIG_MSIX : LEGACY_CONFIG) + offset % 0x100;
    }
    return 0;
}

/// Turns MSI-X on or off in the function's capability and gives the configuration and queue `q` their vectors,
/// which may be past the table's end. Where a message goes is in the table, which the input writes as a register
/// window.
void set_vectors(bool enable, uint16_t config_vector, unsigned q, uint16_t queue_vector) {
    if (!rig.pci || !rig.pci->msix_cap) {
        return;
    }
    pci_host_config_write_common(rig.pci, rig.pci->msix_cap + MSIX_CONTROL, pci_config_size(rig.pci),
                                 enable ? MSIX_ENABLE : 0, 2);
    driver.msix = enable;
    if (rig.transport == Transport::Pci) {
        store(rig.regs + PCI_MSIX_CONFIG, config_vector, 2);
        store(rig.regs + PCI_QUEUE_SELECT, q, 2);
        store(rig.regs + PCI_QUEUE_MSIX_VECTOR, queue_vector, 2);
    } else if (enable) {
        // The legacy block has the vector registers only while MSI-X is on.
        store(rig.regs + LEGACY_MSIX_CONFIG, config_vector, 2);
        store(rig.regs + LEGACY_QUEUE_SELECT, q, 2);
        store(rig.regs + LEGACY_QUEUE_MSIX_VECTOR, queue_vector, 2);
    }
}

// ---- Rings ----

hwaddr ring_area(unsigned q) { return rig.ram.base + RING_AREA + q * RING_AREA_SIZE; }

/// Sets queue `q` up afresh, of `num` entries, in its own area.
void ring_set_up(unsigned q, uint16_t num) {
    Ring& ring = driver.rings[q];
    ring = Ring{};
    ring.num = num;
    ring.desc = ring_area(q);
    ring.avail = ring.desc + AVAIL_OFFSET;
    ring.used = ring.desc + USED_OFFSET;
    // What an earlier queue or input left in the area must not look available.
    static const auto* const zeros = new std::vector<uint8_t>(RING_AREA_SIZE);  // Never destroyed, as the rig.
    write_ram(ring.desc, *zeros);
    queue_set_up(q, ring);
}

struct Desc {
    uint64_t addr;
    uint32_t len;
    uint16_t flags;
    uint16_t next;
};

void write_split_desc(const Ring& ring, uint16_t slot, const Desc& d) {
    const hwaddr at = ring.desc + 16 * uint64_t{slot};
    write_ram_le(at, d.addr, 8);
    write_ram_le(at + 8, d.len, 4);
    write_ram_le(at + 12, d.flags, 2);
    write_ram_le(at + 14, d.next, 2);
}

void publish_split(const Ring& ring) {
    // The barrier that a driver issues before the index is the memory write's own order here.
    write_ram_le(ring.avail + 2, ring.avail_idx, 2);
}

/// Puts a chain of `descs` in the ring: split, linked by their next fields from the ring's next free slot, or
/// packed, from its next position with the head's flags written last.
void ring_add(Ring& ring, std::vector<Desc>& descs, bool publish) {
    if (!ring.num || descs.empty()) {
        return;
    }
    if (!driver.packed) {
        const uint16_t head = ring.next_desc % ring.num;
        for (size_t i = 0; i < descs.size(); i++) {
            const uint16_t slot = uint16_t((head + i) % ring.num);
            Desc d = descs[i];
            if (i + 1 < descs.size()) {
                d.flags |= DESC_NEXT;
                d.next = uint16_t((slot + 1) % ring.num);
            }
            write_split_desc(ring, slot, d);
        }
        ring.next_desc = uint16_t((head + descs.size()) % ring.num);
        write_ram_le(ring.avail + 4 + 2 * uint64_t(ring.avail_idx % ring.num), head, 2);
        ring.avail_idx++;
        if (publish) {
            publish_split(ring);
        }
        return;
    }
    const uint16_t id = ring.next_id++ % ring.num;
    uint16_t pos = ring.avail_idx % ring.num;
    bool wrap = ring.wrap;
    uint16_t head_flags = 0;
    hwaddr head_at = 0;
    for (size_t i = 0; i < descs.size(); i++) {
        const Desc& d = descs[i];
        uint16_t flags = d.flags & (DESC_WRITE | DESC_INDIRECT | DESC_NEXT);
        if (i + 1 < descs.size()) {
            flags |= DESC_NEXT;
        }
        flags |= wrap ? DESC_AVAIL : DESC_USED;
        const hwaddr at = ring.desc + 16 * uint64_t{pos};
        write_ram_le(at, d.addr, 8);
        write_ram_le(at + 8, d.len, 4);
        write_ram_le(at + 12, id, 2);
        if (i == 0) {
            head_flags = flags;
            head_at = at + 14;
        } else {
            write_ram_le(at + 14, flags, 2);
        }
        if (++pos == ring.num) {
            pos = 0;
            wrap = !wrap;
        }
    }
    ring.avail_idx = pos;
    ring.wrap = wrap;
    write_ram_le(head_at, head_flags, 2);
}

// ---- The program ----

enum class Op : uint8_t {
    Init,        ///< Reset, negotiate the offered features under a mask, set every queue up, DRIVER_OK.
    Status,      ///< Writes the status register.
    Features,    ///< Writes the driver features as they stand.
    SetUpQueue,  ///< One queue again, of a chosen size, its rings in RAM or elsewhere.
    ResetQueue,  ///< Takes one queue away.
    Chain,       ///< A descriptor chain, direct or through an indirect table, published or held.
    Notify,      ///< Kicks a queue, or a number past them.
    Publish,     ///< Publishes what was held, or writes the available index as the input says.
    Event,       ///< The driver's event index and interrupt suppression.
    PokeRing,    ///< Any word of a queue's rings.
    ConfigRead,
    ConfigWrite,
    RegisterRead,  ///< Any register of the device's windows.
    RegisterWrite,
    Interrupt,  ///< Reads and acknowledges the interrupt status.
    ClockStep,
    Input,    ///< Bytes for the character device, a frame for the network card, or the disk's failures.
    Vectors,  ///< MSI-X on or off, and the configuration's and a queue's vectors.
    Count,
};

/// An operation byte from here up is an access to the PCI function's configuration space (`pci_config`); below it
/// the byte modulo the count names one of the operations above, so that programs written before there was such an
/// access keep their meaning but for the few bytes up here.
constexpr uint8_t PCI_CONFIG_OP = 0xfc;
/// The byte below them is a queue's reset while the threads that serve the queue work on it (`queue_race`); it was
/// one of the bytes of `Vectors` before, and programs keep their meaning but for it.
constexpr uint8_t QUEUE_RACE_OP = 0xfb;

unsigned width_of(uint8_t byte) { return 1u << (byte & 3); }

/// A queue of the device that the target keeps rings for.
unsigned pick_queue(Reader& in) { return rig.queues ? unsigned(in.take(1) % rig.queues) : 0; }

hwaddr window_address(const std::vector<Window>& windows, Reader& in) {
    if (windows.empty()) {
        in.take(3);
        return 0;
    }
    const Window& window = windows[in.take(1) % windows.size()];
    return window.base + in.take(2) % window.size;
}

/// An address for a buffer of `length` bytes. The kind is the low three bits of `kind`.
hwaddr segment_address(Reader& in, uint8_t kind, uint32_t length, const Ring& ring, hwaddr previous) {
    switch (kind & 7) {
    case 0: {  // The next buffer in RAM.
        const uint64_t room = std::min<uint64_t>(length, 0x10000);
        if (driver.next_buffer + room > BUFFER_AREA_SIZE) {
            driver.next_buffer = 0;
        }
        const hwaddr at = rig.ram.base + BUFFER_AREA + driver.next_buffer;
        driver.next_buffer = (driver.next_buffer + room + 15) & ~uint64_t{15};
        return at;
    }
    case 1: return rig.ram.base + BUFFER_AREA + in.take(3) % BUFFER_AREA_SIZE;
    case 2: return window_address(rig.own, in);
    case 3: return window_address(rig.others, in);
    case 4: {  // The rings themselves.
        const hwaddr areas[] = {ring.desc, ring.avail, ring.used};
        return areas[in.take(1) % 3] + in.take(2) % 0x1000;
    }
    case 5: return in.take(8);
    case 6: return rig.ram.base + rig.ram.size - in.take(2);  // Across the end of RAM.
    case 7: return previous + in.take(1);                     // Over the buffer before.
    }
    return 0;
}

uint32_t segment_length(Reader& in, uint8_t kind) {
    // From a byte to 4 GiB - 1.
    static constexpr unsigned widths[] = {1, 2, 3, 4};
    return uint32_t(in.take(widths[(kind >> 4) & 3]));
}

/// Reads one segment of a chain: its address, length and direction, and what to write into it first. With bit 7 of
/// its kind the segment is itself an indirect table, whose entries are the bytes written into it: a table within a
/// table, or one in the middle of a chain, which a device must refuse.
Desc read_segment(Reader& in, const Ring& ring, hwaddr previous) {
    const uint8_t kind = uint8_t(in.take(1));
    const uint32_t length = segment_length(in, kind);
    const hwaddr addr = segment_address(in, kind, length, ring, previous);
    if (kind & 0x40) {
        write_ram(addr, in.take_bytes(in.take(1)));
    }
    return {addr, length, uint16_t(((kind & 8) ? DESC_WRITE : 0) | ((kind & 0x80) ? DESC_INDIRECT : 0)), 0};
}

void build_chain(Reader& in) {
    const unsigned q = pick_queue(in);
    const uint8_t how = uint8_t(in.take(1));
    const unsigned count = std::min<unsigned>(unsigned(in.take(1)), MAX_SEGMENTS);
    Ring& ring = driver.rings[q];
    std::vector<Desc> descs;
    hwaddr previous = rig.ram.base + BUFFER_AREA;
    for (unsigned i = 0; i < count; i++) {
        descs.push_back(read_segment(in, ring, previous));
        previous = descs.back().addr;
    }
    if ((how & 2) && !descs.empty()) {
        // A link past the chain's end: a loop, or a slot that holds something else.
        descs.back().flags |= DESC_NEXT;
        descs.back().next = uint16_t(in.take(2));
    }
    if (how & 1) {
        // Through an indirect table. Its entries link to each other from 0; a packed table's links are ignored.
        const uint64_t size = 16 * uint64_t{count};
        if (driver.next_table + size > TABLE_AREA_SIZE) {
            driver.next_table = 0;
        }
        const hwaddr table = rig.ram.base + TABLE_AREA + driver.next_table;
        driver.next_table += size;
        for (unsigned i = 0; i < count; i++) {
            Desc d = descs[i];
            if (i + 1 < count) {
                d.flags |= DESC_NEXT;
                d.next = uint16_t(i + 1);
            }
            const hwaddr at = table + 16 * uint64_t{i};
            write_ram_le(at, d.addr, 8);
            write_ram_le(at + 8, d.len, 4);
            write_ram_le(at + 12, d.flags, 2);
            write_ram_le(at + 14, d.next, 2);
        }
        // The table's own length may be what the input says instead.
        const uint32_t length = (how & 8) ? uint32_t(in.take(4)) : uint32_t(size);
        descs = {{table, length, DESC_INDIRECT, 0}};
        if (how & 0x10) {
            // And the table may itself be device-writable, or chained on.
            descs[0].flags |= DESC_WRITE;
        }
    }
    ring_add(ring, descs, !(how & 4));
}

/// Negotiates what the device offers under `mask` and sets every queue up of at most 2^`size_log2` entries
/// (the device's largest for 0).
void init_device(uint64_t mask, unsigned size_log2) {
    set_status(0);
    set_status(STATUS_ACKNOWLEDGE);
    set_status(STATUS_ACKNOWLEDGE | STATUS_DRIVER);
    const uint64_t features = device_features() & mask;
    set_driver_features(features);
    uint8_t status = STATUS_ACKNOWLEDGE | STATUS_DRIVER;
    if (!is_legacy()) {
        status |= STATUS_FEATURES_OK;
        set_status(status);
    }
    driver = DriverState{};
    driver.packed = !is_legacy() && (features >> F_RING_PACKED & 1);
    driver.event_idx = features >> F_EVENT_IDX & 1;
    for (unsigned q = 0; q < rig.queues; q++) {
        const uint16_t max = queue_max(q);
        if (!max) {
            continue;
        }
        const uint16_t num = size_log2 ? uint16_t(std::min<unsigned>(max, 1u << (size_log2 - 1))) : max;
        ring_set_up(q, num);
    }
    set_status(status | STATUS_DRIVER_OK);
}

/// A queue's rings placed where the input says: in its own area, in a window, at any address, or over another
/// queue's rings.
void set_up_queue(Reader& in) {
    const unsigned q = pick_queue(in);
    const unsigned size_log2 = unsigned(in.take(1)) % 16;
    const uint8_t where = uint8_t(in.take(1));
    Ring& ring = driver.rings[q];
    ring = Ring{};
    ring.num = uint16_t(1u << size_log2);
    ring.desc = ring_area(q);
    ring.avail = ring.desc + AVAIL_OFFSET;
    ring.used = ring.desc + USED_OFFSET;
    hwaddr* const areas[] = {&ring.desc, &ring.avail, &ring.used};
    hwaddr& moved = *areas[(where >> 3) % 3];
    switch (where & 7) {
    case 0: break;
    case 1: moved = window_address(rig.own, in); break;
    case 2: moved = window_address(rig.others, in); break;
    case 3: moved = in.take(8); break;
    default: moved = ring_area(pick_queue(in)) + in.take(2) % RING_AREA_SIZE; break;
    }
    queue_set_up(q, ring);
}

void poke_ring(Reader& in) {
    const Ring& ring = driver.rings[pick_queue(in)];
    const uint8_t how = uint8_t(in.take(1));
    const unsigned width = width_of(how);
    const hwaddr areas[] = {ring.desc, ring.avail, ring.used};
    const hwaddr at = areas[(how >> 2) % 3] + in.take(2) % RING_AREA_SIZE;
    write_ram_le(at, in.take(width), width);
}

void set_event(Reader& in) {
    const Ring& ring = driver.rings[pick_queue(in)];
    const uint16_t flags = uint16_t(in.take(2));
    const uint16_t event = uint16_t(in.take(2));
    if (driver.packed) {
        // The driver's event suppression area: where it wants an interrupt, and whether.
        write_ram_le(ring.avail, event, 2);
        write_ram_le(ring.avail + 2, flags, 2);
    } else {
        write_ram_le(ring.avail, flags, 2);
        write_ram_le(ring.avail + 4 + 2 * uint64_t{ring.num}, event, 2);
    }
}

/// Each 8 bytes are an event's type, code and value, which the host's event device delivers.
void evdev_input(std::span<const uint8_t> bytes) {
    for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        input_event event{};
        memcpy(&event.type, &bytes[at], 2);
        memcpy(&event.code, &bytes[at + 2], 2);
        memcpy(&event.value, &bytes[at + 4], 4);
        if (write(rig.evdev, &event, sizeof(event)) != ssize_t(sizeof(event))) {
            break;  // The FIFO is full until the device reads.
        }
    }
}

void host_input(Reader& in, uint8_t how) {
    const auto bytes = in.take_bytes(in.take(2) % 2048);
    if (how & 1) {
        if (!rig.nics.empty()) {
            zova_receive_packet(rig.nics[(how >> 1) % rig.nics.size()], bytes.data(), bytes.size());
        } else if (rig.evdev >= 0) {
            evdev_input(bytes);
        } else {
            // The disk: whether its reads and writes fail from now on.
            disk_input().reads_fail = how & 2;
            disk_input().writes_fail = how & 4;
        }
    } else if (const int n = rig.chr ? std::min<int>(zova_chr_be_can_write(rig.chr), int(bytes.size())) : 0; n > 0) {
        // As the character layer does: no more than the front end takes.
        zova_chr_be_write(rig.chr, bytes.data(), n);
    }
}

/// The fields of the virtio capability through which the configuration space reaches the BARs' registers.
constexpr uint32_t CFG_CAP_BAR = 4;
constexpr uint32_t CFG_CAP_OFFSET = 8;
constexpr uint32_t CFG_CAP_LENGTH = 12;
constexpr uint32_t CFG_CAP_DATA = 16;

/// Reads or writes the PCI function's configuration space as a guest's configuration cycles do: any word of it,
/// the command register (memory and I/O decoding, and bus mastering, without which the device must stop), or a
/// register of the BARs through the virtio capability's window, whose BAR, offset and length the input gives; or
/// places the BARs again. The operands are the same on every transport; off PCI the access goes nowhere.
void pci_config(Reader& in) {
    const uint8_t how = uint8_t(in.take(1));
    const unsigned width = 1u << ((how >> 2) & 3) % 3;
    const bool write = how & 0x10;
    uint32_t addr = 0, value = 0, bar = 0, offset = 0, length = width;
    switch (how & 3) {
    case 0: addr = uint32_t(in.take(2)) & ~uint32_t{width - 1}; break;
    case 1: value = uint32_t(in.take(2)); break;
    case 2:
        bar = uint32_t(in.take(1));
        offset = uint32_t(in.take(4));
        length = (how & 0x20) ? uint32_t(in.take(4)) : width;
        break;
    case 3: break;
    }
    if (write && (how & 3) != 1 && (how & 3) != 3) {
        value = uint32_t(in.take(width));
    }
    if (!rig.pci) {
        return;
    }
    const uint32_t limit = pci_config_size(rig.pci);
    const auto access = [limit](uint32_t at, unsigned len, bool store_it, uint32_t data) {
        if (store_it) {
            pci_host_config_write_common(rig.pci, at % limit, limit, data, len);
        } else {
            pci_host_config_read_common(rig.pci, at % limit, limit, len);
        }
    };
    switch (how & 3) {
    case 0: access(addr, width, write, value); break;
    case 1: access(PCI_COMMAND, 2, true, value); break;
    case 2: {
        auto* proxy = static_cast<VirtioPCI*>(object_dynamic_cast(rig.pci, TYPE_VIRTIO_PCI));
        if (const uint32_t cap = proxy ? uint32_t(proxy->config_cap) : 0) {
            access(cap + CFG_CAP_BAR, 1, true, bar);
            access(cap + CFG_CAP_OFFSET, 4, true, offset);
            access(cap + CFG_CAP_LENGTH, 4, true, length);
            access(cap + CFG_CAP_DATA, width, write, value);
        }
        break;
    }
    case 3:
        // As firmware would at the next boot: the same addresses as at start-up, decoding and bus mastering on.
        assign_pci_bars(object_resolve_path("/machine"), PCI_MEMORY);
        break;
    }
}

/// Kicks a queue and resets it while the threads that serve it, an I/O thread's or a back end's, take the kick: the
/// target lets them finish after each instruction, so that otherwise the two never run at once. Between the kick
/// and the reset the big lock is free for up to 200 us, as the input says, as a vCPU's driver leaves it between two
/// of its writes; with bit 6 the queue is then set up again at once over fresh rings of its size, its enable
/// racing the threads as well.
void queue_race(Reader& in) {
    const unsigned q = pick_queue(in);
    const uint8_t how = uint8_t(in.take(1));
    notify(q);
    {
        BigUnlockGuard unlocked;
        const auto wait = std::chrono::nanoseconds{50 * (how & 63) * (how & 63)};
        for (const auto start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < wait;) {
        }
    }
    queue_reset(q);
    if ((how & 0x40) && driver.rings[q].num) {
        ring_set_up(q, driver.rings[q].num);
    }
}

/// Stops the machine as the main loop does, but for its vCPUs: the vCPU thread is the parent's, which a forked child
/// does not have, and it runs nothing.
void stop_machine(RunState state) {
    if (runstate_running()) {
        runstate_set(state);
        vm_state_notify(false, state);
    }
    (void)vm_stop_flush_hook();
}

void resume_machine() {
    runstate_set(RUN_STATE_RUNNING);
    vm_state_notify(true, RUN_STATE_RUNNING);
}

void run_operation(uint8_t op, Reader& in) {
    switch (static_cast<Op>(op % uint8_t(Op::Count))) {
    case Op::Init: {
        const uint64_t mask = in.take(8);
        init_device(mask, unsigned(in.take(1)) % 12);
        break;
    }
    case Op::Status: set_status(uint8_t(in.take(1))); break;
    case Op::Features: set_driver_features(in.take(8)); break;
    case Op::SetUpQueue: set_up_queue(in); break;
    case Op::ResetQueue: queue_reset(pick_queue(in)); break;
    case Op::Chain: build_chain(in); break;
    case Op::Notify: {
        const uint8_t which = uint8_t(in.take(1));
        notify(which < 0xf0 ? (rig.queues ? which % rig.queues : 0) : uint32_t(in.take(4)));
        break;
    }
    case Op::Publish: {
        Ring& ring = driver.rings[pick_queue(in)];
        if (in.take(1) & 1) {
            ring.avail_idx = uint16_t(in.take(2));
        }
        if (!driver.packed) {
            publish_split(ring);
        }
        break;
    }
    case Op::Event: set_event(in); break;
    case Op::PokeRing: poke_ring(in); break;
    case Op::ConfigRead: {
        const uint8_t how = uint8_t(in.take(1));
        load(config_address(uint32_t(in.take(2))), width_of(how));
        break;
    }
    case Op::ConfigWrite: {
        const unsigned width = width_of(uint8_t(in.take(1)));
        const hwaddr at = config_address(uint32_t(in.take(2)));
        store(at, in.take(width), width);
        break;
    }
    case Op::RegisterRead:
    case Op::RegisterWrite: {
        const unsigned width = width_of(uint8_t(in.take(1)));
        if (rig.own.empty()) {
            break;
        }
        const Window& window = rig.own[in.take(1) % rig.own.size()];
        const hwaddr at = window.base + (in.take(2) % window.size & ~uint64_t{width - 1});
        if (static_cast<Op>(op % uint8_t(Op::Count)) == Op::RegisterWrite) {
            store(at, in.take(width), width);
        } else {
            load(at, width);
        }
        break;
    }
    case Op::Interrupt: acknowledge_interrupt(); break;
    case Op::ClockStep:
        // A machine that a disk's error stopped goes on, as an operator's "cont" makes it, and the disk tries again.
        if (runstate_is(RUN_STATE_IO_ERROR)) {
            resume_machine();
        }
        step_clock(std::min(int64_t(in.take(2)) << (in.take(1) % 32), MAX_CLOCK_STEP_NS));
        break;
    case Op::Input: host_input(in, uint8_t(in.take(1))); break;
    case Op::Vectors: {
        const bool enable = in.take(1) & 1;
        const uint16_t config_vector = uint16_t(in.take(2));
        const unsigned q = pick_queue(in);
        set_vectors(enable, config_vector, q, uint16_t(in.take(2)));
        break;
    }
    case Op::Count: break;
    }
}

// ---- I/O threads ----
// A forked child has none of the parent's threads: the parent stops the I/O threads once the machine is built, and
// each child serves their contexts again from threads of its own, as the I/O thread's own loop does.

void iothreads_stop_in_parent() {
    for (Object* child : object_children(object_get_objects_root())) {
        if (auto* iothread = object_dynamic_cast<IOThread>(child, TYPE_IOTHREAD)) {
            iothread_stop(iothread);
            rig.iothreads.push_back(iothread);
        }
    }
}

void iothread_serve(IOThread* iothread) {
    RcuThreadGuard rcu;
    zova_set_current_aio_context(iothread->ctx.get());
    iothread->thread_id = int(gettid());
    zova_sem_post(&iothread->started_sem);
    while (iothread->running.load()) {
        aio_poll(iothread->ctx.get(), true);
    }
}

void iothreads_restart_in_child() {
    for (IOThread* iothread : rig.iothreads) {
        iothread->stopping = false;
        iothread->running = true;
        iothread->thread_id = -1;
        zova_thread_create(
            &iothread->thread, "IO fuzz", [iothread] { iothread_serve(iothread); }, ZOVA_THREAD_JOINABLE);
        while (iothread->thread_id.load() == -1) {
            zova_sem_wait(&iothread->started_sem);
        }
    }
}

/// Until each I/O thread has run what was queued for it: a bottom half after the notifications and completions
/// that an instruction made, twice, since a pass of the thread's loop may take the half before the notifier.
void iothreads_settle() {
    for (IOThread* iothread : rig.iothreads) {
        for (int i = 0; i < 2; i++) {
            run_in_context(iothread->ctx.get(), [] {});
        }
    }
}

void iothreads_stop_in_child() {
    // The thread may want the big lock before it takes the stop.
    BigUnlockGuard unlocked;
    for (IOThread* iothread : rig.iothreads) {
        iothread_stop(iothread);
    }
}

void run_instruction(Reader& in) {
    const uint8_t op = uint8_t(in.take(1));
    if (op >= PCI_CONFIG_OP) {
        pci_config(in);
    } else if (op == QUEUE_RACE_OP) {
        queue_race(in);
    } else {
        run_operation(op, in);
    }
    // What the instruction scheduled: bottom halves, notifiers, completions, the back end's work.
    disk_clock_advance(DISK_CLOCK_STEP_NS);
    iothreads_settle();
    vhost_user_peer_settle();
    vhost_kernel_peer_settle();
    main_loop_wait(true);
    iothreads_settle();
    // A disk's error policy asks for the machine to stop, which the main loop's request handling would do.
    if (RunState state; vmstop_request_take(&state)) {
        stop_machine(state);
    }
}

void run_program(std::span<const uint8_t> input) {
    if (rig.evdev >= 0) {
        // The FIFO is the parent's too: what an earlier input left in it is gone with that input.
        uint8_t discard[4096];
        while (read(rig.evdev, discard, sizeof(discard)) > 0) {
        }
    }
    vhost_kernel_peer_restore_tap_queues();
    vhost_user_peer_restart_in_child();
    vhost_kernel_peer_restart_in_child();
    iothreads_restart_in_child();
    disk_clock_start();
    Reader in(input);
    for (size_t n = 0; n < max_instructions && !in.done(); n++) {
        run_instruction(in);
        forked_child_check_heap();
    }
    // Completions that the last instructions started.
    for (int i = 0; i < 4; i++) {
        iothreads_settle();
        vhost_user_peer_settle();
        vhost_kernel_peer_settle();
        main_loop_wait(true);
    }
    iothreads_stop_in_child();
    vhost_user_peer_stop();
    vhost_kernel_peer_stop();
}

void virtio_run(std::span<const uint8_t> input) { run_forked(run_program, input, machine_empty_folder); }

// ---- Building the machine ----

/// Answers the evdev device's ioctls as a keyboard with relative and absolute pointer axes and three LEDs.
int evdev_ioctl(int, unsigned long request, void* arg) {
    const unsigned nr = _IOC_NR(request), size = _IOC_SIZE(request);
    if (request == EVIOCGVERSION) {
        *static_cast<int*>(arg) = EV_VERSION;
        return 0;
    }
    if (request == EVIOCGRAB) {
        return 0;
    }
    if (request == EVIOCGID) {
        *static_cast<input_id*>(arg) = {BUS_USB, 0x1d6b, 0x0104, 0x0100};
        return 0;
    }
    if (nr == _IOC_NR(EVIOCGNAME(0))) {
        static constexpr char name[] = "fuzz evdev";
        memcpy(arg, name, std::min<size_t>(size, sizeof(name)));
        return int(sizeof(name));
    }
    if (nr >= _IOC_NR(EVIOCGBIT(0, 0)) && nr < _IOC_NR(EVIOCGBIT(EV_MAX + 1, 0))) {
        auto* bits = static_cast<uint8_t*>(arg);
        memset(bits, 0, size);
        switch (nr - _IOC_NR(EVIOCGBIT(0, 0))) {
        case EV_KEY: memset(bits, 0xff, std::min<size_t>(size, KEY_CNT / 8)); break;
        case EV_REL: bits[0] = 0x03; break;
        case EV_ABS: bits[0] = 0x07; break;
        case EV_MSC: bits[0] = 0x10; break;
        case EV_LED: bits[0] = 0x07; break;
        default: break;
        }
        return int(size);
    }
    if (nr >= _IOC_NR(EVIOCGABS(0)) && nr < _IOC_NR(EVIOCGABS(ABS_CNT))) {
        *static_cast<input_absinfo*>(arg) = {0, 0, 32767, 0, 0, 0};
        return 0;
    }
    errno = EINVAL;
    return -1;
}

/// Makes the FIFO of "@evdev@" in `args`, opens the target's end and answers the device's ioctls. The FIFO's name
/// goes once the device has it open.
bool evdev_prepare(std::string& args, std::string* path) {
    const size_t at = args.find("@evdev@");
    if (at == std::string::npos) {
        return true;
    }
    gchar* folder = g_dir_make_tmp("zova-fuzz-evdev-XXXXXX", nullptr);
    if (!folder) {
        perror("g_dir_make_tmp");
        return false;
    }
    *path = std::string(folder) + "/event0";
    g_free(folder);
    if (mkfifo(path->c_str(), 0600) != 0) {
        perror("mkfifo");
        return false;
    }
    // Read and write: the FIFO then never has no writer, and the target drains what the device writes back.
    rig.evdev = open(path->c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (rig.evdev < 0) {
        perror("open");
        return false;
    }
    virtio_input_host_ops.ioctl = evdev_ioctl;
    args.replace(at, 7, *path);
    return true;
}

void evdev_remove_name(const std::string& path) {
    if (!path.empty()) {
        unlink(path.c_str());
        rmdir(path.substr(0, path.rfind('/')).c_str());
    }
}

/// For the devices that a kernel vhost device or a vDPA device serves: the target's own device in its place, its
/// descriptor for "@vhost@" in `args` and a tap of its own for "@tap@".
bool vhost_kernel_prepare(std::string_view name, std::string& args) {
    static constexpr std::pair<std::string_view, VhostKernelPeerDevice> devices[] = {
        {"vhost-net", VhostKernelPeerDevice::Net},
        {"vhost-scsi", VhostKernelPeerDevice::Scsi},
        {"vhost-vsock", VhostKernelPeerDevice::Socket},
        {"vhost-vdpa", VhostKernelPeerDevice::Vdpa},
        {"vhost-vdpa-passthrough", VhostKernelPeerDevice::Vdpa},
    };
    const auto* found =
        std::find_if(std::begin(devices), std::end(devices), [name](const auto& entry) { return entry.first == name; });
    if (found == std::end(devices)) {
        return true;
    }
    const int fd = vhost_kernel_peer_open(found->second, args.find("x-svq=on") != std::string::npos);
    if (fd < 0) {
        return false;
    }
    if (const size_t at = args.find("@vhost@"); at != std::string::npos) {
        args.replace(at, 7, std::to_string(fd));
    }
    if (const size_t at = args.find("@tap@"); at != std::string::npos) {
        const std::vector<int> tap = vhost_kernel_peer_open_tap(1);
        if (tap.empty()) {
            return false;
        }
        args.replace(at, 5, std::to_string(tap[0]));
    }
    return true;
}

/// The queue pairs of a card on a multiqueue tap, "@taps@": a queue of the tap for each.
constexpr unsigned TAP_QUEUE_PAIRS = 4;

/// For a card of several queue pairs whose frames pass through the card itself: a tap of as many queues in a
/// network namespace of its own, never up, whose descriptors stand for "@taps@" in `args`.
bool taps_prepare(std::string& args) {
    const size_t at = args.find("@taps@");
    if (at == std::string::npos) {
        return true;
    }
    const std::vector<int> taps = vhost_kernel_peer_open_tap(TAP_QUEUE_PAIRS);
    if (taps.empty()) {
        return false;
    }
    std::string fds;
    for (const int fd : taps) {
        fds += (fds.empty() ? "" : ":") + std::to_string(fd);
    }
    args.replace(at, 6, fds);
    return true;
}

bool owned_by(const MemoryRegion* mr, const Object* owner) {
    for (const Object* obj = mr->owner; obj; obj = obj->parent) {
        if (obj == owner) {
            return true;
        }
    }
    return false;
}

void collect_nic(NICState* nic, void*) {
    for (int i = 0; i < std::max(nic->queues, 1); i++) {
        if (NetClientState* nc = zova_get_subqueue(nic, i)) {
            rig.nics.push_back(nc);
        }
    }
}

/// Finds the device, its transport and every window of the machine.
bool find_device() {
    object_child_foreach_recursive(object_resolve_path("/machine"), [](Object* obj) {
        if (auto* vdev = static_cast<VirtIODevice*>(object_dynamic_cast(obj, TYPE_VIRTIO_DEVICE)); vdev && !rig.vdev) {
            rig.vdev = vdev;
        }
        return 0;
    });
    if (!rig.vdev || !rig.vdev->parent_bus || !rig.vdev->parent_bus->parent) {
        return false;
    }
    Object* proxy = rig.vdev->parent_bus->parent;
    rig.pci = static_cast<PCIDevice*>(object_dynamic_cast(proxy, TYPE_PCI_DEVICE));
    if (auto* virtio_pci = static_cast<VirtioPCI*>(object_dynamic_cast(proxy, TYPE_VIRTIO_PCI))) {
        rig.notify_multiplier = virtio_pci_notify_multiplier(virtio_pci);
    }
    rig.queues = unsigned(std::min<int>(virtio_get_num_queues(rig.vdev), MAX_QUEUES));
    RcuReadGuard rcu;
    FlatView* view = address_space_to_flatview(rig.as);
    for (const FlatRange& range : view->ranges) {
        const MemoryRegion* mr = range.mr;
        const Window window{hwaddr(range.range.start), uint64_t(range.range.size)};
        if (mr->is_ram && !mr->is_ram_device) {
            if (window.size > rig.ram.size) {
                rig.ram = window;
            }
            continue;
        }
        if (!owned_by(mr, proxy)) {
            rig.others.push_back(window);
            continue;
        }
        rig.own.push_back(window);
        rig.own_names.push_back(mr->name);
        const std::string_view name = mr->name;
        if (name == "virtio-mmio" || (name == "virtio-pci" && rig.transport == Transport::PciLegacy)) {
            rig.regs = window.base;
        } else if (name.starts_with("virtio-pci-common-")) {
            rig.regs = rig.transport == Transport::Pci ? window.base : rig.regs;
        } else if (name.starts_with("virtio-pci-isr-")) {
            rig.isr = window.base;
        } else if (name.starts_with("virtio-pci-device-")) {
            rig.device_config = window.base;
        } else if (name.starts_with("virtio-pci-notify-") && !name.starts_with("virtio-pci-notify-pio-")) {
            rig.notify = window.base;
        }
    }
    return rig.regs && rig.ram.size > BUFFER_AREA + BUFFER_AREA_SIZE;
}

const VirtioConfig* find_config(std::string_view name, std::string_view* transport) {
    for (const VirtioConfig& config : configs) {
        const std::string_view own = config.name;
        if (name.size() <= own.size() + 1 || !name.starts_with(own) || name[own.size()] != '-') {
            continue;
        }
        *transport = name.substr(own.size() + 1);
        for (const std::string& word : split_words(config.transports)) {
            if (word == *transport) {
                return &config;
            }
        }
    }
    return nullptr;
}

bool virtio_init(std::string_view name) {
    if (const char* env = getenv("ZOVA_FUZZ_INSTRUCTIONS"); env && *env) {
        max_instructions = std::max<size_t>(strtoul(env, nullptr, 10), 1);
    }
    std::string_view transport;
    const VirtioConfig* config = find_config(name, &transport);
    if (!config) {
        fprintf(stderr, "No virtio configuration '%.*s'; they are:\n", int(name.size()), name.data());
        for (const VirtioConfig& known : configs) {
            for (const std::string& word : split_words(known.transports)) {
                fprintf(stderr, "  virtio-%s-%s\n", known.name, word.c_str());
            }
        }
        return false;
    }
    const bool has_ioeventfd = std::string_view(config->transports).find("pci-noioeventfd") != std::string_view::npos;
    std::string type = config->stem;
    std::string extra;
    if (transport == "mmio" || transport == "mmio-legacy") {
        rig.transport = transport == "mmio" ? Transport::Mmio : Transport::MmioLegacy;
        type += "-device";
        extra = transport == "mmio" ? " -global virtio-mmio.force-legacy=false" : "";
    } else {
        rig.transport = transport == "pci-legacy" ? Transport::PciLegacy : Transport::Pci;
        type += "-pci";
        if (has_ioeventfd) {
            type += transport == "pci-noioeventfd" ? ",ioeventfd=off" : ",ioeventfd=on";
        }
    }
    // Some devices' own types have no suffix: virtio-mem, vhost-user-rng, vhost-user-gpu...
    if (rig.transport == Transport::Mmio || rig.transport == Transport::MmioLegacy) {
        if (!object_class_by_name(type)) {
            type = config->stem;
        }
    }
    std::string args = config->args;
    args.replace(args.find("@type@"), 6, type);
    if (const size_t at = args.find("@page-per-vq@"); at != std::string::npos) {
        // A page of notifications for each queue, where the device's own pages can be mapped in.
        args.replace(at, 13, rig.transport == Transport::Pci ? ",page-per-vq=on" : "");
    }
    std::string evdev_path;
    if (!evdev_prepare(args, &evdev_path)) {
        return false;
    }
    if (const size_t at = args.find("@vhost-user@"); at != std::string::npos) {
        static constexpr std::pair<std::string_view, VhostUserPeerDevice> peers[] = {
            {"vhost-user-blk", VhostUserPeerDevice::Block},   {"vhost-user-gpio", VhostUserPeerDevice::Gpio},
            {"vhost-user-input", VhostUserPeerDevice::Input}, {"vhost-user-fs", VhostUserPeerDevice::FileSystem},
            {"vhost-user-scsi", VhostUserPeerDevice::Scsi},   {"vhost-user-vsock", VhostUserPeerDevice::Socket},
            {"vhost-user-gpu", VhostUserPeerDevice::Gpu},     {"vhost-user-i2c", VhostUserPeerDevice::I2c},
        };
        VhostUserPeerDevice device = VhostUserPeerDevice::Entropy;
        for (const auto& [name, kind] : peers) {
            if (name == config->name) {
                device = kind;
            }
        }
        const int fd = vhost_user_peer_open(device);
        if (fd < 0) {
            return false;
        }
        args.replace(at, 12, std::to_string(fd));
    }
    if (!vhost_kernel_prepare(config->name, args) || !taps_prepare(args)) {
        return false;
    }
    const bool started = machine_start(args + extra);
    evdev_remove_name(evdev_path);
    if (!started) {
        return false;
    }
    assign_pci_bars(object_resolve_path("/machine"), PCI_MEMORY);
    main_loop_wait(true);
    // Each input's child serves the back end and the I/O threads' contexts itself.
    vhost_user_peer_stop();
    iothreads_stop_in_parent();
    if (!find_device()) {
        fprintf(stderr, "virtio-%.*s: the device, its registers or enough RAM are missing\n", int(name.size()),
                name.data());
        return false;
    }
    vhost_kernel_peer_note_tap_queues();
    rig.chr = zova_chr_find("fuzz-chr");
    zova_foreach_nic(collect_nic, nullptr);
    std::string windows;
    for (size_t i = 0; i < rig.own.size(); i++) {
        windows += string_printf(" %zu:%s@0x%" PRIx64, i, rig.own_names[i].c_str(), rig.own[i].base);
    }
    fprintf(stderr, "virtio-%.*s: %u queues, %zu windows of other devices, its own:%s\n", int(name.size()), name.data(),
            rig.queues, rig.others.size(), windows.c_str());
    forked_runs_prepare();
    return true;
}

const FuzzTargetRegistration virtio_target{{.name = "virtio", .init = virtio_init, .run = virtio_run, .forks = true}};

}  // namespace
}  // namespace zova::fuzz
