// An Ethernet MAC with a DMA engine: a flat file of registers of which only the DMA ones act, a receive ring
// that takes one descriptor per frame, and a transmit ring whose descriptors gather frames of up to 8191 bytes.

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/net/net.h"
#include "host/net/net_prop.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Serves a memory-mapped register file and moves frames between the host network and descriptor
// rings in guest memory. A write to the transmit poll register makes enet_write walk the transmit
// ring at once, while received frames enter through eth_rx and take the descriptor at the current
// receive address. Both directions use xgmac_read_desc and xgmac_write_desc, which keep their ring
// positions in the register array itself. Events set bits in DMA_STATUS, and enet_update_irq has
// to run afterwards to bring the interrupt line into step.
constexpr const char* TYPE_XGMAC = "xgmac";
constexpr unsigned R_MAX = 0x400;

// Word indexes, not byte offsets: the access functions shift the address right by 2, so
// DMA_CONTROL, 0x3c6, answers at byte offset 0xf18.
enum XgmacReg : unsigned {
    XGMAC_VERSION = 0x00000008,
    XGMAC_ADDR_HIGH0 = 0x00000010,
    XGMAC_ADDR_LOW0 = 0x00000011,
    DMA_BUS_MODE = 0x000003c0,
    DMA_XMT_POLL_DEMAND = 0x000003c1,
    DMA_RCV_BASE_ADDR = 0x000003c3,
    DMA_TX_BASE_ADDR = 0x000003c4,
    DMA_STATUS = 0x000003c5,
    DMA_CONTROL = 0x000003c6,
    DMA_INTR_ENA = 0x000003c7,
    DMA_CUR_TX_DESC_ADDR = 0x000003d2,
    DMA_CUR_RX_DESC_ADDR = 0x000003d3,
};

constexpr uint32_t DMA_BUS_MODE_SFT_RESET = 0x00000001;
constexpr uint32_t DMA_STATUS_NIS = 0x00010000;
constexpr uint32_t DMA_STATUS_AIS = 0x00008000;
constexpr uint32_t DMA_STATUS_RI = 0x00000040;
constexpr uint32_t DMA_STATUS_RU = 0x00000080;
constexpr uint32_t DMA_STATUS_TI = 0x00000001;
constexpr uint32_t DMA_CONTROL_SR = 0x00000002;

// Set while a descriptor belongs to the device; writing it back with the bit clear returns it to
// the driver.
constexpr uint32_t CTL_OWN = 0x80000000;
constexpr uint32_t TX_LS = 0x20000000;
constexpr uint32_t TX_TER = 0x00200000;
// Lies in buffer1_size above the 12 size bits, whereas TX_TER is a bit of ctl_stat. A buffer1_size
// of 0x8600 means the last descriptor of the ring, with 1536 bytes of room.
constexpr uint32_t RX_EOR = 0x00008000;
constexpr uint32_t BUFFER_SIZE_MASK = 0xfff;

constexpr size_t TX_FRAME_MAX = 8192;
constexpr uint32_t TX_BUFFER1_MAX = 2048;
// A ring whose descriptors cannot be written back is walked no further than this per poll.
constexpr int MAX_TX_DESCRIPTORS = 4096;

ZOVA_TRACE_EVENT(xgmac_receive, "frame of %zu bytes into descriptor 0x%08x");
ZOVA_TRACE_EVENT(xgmac_transmit, "frame of %zu bytes");

// The eight words of a descriptor in host byte order, the two sizes sharing word 1. Its size is
// also the step from one descriptor to the next, so a member added here would move the whole ring
// walk.
struct xgmac_desc {
    uint32_t ctl_stat = 0;
    uint16_t buffer1_size = 0;
    uint16_t buffer2_size = 0;
    uint32_t buffer1_addr = 0;
    uint32_t buffer2_addr = 0;
    uint32_t ext_stat = 0;
    uint32_t res[3] = {};
};

static_assert(sizeof(xgmac_desc) == 32);

struct RxTxStats {
    uint64_t rx_bytes = 0;
    uint64_t tx_bytes = 0;
    uint64_t rx = 0;
    uint64_t rx_bcast = 0;
    uint64_t rx_mcast = 0;
};

struct XgmacState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* sbd_irq = nullptr;
    IRQ* pmt_irq = nullptr;
    IRQ* mci_irq = nullptr;
    NICState* nic = nullptr;
    NICConfig conf;
    RxTxStats stats;
    uint32_t regs[R_MAX] = {};
};

void xgmac_desc_read(uint32_t addr, xgmac_desc* d) {
    uint8_t raw[32];
    address_space_read_bytes(&system_address_space, addr, MEMTXATTRS_UNSPECIFIED, {raw, sizeof raw});
    auto word = [&raw](int i) { return load_le<uint32_t>(raw + 4 * i); };
    d->ctl_stat = word(0);
    d->buffer1_size = uint16_t(word(1));
    d->buffer2_size = uint16_t(word(1) >> 16);
    d->buffer1_addr = word(2);
    d->buffer2_addr = word(3);
    d->ext_stat = word(4);
    for (int i = 0; i < 3; i++) {
        d->res[i] = word(5 + i);
    }
}

// Stores all 32 bytes, so fields that the device leaves alone must come from an earlier read of
// the same descriptor.
void xgmac_desc_write(uint32_t addr, const xgmac_desc* d) {
    const uint32_t words[8] = {d->ctl_stat,     uint32_t(d->buffer1_size) | uint32_t(d->buffer2_size) << 16,
                               d->buffer1_addr, d->buffer2_addr,
                               d->ext_stat,     d->res[0],
                               d->res[1],       d->res[2]};
    uint8_t raw[32];
    for (int i = 0; i < 8; i++) {
        store_le<uint32_t>(raw + 4 * i, words[i]);
    }
    address_space_write(&system_address_space, addr, MEMTXATTRS_UNSPECIFIED, {raw, sizeof raw});
}

void xgmac_read_desc(XgmacState* s, xgmac_desc* d, bool rx) {
    const unsigned reg = rx ? DMA_CUR_RX_DESC_ADDR : DMA_CUR_TX_DESC_ADDR;
    xgmac_desc_read(s->regs[reg], d);
}

// Finishes a descriptor by storing it and moving the ring on. A path that does not call this
// leaves the ring at the same descriptor for the next attempt.
void xgmac_write_desc(XgmacState* s, const xgmac_desc* d, bool rx) {
    const unsigned reg = rx ? DMA_CUR_RX_DESC_ADDR : DMA_CUR_TX_DESC_ADDR;
    // Kept before the register moves, as the write goes to the descriptor just handled. With base
    // 0x1000 and four descriptors, the register runs 0x1000, 0x1020, 0x1040, 0x1060 and then back
    // to 0x1000.
    const uint32_t addr = s->regs[reg];
    // The ring's end sends the current address back to its base.
    if (!rx && (d->ctl_stat & TX_TER)) {
        s->regs[reg] = s->regs[DMA_TX_BASE_ADDR];
    } else if (rx && (d->buffer1_size & RX_EOR)) {
        s->regs[reg] = s->regs[DMA_RCV_BASE_ADDR];
    } else {
        s->regs[reg] += sizeof(xgmac_desc);
    }
    xgmac_desc_write(addr, d);
}

// The gathered bytes live only in this call, so the descriptors of a frame must all belong to the
// device when the poll register is written.
void xgmac_enet_send(XgmacState* s) {
    std::vector<uint8_t> frame(TX_FRAME_MAX);
    size_t frame_size = 0;
    for (int n = 0; n < MAX_TX_DESCRIPTORS; n++) {
        xgmac_desc bd;
        xgmac_read_desc(s, &bd, false);
        if (!(bd.ctl_stat & CTL_OWN)) {
            break;
        }
        // The upper bits of the size fields are not part of the size. As the limit below is tested
        // with >=, four buffers of 2048 bytes stop the walk at the fourth (6144 + 2048 = 8192),
        // before its bytes are copied.
        const uint32_t len = (bd.buffer1_size & BUFFER_SIZE_MASK) + (bd.buffer2_size & BUFFER_SIZE_MASK);
        // Malformed descriptors stop the ring, owned, and what was gathered is lost.
        if ((bd.buffer1_size & BUFFER_SIZE_MASK) > TX_BUFFER1_MAX || (bd.buffer2_size & BUFFER_SIZE_MASK) != 0 ||
            frame_size + len >= TX_FRAME_MAX) {
            break;
        }
        address_space_read_bytes(&system_address_space, bd.buffer1_addr, MEMTXATTRS_UNSPECIFIED,
                                 {frame.data() + frame_size, len});
        frame_size += len;
        // Without this bit the next descriptor continues the same frame at frame_size.
        if (bd.ctl_stat & TX_LS) {
            trace_xgmac_transmit(frame_size);
            zova_send_packet(zova_get_queue(s->nic), frame.data(), frame_size);
            frame_size = 0;
            // Only the status changes here; enet_write, which started the walk, updates the line
            // when it ends.
            s->regs[DMA_STATUS] |= DMA_STATUS_TI | DMA_STATUS_NIS;
        }
        // Write back the modified descriptor.
        bd.ctl_stat &= ~CTL_OWN;
        // Only ownership was cleared, because TX_TER must still be there for the ring's end to be
        // recognised.
        xgmac_write_desc(s, &bd, false);
    }
}

void enet_update_irq(XgmacState* s) {
    // The line follows a level: it stays up until the status bit is cleared or disabled, and an
    // event that is not enabled shows in DMA_STATUS alone.
    const int stat = s->regs[DMA_STATUS] & s->regs[DMA_INTR_ENA];
    zova_set_irq(s->sbd_irq, stat != 0);
}

uint64_t enet_read(XgmacState* s, hwaddr addr, unsigned) {
    addr >>= 2;
    if (addr >= R_MAX) {
        return 0;
    }
    switch (addr) {
    case XGMAC_VERSION: return 0x1012;
    default: return s->regs[addr];
    }
}

void enet_write(XgmacState* s, hwaddr addr, uint64_t value, unsigned) {
    addr >>= 2;
    if (addr >= R_MAX) {
        return;
    }
    switch (addr) {
    // The reset bit is dropped at once, so a driver that polls for the end of the reset sees it
    // finished on its first read.
    case DMA_BUS_MODE: s->regs[DMA_BUS_MODE] = uint32_t(value) & ~DMA_BUS_MODE_SFT_RESET; break;
    case DMA_XMT_POLL_DEMAND: xgmac_enet_send(s); break;
    // Ones clear: with status 0x00010040, writing 0x40 leaves 0x00010000.
    case DMA_STATUS: s->regs[DMA_STATUS] = s->regs[DMA_STATUS] & ~uint32_t(value); break;
    // A new base also restarts the ring at its first descriptor.
    case DMA_RCV_BASE_ADDR: s->regs[DMA_RCV_BASE_ADDR] = s->regs[DMA_CUR_RX_DESC_ADDR] = uint32_t(value); break;
    case DMA_TX_BASE_ADDR: s->regs[DMA_TX_BASE_ADDR] = s->regs[DMA_CUR_TX_DESC_ADDR] = uint32_t(value); break;
    default: s->regs[addr] = uint32_t(value); break;
    }
    enet_update_irq(s);
}

constexpr MemoryRegionOps enet_mem_ops{
    .read = hook<enet_read>,
    .write = hook<enet_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

// Returns -1 when reception is off, or the frame is too short or too long. With no free descriptor
// it returns the plain size, so the frame counts as consumed though nothing is stored; success
// returns the size with the CRC.
ssize_t eth_rx(NetClientState* nc, const uint8_t* buf, size_t size) {
    auto* s = static_cast<XgmacState*>(zova_get_nic_opaque(nc));
    static constexpr uint8_t sa_bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (!(s->regs[DMA_CONTROL] & DMA_CONTROL_SR)) {
        return -1;
    }
    // Twelve bytes hold just the two addresses. A shorter frame signals a receive event without
    // using a descriptor.
    if (size < 12) {
        s->regs[DMA_STATUS] |= DMA_STATUS_RI | DMA_STATUS_NIS;
        enet_update_irq(s);
        return -1;
    }
    xgmac_desc bd;
    xgmac_read_desc(s, &bd, true);
    if (!(bd.ctl_stat & CTL_OWN)) {
        // Tells the driver that the ring has run dry. The ring does not move, so the next frame
        // tries the same descriptor.
        s->regs[DMA_STATUS] |= DMA_STATUS_RU | DMA_STATUS_AIS;
        enet_update_irq(s);
        return ssize_t(size);
    }
    // The frame fills buffer 1 and goes on in buffer 2; one that does not fit both is dropped, and the
    // descriptor stays with the device.
    const size_t room1 = bd.buffer1_size & BUFFER_SIZE_MASK;
    const size_t room2 = bd.buffer2_size & BUFFER_SIZE_MASK;
    if (size > room1 + room2) {
        log_guest_error("xgmac: a frame of %zu bytes does not fit receive buffers of %zu and %zu bytes\n", size, room1,
                        room2);
        return -1;
    }
    trace_xgmac_receive(size, s->regs[DMA_CUR_RX_DESC_ADDR]);
    // With 2000 bytes and two buffers of 1536, buffer 1 gets 1536 and buffer 2 the remaining 464.
    const size_t first = std::min(size, room1);
    address_space_write(&system_address_space, bd.buffer1_addr, MEMTXATTRS_UNSPECIFIED, {buf, first});
    if (first < size) {
        address_space_write(&system_address_space, bd.buffer2_addr, MEMTXATTRS_UNSPECIFIED,
                            {buf + first, size - first});
    }
    // Add in the four bytes of the CRC, which is not stored.
    bd.ctl_stat = uint32_t((size + 4) << 16) | 0x300;
    // The new status word also gives up ownership: even the largest length, 8190 + 4, leaves bit
    // 31 clear after the shift. A frame of 60 bytes gives 0x00400300. RX_EOR is untouched in
    // buffer1_size, so the ring can still wrap.
    xgmac_write_desc(s, &bd, true);

    s->stats.rx_bytes += size + 4;
    s->stats.rx++;
    // Tested before multicast, because the broadcast address has the group bit set too.
    if (std::memcmp(buf, sa_bcast, 6) == 0) {
        s->stats.rx_bcast++;
    } else if (buf[0] & 0x1) {
        s->stats.rx_mcast++;
    }
    s->regs[DMA_STATUS] |= DMA_STATUS_RI | DMA_STATUS_NIS;
    enet_update_irq(s);
    return ssize_t(size + 4);
}

constexpr NetClientInfo net_xgmac_enet_info{
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = eth_rx,
};

void xgmac_enet_realize(XgmacState* s, Error**) {
    // 0x1000 bytes are exactly the R_MAX words of the register array.
    memory_region_init_with_ops(&s->iomem, s, &enet_mem_ops, s, "xgmac", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->sbd_irq);
    sysbus_init_irq(s, &s->pmt_irq);
    sysbus_init_irq(s, &s->mci_irq);

    zova_macaddr_default_if_unset(&s->conf.macaddr);
    s->nic = zova_new_nic<NICState>(&net_xgmac_enet_info, &s->conf, object_get_typename(s), DEVICE(s)->id.c_str(), s);
    const uint8_t* mac = s->conf.macaddr.a.data();
    zova_format_nic_info_str(zova_get_queue(s->nic), mac);
    // The address goes in with its first byte lowest: 02 11 22 33 44 55 gives 0x33221102 in the
    // low register and 0x5544 in the high one.
    s->regs[XGMAC_ADDR_HIGH0] = uint32_t(mac[5]) << 8 | mac[4];
    s->regs[XGMAC_ADDR_LOW0] = uint32_t(mac[3]) << 24 | uint32_t(mac[2]) << 16 | uint32_t(mac[1]) << 8 | mac[0];
}

// The pointer is cleared so that nothing can reach the deleted NIC through it.
void xgmac_enet_unrealize(XgmacState* s) {
    zova_del_nic(s->nic);
    s->nic = nullptr;
}

constexpr VMStateField xgmac_stats_fields[] = {
    VMSTATE(RxTxStats, rx_bytes), VMSTATE(RxTxStats, tx_bytes), VMSTATE(RxTxStats, rx),
    VMSTATE(RxTxStats, rx_bcast), VMSTATE(RxTxStats, rx_mcast),
};

constexpr VMStateDescription vmstate_rxtx_stats{
    .name = "xgmac_stats",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = xgmac_stats_fields,
};

// Saving the whole array carries both current descriptor addresses along, so a restored device
// goes on at the same place in its rings.
constexpr VMStateField xgmac_fields[] = {
    VMSTATE_STRUCT(XgmacState, stats, vmstate_rxtx_stats),
    VMSTATE(XgmacState, regs),
};

constexpr VMStateDescription vmstate_xgmac{
    .name = "xgmac",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = xgmac_fields,
};

constexpr Property xgmac_properties[] = {
    PROPERTY_AS(XgmacState, conf.macaddr, "mac", zdev_prop_macaddr),
    PROPERTY(XgmacState, conf.peers, "netdev"),
};

void xgmac_enet_class_init(DeviceClass* dc) {
    dc->realize = hook<xgmac_enet_realize>;
    dc->unrealize = hook<xgmac_enet_unrealize>;
    dc->vmsd = &vmstate_xgmac;
    device_class_set_props(dc, xgmac_properties);
}

const TypeRegistration<XgmacState> xgmac_enet_type{{
    .name = TYPE_XGMAC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<xgmac_enet_class_init>,
}};

}  // namespace
}  // namespace zova
