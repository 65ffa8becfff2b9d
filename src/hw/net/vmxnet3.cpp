// The paravirtual Ethernet adapter on PCI or PCI Express: two register BARs, an MSI-X BAR, the commands with
// which the driver activates the device from its shared area, the interrupt states, the link and the saved
// state. The rings are in their own file.

#include "hw/net/vmxnet3.h"
#include "base/util/error_report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/net/net_prop.h"
#include "hw/net/net_tx_pkt.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pcie.h"
#include "machine/board/boot_order.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Models a PCI network adapter that a guest driver controls through two memory BARs. The driver
// writes the address of its shared area in two halves through BAR 1, then issues commands there;
// activation reads the area, sets up the queues and packet objects and sets device_active last.
// From then on BAR 0 writes start transmission and change interrupt masks. Interrupts go through
// vmxnet3_trigger_interrupt to update_interrupt_line_state, which picks MSI-X, MSI or the INTx
// line. The migration tables at the end save this state, and the post-load hook checks it and
// rebuilds the packet objects.
constexpr const char* TYPE_VMXNET3 = "vmxnet3";
constexpr uint16_t PCI_VENDOR_ID_VMWARE = 0x15ad;
constexpr uint16_t PCI_DEVICE_ID_VMWARE_VMXNET3 = 0x07b0;
constexpr uint8_t VMXNET3_REVISION = 1;

constexpr uint64_t VMXNET3_PT_REG_SIZE = 4096;
constexpr uint64_t VMXNET3_VD_REG_SIZE = 4096;
// This BAR holds both the MSI-X table, at offset 0, and the pending bits, at 0x1000 or 0x800
// depending on the compatibility flag, so its size must cover whichever layout is chosen.
constexpr uint64_t VMXNET3_MSIX_BAR_SIZE = 0x2000;
constexpr unsigned VMXNET3_MSIX_BAR_IDX = 2;
constexpr unsigned VMXNET3_MSIX_TABLE = 0;
constexpr unsigned VMXNET3_MSIX_PBA_NEW = 0x1000;
constexpr unsigned VMXNET3_MSIX_PBA_OLD = 0x800;
constexpr uint8_t VMXNET3_MSI_OFFSET_NEW = 0x84;
constexpr uint8_t VMXNET3_MSI_OFFSET_OLD = 0x50;
constexpr uint8_t VMXNET3_MSIX_OFFSET_NEW = 0x9c;
constexpr uint8_t VMXNET3_EXP_EP_OFFSET = 0x48;
constexpr uint16_t VMXNET3_DSN_OFFSET = 0x100;

// These are bit numbers, not masks: compat() shifts compat_flags right by them, and the bit
// properties are declared with the same numbers.
enum CompatBit : unsigned { VMXNET3_COMPAT_FLAG_OLD_MSI_OFFSETS_BIT = 0, VMXNET3_COMPAT_FLAG_DISABLE_PCIE_BIT = 1 };

// BAR 0.
constexpr hwaddr VMXNET3_REG_TXPROD = 0x600;
// Writes to either receive producer range are accepted and ignored by BAR 0. They are listed so
// that a driver using them does not fill the log with unknown-write messages.
constexpr hwaddr VMXNET3_REG_RXPROD = 0x800;
constexpr hwaddr VMXNET3_REG_RXPROD2 = 0xa00;
constexpr hwaddr VMXNET3_REG_ALIGN = 8;

// BAR 1.
enum Bar1Reg : hwaddr {
    VMXNET3_REG_VRRS = 0x00,
    VMXNET3_REG_UVRS = 0x08,
    VMXNET3_REG_DSAL = 0x10,
    VMXNET3_REG_DSAH = 0x18,
    VMXNET3_REG_CMD = 0x20,
    VMXNET3_REG_MACL = 0x28,
    VMXNET3_REG_MACH = 0x30,
    VMXNET3_REG_ICR = 0x38,
    VMXNET3_REG_ECR = 0x40,
};

// A command is written to VMXNET3_REG_CMD and its result is read back from the same register.
// GET_STATS does its work at the write, while the other GET commands that have a result compute it
// at the read.
enum Command : uint32_t {
    VMXNET3_CMD_ACTIVATE_DEV = 0xcafe0000,
    VMXNET3_CMD_QUIESCE_DEV = 0xcafe0001,
    VMXNET3_CMD_RESET_DEV = 0xcafe0002,
    VMXNET3_CMD_UPDATE_RX_MODE = 0xcafe0003,
    VMXNET3_CMD_UPDATE_MAC_FILTERS = 0xcafe0004,
    VMXNET3_CMD_UPDATE_VLAN_FILTERS = 0xcafe0005,
    VMXNET3_CMD_UPDATE_PMCFG = 0xcafe0008,
    VMXNET3_CMD_UPDATE_FEATURE = 0xcafe0009,
    VMXNET3_CMD_GET_QUEUE_STATUS = 0xf00d0000,
    VMXNET3_CMD_GET_STATS = 0xf00d0001,
    VMXNET3_CMD_GET_LINK = 0xf00d0002,
    VMXNET3_CMD_GET_PERM_MAC_LO = 0xf00d0003,
    VMXNET3_CMD_GET_PERM_MAC_HI = 0xf00d0004,
    VMXNET3_CMD_GET_DID_LO = 0xf00d0005,
    VMXNET3_CMD_GET_DID_HI = 0xf00d0006,
    VMXNET3_CMD_GET_DEV_EXTRA_INFO = 0xf00d0007,
    VMXNET3_CMD_GET_CONF_INTR = 0xf00d0008,
    VMXNET3_CMD_GET_ADAPTIVE_RING_INFO = 0xf00d0009,
};

// The driver shared area.
constexpr uint32_t VMXNET3_REV1_MAGIC = 0xbabefee1;
// Byte offsets into the guest's shared area, a layout fixed by the driver interface. Field widths
// differ and are set by the type given at each read: the fragment limit at 60 is 16 bits wide,
// followed by the two one-byte queue counts at 62 and 63.
constexpr uint64_t SHM_MAGIC = 0;
constexpr uint64_t SHM_GOS = 12;
constexpr uint64_t SHM_UPT_FEATURES = 24;
constexpr uint64_t SHM_QUEUE_DESC_PA = 40;
constexpr uint64_t SHM_MTU = 56;
constexpr uint64_t SHM_MAX_RX_FRAGS = 60;
constexpr uint64_t SHM_NUM_TX_QUEUES = 62;
constexpr uint64_t SHM_NUM_RX_QUEUES = 63;
constexpr uint64_t SHM_AUTO_MASK = 80;
constexpr uint64_t SHM_EVENT_INTR_IDX = 82;
constexpr uint64_t SHM_RX_MODE = 120;
constexpr uint64_t SHM_MF_TABLE_LEN = 124;
constexpr uint64_t SHM_MF_TABLE_PA = 128;
constexpr uint64_t SHM_VF_TABLE = 136;
constexpr uint64_t SHM_PM_CONF_VER = 664;
constexpr uint64_t SHM_PM_CONF_LEN = 668;
constexpr uint64_t SHM_PM_CONF_PA = 672;
constexpr uint64_t SHM_ECR = 696;

constexpr uint32_t VMXNET3_GOS_TYPE_WIN = 2;
constexpr uint64_t UPT1_F_RXCSUM = 1u << 0;
constexpr uint64_t UPT1_F_RXVLAN = 1u << 2;
constexpr uint64_t UPT1_F_LRO = 1u << 3;
constexpr uint32_t VMXNET3_ECR_LINK = 1u << 2;

// Queue descriptors.
constexpr uint64_t QUEUE_DESC_SIZE = 256;
constexpr uint64_t TXQ_TX_THRESHOLD = 4;
constexpr uint64_t TXQ_TX_RING = 16;
constexpr uint64_t TXQ_COMP_RING = 32;
constexpr uint64_t TXQ_TX_RING_SIZE = 56;
constexpr uint64_t TXQ_COMP_RING_SIZE = 64;
constexpr uint64_t QUEUE_INTR_IDX = 72;
constexpr uint64_t QUEUE_STATS = 88;
// A receive queue has two rings, so their addresses sit at 16 and 24 and their sizes at 56 and 60,
// just before the completion ring's address at 32 and size at 64. Activation finds the second of
// each with 8 * j and 4 * j.
constexpr uint64_t RXQ_RX_RING = 16;
constexpr uint64_t RXQ_COMP_RING = 32;
constexpr uint64_t RXQ_RX_RING_SIZE = 56;
constexpr uint64_t RXQ_COMP_RING_SIZE = 64;

// Ring sizes are counted in cells, not bytes. Activation clamps the driver's sizes to these
// limits, and loading a saved state refuses larger ones.
constexpr uint32_t VMXNET3_TX_RING_MAX_SIZE = 4096;
constexpr uint32_t VMXNET3_TC_RING_MAX_SIZE = 4096;
constexpr uint32_t VMXNET3_RX_RING_MAX_SIZE = 4096;
constexpr uint32_t VMXNET3_RC_RING_MAX_SIZE = 8192;
constexpr uint32_t VMXNET3_RING_CELL_SIZE = 16;
constexpr uint32_t VMXNET3_MIN_MTU = 60;
constexpr uint32_t VMXNET3_MAX_MTU = 9000;
constexpr uint32_t VMXNET3_LINK_UP = 1;
constexpr uint32_t VMXNET3_LINK_SPEED = 1000;

constexpr const char* VMXNET3_NAME = "vmxnet3";

inline constexpr ObjectCast<VMXNET3State> VMXNET3{TYPE_VMXNET3};

struct Vmxnet3Class : PCIDeviceClass {
    // Holds the realize function that vmxnet3_realize replaces in class_init, so that the
    // replacement can call on to it.
    DeviceRealize parent_dc_realize = nullptr;
};

inline constexpr ClassOf<Vmxnet3Class> VMXNET3_DEVICE_GET_CLASS{TYPE_VMXNET3};

// With compat_flags equal to 2, bit 1 gives true and bit 0 gives false.
bool compat(const VMXNET3State* s, unsigned bit) { return (s->compat_flags >> bit) & 1; }

// ---- Guest memory ----

template <class T>
T shmem_read(VMXNET3State* s, uint64_t offset) {
    // The buffer starts at zero so that no uninitialised stack bytes can reach the result. The
    // area is little-endian whatever the host is, hence load_le.
    uint8_t bytes[sizeof(T)] = {};
    pci_dma_read(s, vmxnet3_shmem(s) + offset, bytes, sizeof bytes);
    return load_le<T>(bytes);
}

// The address comes from vmxnet3_shmem, which is 0 when the driver has set no area. Callers that
// can run at such a time check for that first, or the write would land at the bare offset in guest
// memory.
template <class T>
void shmem_write(VMXNET3State* s, uint64_t offset, T value) {
    uint8_t bytes[sizeof(T)];
    store_le<T>(bytes, value);
    pci_dma_write(s, vmxnet3_shmem(s) + offset, bytes, sizeof bytes);
}

// Takes an absolute guest address, unlike shmem_read. It is used for the queue descriptors, which
// lie outside the shared area and are reached through a pointer in it.
template <class T>
T guest_read(VMXNET3State* s, uint64_t pa) {
    uint8_t bytes[sizeof(T)] = {};
    pci_dma_read(s, pa, bytes, sizeof bytes);
    return load_le<T>(bytes);
}

template <class T>
void guest_write(VMXNET3State* s, uint64_t pa, T value) {
    uint8_t bytes[sizeof(T)];
    store_le<T>(bytes, value);
    pci_dma_write(s, pa, bytes, sizeof bytes);
}

// Clears guest memory in pieces of at most 256 bytes, so no buffer of the full length is needed:
// 600 bytes go out as 256, 256 and 88. A length of zero writes nothing.
void zero_guest(VMXNET3State* s, uint64_t pa, size_t length) {
    static constexpr uint8_t zeros[256] = {};
    while (length) {
        const size_t n = std::min(length, sizeof zeros);
        pci_dma_write(s, pa, zeros, n);
        pa += n;
        length -= n;
    }
}

// ---- Interrupts ----

bool use_msix(VMXNET3State* s) { return s->msix_used && msix_enabled(s); }

// Brings the signalled state into line with the pending and masked flags; call it after changing
// either. A pending, unmasked interrupt is delivered and stops being pending, while a masked one
// stays pending until a later call finds it unmasked.
void update_interrupt_line_state(VMXNET3State* s, int lidx) {
    Vmxnet3IntState* irq = &s->interrupt_states[lidx];
    if (irq->is_pending && !irq->is_masked && !irq->is_asserted) {
        // MSI-X is preferred over MSI, and INTx is the fallback. The message kinds are one-shot
        // and leave is_asserted false; INTx is a level, so is_asserted records that the line is
        // held until something lowers it.
        if (use_msix(s)) {
            msix_notify(s, unsigned(lidx));
        } else if (msi_enabled(s)) {
            // MSI has the one vector, which every interrupt signals.
            msi_notify(s, 0);
        } else {
            pci_irq_assert(s);
            irq->is_asserted = true;
        }
        irq->is_pending = false;
        return;
    }
    // Reached with is_asserted set after INTx delivery, when nothing new is pending: the line
    // drops. If another event arrived while the line was up, is_pending is true again, neither
    // branch runs and the line stays raised.
    if (!irq->is_pending && irq->is_asserted) {
        pci_irq_deassert(s);
        irq->is_asserted = false;
    }
}

// Acknowledges an interrupt. Clearing is_pending before the update is what makes the line drop,
// and it also absorbs an event that came in while the line was raised. With automatic masking the
// interrupt then stays masked until the driver writes its BAR 0 mask register.
void clear_interrupt(VMXNET3State* s, int lidx) {
    s->interrupt_states[lidx].is_pending = false;
    if (s->auto_int_masking) {
        s->interrupt_states[lidx].is_masked = true;
    }
    update_interrupt_line_state(s, lidx);
}

// Every interrupt starts masked, with nothing pending or asserted. The flags are overwritten
// without touching the INTx line.
void reset_interrupt_states(VMXNET3State* s) {
    for (Vmxnet3IntState& irq : s->interrupt_states) {
        irq = {.is_masked = true};
    }
}

bool interrupt_index_is_valid(VMXNET3State* s, unsigned idx) {
    // The limit depends on whether MSI-X was set up at realize, not on whether the guest has
    // enabled it. Without MSI-X just index 0 passes, even under MSI, so this check is stricter
    // than interrupt_index_deliverable and activation applies both.
    const unsigned max = use_msix(s) || s->msix_used ? VMXNET3_MAX_INTRS : 1;
    return idx < max;
}

/// Whether the interrupt mode can deliver this index: any with MSI-X or MSI, only the first with INTx.
bool interrupt_index_deliverable(VMXNET3State* s, unsigned idx) { return s->msix_used || msi_enabled(s) || idx == 0; }

// ---- Activation ----

void deactivate_device(VMXNET3State* s) {
    // Quiesce, reset, a zero written to VMXNET3_REG_DSAL and device removal all come here, so a
    // call on an inactive device must do nothing. The shared area address is kept, which lets a
    // quiesced device be activated again without writing it anew.
    if (s->device_active) {
        net_tx_pkt_reset(s->tx_pkt);
        net_tx_pkt_uninit(s->tx_pkt);
        s->tx_pkt = nullptr;
        s->rx_pkt.reset();
        s->device_active = 0;
    }
}

// Deactivates first, while the packet objects still exist, then forgets the shared area. After a
// reset the driver must write both halves of the address again before it activates. The transmit
// flags return to expecting the start of a packet.
void vmxnet3_reset(VMXNET3State* s) {
    deactivate_device(s);
    reset_interrupt_states(s);
    s->drv_shmem = 0;
    s->tx_sop = true;
    s->skip_current_tx_pkt = false;
}

void update_rx_mode(VMXNET3State* s) { s->rx_mode = shmem_read<uint32_t>(s, SHM_RX_MODE); }

void update_vlan_filters(VMXNET3State* s) {
    // The table is read in one transfer and then converted word by word, because the guest stores
    // little-endian words while vlan_table holds host-order values.
    uint8_t table[sizeof s->vlan_table];
    pci_dma_read(s, vmxnet3_shmem(s) + SHM_VF_TABLE, table, sizeof table);
    for (unsigned i = 0; i < VMXNET3_VFT_WORDS; i++) {
        s->vlan_table[i] = load_le<uint32_t>(table + 4 * i);
    }
}

void vmxnet3_update_mcast_filters(VMXNET3State* s) {
    const uint16_t list_bytes = shmem_read<uint16_t>(s, SHM_MF_TABLE_LEN);
    // The length in the shared area is in bytes and an address takes 6, so 12 bytes give 2
    // entries. A trailing part of an address is read into the buffer but not counted: 14 bytes
    // also give 2 entries.
    s->mcast_list_len = list_bytes / 6;
    s->mcast_list.assign(list_bytes, 0);
    if (s->mcast_list.size() != list_bytes) {
        error_print_fmt("[%s][ER][%s]: Failed to allocate multicast list of %d elements\n", VMXNET3_NAME, __func__,
                        int(s->mcast_list_len));
        s->mcast_list_len = 0;
        return;
    }
    const uint64_t list_pa = shmem_read<uint64_t>(s, SHM_MF_TABLE_PA);
    pci_dma_read(s, list_pa, s->mcast_list.data(), list_bytes);
}

void update_pm_state(VMXNET3State* s) {
    // The power-management configuration is read, as the device does, and has no effect.
    [[maybe_unused]] const uint32_t version = shmem_read<uint32_t>(s, SHM_PM_CONF_VER);
    [[maybe_unused]] const uint32_t length = shmem_read<uint32_t>(s, SHM_PM_CONF_LEN);
    [[maybe_unused]] const uint64_t address = shmem_read<uint64_t>(s, SHM_PM_CONF_PA);
}

// Runs at activation and again on the driver's feature command, so the settings can change while
// the device is active.
void update_features(VMXNET3State* s) {
    const uint64_t features = shmem_read<uint64_t>(s, SHM_UPT_FEATURES);
    s->rx_vlan_stripping = features & UPT1_F_RXVLAN;
    s->lro_supported = features & UPT1_F_LRO;
    // Offloads are passed to the peer when it takes virtio-net headers; peer_has_vhdr also implies
    // that a peer exists, so the pointer needs no check here. The receive checksum bit sets the
    // first option and the LRO bit the next two.
    if (s->peer_has_vhdr) {
        zova_set_offload(zova_get_queue(s->nic)->peer, (features & UPT1_F_RXCSUM) ? 1 : 0, s->lro_supported,
                         s->lro_supported, 0, 0);
    }
}

// Clamps an oversized ring instead of refusing it: a size of 5000 becomes 4096. The ring starts at
// cell 0 with generation 1.
void setup_ring(Vmxnet3Ring* ring, uint64_t pa, uint32_t size, uint32_t max) {
    *ring = {.pa = pa, .size = std::min(size, max), .cell_size = VMXNET3_RING_CELL_SIZE, .next = 0, .gen = 1};
}

// Adds a guest-visible log message to interrupt_index_deliverable. Activation stops when this
// returns false.
bool verify_intx(VMXNET3State* s, unsigned idx) {
    if (!interrupt_index_deliverable(s, idx)) {
        log_guest_error("vmxnet3: interrupt %u cannot be delivered in the present interrupt mode\n", idx);
        return false;
    }
    return true;
}

// Every refusal returns before device_active is set, so a driver that reads the command register
// after a failed first activation gets 1 instead of 0. The magic is tested before any other field
// of the area is used.
void vmxnet3_activate_device(VMXNET3State* s) {
    if (shmem_read<uint32_t>(s, SHM_MAGIC) != VMXNET3_REV1_MAGIC) {
        log_guest_error(
            "[vmxnet3][ER][vmxnet3_activate_device]: Device configuration received from driver is invalid\n");
        return;
    }
    // Activating an active device changes nothing. Going on would replace the ring positions in
    // use and create the packet objects a second time.
    if (s->device_active) {
        return;
    }
    const uint8_t txq_num = shmem_read<uint8_t>(s, SHM_NUM_TX_QUEUES);
    const uint8_t rxq_num = shmem_read<uint8_t>(s, SHM_NUM_RX_QUEUES);
    // The counts index the fixed txq_descr and rxq_descr arrays in the loops below, so they must
    // be bounded before they are stored.
    if (txq_num > VMXNET3_MAX_TX_QUEUES) {
        log_guest_error("vmxnet3: Bad TX queues number: %d\n", txq_num);
        return;
    }
    if (rxq_num > VMXNET3_MAX_RX_QUEUES) {
        log_guest_error("vmxnet3: Bad RX queues number: %d\n", rxq_num);
        return;
    }
    const uint32_t mtu = shmem_read<uint32_t>(s, SHM_MTU);
    // The accepted range is 60 up to 8999.
    if (mtu < VMXNET3_MIN_MTU || mtu >= VMXNET3_MAX_MTU) {
        log_guest_error("vmxnet3: Bad MTU size: %u\n", mtu);
        return;
    }
    s->txq_num = txq_num;
    s->rxq_num = rxq_num;

    const uint32_t gos = shmem_read<uint32_t>(s, SHM_GOS);
    // The guest type sits in bits 2 to 5 of the word. A value of 8 gives type 2, which is
    // VMXNET3_GOS_TYPE_WIN, and turns compound receive packets off; a value of 4 gives type 1 and
    // leaves them on.
    s->rx_packets_compound = ((gos >> 2) & 0xf) != VMXNET3_GOS_TYPE_WIN;
    update_features(s);
    update_pm_state(s);
    update_rx_mode(s);
    update_vlan_filters(s);
    vmxnet3_update_mcast_filters(s);

    s->mtu = mtu;
    // A limit of zero from the driver is raised to 1, so a received packet may use at least one
    // fragment.
    s->max_rx_frags = std::max<uint16_t>(shmem_read<uint16_t>(s, SHM_MAX_RX_FRAGS), 1);
    // The event index is kept only once the activation has checked every index: a link change signals it.
    const uint8_t event_int_idx = shmem_read<uint8_t>(s, SHM_EVENT_INTR_IDX);
    s->auto_int_masking = shmem_read<uint8_t>(s, SHM_AUTO_MASK) != 0;
    if (!verify_intx(s, event_int_idx)) {
        return;
    }

    // The descriptors form one table of 256-byte entries, all transmit queues first and the
    // receive queues directly after them.
    const uint64_t qdescr_table_pa = shmem_read<uint64_t>(s, SHM_QUEUE_DESC_PA);
    s->max_tx_frags = 0;
    for (unsigned i = 0; i < s->txq_num; i++) {
        const uint64_t qdescr_pa = qdescr_table_pa + i * QUEUE_DESC_SIZE;
        Vmxnet3TxqDescr* q = &s->txq_descr[i];
        q->intr_idx = guest_read<uint8_t>(s, qdescr_pa + QUEUE_INTR_IDX);
        if (!verify_intx(s, q->intr_idx)) {
            return;
        }
        setup_ring(&q->tx_ring, guest_read<uint64_t>(s, qdescr_pa + TXQ_TX_RING),
                   guest_read<uint32_t>(s, qdescr_pa + TXQ_TX_RING_SIZE), VMXNET3_TX_RING_MAX_SIZE);
        // The packet builder is given room for the sum of all transmit ring sizes: two rings of
        // 512 cells make 1024 fragments. The clamped size is added, not the driver's own value, so
        // the sum stays bounded.
        s->max_tx_frags += q->tx_ring.size;
        setup_ring(&q->comp_ring, guest_read<uint64_t>(s, qdescr_pa + TXQ_COMP_RING),
                   guest_read<uint32_t>(s, qdescr_pa + TXQ_COMP_RING_SIZE), VMXNET3_TC_RING_MAX_SIZE);
        // The device's generation starts at 1, so the completion cells are cleared to keep
        // contents from earlier use from looking like fresh completions. The clamped size bounds
        // the write: 4096 cells of 16 bytes are 65536 bytes.
        zero_guest(s, q->comp_ring.pa, size_t(q->comp_ring.size) * VMXNET3_RING_CELL_SIZE);
        q->tx_stats_pa = qdescr_pa + QUEUE_STATS;
        q->txq_stats = {};
        guest_write<uint32_t>(s, qdescr_pa + TXQ_TX_THRESHOLD, 1);
    }

    for (unsigned i = 0; i < s->rxq_num; i++) {
        // With a table at 0x10000 and two transmit queues, receive queue 1 is at 0x10000 + 0x200 +
        // 0x100 = 0x10300.
        const uint64_t qd_pa = qdescr_table_pa + s->txq_num * QUEUE_DESC_SIZE + i * QUEUE_DESC_SIZE;
        Vmxnet3RxqDescr* q = &s->rxq_descr[i];
        q->intr_idx = guest_read<uint8_t>(s, qd_pa + QUEUE_INTR_IDX);
        if (!verify_intx(s, q->intr_idx)) {
            return;
        }
        for (unsigned j = 0; j < VMXNET3_RX_RINGS_PER_QUEUE; j++) {
            setup_ring(&q->rx_ring[j], guest_read<uint64_t>(s, qd_pa + RXQ_RX_RING + 8 * j),
                       guest_read<uint32_t>(s, qd_pa + RXQ_RX_RING_SIZE + 4 * j), VMXNET3_RX_RING_MAX_SIZE);
        }
        setup_ring(&q->comp_ring, guest_read<uint64_t>(s, qd_pa + RXQ_COMP_RING),
                   guest_read<uint32_t>(s, qd_pa + RXQ_COMP_RING_SIZE), VMXNET3_RC_RING_MAX_SIZE);
        zero_guest(s, q->comp_ring.pa, size_t(q->comp_ring.size) * VMXNET3_RING_CELL_SIZE);
        q->rx_stats_pa = qd_pa + QUEUE_STATS;
        q->rxq_stats = {};
    }

    // Every index must name an interrupt that exists.
    bool valid = interrupt_index_is_valid(s, event_int_idx);
    for (unsigned i = 0; i < s->txq_num; i++) {
        valid = valid && interrupt_index_is_valid(s, s->txq_descr[i].intr_idx);
    }
    for (unsigned i = 0; i < s->rxq_num; i++) {
        valid = valid && interrupt_index_is_valid(s, s->rxq_descr[i].intr_idx);
    }
    if (!valid) {
        log_guest_error("vmxnet3: interrupt index out of range\n");
        return;
    }

    // Stored only now that the index is known to be in range, because vmxnet3_set_link_status can
    // use it at any time, even on an inactive device.
    s->event_int_idx = event_int_idx;
    net_tx_pkt_init(&s->tx_pkt, s, s->max_tx_frags, s->peer_has_vhdr);
    net_rx_pkt_init(&s->rx_pkt, s->peer_has_vhdr);
    // Activation restores the permanent address, so one the driver set through the MAC registers
    // beforehand does not survive it. The driver has to write its own address after activating.
    s->conf.macaddr = s->perm_mac;
    zova_format_nic_info_str(zova_get_queue(s->nic), s->conf.macaddr.a.data());
    // Set last: the BAR 0 write handler starts to act on this flag, and by now the queues and
    // packet objects it leads to are complete.
    s->device_active = 1;
}

// Copies the counters into the queue descriptors in guest memory, where the driver reads them. An
// inactive device is skipped, as its stored statistics addresses may be unset or out of date.
void write_stats(VMXNET3State* s) {
    if (!s->device_active) {
        return;
    }
    for (unsigned i = 0; i < s->txq_num; i++) {
        const Vmxnet3TxStats& st = s->txq_descr[i].txq_stats;
        // The order is the guest's layout, ten 64-bit counters from offset 88 of the descriptor.
        // The fourth, ucastBytesTxOK, goes to 88 + 24 = 112. Reordering the list would move
        // counters under the wrong names.
        const uint64_t values[] = {st.TSOPktsTxOK,   st.TSOBytesTxOK,   st.ucastPktsTxOK, st.ucastBytesTxOK,
                                   st.mcastPktsTxOK, st.mcastBytesTxOK, st.bcastPktsTxOK, st.bcastBytesTxOK,
                                   st.pktsTxError,   st.pktsTxDiscard};
        for (unsigned k = 0; k < std::size(values); k++) {
            guest_write<uint64_t>(s, s->txq_descr[i].tx_stats_pa + 8 * k, values[k]);
        }
    }
    for (unsigned i = 0; i < s->rxq_num; i++) {
        const Vmxnet3RxStats& st = s->rxq_descr[i].rxq_stats;
        // The receive layout differs from the transmit one: LRO counters come first, and the
        // out-of-buffer count precedes the error count at the end.
        const uint64_t values[] = {st.LROPktsRxOK,    st.LROBytesRxOK,   st.ucastPktsRxOK, st.ucastBytesRxOK,
                                   st.mcastPktsRxOK,  st.mcastBytesRxOK, st.bcastPktsRxOK, st.bcastBytesRxOK,
                                   st.pktsRxOutOfBuf, st.pktsRxError};
        for (unsigned k = 0; k < std::size(values); k++) {
            guest_write<uint64_t>(s, s->rxq_descr[i].rx_stats_pa + 8 * k, values[k]);
        }
    }
}

void handle_command(VMXNET3State* s, uint32_t cmd) {
    // Recorded before the command runs, since a later read of the register uses it to choose which
    // result to return.
    s->last_command = cmd;
    switch (cmd) {
    case VMXNET3_CMD_ACTIVATE_DEV: vmxnet3_activate_device(s); break;
    case VMXNET3_CMD_QUIESCE_DEV: deactivate_device(s); break;
    case VMXNET3_CMD_RESET_DEV: vmxnet3_reset(s); break;
    case VMXNET3_CMD_UPDATE_RX_MODE: update_rx_mode(s); break;
    case VMXNET3_CMD_UPDATE_MAC_FILTERS: vmxnet3_update_mcast_filters(s); break;
    case VMXNET3_CMD_UPDATE_VLAN_FILTERS: update_vlan_filters(s); break;
    case VMXNET3_CMD_UPDATE_PMCFG: update_pm_state(s); break;
    case VMXNET3_CMD_UPDATE_FEATURE: update_features(s); break;
    case VMXNET3_CMD_GET_STATS: write_stats(s); break;
    default: break;
    }
}

uint64_t get_command_status(VMXNET3State* s) {
    // The permanent address is reported here, not the current one, which the driver reads through
    // VMXNET3_REG_MACL and VMXNET3_REG_MACH.
    const uint8_t* mac = s->perm_mac.a.data();
    switch (s->last_command) {
    case VMXNET3_CMD_ACTIVATE_DEV: return s->device_active ? 0 : 1;
    case VMXNET3_CMD_RESET_DEV:
    case VMXNET3_CMD_QUIESCE_DEV:
    case VMXNET3_CMD_GET_QUEUE_STATUS:
    case VMXNET3_CMD_GET_DEV_EXTRA_INFO:
    case VMXNET3_CMD_GET_CONF_INTR: return 0;
    case VMXNET3_CMD_GET_LINK: return s->link_status_and_speed;
    // The first four bytes come back as one little-endian word and the last two as another:
    // 52:54:00:12:34:56 reads as 0x12005452 and then 0x5634.
    case VMXNET3_CMD_GET_PERM_MAC_LO: return load_le<uint32_t>(mac);
    case VMXNET3_CMD_GET_PERM_MAC_HI: return load_le<uint16_t>(mac + 4);
    case VMXNET3_CMD_GET_DID_LO: return PCI_DEVICE_ID_VMWARE_VMXNET3;
    case VMXNET3_CMD_GET_DID_HI: return VMXNET3_REVISION;
    case VMXNET3_CMD_GET_ADAPTIVE_RING_INFO: return 1;
    default: {
        const char* function = "vmxnet3_get_command_status";
        log_guest_error("[vmxnet3][WR][%s]: Received request for unknown command: %x\n", function, s->last_command);
        return 0;
    }
    }
}

// ---- Registers ----

uint64_t vmxnet3_io_bar0_read(VMXNET3State* s, hwaddr addr, unsigned) {
    // The mask registers start at offset 0 and are 8 bytes apart, so offset 0x18 belongs to
    // interrupt 3.
    if (addr < VMXNET3_REG_ALIGN * VMXNET3_MAX_INTRS) {
        return s->interrupt_states[addr / VMXNET3_REG_ALIGN].is_masked;
    }
    return 0;
}

void vmxnet3_io_bar0_write(VMXNET3State* s, hwaddr addr, uint64_t val, unsigned size) {
    // An inactive device ignores all BAR 0 writes, mask changes included, so a driver has to
    // activate before it unmasks its interrupts.
    if (!s->device_active) {
        return;
    }
    if (addr >= VMXNET3_REG_TXPROD && addr < VMXNET3_REG_TXPROD + VMXNET3_REG_ALIGN * VMXNET3_MAX_TX_QUEUES) {
        // Offset 0x608 selects transmit queue 1. The range test admits as many queues as the
        // device can have, so the index is compared again with the number the driver configured.
        // The value written is not used; the write itself starts the processing.
        const int tx_queue_idx = int((addr - VMXNET3_REG_TXPROD) / VMXNET3_REG_ALIGN);
        if (tx_queue_idx < s->txq_num) {
            vmxnet3_process_tx_queue(s, tx_queue_idx);
        } else {
            log_guest_error("vmxnet3: Illegal TX queue %d/%d\n", tx_queue_idx, s->txq_num);
        }
        return;
    }
    if (addr < VMXNET3_REG_ALIGN * VMXNET3_MAX_INTRS) {
        const int l = int(addr / VMXNET3_REG_ALIGN);
        // Unmasking must be followed by the update, which delivers an event that arrived while the
        // interrupt was masked.
        s->interrupt_states[l].is_masked = val != 0;
        update_interrupt_line_state(s, l);
        return;
    }
    if ((addr >= VMXNET3_REG_RXPROD && addr < VMXNET3_REG_RXPROD + VMXNET3_REG_ALIGN * VMXNET3_MAX_RX_QUEUES) ||
        (addr >= VMXNET3_REG_RXPROD2 && addr < VMXNET3_REG_RXPROD2 + VMXNET3_REG_ALIGN * VMXNET3_MAX_RX_QUEUES)) {
        return;
    }
    log_guest_error("[vmxnet3][WR][vmxnet3_io_bar0_write]: BAR0 unknown write [%lx] = %lx, size %d\n", uint64_t(addr),
                    val, int(size));
}

uint64_t vmxnet3_io_bar1_read(VMXNET3State* s, hwaddr addr, unsigned) {
    switch (addr) {
    case VMXNET3_REG_VRRS:
    case VMXNET3_REG_UVRS: return 1;
    case VMXNET3_REG_CMD: return get_command_status(s);
    case VMXNET3_REG_MACL: return load_le<uint32_t>(s->conf.macaddr.a.data());
    case VMXNET3_REG_MACH: return load_le<uint16_t>(s->conf.macaddr.a.data() + 4);
    case VMXNET3_REG_ICR:
        // Reading this register has a side effect: it acknowledges interrupt 0 and lowers the
        // line, so a second read returns 0 unless a new interrupt came. It serves INTx, as MSI and
        // MSI-X never set is_asserted.
        if (s->interrupt_states[0].is_asserted) {
            clear_interrupt(s, 0);
            return 1;
        }
        return 0;
    default: return 0;
    }
}

void vmxnet3_io_bar1_write(VMXNET3State* s, hwaddr addr, uint64_t val, unsigned) {
    switch (addr) {
    case VMXNET3_REG_VRRS:
    case VMXNET3_REG_UVRS: break;
    case VMXNET3_REG_DSAL:
        // Zero is the driver's way of releasing the device.
        if (val == 0) {
            deactivate_device(s);
        }
        // The low half is held aside and the full address stays 0 until VMXNET3_REG_DSAH is
        // written, so the halves must come in the order low, then high. A low half of 0x1000 and a
        // high half of 1 give 0x100001000.
        s->temp_shared_guest_driver_memory = uint32_t(val);
        s->drv_shmem = 0;
        break;
    case VMXNET3_REG_DSAH: s->drv_shmem = s->temp_shared_guest_driver_memory | (val << 32); break;
    case VMXNET3_REG_CMD: handle_command(s, uint32_t(val)); break;
    // The low four bytes are kept until VMXNET3_REG_MACH arrives, so the current address changes
    // in one step and is never half old, half new.
    case VMXNET3_REG_MACL: s->temp_mac = uint32_t(val); break;
    case VMXNET3_REG_MACH: {
        uint8_t* mac = s->conf.macaddr.a.data();
        store_le<uint32_t>(mac, s->temp_mac);
        store_le<uint16_t>(mac + 4, uint16_t(val));
        zova_format_nic_info_str(zova_get_queue(s->nic), mac);
        break;
    }
    case VMXNET3_REG_ICR: log_guest_error("vmxnet3: write to read-only register VMXNET3_REG_ICR\n"); break;
    case VMXNET3_REG_ECR:
        if (vmxnet3_shmem(s)) {
            // Bits written as 1 are cleared and the others kept: with 5 in the area, writing 4
            // leaves 1. Without a shared area the write is dropped, as there is no event word to
            // change.
            shmem_write<uint32_t>(s, SHM_ECR, shmem_read<uint32_t>(s, SHM_ECR) & ~uint32_t(val));
        }
        break;
    default: break;
    }
}

// Handlers deal in 4-byte accesses, which is why addresses wider than that are split over two
// registers.
constexpr MemoryRegionOps b0_ops{
    .read = hook<vmxnet3_io_bar0_read>,
    .write = hook<vmxnet3_io_bar0_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

constexpr MemoryRegionOps b1_ops{
    .read = hook<vmxnet3_io_bar1_read>,
    .write = hook<vmxnet3_io_bar1_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// ---- Link and net client ----

void vmxnet3_set_link_status(NetClientState* nc) {
    auto* s = static_cast<VMXNET3State*>(zova_get_nic_opaque(nc));
    // The speed in the upper half stays as it is while the lowest bit follows the link: 0x03e80001
    // when up and 0x03e80000 when down.
    if (nc->link_down) {
        s->link_status_and_speed &= ~VMXNET3_LINK_UP;
    } else {
        s->link_status_and_speed |= VMXNET3_LINK_UP;
    }
    // Without a shared area there is nowhere to record the event.
    if (vmxnet3_shmem(s)) {
        shmem_write<uint32_t>(s, SHM_ECR, shmem_read<uint32_t>(s, SHM_ECR) | VMXNET3_ECR_LINK);
    }
    // Signalled after the event bit has been written, so the driver finds the cause when it looks.
    // If the interrupt is masked it stays pending.
    vmxnet3_trigger_interrupt(s, s->event_int_idx);
}

constexpr NetClientInfo net_vmxnet3_info{
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = vmxnet3_receive,
    .link_status_changed = vmxnet3_set_link_status,
};

bool peer_has_vnet_hdr(VMXNET3State* s) {
    NetClientState* nc = zova_get_queue(s->nic);
    return nc->peer && zova_has_vnet_hdr(nc->peer);
}

// ---- Device ----

void vmxnet3_net_init(VMXNET3State* s) {
    // The speed, 1000, is in the upper 16 bits and the link bit at the bottom, giving 0x03e80001.
    s->link_status_and_speed = VMXNET3_LINK_SPEED << 16 | VMXNET3_LINK_UP;
    zova_macaddr_default_if_unset(&s->conf.macaddr);
    // Copied after a missing address has been filled in, so that activation can restore it and the
    // permanent-address commands can report it.
    s->perm_mac = s->conf.macaddr;
    s->nic = zova_new_nic<Vmxnet3Nic>(&net_vmxnet3_info, &s->conf, object_get_typename(s), DEVICE(s)->id.c_str(), s);
    // Needs the NIC to exist, since the peer is found through its queue. The result later decides
    // the header handling of both packet objects.
    s->peer_has_vhdr = peer_has_vnet_hdr(s);
    s->tx_sop = true;
    s->skip_current_tx_pkt = false;
    if (s->peer_has_vhdr) {
        NetClientState* peer = zova_get_queue(s->nic)->peer;
        zova_set_vnet_hdr_len(peer, sizeof(virtio_net_hdr));
        zova_using_vnet_hdr(peer, true);
    }
    zova_format_nic_info_str(zova_get_queue(s->nic), s->conf.macaddr.a.data());
}

bool init_msix(VMXNET3State* s) {
    // The compatibility flag moves the pending bits to 0x800 and passes 0 for the capability
    // offset. The layout is visible to the guest, so it must match on both ends of a migration.
    const unsigned pba =
        compat(s, VMXNET3_COMPAT_FLAG_OLD_MSI_OFFSETS_BIT) ? VMXNET3_MSIX_PBA_OLD : VMXNET3_MSIX_PBA_NEW;
    const uint8_t cap = compat(s, VMXNET3_COMPAT_FLAG_OLD_MSI_OFFSETS_BIT) ? 0 : VMXNET3_MSIX_OFFSET_NEW;
    LocalError err;
    const int res = msix_init(s, VMXNET3_MAX_INTRS, &s->msix_bar, VMXNET3_MSIX_BAR_IDX, VMXNET3_MSIX_TABLE,
                              &s->msix_bar, VMXNET3_MSIX_BAR_IDX, pba, cap, err.out());
    if (res < 0) {
        const char* function = "vmxnet3_init_msix";
        error_print_fmt("[%s][WR][%s]: Failed to initialize MSI-X, error %d\n", VMXNET3_NAME, function, res);
        return false;
    }
    // Marks all vectors as in use; vmxnet3_pci_uninit releases them again, and loading a saved
    // state repeats the marking.
    for (unsigned i = 0; i < VMXNET3_MAX_INTRS; i++) {
        msix_vector_use(s, i);
    }
    return true;
}

// Places the last three address bytes between 0xfe and the first three, then 0xff at the end. For
// 00:11:22:33:44:55 the bytes are fe 33 44 55 00 11 22 ff, which load as 0xff221100554433fe.
uint64_t device_serial_number(const uint8_t* mac) {
    const uint8_t dsn[8] = {0xfe, mac[3], mac[4], mac[5], mac[0], mac[1], mac[2], 0xff};
    return load_le<uint64_t>(dsn);
}

void vmxnet3_pci_realize(VMXNET3State* s, Error**) {
    memory_region_init_with_ops(&s->bar0, s, &b0_ops, s, "vmxnet3-b0", VMXNET3_PT_REG_SIZE);
    pci_register_bar(s, 0, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->bar0);
    memory_region_init_with_ops(&s->bar1, s, &b1_ops, s, "vmxnet3-b1", VMXNET3_VD_REG_SIZE);
    pci_register_bar(s, 1, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->bar1);
    memory_region_init_container(&s->msix_bar, s, "vmxnet3-msix-bar", VMXNET3_MSIX_BAR_SIZE);
    pci_register_bar(s, VMXNET3_MSIX_BAR_IDX, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->msix_bar);
    s->config[PCI_INTERRUPT_PIN] = 1;

    reset_interrupt_states(s);
    const uint8_t msi_offset =
        compat(s, VMXNET3_COMPAT_FLAG_OLD_MSI_OFFSETS_BIT) ? VMXNET3_MSI_OFFSET_OLD : VMXNET3_MSI_OFFSET_NEW;
    // Receives the error from msi_init and is not passed on, so the device is still realized when
    // MSI is not available.
    LocalError msi_err;
    // An unsupported platform leaves INTx alone.
    msi_init(s, msi_offset, 1, true, false, msi_err.out());
    // A failure here is logged and does not stop the realize. The device goes on with msix_used
    // false, which limits it to interrupt index 0.
    s->msix_used = init_msix(s);
    if (!s->msix_used) {
        const char* function = "vmxnet3_pci_realize";
        error_print_fmt("[%s][WR][%s]: Failed to initialize MSI-X, configuration is inconsistent.\n", VMXNET3_NAME,
                        function);
    }
    // Must come before the serial number below, because this call settles the MAC address from
    // which the number is built.
    vmxnet3_net_init(s);
    if (pci_is_express(s)) {
        // An express function may sit on a conventional bus; the endpoint capability is then left
        // out, while the serial number is still added.
        if (pci_bus_is_express(pci_get_bus(s))) {
            pcie_endpoint_cap_init(s, VMXNET3_EXP_EP_OFFSET);
        }
        pcie_dev_ser_num_init(s, VMXNET3_DSN_OFFSET, device_serial_number(s->conf.macaddr.a.data()));
    }
}

void vmxnet3_pci_uninit(VMXNET3State* s) {
    s->mcast_list.clear();
    // Packet objects go before the NIC, and the MSI-X vectors are released before the table they
    // belong to.
    deactivate_device(s);
    zova_del_nic(s->nic);
    if (s->msix_used) {
        for (unsigned i = 0; i < VMXNET3_MAX_INTRS; i++) {
            msix_vector_unuse(s, i);
        }
        msix_uninit(s, &s->msix_bar, &s->msix_bar);
    }
    msi_uninit(s);
}

void vmxnet3_zdev_reset(Device* dev) { vmxnet3_reset(VMXNET3(dev)); }

void vmxnet3_instance_init(VMXNET3State* s) {
    bootindex_property_add(s, &s->conf.bootindex, "bootindex", "/ethernet-phy@0", s);
}

/// Whether it is PCI Express is a property, so it is settled just before the function is laid out.
void vmxnet3_realize(Device* dev, Error** errp) {
    auto* s = VMXNET3(dev);
    // The flag must be set before the parent's realize runs in the next step, since that is where
    // it takes effect.
    if (!compat(s, VMXNET3_COMPAT_FLAG_DISABLE_PCIE_BIT)) {
        s->cap_present |= ZOVA_PCI_CAP_EXPRESS;
    }
    VMXNET3_DEVICE_GET_CLASS(s)->parent_dc_realize(dev, errp);
}

// ---- Migration ----

constexpr VMStateField ring_fields[] = {
    VMSTATE(Vmxnet3Ring, pa),   VMSTATE(Vmxnet3Ring, size), VMSTATE(Vmxnet3Ring, cell_size),
    VMSTATE(Vmxnet3Ring, next), VMSTATE(Vmxnet3Ring, gen),
};
constexpr VMStateDescription ring_vmstate{.name = "vmxnet3-ring", .version_id = 0, .fields = ring_fields};

constexpr VMStateField tx_stats_fields[] = {
    VMSTATE(Vmxnet3TxStats, TSOPktsTxOK),   VMSTATE(Vmxnet3TxStats, TSOBytesTxOK),
    VMSTATE(Vmxnet3TxStats, ucastPktsTxOK), VMSTATE(Vmxnet3TxStats, ucastBytesTxOK),
    VMSTATE(Vmxnet3TxStats, mcastPktsTxOK), VMSTATE(Vmxnet3TxStats, mcastBytesTxOK),
    VMSTATE(Vmxnet3TxStats, bcastPktsTxOK), VMSTATE(Vmxnet3TxStats, bcastBytesTxOK),
    VMSTATE(Vmxnet3TxStats, pktsTxError),   VMSTATE(Vmxnet3TxStats, pktsTxDiscard),
};
constexpr VMStateDescription tx_stats_vmstate{.name = "vmxnet3-tx-stats", .version_id = 0, .fields = tx_stats_fields};

constexpr VMStateField rx_stats_fields[] = {
    VMSTATE(Vmxnet3RxStats, LROPktsRxOK),    VMSTATE(Vmxnet3RxStats, LROBytesRxOK),
    VMSTATE(Vmxnet3RxStats, ucastPktsRxOK),  VMSTATE(Vmxnet3RxStats, ucastBytesRxOK),
    VMSTATE(Vmxnet3RxStats, mcastPktsRxOK),  VMSTATE(Vmxnet3RxStats, mcastBytesRxOK),
    VMSTATE(Vmxnet3RxStats, bcastPktsRxOK),  VMSTATE(Vmxnet3RxStats, bcastBytesRxOK),
    VMSTATE(Vmxnet3RxStats, pktsRxOutOfBuf), VMSTATE(Vmxnet3RxStats, pktsRxError),
};
constexpr VMStateDescription rx_stats_vmstate{.name = "vmxnet3-rx-stats", .version_id = 0, .fields = rx_stats_fields};

constexpr VMStateField txq_fields[] = {
    VMSTATE_STRUCT(Vmxnet3TxqDescr, tx_ring, ring_vmstate),
    VMSTATE_STRUCT(Vmxnet3TxqDescr, comp_ring, ring_vmstate),
    VMSTATE(Vmxnet3TxqDescr, intr_idx),
    VMSTATE(Vmxnet3TxqDescr, tx_stats_pa),
    VMSTATE_STRUCT(Vmxnet3TxqDescr, txq_stats, tx_stats_vmstate),
};
constexpr VMStateDescription txq_vmstate{.name = "vmxnet3-txq-descr", .version_id = 0, .fields = txq_fields};

constexpr VMStateField rxq_fields[] = {
    VMSTATE_STRUCT(Vmxnet3RxqDescr, rx_ring, ring_vmstate),
    VMSTATE_STRUCT(Vmxnet3RxqDescr, comp_ring, ring_vmstate),
    VMSTATE(Vmxnet3RxqDescr, intr_idx),
    VMSTATE(Vmxnet3RxqDescr, rx_stats_pa),
    VMSTATE_STRUCT(Vmxnet3RxqDescr, rxq_stats, rx_stats_vmstate),
};
constexpr VMStateDescription rxq_vmstate{.name = "vmxnet3-rxq-descr", .version_id = 0, .fields = rxq_fields};

constexpr VMStateField int_state_fields[] = {
    VMSTATE(Vmxnet3IntState, is_masked),
    VMSTATE(Vmxnet3IntState, is_pending),
    VMSTATE(Vmxnet3IntState, is_asserted),
};
constexpr VMStateDescription int_state_vmstate{
    .name = "vmxnet3-int-state", .version_id = 0, .fields = int_state_fields};

// The shared area gives the list length in 16 bits, so no list can exceed 65535 bytes, and a
// longer one in a stream is refused.
constexpr uint32_t MCAST_LIST_LIMIT = 0xffff;

// Runs before the list bytes are read and gives the buffer its size. It relies on mcast_list_len
// and mcast_list_buff_size having been loaded already with the main fields. A count of 2 with a
// size of 12 is accepted; a size of 14 is refused with -EINVAL.
int vmxnet3_mcast_list_pre_load(VMXNET3State* s) {
    // The list holds whole addresses, as saving writes it, and no more than the shared area can describe.
    if (s->mcast_list_buff_size != uint64_t(s->mcast_list_len) * 6 || s->mcast_list_buff_size > MCAST_LIST_LIMIT) {
        return -EINVAL;
    }
    s->mcast_list.assign(s->mcast_list_buff_size, 0);
    return 0;
}

int vmxnet3_pre_save(VMXNET3State* s) {
    // Rounds the size down to whole addresses, so a list read from 14 guest bytes is saved as 12.
    // vmxnet3_mcast_list_pre_load requires this relation.
    s->mcast_list_buff_size = s->mcast_list_len * 6;
    return 0;
}

constexpr VMStateField mcast_list_fields[] = {
    VMSTATE_VBUFFER_ALLOC(VMXNET3State, mcast_list, mcast_list_buff_size, MCAST_LIST_LIMIT),
};
constexpr VMStateDescription mcast_list_vmstate{
    .name = "vmxnet3/mcast_list",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load = hook<vmxnet3_mcast_list_pre_load>,
    .fields = mcast_list_fields,
};

// Checks values from the stream before anything uses them, then rebuilds what the stream does not
// carry. The queue counts are tested first because the loops after them index the queue arrays.
int vmxnet3_post_load(VMXNET3State* s, int) {
    if (s->txq_num > VMXNET3_MAX_TX_QUEUES || s->rxq_num > VMXNET3_MAX_RX_QUEUES ||
        uint64_t(s->mcast_list_len) * 6 > s->mcast_list.size()) {
        return -EINVAL;
    }
    for (unsigned i = 0; i < s->txq_num; i++) {
        // The same limit as at activation, so a loaded index cannot reach past the interrupt
        // array. It depends on this side having set up MSI-X, as msix_used is not among the saved
        // fields.
        if (!interrupt_index_is_valid(s, s->txq_descr[i].intr_idx)) {
            return -EINVAL;
        }
    }
    for (unsigned i = 0; i < s->rxq_num; i++) {
        if (!interrupt_index_is_valid(s, s->rxq_descr[i].intr_idx)) {
            return -EINVAL;
        }
    }
    if (!interrupt_index_is_valid(s, s->event_int_idx)) {
        return -EINVAL;
    }
    // Ring positions from the stream index guest memory only, but their sizes must be those activation allows.
    for (unsigned i = 0; i < VMXNET3_MAX_TX_QUEUES; i++) {
        // All queues in the array are checked here, not just those in use.
        Vmxnet3TxqDescr& q = s->txq_descr[i];
        if (q.tx_ring.size > VMXNET3_TX_RING_MAX_SIZE || q.comp_ring.size > VMXNET3_TC_RING_MAX_SIZE) {
            return -EINVAL;
        }
    }
    for (unsigned i = 0; i < VMXNET3_MAX_RX_QUEUES; i++) {
        Vmxnet3RxqDescr& q = s->rxq_descr[i];
        if (q.rx_ring[0].size > VMXNET3_RX_RING_MAX_SIZE || q.rx_ring[1].size > VMXNET3_RX_RING_MAX_SIZE ||
            q.comp_ring.size > VMXNET3_RC_RING_MAX_SIZE) {
            return -EINVAL;
        }
    }
    // The packet builder is sized from the transmit rings, as activation sizes it, not by a count in the stream.
    s->max_tx_frags = 0;
    for (unsigned i = 0; i < s->txq_num; i++) {
        s->max_tx_frags += s->txq_descr[i].tx_ring.size;
    }
    // An object already present is released before its pointer is overwritten, or it would leak.
    if (s->tx_pkt) {
        net_tx_pkt_reset(s->tx_pkt);
        net_tx_pkt_uninit(s->tx_pkt);
    }
    net_tx_pkt_init(&s->tx_pkt, s, s->max_tx_frags, s->peer_has_vhdr);
    net_rx_pkt_init(&s->rx_pkt, s->peer_has_vhdr);
    if (s->msix_used) {
        for (unsigned i = 0; i < VMXNET3_MAX_INTRS; i++) {
            msix_vector_use(s, i);
        }
    }
    return 0;
}

// The order and types of these fields define the saved format, so changing them breaks loading of
// states saved earlier. The list count and size are here, in the main section, because the
// multicast subsection needs them before its own data is read.
constexpr VMStateField vmxnet3_fields[] = {
    VMSTATE_PARENT(VMXNET3State, PCIDevice, vmstate_pci_device),
    VMSTATE_WHOLE(VMXNET3State, "msix", vmstate_info_msix),
    VMSTATE(VMXNET3State, rx_packets_compound),
    VMSTATE(VMXNET3State, rx_vlan_stripping),
    VMSTATE(VMXNET3State, lro_supported),
    VMSTATE(VMXNET3State, rx_mode),
    VMSTATE(VMXNET3State, mcast_list_len),
    VMSTATE(VMXNET3State, mcast_list_buff_size),
    VMSTATE(VMXNET3State, vlan_table),
    VMSTATE(VMXNET3State, mtu),
    VMSTATE(VMXNET3State, max_rx_frags),
    VMSTATE(VMXNET3State, max_tx_frags),
    VMSTATE(VMXNET3State, event_int_idx),
    VMSTATE(VMXNET3State, auto_int_masking),
    VMSTATE(VMXNET3State, txq_num),
    VMSTATE(VMXNET3State, rxq_num),
    VMSTATE(VMXNET3State, device_active),
    VMSTATE(VMXNET3State, last_command),
    VMSTATE(VMXNET3State, link_status_and_speed),
    VMSTATE(VMXNET3State, temp_mac),
    VMSTATE(VMXNET3State, drv_shmem),
    VMSTATE(VMXNET3State, temp_shared_guest_driver_memory),
    VMSTATE_STRUCT(VMXNET3State, txq_descr, txq_vmstate),
    VMSTATE_STRUCT(VMXNET3State, rxq_descr, rxq_vmstate),
    VMSTATE_STRUCT(VMXNET3State, interrupt_states, int_state_vmstate),
};

// The multicast list is saved separately because its length varies; its size comes from the main
// section.
constexpr const VMStateDescription* vmxnet3_subsections[] = {&mcast_list_vmstate};

constexpr VMStateDescription vmxnet3_vmstate{
    .name = "vmxnet3",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<vmxnet3_post_load>,
    .pre_save = hook<vmxnet3_pre_save>,
    .fields = vmxnet3_fields,
    .subsections = vmxnet3_subsections,
};

constexpr Property vmxnet3_properties[] = {
    PROPERTY_AS(VMXNET3State, conf.macaddr, "mac", zdev_prop_macaddr),
    PROPERTY(VMXNET3State, conf.peers, "netdev"),
    PROPERTY_BIT(VMXNET3State, compat_flags, "x-old-msi-offsets", VMXNET3_COMPAT_FLAG_OLD_MSI_OFFSETS_BIT, false),
    PROPERTY_BIT(VMXNET3State, compat_flags, "x-disable-pcie", VMXNET3_COMPAT_FLAG_DISABLE_PCIE_BIT, false),
};

void vmxnet3_class_init(Vmxnet3Class* c) {
    // This sets the function that builds the BARs and interrupts, while
    // device_class_set_parent_realize below puts vmxnet3_realize in front of the parent's realize
    // and saves the old one in parent_dc_realize.
    c->realize = hook<vmxnet3_pci_realize>;
    c->exit = hook<vmxnet3_pci_uninit>;
    c->vendor_id = PCI_VENDOR_ID_VMWARE;
    c->device_id = PCI_DEVICE_ID_VMWARE_VMXNET3;
    c->revision = VMXNET3_REVISION;
    c->romfile = "efi-vmxnet3.rom";
    c->class_id = PCI_CLASS_NETWORK_ETHERNET;
    c->subsystem_vendor_id = PCI_VENDOR_ID_VMWARE;
    c->subsystem_id = PCI_DEVICE_ID_VMWARE_VMXNET3;
    device_class_set_parent_realize(c, vmxnet3_realize, &c->parent_dc_realize);
    c->desc = "VMWare Paravirtualized Ethernet v3";
    c->reset = vmxnet3_zdev_reset;
    c->vmsd = &vmxnet3_vmstate;
    c->categories |= DEVICE_CATEGORY_NETWORK;
    device_class_set_props(c, vmxnet3_properties);
}

const TypeRegistration<VMXNET3State, Vmxnet3Class> vmxnet3_type{{
    .name = TYPE_VMXNET3,
    .parent = TYPE_PCI_DEVICE,
    .instance_init = hook<vmxnet3_instance_init>,
    .class_init = hook<vmxnet3_class_init>,
    .interfaces = {INTERFACE_PCIE_DEVICE, INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

}  // namespace

// Zero means that the driver has given no complete address yet, or has released the device.
uint64_t vmxnet3_shmem(const VMXNET3State* s) { return s->drv_shmem; }

// Raises an interrupt by index. An index outside the array is ignored, so callers need not check
// it. A masked interrupt is remembered as pending and delivered when the driver unmasks it.
void vmxnet3_trigger_interrupt(VMXNET3State* s, int lidx) {
    if (lidx < 0 || unsigned(lidx) >= VMXNET3_MAX_INTRS) {
        return;
    }
    Vmxnet3IntState* irq = &s->interrupt_states[lidx];
    irq->is_pending = true;
    update_interrupt_line_state(s, lidx);
    // With automatic masking a message interrupt is masked right after it is sent, until the
    // driver unmasks it. INTx is left out on purpose: the second update would find the line
    // asserted with nothing pending and lower it at once. Its masking happens in clear_interrupt,
    // when the driver acknowledges.
    if (s->auto_int_masking && (use_msix(s) || msi_enabled(s))) {
        irq->is_masked = true;
        update_interrupt_line_state(s, lidx);
    }
}

}  // namespace zova
