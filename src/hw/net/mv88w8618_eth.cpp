// The Ethernet controller of the Marvell 88W8618: two transmit and four receive rings of 16-byte descriptors in
// the memory it is given, an interrupt cause register and a fixed PHY behind the SMI register. It has no address
// filter and no reset.

#include <algorithm>
#include <span>
#include <vector>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/bytes.h"
#include "base/util/error.h"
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

// Frames go out when the guest writes the command register: eth_send walks the chosen ring within
// that write. Frames come in when the back end calls eth_receive, which tries the receive rings in
// order from 0. In both directions the top bit of cmdstat marks a descriptor the controller may
// use, and clearing it returns the descriptor to the guest. Both paths record causes in icr, and
// the interrupt line follows icr masked by imr. Ring addresses must be programmed before a send is
// commanded.
constexpr const char* TYPE_MV88W8618_ETH = "mv88w8618_eth";

enum EthReg : hwaddr {
    MP_ETH_SMIR = 0x010,
    MP_ETH_PCXR = 0x408,
    MP_ETH_SDCMR = 0x448,
    MP_ETH_ICR = 0x450,
    MP_ETH_IMR = 0x458,
    MP_ETH_FRDP0 = 0x480,
    MP_ETH_FRDP3 = 0x48c,
    MP_ETH_CRDP0 = 0x4a0,
    MP_ETH_CRDP3 = 0x4ac,
    MP_ETH_CTDP0 = 0x4e0,
    MP_ETH_CTDP1 = 0x4e4,
};

constexpr uint32_t MP_ETH_SMIR_OPCODE = 1u << 26;  // read
constexpr uint32_t MP_ETH_SMIR_RDVALID = 1u << 27;
// This and the two interrupt constants below are bit numbers to shift by, unlike the neighbouring
// masks.
constexpr uint32_t MP_ETH_PCXR_2BSM_BIT = 28;
constexpr uint32_t MP_ETH_CMD_TXHI = 1u << 23;
constexpr uint32_t MP_ETH_CMD_TXLO = 1u << 22;
constexpr uint32_t MP_ETH_IRQ_RX_BIT = 0;
constexpr uint32_t MP_ETH_IRQ_TXLO_BIT = 3;
constexpr uint32_t MP_ETH_RX_OWN = 1u << 31;
constexpr uint32_t MP_ETH_TX_OWN = 1u << 31;

// The PHY's answers through SMI.
constexpr uint32_t MP_PHY_1_ADDR = 1;
constexpr uint32_t PHY_REG_STATUS = 1;
constexpr uint32_t PHY_REG_ID1 = 2;
constexpr uint32_t PHY_REG_ID2 = 3;
constexpr uint32_t MP_PHY_STATUS = 0x0000000c;
// Read by the guest as two 16-bit halves: 0x0141 from the first ID register and 0x0e20 from the
// second.
constexpr uint32_t MP_PHY_88E3015 = 0x01410e20;

// An exclusive limit: the longest frame sent is 2047 bytes.
constexpr size_t MAX_FRAME = 2048;
// A ring that never links back to its first descriptor is walked no further than this.
constexpr int MAX_RING_WALK = 1024;

ZOVA_TRACE_EVENT(mv88w8618_eth_receive, "frame of %zu bytes into ring %d descriptor 0x%08x");
ZOVA_TRACE_EVENT(mv88w8618_eth_transmit, "queue %d descriptor 0x%08x length %u");

// The descriptors as they lie in memory, in the controller's little-endian order.
struct mv88w8618_tx_desc {
    le32 cmdstat;
    le16 res;
    le16 bytes;
    le32 buffer;
    le32 next;
};
// Descriptors are copied to and from guest memory byte for byte, so padding would shift the
// fields.
static_assert(sizeof(mv88w8618_tx_desc) == 16);

// Not interchangeable with the transmit layout: the frame length is at offset 4 here and at offset
// 6 there.
struct mv88w8618_rx_desc {
    le32 cmdstat;
    le16 bytes;
    le16 buffer_size;
    le32 buffer;
    le32 next;
};
static_assert(sizeof(mv88w8618_rx_desc) == 16);

struct mv88w8618_eth_state : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    MemoryRegion* dma_mr = nullptr;
    AddressSpace dma_as;
    // The last SMI command. The answer is not stored but worked out from this when the register is
    // read.
    uint32_t smir = 0;
    uint32_t icr = 0;
    uint32_t imr = 0;
    // Bytes left free in the buffer ahead of a received frame, either 0 or 2.
    uint32_t vlan_header = 0;
    uint32_t tx_queue[2] = {};
    // Where each ring starts, as the guest wrote it. Receive walks compare against it to notice a
    // full lap, while cur_rx holds the moving position.
    uint32_t rx_queue[4] = {};
    // Kept so that the guest reads back what it wrote. Reception works from cur_rx and rx_queue.
    uint32_t frx_queue[4] = {};
    uint32_t cur_rx[4] = {};
    NICState* nic = nullptr;
    NICConfig conf;
};

void eth_read_bytes(mv88w8618_eth_state* s, uint32_t addr, std::span<uint8_t> buf) {
    address_space_read_bytes(&s->dma_as, addr, MEMTXATTRS_UNSPECIFIED, buf);
}

void eth_write_bytes(mv88w8618_eth_state* s, uint32_t addr, std::span<const uint8_t> buf) {
    address_space_write(&s->dma_as, addr, MEMTXATTRS_UNSPECIFIED, buf);
}

// No byte swapping is needed here, because the le16 and le32 fields hold the guest's byte order
// and convert on access.
template <class Desc>
Desc eth_desc_get(mv88w8618_eth_state* s, uint32_t addr) {
    Desc desc{};
    eth_read_bytes(s, addr, bytes_of(desc));
    return desc;
}

template <class Desc>
void eth_desc_put(mv88w8618_eth_state* s, uint32_t addr, const Desc& desc) {
    eth_write_bytes(s, addr, bytes_of(desc));
}

// The line follows the enabled causes, so that the guest can take it down again.
void eth_update_irq(mv88w8618_eth_state* s) { zova_set_irq(s->irq, (s->icr & s->imr) != 0); }

// Looks in each ring for a descriptor that is owned by the controller and large enough, starting
// at cur_rx. A ring whose position is zero is skipped. If no ring has room the frame is dropped,
// and the full size is still returned so that the back end counts it as taken.
ssize_t eth_receive(NetClientState* nc, const uint8_t* buf, size_t size) {
    auto* s = static_cast<mv88w8618_eth_state*>(zova_get_nic_opaque(nc));
    for (int i = 0; i < 4; i++) {
        uint32_t desc_addr = s->cur_rx[i];
        if (!desc_addr) {
            continue;
        }
        for (int n = 0; n < MAX_RING_WALK; n++) {
            auto desc = eth_desc_get<mv88w8618_rx_desc>(s, desc_addr);
            // A frame is never split: a descriptor with too small a buffer is passed over and
            // stays owned by the controller.
            if ((desc.cmdstat & MP_ETH_RX_OWN) && desc.buffer_size >= size) {
                trace_mv88w8618_eth_receive(size, i, desc_addr);
                eth_write_bytes(s, desc.buffer + s->vlan_header, {buf, size});
                // The reported length includes the gap in front, so a 60-byte frame behind a
                // 2-byte gap is reported as 62.
                desc.bytes = uint16_t(size + s->vlan_header);
                desc.cmdstat &= ~MP_ETH_RX_OWN;
                // The position moves only on delivery, so a walk that finds nothing leaves the
                // ring where it was.
                s->cur_rx[i] = desc.next;
                // The descriptor goes back before the line rises, so that the guest finds the frame it is told of.
                eth_desc_put(s, desc_addr, desc);
                s->icr |= 1u << MP_ETH_IRQ_RX_BIT;
                eth_update_irq(s);
                return ssize_t(size);
            }
            desc_addr = desc.next;
            if (desc_addr == s->rx_queue[i]) {
                break;
            }
        }
    }
    return ssize_t(size);
}

// Makes one lap from the start of the ring. Descriptors the guest still owns are stepped over and
// do not end the walk. Causes are recorded here, but the line is left to the caller, so a command
// for both queues updates it once.
void eth_send(mv88w8618_eth_state* s, int queue_index) {
    uint32_t desc_addr = s->tx_queue[queue_index];
    for (int n = 0; n < MAX_RING_WALK; n++) {
        auto desc = eth_desc_get<mv88w8618_tx_desc>(s, desc_addr);
        const uint32_t next_desc = desc.next;
        if (desc.cmdstat & MP_ETH_TX_OWN) {
            const unsigned len = desc.bytes;
            trace_mv88w8618_eth_transmit(queue_index, desc_addr, len);
            // A frame at or over the limit is not sent, yet its descriptor is still returned and
            // its cause raised, so the guest does not wait for it forever.
            if (len < MAX_FRAME) {
                std::vector<uint8_t> frame(len);
                eth_read_bytes(s, desc.buffer, frame);
                zova_send_packet(zova_get_queue(s->nic), frame.data(), len);
            }
            desc.cmdstat &= ~MP_ETH_TX_OWN;
            // The bits run opposite to the queue numbers: queue 0 raises bit 3 and queue 1 raises
            // bit 2.
            s->icr |= 1u << (MP_ETH_IRQ_TXLO_BIT - queue_index);
            eth_desc_put(s, desc_addr, desc);
        }
        desc_addr = next_desc;
        if (desc_addr == s->tx_queue[queue_index]) {
            break;
        }
    }
}

uint64_t mv88w8618_eth_read(mv88w8618_eth_state* s, hwaddr offset, unsigned) {
    switch (offset) {
    case MP_ETH_SMIR:
        if (s->smir & MP_ETH_SMIR_OPCODE) {
            // The register number is in bits 16 to 20 and the PHY address in bits 21 to 25. A
            // stored command of 0x04220000 reads register 2 of PHY 1 and yields 0x08000141. Other
            // addresses answer zero data with the valid bit set, so a guest waiting for that bit
            // is not left hanging.
            switch (s->smir & 0x03ff0000) {  // PHY address and register
            case (MP_PHY_1_ADDR << 21 | PHY_REG_STATUS << 16): return MP_PHY_STATUS | MP_ETH_SMIR_RDVALID;
            case (MP_PHY_1_ADDR << 21 | PHY_REG_ID1 << 16): return (MP_PHY_88E3015 >> 16) | MP_ETH_SMIR_RDVALID;
            case (MP_PHY_1_ADDR << 21 | PHY_REG_ID2 << 16): return (MP_PHY_88E3015 & 0xffff) | MP_ETH_SMIR_RDVALID;
            default: return MP_ETH_SMIR_RDVALID;
            }
        }
        return 0;
    case MP_ETH_ICR: return s->icr;
    case MP_ETH_IMR: return s->imr;
    case MP_ETH_FRDP0 ... MP_ETH_FRDP3: return s->frx_queue[(offset - MP_ETH_FRDP0) / 4];
    // Returns the ring start, not the position reception has reached.
    case MP_ETH_CRDP0 ... MP_ETH_CRDP3: return s->rx_queue[(offset - MP_ETH_CRDP0) / 4];
    case MP_ETH_CTDP0 ... MP_ETH_CTDP1: return s->tx_queue[(offset - MP_ETH_CTDP0) / 4];
    default: return 0;
    }
}

void mv88w8618_eth_write(mv88w8618_eth_state* s, hwaddr offset, uint64_t value, unsigned) {
    switch (offset) {
    case MP_ETH_SMIR: s->smir = uint32_t(value); break;
    // Only bit 28 is kept, turned into a byte count: set gives 2, clear gives 0.
    case MP_ETH_PCXR: s->vlan_header = ((value >> MP_ETH_PCXR_2BSM_BIT) & 1) * 2; break;
    case MP_ETH_SDCMR:
        // With both bits set in one write, queue 1 is sent before queue 0.
        if (value & MP_ETH_CMD_TXHI) {
            eth_send(s, 1);
        }
        if (value & MP_ETH_CMD_TXLO) {
            eth_send(s, 0);
        }
        if (value & (MP_ETH_CMD_TXHI | MP_ETH_CMD_TXLO)) {
            eth_update_irq(s);
        }
        break;
    case MP_ETH_ICR:
        // Causes are cleared by writing zeros: with 0x9 pending, writing 0xfffffffe leaves 0x8. A
        // guest cannot raise a cause this way.
        s->icr &= uint32_t(value);
        eth_update_irq(s);
        break;
    case MP_ETH_IMR:
        s->imr = uint32_t(value);
        eth_update_irq(s);
        break;
    case MP_ETH_FRDP0 ... MP_ETH_FRDP3: s->frx_queue[(offset - MP_ETH_FRDP0) / 4] = uint32_t(value); break;
    case MP_ETH_CRDP0 ... MP_ETH_CRDP3:
        // Programming a ring also restarts reception at its first descriptor.
        s->rx_queue[(offset - MP_ETH_CRDP0) / 4] = s->cur_rx[(offset - MP_ETH_CRDP0) / 4] = uint32_t(value);
        break;
    case MP_ETH_CTDP0 ... MP_ETH_CTDP1: s->tx_queue[(offset - MP_ETH_CTDP0) / 4] = uint32_t(value); break;
    default: break;
    }
}

constexpr MemoryRegionOps mv88w8618_eth_ops{
    .read = hook<mv88w8618_eth_read>,
    .write = hook<mv88w8618_eth_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// Drops the device's pointer when the network side tears the NIC down, so that it does not outlive
// it.
void eth_cleanup(NetClientState* nc) {
    auto* s = static_cast<mv88w8618_eth_state*>(zova_get_nic_opaque(nc));
    s->nic = nullptr;
}

constexpr NetClientInfo net_mv88w8618_info{
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = eth_receive,
    .cleanup = eth_cleanup,
};

void mv88w8618_eth_init(mv88w8618_eth_state* s) {
    sysbus_init_irq(s, &s->irq);
    // The window is larger than the set of registers handled. Other offsets read as zero and
    // ignore writes.
    memory_region_init_with_ops(&s->iomem, s, &mv88w8618_eth_ops, s, "mv88w8618-eth", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

// The memory link is required, and it is checked first so that a failure leaves no address space
// or NIC behind.
void mv88w8618_eth_realize(mv88w8618_eth_state* s, Error** errp) {
    if (!s->dma_mr) {
        error_set_msg(errp, "mv88w8618_eth 'dma-memory' link not set");
        return;
    }
    address_space_setup(&s->dma_as, s->dma_mr, "emac-dma");
    s->nic = zova_new_nic<NICState>(&net_mv88w8618_info, &s->conf, object_get_typename(s), DEVICE(s)->id.c_str(), s);
}

// The NIC is cleared first, since a frame arriving later would need dma_as.
void mv88w8618_eth_unrealize(mv88w8618_eth_state* s) {
    zova_clear_nic(s->nic);
    address_space_teardown(&s->dma_as);
}

// vlan_header is saved itself because the register it comes from is not kept, and cur_rx because
// it drifts away from rx_queue as frames arrive.
constexpr VMStateField mv88w8618_eth_fields[] = {
    VMSTATE(mv88w8618_eth_state, smir),      VMSTATE(mv88w8618_eth_state, icr),
    VMSTATE(mv88w8618_eth_state, imr),       VMSTATE(mv88w8618_eth_state, vlan_header),
    VMSTATE(mv88w8618_eth_state, tx_queue),  VMSTATE(mv88w8618_eth_state, rx_queue),
    VMSTATE(mv88w8618_eth_state, frx_queue), VMSTATE(mv88w8618_eth_state, cur_rx),
};

constexpr VMStateDescription mv88w8618_eth_vmsd{
    .name = "mv88w8618_eth",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = mv88w8618_eth_fields,
};

constexpr Property mv88w8618_eth_properties[] = {
    PROPERTY_AS(mv88w8618_eth_state, conf.macaddr, "mac", zdev_prop_macaddr),
    PROPERTY(mv88w8618_eth_state, conf.peers, "netdev"),
    PROPERTY_LINK(mv88w8618_eth_state, dma_mr, "dma-memory", TYPE_MEMORY_REGION),
};

void mv88w8618_eth_class_init(DeviceClass* dc) {
    dc->vmsd = &mv88w8618_eth_vmsd;
    device_class_set_props(dc, mv88w8618_eth_properties);
    dc->realize = hook<mv88w8618_eth_realize>;
    dc->unrealize = hook<mv88w8618_eth_unrealize>;
}

const TypeRegistration<mv88w8618_eth_state> mv88w8618_eth_type{{
    .name = TYPE_MV88W8618_ETH,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<mv88w8618_eth_init>,
    .class_init = hook<mv88w8618_eth_class_init>,
}};

}  // namespace
}  // namespace zova
