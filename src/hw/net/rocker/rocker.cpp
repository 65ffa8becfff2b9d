// The rocker switch device: its registers, the descriptor rings of commands, events and each port's transmit and
// receive, the front-panel ports and their settings, and the monitor's view of switches and ports.

#include "hw/net/rocker/rocker.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/iovec.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/net/net.h"
#include "host/net/net_prop.h"
#include "hw/net/rocker/rocker_tlv.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"
#include "machine/memory/memory_region.h"
#include "schema/rocker.h"

namespace zova {

namespace {

// Models a PCI switch driven through a register BAR and descriptor rings in guest memory. Writing
// a command or transmit ring's head runs its consumer at once: commands handle port settings or go
// to the OF-DPA world, and transmit descriptors send frames out of a port. A frame arriving at a
// port goes to the port's world, which can pass it to the guest through rocker_deliver_to_guest;
// link changes and learned addresses fill the event ring. Completing a descriptor writes it back
// and adds a credit, and the first outstanding credit raises the ring's MSI-X vector. Realize
// creates rings before ports, since port setup can post events.
constexpr const char* TYPE_ROCKER = "rocker";
constexpr uint16_t PCI_VENDOR_ID_REDHAT = 0x1b36;
constexpr uint16_t PCI_DEVICE_ID_REDHAT_ROCKER = 0x0006;
constexpr size_t ROCKER_SWITCH_NAME_LEN_MAX = 9;
constexpr uint64_t ROCKER_PCI_BAR0_SIZE = 0x2000;
constexpr uint64_t ROCKER_PCI_MSIX_BAR_SIZE = 0x2000;
constexpr unsigned ROCKER_PCI_BAR0_IDX = 0;
constexpr unsigned ROCKER_PCI_MSIX_BAR_IDX = 1;
constexpr unsigned ROCKER_PCI_MSIX_TABLE_OFFSET = 0x0000;
constexpr unsigned ROCKER_PCI_MSIX_PBA_OFFSET = 0x1000;

// Registers.
constexpr hwaddr FIXED_PATTERN = 0x0000;
constexpr hwaddr TEST_VALUE32 = 0x0010;
constexpr hwaddr TEST_VALUE64 = 0x0018;
constexpr hwaddr TEST_VECTOR = 0x0020;
constexpr hwaddr TEST_DMA_BASE = 0x0028;
constexpr hwaddr TEST_DMA_LENGTH = 0x0030;
constexpr hwaddr TEST_DMA_OP = 0x0034;
constexpr hwaddr SWITCH_CONTROL = 0x0300;
constexpr hwaddr PORT_COUNT = 0x0304;
constexpr hwaddr PORT_LINK_STATUS = 0x0310;
constexpr hwaddr PORT_ENABLE = 0x0318;
constexpr hwaddr SWITCH_ID = 0x0320;
// Each ring has a 32-byte window of registers from here on, in ring order: 0x1000 is the command
// ring, 0x1020 the event ring, 0x1040 and 0x1060 transmit and receive of the first port. A
// descriptor in guest memory is also 32 bytes, so ROCKER_DMA_DESC_SIZE serves as the stride of
// both.
constexpr hwaddr ROCKER_DMA_DESC_BASE = 0x1000;
constexpr hwaddr ROCKER_DMA_DESC_SIZE = 32;
constexpr uint32_t ROCKER_TEST_PATTERN = 0xdeadbabe;

enum RingReg : hwaddr {
    RING_BASE = 0x00,
    RING_SIZE = 0x08,
    RING_HEAD = 0x0c,
    RING_TAIL = 0x10,
    RING_CTRL = 0x14,
    RING_CREDITS = 0x18,
};

constexpr uint32_t ROCKER_CONTROL_RESET = 1;
constexpr uint32_t ROCKER_DMA_DESC_CTRL_RESET = 1;
constexpr uint32_t ROCKER_TEST_DMA_CTRL_CLEAR = 1;
constexpr uint32_t ROCKER_TEST_DMA_CTRL_FILL = 2;
constexpr uint32_t ROCKER_TEST_DMA_CTRL_INVERT = 4;

constexpr unsigned ROCKER_MSIX_VEC_CMD = 0;
constexpr unsigned ROCKER_MSIX_VEC_EVENT = 1;
constexpr unsigned ROCKER_MSIX_VEC_TEST = 2;
constexpr unsigned ROCKER_MSIX_VEC_RESERVED0 = 3;
// The port here is the index from 0, not the pport from 1. Index 0 has vectors 4 and 5, index 1
// has 6 and 7, and a switch with two ports needs 2 * 2 + 4 = 8 vectors.
unsigned ROCKER_MSIX_VEC_TX(unsigned port) { return ROCKER_MSIX_VEC_RESERVED0 + 1 + port * 2; }
unsigned ROCKER_MSIX_VEC_RX(unsigned port) { return ROCKER_MSIX_VEC_TX(port) + 1; }
unsigned ROCKER_MSIX_VEC_COUNT(unsigned ports) { return 2 * ports + 4; }

// Descriptor layout.
constexpr size_t DESC_BUF_ADDR = 0;
constexpr size_t DESC_BUF_SIZE = 16;
constexpr size_t DESC_TLV_SIZE = 18;
constexpr size_t DESC_COMP_ERR = 30;
// Set on every completed descriptor, so success reads as 0x8000 and can be told from a field that
// was never written; the low 15 bits hold the positive errno.
constexpr uint16_t ROCKER_DMA_DESC_COMP_ERR_GEN = 0x8000;

// Commands, events and their TLVs.
enum : uint16_t {
    ROCKER_TLV_CMD_TYPE_GET_PORT_SETTINGS = 1,
    ROCKER_TLV_CMD_TYPE_SET_PORT_SETTINGS = 2,
    ROCKER_TLV_CMD_TYPE_OF_DPA_FLOW_ADD = 3,
    ROCKER_TLV_CMD_TYPE_OF_DPA_GROUP_GET_STATS = 10,
};
enum { ROCKER_TLV_CMD_TYPE = 1, ROCKER_TLV_CMD_INFO = 2, ROCKER_TLV_CMD_MAX = 2 };
enum {
    ROCKER_TLV_CMD_PORT_SETTINGS_PPORT = 1,
    ROCKER_TLV_CMD_PORT_SETTINGS_SPEED,
    ROCKER_TLV_CMD_PORT_SETTINGS_DUPLEX,
    ROCKER_TLV_CMD_PORT_SETTINGS_AUTONEG,
    ROCKER_TLV_CMD_PORT_SETTINGS_MACADDR,
    ROCKER_TLV_CMD_PORT_SETTINGS_MODE,
    ROCKER_TLV_CMD_PORT_SETTINGS_LEARNING,
    ROCKER_TLV_CMD_PORT_SETTINGS_PHYS_NAME,
    // This must stay equal to the last attribute, because it is the bound given to
    // rocker_tlv_parse.
    ROCKER_TLV_CMD_PORT_SETTINGS_MAX = ROCKER_TLV_CMD_PORT_SETTINGS_PHYS_NAME,
};
enum { ROCKER_TLV_EVENT_TYPE = 1, ROCKER_TLV_EVENT_INFO = 2 };
enum : uint16_t { ROCKER_TLV_EVENT_TYPE_LINK_CHANGED = 1, ROCKER_TLV_EVENT_TYPE_MAC_VLAN_SEEN = 2 };
enum { ROCKER_TLV_EVENT_LINK_CHANGED_PPORT = 1, ROCKER_TLV_EVENT_LINK_CHANGED_LINKUP = 2 };
enum {
    ROCKER_TLV_EVENT_MAC_VLAN_PPORT = 1,
    ROCKER_TLV_EVENT_MAC_VLAN_MAC = 2,
    ROCKER_TLV_EVENT_MAC_VLAN_VLAN_ID = 3,
};
enum {
    ROCKER_TLV_TX_OFFLOAD = 1,
    ROCKER_TLV_TX_L3_CSUM_OFF,
    ROCKER_TLV_TX_TSO_MSS,
    ROCKER_TLV_TX_TSO_HDR_LEN,
    ROCKER_TLV_TX_FRAGS,
    ROCKER_TLV_TX_MAX = ROCKER_TLV_TX_FRAGS,
};
enum { ROCKER_TLV_TX_FRAG = 1 };
enum { ROCKER_TLV_TX_FRAG_ATTR_ADDR = 1, ROCKER_TLV_TX_FRAG_ATTR_LEN = 2, ROCKER_TLV_TX_FRAG_ATTR_MAX = 2 };
enum : uint8_t {
    ROCKER_TX_OFFLOAD_NONE = 0,
    ROCKER_TX_OFFLOAD_IP_CSUM = 1,
    ROCKER_TX_OFFLOAD_TCP_UDP_CSUM = 2,
    ROCKER_TX_OFFLOAD_L3_CSUM = 3,
    ROCKER_TX_OFFLOAD_TSO = 4,
};
constexpr size_t ROCKER_TX_FRAGS_MAX = 16;
enum {
    ROCKER_TLV_RX_FLAGS = 1,
    ROCKER_TLV_RX_CSUM,
    ROCKER_TLV_RX_FRAG_ADDR,
    ROCKER_TLV_RX_FRAG_MAX_LEN,
    ROCKER_TLV_RX_FRAG_LEN,
    ROCKER_TLV_RX_MAX = ROCKER_TLV_RX_FRAG_LEN,
};
constexpr uint16_t ROCKER_RX_FLAGS_FWD_OFFLOAD = 1u << 8;

}  // namespace

/// One descriptor slot: a copy of the guest's descriptor and a host buffer for its contents.
struct RockerRingSlot {
    // A consumer is handed the slot without its ring; tx_consume follows this pointer to learn
    // which port the frame is for.
    struct RockerRing* ring = nullptr;
    // Refreshed by desc_read and written back by desc_ring_post_desc, so a change made here
    // reaches the guest only on completion.
    uint8_t desc[ROCKER_DMA_DESC_SIZE]{};
    // Keeps its size between uses until the ring's size is set again, so it may be larger than the
    // current descriptor asks for.
    std::vector<uint8_t> buf;
};

using DescConsume = int (*)(Rocker* r, RockerRingSlot* info);

// The guest moves head and the device moves tail. Slots from tail up to, but not including, head
// wait for the device, and head == tail means that none do: with size 8, tail 6 and head 1, slots
// 6, 7 and 0 are pending. Both indexes stay below size once a size is set, and info then has one
// slot for each index.
struct RockerRing {
    uint64_t base_addr = 0;
    uint32_t size = 0;
    uint32_t head = 0;
    uint32_t tail = 0;
    uint32_t ctrl = 0;
    // Completions the guest has not yet acknowledged through RING_CREDITS. Interrupts follow from
    // this count and not from single completions.
    uint32_t credits = 0;
    Rocker* r = nullptr;
    std::vector<RockerRingSlot> info;
    int index = 0;
    // Null for event and receive rings. There the guest supplies buffers in advance, and the
    // device completes them when it has an event or a frame.
    DescConsume consume = nullptr;
    unsigned msix_vector = 0;
};

// A port has two numbers: index starts at 0 and selects the entry in fp_port, while pport starts
// at 1 and is what the guest and the worlds use. The NIC keeps a raw pointer to this object as its
// opaque value, so the object must not move and must outlive the NIC.
struct FrontPanelPort {
    Rocker* r = nullptr;
    RockerWorld* world = nullptr;
    uint32_t index = 0;
    std::string name;
    uint32_t pport = 0;
    // Gates frames in both directions, separately from the link state held by the NIC's queue.
    bool enabled = false;
    uint32_t speed = 0;
    uint8_t duplex = 0;
    uint8_t autoneg = 0;
    uint8_t learning = 0;
    NICState* nic = nullptr;
    NICConfig conf;
};

struct RockerNic : NICState {};

struct Rocker : PCIDevice {
    MemoryRegion mmio;
    MemoryRegion msix_bar;

    std::optional<std::string> name;
    std::optional<std::string> world_name;
    // Set in realize from the configured peers and then capped. Loops over fp_port and the
    // interrupt bound both use it.
    uint32_t fp_ports = 0;
    std::vector<NICPeers> fp_ports_peers;
    MACAddr fp_start_macaddr;
    uint64_t switch_id = 0;

    std::vector<std::unique_ptr<FrontPanelPort>> fp_port;

    uint32_t test_reg = 0;
    uint64_t test_reg64 = 0;
    uint64_t test_dma_addr = 0;
    uint32_t test_dma_size = 0;
    uint64_t lower32 = 0;       ///< The write latch of registers written in halves.
    unsigned msix_vectors = 0;  ///< Counted from the configured ports, before their number is capped.

    // Ring 0 takes commands and ring 1 events; port pport then has transmit at 2 * pport and
    // receive at 2 * pport + 1, so pport 3 owns rings 6 and 7. The register windows follow the
    // same order.
    std::vector<std::unique_ptr<RockerRing>> rings;
    std::unique_ptr<RockerWorld> worlds[ROCKER_WORLD_TYPE_MAX];
    RockerWorld* world_dflt = nullptr;
    std::string switch_name;

    ListLink link;
};

namespace {

inline constexpr ObjectCast<Rocker> ROCKER{TYPE_ROCKER};

// The list is allocated on first use and never deleted, so it does not depend on the order in
// which static objects are built or destroyed.
IntrusiveList<Rocker, &Rocker::link>& rockers() {
    static IntrusiveList<Rocker, &Rocker::link>* list = new IntrusiveList<Rocker, &Rocker::link>;
    return *list;
}

// ---- Descriptors ----

uint64_t desc_buf_addr(const RockerRingSlot* info) { return load_le<uint64_t>(info->desc + DESC_BUF_ADDR); }
uint16_t desc_tlv_size(const RockerRingSlot* info) { return load_le<uint16_t>(info->desc + DESC_TLV_SIZE); }

/// Reads `size` bytes of the descriptor's buffer into the slot's buffer, which grows to hold them.
std::span<uint8_t> desc_get_buf(RockerRingSlot* info, bool read_only, Rocker* r) {
    // A read-only caller needs just the TLVs the guest wrote, while a caller that answers in place
    // needs the whole guest buffer as room for the reply. The returned span points into the slot's
    // vector and is valid until that vector is next resized.
    const size_t size = read_only ? desc_tlv_size(info) : desc_buf_size(info);
    if (size > info->buf.size()) {
        info->buf.resize(size);
    }
    pci_dma_read(r, desc_buf_addr(info), info->buf.data(), size);
    return {info->buf.data(), size};
}

// Sends the reply's bytes to the guest, but records their length only in the host copy of the
// descriptor. The guest sees that length when desc_ring_post_desc writes the descriptor back, by
// which time the buffer is already filled.
int desc_set_buf(Rocker* r, RockerRingSlot* info, size_t tlv_size) {
    if (tlv_size > info->buf.size()) {
        return -EMSGSIZE;
    }
    store_le<uint16_t>(info->desc + DESC_TLV_SIZE, uint16_t(tlv_size));
    pci_dma_write(r, desc_buf_addr(info), info->buf.data(), tlv_size);
    return 0;
}

bool ring_empty(const RockerRing* ring) { return ring->head == ring->tail; }

// The index is widened before the multiplication. With a base of 0x10000, index 3 lies at 0x10060.
uint64_t ring_desc_addr(const RockerRing* ring, uint32_t index) {
    return ring->base_addr + uint64_t(index) * ROCKER_DMA_DESC_SIZE;
}

RockerRingSlot* desc_read(RockerRing* ring, uint32_t index) {
    RockerRingSlot* info = &ring->info[index];
    pci_dma_read(ring->r, ring_desc_addr(ring, index), info->desc, sizeof info->desc);
    return info;
}

// Returns the descriptor at the tail without taking it off the ring. A caller that gets one must
// finish with desc_ring_post_desc, on failure too, or the next fetch returns the same descriptor.
// Null means that the guest has posted nothing or has set no base address.
RockerRingSlot* desc_ring_fetch_desc(RockerRing* ring) {
    if (ring_empty(ring) || !ring->base_addr) {
        return nullptr;
    }
    return desc_read(ring, ring->tail);
}

/// Completes the descriptor at the tail; true when that gave the ring its first outstanding credit.
bool desc_ring_post_desc(RockerRing* ring, int err) {
    if (ring_empty(ring) || !ring->base_addr) {
        return false;
    }
    RockerRingSlot* info = &ring->info[ring->tail];
    // Errors come in as negative errno values and are stored positive: -22 becomes 0x8016, and 0
    // becomes 0x8000.
    store_le<uint16_t>(info->desc + DESC_COMP_ERR, uint16_t(ROCKER_DMA_DESC_COMP_ERR_GEN | (uint16_t(-err) & 0x7fff)));
    pci_dma_write(ring->r, ring_desc_addr(ring, ring->tail), info->desc, sizeof info->desc);
    ring->tail = (ring->tail + 1) % ring->size;
    // The old count is tested, so a second completion before the guest returns credits does not
    // ask for another interrupt.
    return ring->credits++ == 0;
}

// The vector can come straight from the guest through TEST_VECTOR, so numbers past the last one
// are dropped here.
void rocker_msix_irq(Rocker* r, unsigned vector) {
    if (vector >= ROCKER_MSIX_VEC_COUNT(r->fp_ports)) {
        return;
    }
    msix_notify(r, vector);
}

// Runs the consumer for each pending descriptor until the tail meets the head, all within the
// guest's register write. An error from a consumer is recorded in its own descriptor and does not
// stop the rest. The |= keeps a true result from any of them, so the caller raises at most one
// interrupt for the batch.
bool ring_pump(RockerRing* ring) {
    bool primed = false;
    while (ring->head != ring->tail) {
        RockerRingSlot* info = desc_read(ring, ring->tail);
        const int err = ring->consume(ring->r, info);
        primed |= desc_ring_post_desc(ring, err);
    }
    return primed;
}

// Accepts a new head only where it adds descriptors or leaves the count alone; anything else is
// ignored. With size 8, tail 6 and head 1, the values 1 to 5 pass, and 6 is refused because a head
// equal to the tail would make a full ring look empty. With tail 2 and head 6, the values 6, 7, 0
// and 1 pass. An empty ring takes any index below its size.
bool desc_ring_set_head(RockerRing* ring, uint32_t new_head) {
    const uint32_t tail = ring->tail;
    const uint32_t head = ring->head;
    if (!ring->base_addr || new_head >= ring->size) {
        return false;
    }
    // The head may not pass the tail.
    const bool allowed = head < tail   ? (new_head >= head && new_head < tail)
                         : head > tail ? (new_head >= head || new_head < tail)
                                       : true;
    if (!allowed) {
        return false;
    }
    ring->head = new_head;
    // Event and receive rings stop here: the new descriptors simply wait for post_event or
    // rocker_deliver_to_guest.
    return ring->consume ? ring_pump(ring) : false;
}

bool desc_ring_set_size(RockerRing* ring, uint32_t size) {
    // The size must be a power of two from 2 to 65536. For 64, 64 & 63 is 0 and it passes; for 48,
    // 48 & 47 is 32 and it fails. A refused size leaves the ring as it was.
    if (size < 2 || size > 0x10000 || (size & (size - 1))) {
        return false;
    }
    ring->size = size;
    ring->head = ring->tail = 0;
    // Blank slots drop the old host buffers along with the old descriptors. They are copies of one
    // slot whose ring is null, hence the loop that sets the pointer again.
    ring->info.assign(size, RockerRingSlot{});
    for (RockerRingSlot& info : ring->info) {
        info.ring = ring;
    }
    return true;
}

// Afterwards the zero base address makes fetching and posting do nothing, and the zero size makes
// every new head fail, so the guest has to program base and size again before the ring works. The
// fields set at creation, such as consume and msix_vector, stay.
void desc_ring_reset(RockerRing* ring) {
    ring->base_addr = 0;
    ring->size = 0;
    ring->head = 0;
    ring->tail = 0;
    ring->ctrl = 0;
    ring->credits = 0;
}

// The guest hands back the completions it has processed. True means that some are still
// outstanding, and the caller then interrupts again: after 3 completions, returning 2 leaves 1 and
// raises the vector once more. Returning more than is outstanding clears the count without an
// interrupt.
bool desc_ring_ret_credits(RockerRing* ring, uint32_t credits) {
    if (credits > ring->credits) {
        ring->credits = 0;
        return false;
    }
    ring->credits -= credits;
    return ring->credits > 0;
}

// ---- Ports ----

// The index of the switch's front-panel port `pport`, none where the switch has no such port.
std::optional<uint32_t> fp_index(const Rocker* r, uint32_t pport) {
    // The conversion checks pport against the limit that holds for any switch; the comparison
    // after it checks against the ports this one has.
    const std::optional<uint32_t> index = rocker_pport_to_index(pport);
    return index && *index < r->fp_ports ? index : std::nullopt;
}

FrontPanelPort* port_of_pport(Rocker* r, uint32_t pport) {
    const std::optional<uint32_t> index = fp_index(r, pport);
    return index ? r->fp_port[*index].get() : nullptr;
}

bool fp_port_get_link_up(const FrontPanelPort* port) { return !zova_get_queue(port->nic)->link_down; }

// Does nothing when the link is already in the wanted state, so a link event is posted only for a
// real change. The callback is fp_port_set_link_status, which turns the new state into that event.
void fp_port_set_link(FrontPanelPort* port, bool up) {
    NetClientState* nc = zova_get_queue(port->nic);
    if (up == !nc->link_down) {
        return;
    }
    nc->link_down = !up;
    nc->info->link_status_changed(nc);
}

// The gate opens after the link is up, and fp_port_disable closes it before the link goes down, so
// no frame passes while the link change is being announced.
void fp_port_enable(FrontPanelPort* port) {
    fp_port_set_link(port, true);
    port->enabled = true;
}

void fp_port_disable(FrontPanelPort* port) {
    port->enabled = false;
    fp_port_set_link(port, false);
}

// Taking the link down may post an event, so the NIC and the event ring must exist by now. If the
// guest has not set up that ring, the event is dropped.
void fp_port_reset(FrontPanelPort* port) {
    fp_port_disable(port);
    port->speed = 10000;
    port->duplex = 1;
    port->autoneg = 0;
}

// A frame for a disabled port is dropped silently; the caller gets no sign of it.
void fp_port_eg(FrontPanelPort* port, std::span<const iovec> iov) {
    if (port->enabled) {
        zova_sendv_packet(zova_get_queue(port->nic), iov);
    }
}

int rocker_event_link_changed(Rocker* r, uint32_t pport, bool link_up);

// Entry point for frames from the network side. The port's world decides what happens to the frame
// and its result is returned as it is; a disabled port, or a world without an ingress function,
// gives -1.
ssize_t fp_port_receive_iov(NetClientState* nc, std::span<const iovec> iov) {
    auto* port = static_cast<FrontPanelPort*>(zova_get_nic_opaque(nc));
    if (!port->enabled) {
        return -1;
    }
    RockerWorld* world = port->world;
    return world && world->ops->ig ? world->ops->ig(world, port->pport, iov) : -1;
}

ssize_t fp_port_receive(NetClientState* nc, const uint8_t* buf, size_t size) {
    // iovec has no const form, hence the cast; the single buffer then takes the same path as a
    // scattered frame.
    const iovec iov{const_cast<uint8_t*>(buf), size};
    return fp_port_receive_iov(nc, {&iov, 1});
}

// Nothing is released here, because the port belongs to the switch's fp_port vector.
void fp_port_cleanup(NetClientState*) {}

void fp_port_set_link_status(NetClientState* nc) {
    auto* port = static_cast<FrontPanelPort*>(zova_get_nic_opaque(nc));
    rocker_event_link_changed(port->r, port->pport, !nc->link_down);
}

constexpr NetClientInfo fp_port_info{
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = fp_port_receive,
    .receive_iov = fp_port_receive_iov,
    .cleanup = fp_port_cleanup,
    .link_status_changed = fp_port_set_link_status,
};

// ---- Events ----

RockerRing* event_ring(Rocker* r) { return r->rings[1].get(); }

// Shared path for events: take a descriptor from the event ring, let fill write the TLVs and
// complete it. fill is a plain function pointer, so what it needs travels through context, which
// has to live only until this call returns. With no descriptor posted the event is lost and
// -ENOBUFS comes back; events are not queued.
int post_event(Rocker* r, size_t needed, void (*fill)(RockerTlvWriter&, const void*), const void* context) {
    RockerRing* ring = event_ring(r);
    RockerRingSlot* info = desc_ring_fetch_desc(ring);
    if (!info) {
        return -ENOBUFS;
    }
    int err = 0;
    // The size is checked before anything is written. A buffer that is too small still uses up its
    // descriptor, which completes with the error so that the guest can notice.
    if (desc_buf_size(info) < needed) {
        err = -EMSGSIZE;
    } else {
        std::span<uint8_t> buf = desc_get_buf(info, false, r);
        if (buf.empty()) {
            err = -ENOMEM;
        } else {
            RockerTlvWriter writer(buf);
            fill(writer, context);
            err = desc_set_buf(r, info, writer.size());
        }
    }
    if (desc_ring_post_desc(ring, err)) {
        rocker_msix_irq(r, ROCKER_MSIX_VEC_EVENT);
    }
    return err;
}

int rocker_event_link_changed(Rocker* r, uint32_t pport, bool link_up) {
    struct Context {
        uint32_t pport;
        uint8_t up;
    } context{pport, uint8_t(link_up ? 1 : 0)};
    // Counts the event type, the header of the nest as an empty TLV, the port number and the link
    // byte. Keep it in step with the TLVs written below.
    const size_t needed =
        rocker_tlv_total_size(4) + rocker_tlv_total_size(0) + rocker_tlv_total_size(4) + rocker_tlv_total_size(1);
    return post_event(
        r, needed,
        [](RockerTlvWriter& w, const void* c) {
            const auto* ctx = static_cast<const Context*>(c);
            w.put_le<uint32_t>(ROCKER_TLV_EVENT_TYPE, ROCKER_TLV_EVENT_TYPE_LINK_CHANGED);
            const size_t nest = w.nest_start(ROCKER_TLV_EVENT_INFO);
            w.put_le<uint32_t>(ROCKER_TLV_EVENT_LINK_CHANGED_PPORT, ctx->pport);
            w.put_le<uint8_t>(ROCKER_TLV_EVENT_LINK_CHANGED_LINKUP, ctx->up);
            w.nest_end(nest);
        },
        &context);
}

// ---- Commands ----

int cmd_get_port_settings(Rocker* r, RockerRingSlot* info, std::span<uint8_t> buf, const RockerTlv& cmd_info_tlv) {
    const auto tlvs = rocker_tlv_parse<ROCKER_TLV_CMD_PORT_SETTINGS_MAX>(cmd_info_tlv.data);
    if (!tlvs.has(ROCKER_TLV_CMD_PORT_SETTINGS_PPORT)) {
        return -EINVAL;
    }
    FrontPanelPort* port = port_of_pport(r, rocker_tlv_get_le32(tlvs[ROCKER_TLV_CMD_PORT_SETTINGS_PPORT]));
    if (!port) {
        return -EINVAL;
    }
    // The name's TLV, header included, is rounded up to a multiple of 8 and added to the allowance
    // for the other settings. A descriptor too small for the total is refused before the reply is
    // begun.
    const size_t name_size = port->name.size();
    const size_t needed = 120 + ((ROCKER_TLV_HDRLEN + name_size + 7) & ~size_t{7});
    if (needed > desc_buf_size(info)) {
        return -EMSGSIZE;
    }
    // The reply is built over the bytes the request was read into, so whatever is needed from the
    // request must be taken out before this point.
    RockerTlvWriter w(buf);
    const size_t nest = w.nest_start(ROCKER_TLV_CMD_INFO);
    w.put_le<uint32_t>(ROCKER_TLV_CMD_PORT_SETTINGS_PPORT, port->pport);
    w.put_le<uint32_t>(ROCKER_TLV_CMD_PORT_SETTINGS_SPEED, port->speed);
    w.put_le<uint8_t>(ROCKER_TLV_CMD_PORT_SETTINGS_DUPLEX, port->duplex);
    w.put_le<uint8_t>(ROCKER_TLV_CMD_PORT_SETTINGS_AUTONEG, port->autoneg);
    w.put(ROCKER_TLV_CMD_PORT_SETTINGS_MACADDR, port->conf.macaddr.a.data(), 6);
    w.put_le<uint8_t>(ROCKER_TLV_CMD_PORT_SETTINGS_MODE, uint8_t(port->world ? port->world->type : 0));
    w.put_le<uint8_t>(ROCKER_TLV_CMD_PORT_SETTINGS_LEARNING, port->learning);
    w.put(ROCKER_TLV_CMD_PORT_SETTINGS_PHYS_NAME, port->name.data(), name_size);
    w.nest_end(nest);
    if (w.overflow()) {
        return -EMSGSIZE;
    }
    return desc_set_buf(r, info, w.size());
}

int cmd_set_port_settings(Rocker* r, const RockerTlv& cmd_info_tlv) {
    const auto tlvs = rocker_tlv_parse<ROCKER_TLV_CMD_PORT_SETTINGS_MAX>(cmd_info_tlv.data);
    if (!tlvs.has(ROCKER_TLV_CMD_PORT_SETTINGS_PPORT)) {
        return -EINVAL;
    }
    FrontPanelPort* port = port_of_pport(r, rocker_tlv_get_le32(tlvs[ROCKER_TLV_CMD_PORT_SETTINGS_PPORT]));
    if (!port) {
        return -EINVAL;
    }
    // Speed, duplex and autonegotiation are taken as a set; if one is missing, the others are
    // ignored without an error.
    if (tlvs.has(ROCKER_TLV_CMD_PORT_SETTINGS_SPEED) && tlvs.has(ROCKER_TLV_CMD_PORT_SETTINGS_DUPLEX) &&
        tlvs.has(ROCKER_TLV_CMD_PORT_SETTINGS_AUTONEG)) {
        port->speed = rocker_tlv_get_le32(tlvs[ROCKER_TLV_CMD_PORT_SETTINGS_SPEED]);
        port->duplex = rocker_tlv_get_u8(tlvs[ROCKER_TLV_CMD_PORT_SETTINGS_DUPLEX]);
        port->autoneg = rocker_tlv_get_u8(tlvs[ROCKER_TLV_CMD_PORT_SETTINGS_AUTONEG]);
    }
    // The address is checked and kept as it was given at creation.
    if (tlvs.has(ROCKER_TLV_CMD_PORT_SETTINGS_MACADDR) &&
        tlvs[ROCKER_TLV_CMD_PORT_SETTINGS_MACADDR].length != ROCKER_TLV_HDRLEN + 6) {
        return -EINVAL;
    }
    // The mode can only confirm what the port has: a request passes if it names the OF-DPA world
    // and the port is already in it.
    if (tlvs.has(ROCKER_TLV_CMD_PORT_SETTINGS_MODE)) {
        const uint8_t mode = rocker_tlv_get_u8(tlvs[ROCKER_TLV_CMD_PORT_SETTINGS_MODE]);
        if (mode != ROCKER_WORLD_TYPE_OF_DPA || !port->world || port->world->type != ROCKER_WORLD_TYPE_OF_DPA) {
            return -EINVAL;
        }
    }
    if (tlvs.has(ROCKER_TLV_CMD_PORT_SETTINGS_LEARNING)) {
        // Any non-zero value is stored as 1, whereas duplex and autoneg keep the byte they were
        // given.
        port->learning = rocker_tlv_get_u8(tlvs[ROCKER_TLV_CMD_PORT_SETTINGS_LEARNING]) ? 1 : 0;
    }
    return 0;
}

// Consumer of the command ring. The result becomes the descriptor's completion code, and a command
// that answers does so in the same buffer. A descriptor without a buffer gives -ENXIO on a fresh
// slot; on a slot with a buffer from earlier use, the fetch is empty and the missing TLVs give
// -EINVAL.
int cmd_consume(Rocker* r, RockerRingSlot* info) {
    if (desc_buf_size(info) == 0 && info->buf.empty()) {
        return -ENXIO;
    }
    std::span<uint8_t> buf = desc_get_buf(info, false, r);
    // The TLVs are parsed from what was fetched, whatever TLV size the descriptor claims.
    const size_t tlv_size = std::min<size_t>(desc_tlv_size(info), buf.size());
    const auto tlvs = rocker_tlv_parse<ROCKER_TLV_CMD_MAX>(buf.first(tlv_size));
    if (!tlvs.has(ROCKER_TLV_CMD_TYPE) || !tlvs.has(ROCKER_TLV_CMD_INFO)) {
        return -EINVAL;
    }
    const uint16_t cmd = rocker_tlv_get_le16(tlvs[ROCKER_TLV_CMD_TYPE]);
    switch (cmd) {
    case ROCKER_TLV_CMD_TYPE_GET_PORT_SETTINGS: return cmd_get_port_settings(r, info, buf, tlvs[ROCKER_TLV_CMD_INFO]);
    case ROCKER_TLV_CMD_TYPE_SET_PORT_SETTINGS: return cmd_set_port_settings(r, tlvs[ROCKER_TLV_CMD_INFO]);
    default:
        // Types 3 to 10 belong to the OF-DPA world and are passed on with their info TLV. The
        // world gets the slot and the buffer too, so it can write a reply.
        if (cmd >= ROCKER_TLV_CMD_TYPE_OF_DPA_FLOW_ADD && cmd <= ROCKER_TLV_CMD_TYPE_OF_DPA_GROUP_GET_STATS) {
            RockerWorld* world = r->worlds[ROCKER_WORLD_TYPE_OF_DPA].get();
            if (!world || !world->ops->cmd) {
                return -ENOTSUP;
            }
            return world->ops->cmd(world, info, buf, cmd, tlvs[ROCKER_TLV_CMD_INFO].data);
        }
        return -EINVAL;
    }
}

// ---- Transmit ----

int tx_consume(Rocker* r, RockerRingSlot* info) {
    // Transmit descriptors are judged by their TLV size, since nothing is written back into the
    // buffer.
    if (desc_tlv_size(info) == 0 && info->buf.empty()) {
        return -ENXIO;
    }
    std::span<uint8_t> buf = desc_get_buf(info, true, r);
    const auto tlvs = rocker_tlv_parse<ROCKER_TLV_TX_MAX>(buf);
    if (!tlvs.has(ROCKER_TLV_TX_FRAGS)) {
        return -EINVAL;
    }
    // Transmit rings have even indexes from 2, so ring 2 gives pport 1 and ring 4 gives (4 - 2) /
    // 2 + 1 = 2.
    const uint32_t pport = uint32_t((info->ring->index - 2) / 2 + 1);
    // An offload that needs parameters is refused if their TLVs are missing.
    if (tlvs.has(ROCKER_TLV_TX_OFFLOAD)) {
        switch (rocker_tlv_get_u8(tlvs[ROCKER_TLV_TX_OFFLOAD])) {
        case ROCKER_TX_OFFLOAD_L3_CSUM:
            if (!tlvs.has(ROCKER_TLV_TX_L3_CSUM_OFF)) {
                return -EINVAL;
            }
            break;
        case ROCKER_TX_OFFLOAD_TSO:
            if (!tlvs.has(ROCKER_TLV_TX_TSO_MSS) || !tlvs.has(ROCKER_TLV_TX_TSO_HDR_LEN)) {
                return -EINVAL;
            }
            break;
        default: break;
        }
    }
    if (tlvs.has(ROCKER_TLV_TX_L3_CSUM_OFF)) {
        log_unimp("rocker tx_consume: L3 not implemented (cksum off: %u)\n",
                  rocker_tlv_get_le16(tlvs[ROCKER_TLV_TX_L3_CSUM_OFF]));
    }
    if (tlvs.has(ROCKER_TLV_TX_TSO_MSS)) {
        log_unimp("rocker tx_consume: TSO not implemented (MSS: %u)\n",
                  rocker_tlv_get_le16(tlvs[ROCKER_TLV_TX_TSO_MSS]));
    }
    if (tlvs.has(ROCKER_TLV_TX_TSO_HDR_LEN)) {
        log_unimp("rocker tx_consume: TSO not implemented (hdr length: %u)\n",
                  rocker_tlv_get_le16(tlvs[ROCKER_TLV_TX_TSO_HDR_LEN]));
    }

    std::vector<std::vector<uint8_t>> frags;
    std::span<const uint8_t> rest = tlvs[ROCKER_TLV_TX_FRAGS].data;
    // Walks the fragment list by hand because its entries all have the same type. An entry whose
    // length is below the header size or past the end of the list ends the walk, and the fragments
    // read so far are still sent. The lower bound also keeps the subtraction below from wrapping.
    while (rest.size() >= ROCKER_TLV_HDRLEN) {
        const uint32_t type = load_le<uint32_t>(rest.data());
        const uint16_t length = load_le<uint16_t>(rest.data() + 4);
        if (length < ROCKER_TLV_HDRLEN || length > rest.size()) {
            break;
        }
        if (type != ROCKER_TLV_TX_FRAG) {
            return -EINVAL;
        }
        const auto attrs =
            rocker_tlv_parse<ROCKER_TLV_TX_FRAG_ATTR_MAX>(rest.subspan(ROCKER_TLV_HDRLEN, length - ROCKER_TLV_HDRLEN));
        if (!attrs.has(ROCKER_TLV_TX_FRAG_ATTR_ADDR) || !attrs.has(ROCKER_TLV_TX_FRAG_ATTR_LEN)) {
            return -EINVAL;
        }
        if (frags.size() == ROCKER_TX_FRAGS_MAX) {
            return 0;  // more fragments than the device takes: dropped unsent
        }
        // The length is 16 bits wide, so a fragment is at most 65535 bytes and the limit of 16
        // fragments bounds the memory one frame can take.
        std::vector<uint8_t> frag(rocker_tlv_get_le16(attrs[ROCKER_TLV_TX_FRAG_ATTR_LEN]));
        pci_dma_read(r, rocker_tlv_get_le64(attrs[ROCKER_TLV_TX_FRAG_ATTR_ADDR]), frag.data(), frag.size());
        frags.push_back(std::move(frag));
        // Entries start at aligned offsets, but the last may come without its padding, so the step
        // is limited to what is left.
        rest = rest.subspan(std::min(rest.size(), rocker_tlv_align(length)));
    }
    // The vector refers to the bytes held in frags, which must therefore stay alive until the
    // transmit below returns.
    std::vector<iovec> iov;
    for (std::vector<uint8_t>& frag : frags) {
        iov.push_back({frag.data(), frag.size()});
    }
    return rocker_port_transmit(r, pport, iov) == 0 ? 0 : -EINVAL;
}

// ---- Registers ----

RockerRing* ring_of_offset(Rocker* r, hwaddr addr) {
    // Callers have checked that addr is at or above the ring area, as the subtraction would wrap
    // otherwise. Address 0x104c gives 0x4c / 32 = 2, the first port's transmit ring, and the
    // remainder 0x0c is RING_HEAD. Windows beyond the last ring give null.
    const size_t index = (addr - ROCKER_DMA_DESC_BASE) / ROCKER_DMA_DESC_SIZE;
    return index < r->rings.size() ? r->rings[index].get() : nullptr;
}

void rocker_reset(Rocker* r);

// Bit numbers equal pport, so bit 0 is unused and the value 0x6 enables ports 1 and 2. Only ports
// whose state differs are touched, which avoids needless link events.
void port_phys_enable_write(Rocker* r, uint64_t value) {
    for (uint32_t i = 0; i < r->fp_ports; i++) {
        FrontPanelPort* port = r->fp_port[i].get();
        const bool enable = (value >> (i + 1)) & 1;
        if (enable && !port->enabled) {
            fp_port_enable(port);
        } else if (!enable && port->enabled) {
            fp_port_disable(port);
        }
    }
}

void test_dma_run(Rocker* r, uint32_t op) {
    // The new buffer is all zeros, which is why the clear operation has nothing left to do. The
    // operation must match one of the three values exactly; any other returns before the write and
    // the interrupt.
    std::vector<uint8_t> buf(r->test_dma_size);
    switch (op) {
    case ROCKER_TEST_DMA_CTRL_CLEAR: break;
    case ROCKER_TEST_DMA_CTRL_FILL: std::fill(buf.begin(), buf.end(), 0x96); break;
    case ROCKER_TEST_DMA_CTRL_INVERT:
        pci_dma_read(r, r->test_dma_addr, buf.data(), buf.size());
        for (uint8_t& byte : buf) {
            byte = uint8_t(~byte);
        }
        break;
    default: return;
    }
    pci_dma_write(r, r->test_dma_addr, buf.data(), buf.size());
    rocker_msix_irq(r, ROCKER_MSIX_VEC_TEST);
}

void ring_write(Rocker* r, RockerRing* ring, hwaddr offset, uint64_t val, unsigned size) {
    switch (offset) {
    case RING_BASE:
        // A base address must be a multiple of 8, and one that is not leaves the old base in
        // place. An 8-byte write takes effect at once; a smaller one just latches the low half
        // until the high half arrives at RING_BASE + 4.
        if (size == 8) {
            if ((val & 7) == 0) {
                ring->base_addr = val;
            }
        } else {
            r->lower32 = uint32_t(val);
        }
        break;
    case RING_BASE + 4: {
        const uint64_t base = val << 32 | r->lower32;
        r->lower32 = 0;
        if ((base & 7) == 0) {
            ring->base_addr = base;
        }
        break;
    }
    case RING_SIZE: desc_ring_set_size(ring, uint32_t(val)); break;
    case RING_HEAD:
        // By the time this returns, a command or transmit ring has been worked through, so the
        // interrupt covers everything the new head added.
        if (desc_ring_set_head(ring, uint32_t(val))) {
            rocker_msix_irq(r, ring->msix_vector);
        }
        break;
    case RING_CTRL:
        // A reset clears ctrl along with the rest, so the reset bit does not stay set.
        ring->ctrl = uint32_t(val);
        if (val & ROCKER_DMA_DESC_CTRL_RESET) {
            desc_ring_reset(ring);
        }
        break;
    case RING_CREDITS:
        if (desc_ring_ret_credits(ring, uint32_t(val))) {
            rocker_msix_irq(r, ring->msix_vector);
        }
        break;
    default: break;
    }
}

/// Registers written in two halves: the low one is latched, the high one completes the value.
bool write_halves(Rocker* r, hwaddr addr, hwaddr reg, uint64_t val, unsigned size, uint64_t* out) {
    if (size == 8 && addr == reg) {
        *out = val;
        return true;
    }
    // All registers written in halves share one latch, ring bases included. The guest must write
    // the high half right after the low half of the same register, or another register's low half
    // ends up in the value.
    if (size == 4 && addr == reg) {
        r->lower32 = uint32_t(val);
        return false;
    }
    if (size == 4 && addr == reg + 4) {
        *out = val << 32 | r->lower32;
        r->lower32 = 0;
        return true;
    }
    return false;
}

// Ring registers go to ring_write by their offset within the window; the rest are decoded below.
// Writes with the wrong size or to an unknown address are ignored.
void rocker_mmio_write(Rocker* r, hwaddr addr, uint64_t val, unsigned size) {
    if (addr >= ROCKER_DMA_DESC_BASE) {
        if (RockerRing* ring = ring_of_offset(r, addr)) {
            ring_write(r, ring, (addr - ROCKER_DMA_DESC_BASE) % ROCKER_DMA_DESC_SIZE, val, size);
        }
        return;
    }
    uint64_t value = 0;
    // Clearing the low three bits brings both halves of a 64-bit register to one case. It also
    // pairs 32-bit neighbours, so TEST_DMA_OP at 0x34 lands in the case of TEST_DMA_LENGTH at
    // 0x30, and the cases compare the full address again.
    switch (addr & ~hwaddr{7}) {
    case TEST_VALUE32:
        if (addr == TEST_VALUE32 && size == 4) {
            r->test_reg = uint32_t(val);
        }
        break;
    case TEST_VALUE64:
        if (write_halves(r, addr, TEST_VALUE64, val, size, &value)) {
            r->test_reg64 = value;
        }
        break;
    case TEST_VECTOR:
        if (addr == TEST_VECTOR && size == 4) {
            rocker_msix_irq(r, unsigned(val));
        }
        break;
    case TEST_DMA_BASE:
        if (write_halves(r, addr, TEST_DMA_BASE, val, size, &value)) {
            r->test_dma_addr = value;
        }
        break;
    case TEST_DMA_LENGTH:
        if (size != 4) {
            break;
        }
        if (addr == TEST_DMA_LENGTH) {
            // Keeping 16 bits limits the buffer test_dma_run allocates to 65535 bytes.
            r->test_dma_size = uint32_t(val & 0xffff);
        } else if (addr == TEST_DMA_OP) {
            test_dma_run(r, uint32_t(val));
        }
        break;
    case SWITCH_CONTROL:
        if (addr == SWITCH_CONTROL && size == 4 && (val & ROCKER_CONTROL_RESET)) {
            rocker_reset(r);
        }
        break;
    case PORT_ENABLE:
        if (write_halves(r, addr, PORT_ENABLE, val, size, &value)) {
            port_phys_enable_write(r, value);
        }
        break;
    default: break;
    }
}

// Uses the same layout as the enable register, with bit pport for each port. It reports the link
// of the NIC's queue, which is kept apart from the enabled flag.
uint64_t port_phys_link_status(Rocker* r) {
    uint64_t status = 0;
    for (uint32_t i = 0; i < r->fp_ports; i++) {
        if (fp_port_get_link_up(r->fp_port[i].get())) {
            status |= uint64_t(1) << (i + 1);
        }
    }
    return status;
}

uint64_t port_phys_enable_read(Rocker* r) {
    uint64_t enabled = 0;
    for (uint32_t i = 0; i < r->fp_ports; i++) {
        if (r->fp_port[i]->enabled) {
            enabled |= uint64_t(1) << (i + 1);
        }
    }
    return enabled;
}

uint64_t ring_read(RockerRing* ring, hwaddr offset, unsigned size) {
    switch (offset) {
    // A 4-byte read gets the low half here and the high half at RING_BASE + 4. The other ring
    // registers answer 4-byte reads only, and an offset without a case, RING_CTRL among them,
    // reads as 0.
    case RING_BASE: return size == 8 ? ring->base_addr : uint32_t(ring->base_addr);
    case RING_BASE + 4: return size == 4 ? ring->base_addr >> 32 : 0;
    case RING_SIZE: return size == 4 ? ring->size : 0;
    case RING_HEAD: return size == 4 ? ring->head : 0;
    case RING_TAIL: return size == 4 ? ring->tail : 0;
    case RING_CREDITS: return size == 4 ? ring->credits : 0;
    default: return 0;
    }
}

/// A 64-bit register: 8 bytes at its offset, or one half of 4 bytes.
uint64_t read_halves(hwaddr addr, hwaddr reg, uint64_t value, unsigned size) {
    if (size == 8) {
        return addr == reg ? value : 0;
    }
    // The caller's switch has already matched the 8-byte group, so an address other than reg means
    // the high half.
    return addr == reg ? uint32_t(value) : value >> 32;
}

uint64_t rocker_mmio_read(Rocker* r, hwaddr addr, unsigned size) {
    if (addr >= ROCKER_DMA_DESC_BASE) {
        RockerRing* ring = ring_of_offset(r, addr);
        return ring ? ring_read(ring, (addr - ROCKER_DMA_DESC_BASE) % ROCKER_DMA_DESC_SIZE, size) : 0;
    }
    if (addr >= FIXED_PATTERN && addr < TEST_VALUE32) {
        // An 8-byte read gets the pattern in both halves and must be aligned; a 4-byte read gets
        // it once.
        return size == 8 ? (addr % 8 == 0 ? uint64_t(ROCKER_TEST_PATTERN) << 32 | ROCKER_TEST_PATTERN : 0)
                         : ROCKER_TEST_PATTERN;
    }
    switch (addr & ~hwaddr{7}) {
    // The test registers read back as twice the value written: after a write of 5 they give 10.
    case TEST_VALUE32: return addr == TEST_VALUE32 && size == 4 ? uint64_t(r->test_reg) * 2 : 0;
    case TEST_VALUE64: return read_halves(addr, TEST_VALUE64, r->test_reg64 * 2, size);
    case TEST_DMA_BASE: return read_halves(addr, TEST_DMA_BASE, r->test_dma_addr, size);
    case TEST_DMA_LENGTH: return addr == TEST_DMA_LENGTH && size == 4 ? r->test_dma_size : 0;
    // PORT_COUNT at 0x304 shares its 8-byte group with SWITCH_CONTROL, which itself reads as 0.
    case SWITCH_CONTROL: return addr == PORT_COUNT && size == 4 ? r->fp_ports : 0;
    case PORT_LINK_STATUS: return read_halves(addr, PORT_LINK_STATUS, port_phys_link_status(r), size);
    case PORT_ENABLE: return read_halves(addr, PORT_ENABLE, port_phys_enable_read(r), size);
    case SWITCH_ID: return read_halves(addr, SWITCH_ID, r->switch_id, size);
    default: return 0;
    }
}

constexpr MemoryRegionOps rocker_mmio_ops{
    .read = hook<rocker_mmio_read>,
    .write = hook<rocker_mmio_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 8},
    .impl = {.min_access_size = 4, .max_access_size = 8},
};

// ---- Device ----

void rocker_reset(Rocker* r) {
    // Resets the switch from the guest's control register or from the device's own reset. The
    // world is stopped and started again first, and then the ports go down and return to the
    // default world. The rings come last, so link events caused by the ports still go through the
    // event ring as the guest had set it up.
    RockerWorld* world = r->worlds[ROCKER_WORLD_TYPE_OF_DPA].get();
    if (world) {
        if (world->ops->uninit) {
            world->ops->uninit(world);
        }
        if (world->ops->init) {
            world->ops->init(world);
        }
    }
    for (uint32_t i = 0; i < r->fp_ports; i++) {
        fp_port_reset(r->fp_port[i].get());
        r->fp_port[i]->world = r->world_dflt;
    }
    r->test_reg = 0;
    r->test_reg64 = 0;
    r->test_dma_addr = 0;
    r->test_dma_size = 0;
    for (auto& ring : r->rings) {
        desc_ring_reset(ring.get());
    }
}

void rocker_dev_reset(Device* dev) { rocker_reset(ROCKER(dev)); }

void rocker_msix_uninit(Rocker* r) {
    // Uses the count saved in realize and not fp_ports, which may have been capped since, so that
    // every vector taken is given back.
    for (unsigned i = 0; i < r->msix_vectors; i++) {
        msix_vector_unuse(r, i);
    }
    msix_uninit(r, &r->msix_bar, &r->msix_bar);
}

// Also used when realize fails part-way, so it skips empty entries. Each world is stopped before
// it is destroyed.
void free_worlds(Rocker* r) {
    for (auto& world : r->worlds) {
        if (world && world->ops->uninit) {
            world->ops->uninit(world.get());
        }
        world.reset();
    }
}

// Counts the switches that were given no start address, so that each of them gets a different
// default.
unsigned default_mac_counter = 0;

void pci_rocker_realize(Rocker* r, Error** errp) {
    r->worlds[ROCKER_WORLD_TYPE_OF_DPA].reset(of_dpa_world_alloc(r));
    RockerWorld* of_dpa = r->worlds[ROCKER_WORLD_TYPE_OF_DPA].get();
    if (of_dpa->ops->init && of_dpa->ops->init(of_dpa) < 0) {
        error_set_msg(errp, "invalid argument requested world %s does not exist",
                      r->world_name ? r->world_name->c_str() : of_dpa->ops->name);
        free_worlds(r);
        return;
    }
    // Without a configured name the OF-DPA world is the default. A configured name must match a
    // world that exists.
    const std::string world_name = r->world_name.value_or(of_dpa->ops->name);
    r->world_dflt = nullptr;
    for (auto& world : r->worlds) {
        if (world && world_name == world->ops->name) {
            r->world_dflt = world.get();
        }
    }
    if (!r->world_dflt) {
        error_set_msg(errp, "invalid argument requested world %s does not exist", world_name.c_str());
        free_worlds(r);
        return;
    }

    memory_region_init_with_ops(&r->mmio, r, &rocker_mmio_ops, r, "rocker-mmio", ROCKER_PCI_BAR0_SIZE);
    pci_register_bar(r, ROCKER_PCI_BAR0_IDX, PCI_BASE_ADDRESS_SPACE_MEMORY, &r->mmio);
    memory_region_init_container(&r->msix_bar, r, "rocker-msix-bar", ROCKER_PCI_MSIX_BAR_SIZE);
    pci_register_bar(r, ROCKER_PCI_MSIX_BAR_IDX, PCI_BASE_ADDRESS_SPACE_MEMORY, &r->msix_bar);

    r->fp_ports = uint32_t(r->fp_ports_peers.size());
    const unsigned vectors = ROCKER_MSIX_VEC_COUNT(r->fp_ports);
    LocalError err;
    if (msix_init(r, uint16_t(vectors), &r->msix_bar, ROCKER_PCI_MSIX_BAR_IDX, ROCKER_PCI_MSIX_TABLE_OFFSET,
                  &r->msix_bar, ROCKER_PCI_MSIX_BAR_IDX, ROCKER_PCI_MSIX_PBA_OFFSET, 0, err.out()) < 0) {
        err.forward(errp);
        free_worlds(r);
        return;
    }
    for (unsigned i = 0; i < vectors; i++) {
        msix_vector_use(r, i);
    }
    // Saved before fp_ports is capped further down, since teardown has to release this many.
    r->msix_vectors = vectors;

    r->switch_name = r->name.value_or(TYPE_ROCKER);
    bool failed = true;
    // Names must be unique because the monitor finds a switch by its name. This one is not in the
    // list yet and so cannot match itself.
    if (rocker_lookup_by_name(r->switch_name)) {
        error_set_msg(errp, "%s already exists", r->switch_name.c_str());
    } else if (r->switch_name.size() > ROCKER_SWITCH_NAME_LEN_MAX) {
        error_set_msg(errp, "name too long; please shorten to at most %d chars", int(ROCKER_SWITCH_NAME_LEN_MAX));
    } else {
        failed = false;
    }
    if (failed) {
        rocker_msix_uninit(r);
        free_worlds(r);
        return;
    }

    static constexpr std::array<uint8_t, 6> zero{};
    if (r->fp_start_macaddr.a == zero) {
        r->fp_start_macaddr.a = {0x52, 0x54, 0x00, 0x12, 0x35, 0x01};
        // The first switch without an address keeps 0x35 in this byte, the second gets 0x36, and
        // the value wraps after 0xff.
        r->fp_start_macaddr.a[4] = uint8_t(r->fp_start_macaddr.a[4] + default_mac_counter++);
    }
    if (!r->switch_id) {
        uint8_t id[8] = {};
        // The start address supplies the low six bytes of the identifier, its first byte lowest,
        // and the top two stay zero.
        memcpy(id, r->fp_start_macaddr.a.data(), 6);
        r->switch_id = load_le<uint64_t>(id);
    }
    r->fp_ports = std::min(r->fp_ports, ROCKER_FP_PORTS_MAX);

    // Command, event, then each port's transmit and receive.
    const unsigned ring_count = 2 + 2 * r->fp_ports;
    // The parity of the index selects the direction: ring 4 is transmit for port index (4 - 2) / 2
    // = 1 with vector 6, and ring 5 is receive for (5 - 3) / 2 = 1 with vector 7. Event and
    // receive rings get no consumer.
    for (unsigned i = 0; i < ring_count; i++) {
        auto ring = std::make_unique<RockerRing>();
        ring->r = r;
        ring->index = int(i);
        if (i == 0) {
            ring->consume = cmd_consume;
            ring->msix_vector = ROCKER_MSIX_VEC_CMD;
        } else if (i == 1) {
            ring->msix_vector = ROCKER_MSIX_VEC_EVENT;
        } else if (i % 2 == 0) {
            ring->consume = tx_consume;
            ring->msix_vector = ROCKER_MSIX_VEC_TX((i - 2) / 2);
        } else {
            ring->msix_vector = ROCKER_MSIX_VEC_RX((i - 3) / 2);
        }
        r->rings.push_back(std::move(ring));
    }

    for (uint32_t i = 0; i < r->fp_ports; i++) {
        auto port = std::make_unique<FrontPanelPort>();
        port->r = r;
        port->index = i;
        port->pport = i + 1;
        port->name = r->switch_name + "p" + std::to_string(i + 1);
        port->conf.macaddr = r->fp_start_macaddr;
        // Ports take consecutive addresses by adding the index to the last byte. There is no
        // carry: a start of 0xff gives the second port 0x00.
        port->conf.macaddr.a[5] = uint8_t(port->conf.macaddr.a[5] + i);
        port->conf.peers = r->fp_ports_peers[i];
        port->conf.bootindex = -1;
        // The port is passed as the NIC's opaque value. Moving the unique_ptr into the vector
        // later does not move the port itself, so this pointer stays good.
        port->nic = zova_new_nic<RockerNic>(&fp_port_info, &port->conf, r->switch_name.c_str(), nullptr, port.get());
        zova_format_nic_info_str(zova_get_queue(port->nic), port->conf.macaddr.a.data());
        FrontPanelPort* raw = port.get();
        r->fp_port.push_back(std::move(port));
        // Takes the link down through the NIC just created, so it must come after it. The guest
        // has set up no event ring yet, so nothing is reported.
        fp_port_reset(raw);
        raw->world = r->world_dflt;
    }
    // Done last, so a lookup by name finds only switches that are fully set up.
    rockers().push_front(r);
}

// Leaves the list first so the monitor no longer finds the switch. The NICs are deleted while the
// ports they point to still exist, and the worlds go last.
void pci_rocker_uninit(Rocker* r) {
    rockers().remove(r);
    for (auto& port : r->fp_port) {
        zova_del_nic(port->nic);
    }
    r->fp_port.clear();
    r->rings.clear();
    rocker_msix_uninit(r);
    free_worlds(r);
    r->fp_ports_peers.clear();
}

// State such as the rings and the port settings is not saved, so migration is refused.
constexpr VMStateDescription rocker_vmsd{.name = "rocker", .unmigratable = true};

const Property rocker_properties[] = {
    PROPERTY(Rocker, name, "name"),
    PROPERTY(Rocker, world_name, "world"),
    PROPERTY_AS(Rocker, fp_start_macaddr, "fp_start_macaddr", zdev_prop_macaddr),
    PROPERTY(Rocker, switch_id, "switch_id", uint64_t{0}),
    PROPERTY_ARRAY(Rocker, fp_ports_peers, "ports", zdev_prop_netdev),
};

void rocker_class_init(PCIDeviceClass* k) {
    k->realize = hook<pci_rocker_realize>;
    k->exit = hook<pci_rocker_uninit>;
    k->vendor_id = PCI_VENDOR_ID_REDHAT;
    k->device_id = PCI_DEVICE_ID_REDHAT_ROCKER;
    k->revision = 1;
    k->class_id = PCI_CLASS_NETWORK_OTHER;
    k->desc = "Rocker Switch";
    k->reset = rocker_dev_reset;
    k->vmsd = &rocker_vmsd;
    k->categories |= DEVICE_CATEGORY_NETWORK;
    device_class_set_props(k, rocker_properties);
}

const TypeRegistration<Rocker> rocker_type{{
    .name = TYPE_ROCKER,
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<rocker_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

}  // namespace

// ---- What the world uses ----

uint16_t desc_buf_size(const RockerRingSlot* info) { return load_le<uint16_t>(info->desc + DESC_BUF_SIZE); }

void desc_set_tlv_size(RockerRingSlot* info, uint16_t size) { store_le<uint16_t>(info->desc + DESC_TLV_SIZE, size); }

Rocker* rocker_lookup_by_name(const std::string& name) {
    for (Rocker* r : rockers()) {
        if (r->switch_name == name) {
            return r;
        }
    }
    return nullptr;
}

// Gives null both for a type out of range and for a world the switch does not have.
RockerWorld* rocker_world_of_type(Rocker* r, RockerWorldType type) {
    return type < ROCKER_WORLD_TYPE_MAX ? r->worlds[type].get() : nullptr;
}

uint32_t rocker_fp_ports(Rocker* r) { return r->fp_ports; }

std::optional<uint32_t> rocker_pport_to_index(uint32_t pport) {
    if (pport < 1 || pport > ROCKER_FP_PORTS_MAX) {
        return std::nullopt;
    }
    return pport - 1;
}

// Places a frame in the receive ring of pport. The guest's descriptor names a frame buffer through
// its TLVs; the frame is copied there, and the TLVs are then replaced by ones that tell the actual
// length. Once a descriptor has been fetched it is completed whatever happens, so an oversized
// frame also uses one up. With none posted the frame is dropped with -ENOBUFS.
int rocker_deliver_to_guest(RockerWorld* world, uint32_t pport, std::span<const iovec> iov, bool copy_to_cpu) {
    Rocker* r = world->r;
    if (!fp_index(r, pport)) {
        return -EINVAL;
    }
    // The earlier check of pport keeps this in range: with two ports there are six rings, and
    // pport 2 gives index 5, the last.
    RockerRing* ring = r->rings[2 * pport + 1].get();
    RockerRingSlot* info = desc_ring_fetch_desc(ring);
    if (!info) {
        return -ENOBUFS;
    }
    int err = 0;
    const size_t data_size = iov_total_length(iov);
    if (desc_buf_size(info) == 0 && info->buf.empty()) {
        err = -ENXIO;
    } else {
        std::span<uint8_t> buf = desc_get_buf(info, false, r);
        const size_t tlv_size = std::min<size_t>(desc_tlv_size(info), buf.size());
        const auto tlvs = rocker_tlv_parse<ROCKER_TLV_RX_MAX>(buf.first(tlv_size));
        if (!tlvs.has(ROCKER_TLV_RX_FRAG_ADDR) || !tlvs.has(ROCKER_TLV_RX_FRAG_MAX_LEN)) {
            err = -EINVAL;
        } else {
            // Both values are copied out now because the reply below overwrites the buffer they
            // came from.
            const uint64_t frag_addr = rocker_tlv_get_le64(tlvs[ROCKER_TLV_RX_FRAG_ADDR]);
            const uint16_t frag_max_len = rocker_tlv_get_le16(tlvs[ROCKER_TLV_RX_FRAG_MAX_LEN]);
            // Checked before the DMA, so the guest's frame buffer stays untouched if the frame or
            // the reply would not fit. The first test also keeps the later cast of data_size to 16
            // bits exact.
            if (data_size > frag_max_len || desc_buf_size(info) < 80) {
                err = -EMSGSIZE;
            } else {
                // The guest supplies one contiguous buffer, so the pieces are joined before being
                // written.
                std::vector<uint8_t> data(data_size);
                iov_to_buf_full(iov, 0, data.data(), data.size());
                pci_dma_write(r, frag_addr, data.data(), data.size());
                RockerTlvWriter w(buf);
                w.put_le<uint16_t>(ROCKER_TLV_RX_FLAGS, copy_to_cpu ? ROCKER_RX_FLAGS_FWD_OFFLOAD : 0);
                w.put_le<uint16_t>(ROCKER_TLV_RX_CSUM, 0);
                w.put_le<uint64_t>(ROCKER_TLV_RX_FRAG_ADDR, frag_addr);
                w.put_le<uint16_t>(ROCKER_TLV_RX_FRAG_MAX_LEN, frag_max_len);
                w.put_le<uint16_t>(ROCKER_TLV_RX_FRAG_LEN, uint16_t(data_size));
                err = w.overflow() ? -EMSGSIZE : desc_set_buf(r, info, w.size());
            }
        }
    }
    if (desc_ring_post_desc(ring, err)) {
        rocker_msix_irq(r, ROCKER_MSIX_VEC_RX(pport - 1));
    }
    return err;
}

// Reports success when the port exists, even if it is disabled and fp_port_eg drops the frame. A
// non-zero result therefore means an unknown port.
int rocker_port_transmit(Rocker* r, uint32_t pport, std::span<const iovec> iov) {
    FrontPanelPort* port = port_of_pport(r, pport);
    if (!port) {
        return -EINVAL;
    }
    fp_port_eg(port, iov);
    return 0;
}

int rocker_post_mac_vlan_seen(Rocker* r, uint32_t pport, const uint8_t* addr, uint16_t vlan_id) {
    FrontPanelPort* port = port_of_pport(r, pport);
    if (!port) {
        return -EINVAL;
    }
    // With learning switched off, the event is left out and the call counts as a success.
    if (!port->learning) {
        return 0;
    }
    struct Context {
        uint32_t pport;
        uint8_t addr[6];
        uint16_t vlan_id;
    } context{pport, {}, vlan_id};
    memcpy(context.addr, addr, 6);
    const size_t needed = rocker_tlv_total_size(4) + rocker_tlv_total_size(0) + rocker_tlv_total_size(4) +
                          rocker_tlv_total_size(6) + rocker_tlv_total_size(2);
    return post_event(
        r, needed,
        [](RockerTlvWriter& w, const void* c) {
            const auto* ctx = static_cast<const Context*>(c);
            w.put_le<uint32_t>(ROCKER_TLV_EVENT_TYPE, ROCKER_TLV_EVENT_TYPE_MAC_VLAN_SEEN);
            const size_t nest = w.nest_start(ROCKER_TLV_EVENT_INFO);
            w.put_le<uint32_t>(ROCKER_TLV_EVENT_MAC_VLAN_PPORT, ctx->pport);
            w.put(ROCKER_TLV_EVENT_MAC_VLAN_MAC, ctx->addr, 6);
            // Copied byte for byte as the caller passed it, whereas put_le converts the other
            // numbers to little-endian.
            w.put(ROCKER_TLV_EVENT_MAC_VLAN_VLAN_ID, &ctx->vlan_id, 2);
            w.nest_end(nest);
        },
        &context);
}

// ---- Monitor ----

RockerSwitch zmp_query_rocker(const std::string& name, Error** errp) {
    Rocker* r = rocker_lookup_by_name(name);
    if (!r) {
        error_set_msg(errp, "rocker %s not found", name.c_str());
        return {};
    }
    RockerSwitch info;
    info.name = r->switch_name;
    info.id = r->switch_id;
    info.ports = r->fp_ports;
    return info;
}

// Lists the ports in index order, reading the current state at the time of the call. An unknown
// name sets the error and returns an empty list.
std::vector<RockerPort> zmp_query_rocker_ports(const std::string& name, Error** errp) {
    Rocker* r = rocker_lookup_by_name(name);
    if (!r) {
        error_set_msg(errp, "rocker %s not found", name.c_str());
        return {};
    }
    std::vector<RockerPort> list;
    for (uint32_t i = 0; i < r->fp_ports; i++) {
        const FrontPanelPort* port = r->fp_port[i].get();
        RockerPort value;
        value.name = port->name;
        value.enabled = port->enabled;
        // Taken from the NIC's queue, so it can differ from enabled.
        value.link_up = fp_port_get_link_up(port);
        value.speed = port->speed;
        // Values other than 0 and 1 come only from a guest's settings; they show as the non-zero member.
        value.duplex =
            port->duplex ? RockerPortDuplex::ROCKER_PORT_DUPLEX_FULL : RockerPortDuplex::ROCKER_PORT_DUPLEX_HALF;
        value.autoneg =
            port->autoneg ? RockerPortAutoneg::ROCKER_PORT_AUTONEG_ON : RockerPortAutoneg::ROCKER_PORT_AUTONEG_OFF;
        list.push_back(std::move(value));
    }
    return list;
}

}  // namespace zova
