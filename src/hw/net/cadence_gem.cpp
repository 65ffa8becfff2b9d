// The Cadence GEM Ethernet MAC: descriptor-ring DMA on up to eight priority queues chosen by receive screening,
// a 64-bit address hash, four specific-address filters, transmit checksum offload, statistics and a built-in PHY
// behind the MDIO register. The register file is one array with masks that give each bit its access.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/net/eth.h"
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

// Guest register accesses enter through gem_read and gem_write, which apply the access masks and
// then run side effects; a write to the control register can start gem_transmit or reload the
// receive descriptors. Network frames enter through gem_receive, which filters them, picks a queue
// and copies them into guest buffers descriptor by descriptor. Both directions share the register
// array and keep a current descriptor address per queue. Events are latched with gem_set_isr, and
// the interrupt lines follow at the next gem_update_int_status. gem_realize has to come before
// traffic, as it checks the configured limits, rebuilds the masks and creates the NIC.
constexpr const char* TYPE_CADENCE_GEM = "cadence_gem";
constexpr unsigned CADENCE_GEM_MAXREG = 0x00000800 / 4;
constexpr unsigned MAX_PRIORITY_QUEUES = 8;
constexpr unsigned MAX_TYPE1_SCREENERS = 16;
constexpr unsigned MAX_TYPE2_SCREENERS = 16;
constexpr unsigned MAX_JUMBO_FRAME_SIZE_MASK = 0x3fff;
// Sizes both packet buffers, so gem_realize refuses a jumbo-max-len above it.
constexpr unsigned MAX_FRAME_SIZE = MAX_JUMBO_FRAME_SIZE_MASK;
// The longest descriptor: two basic words, two for 64-bit addressing and two for the extended
// format. It sizes the stack buffers of read_words and write_words.
constexpr unsigned DESC_MAX_NUM_WORDS = 6;
constexpr unsigned GEM_MODID_VALUE = 0x00020118;
// A ring whose descriptors cannot be written back is walked no further than this per start.
constexpr int MAX_TX_DESCRIPTORS = 4096;

// Byte offsets divided by four, so the values index the regs array directly. Registers that repeat
// per queue, screener or address filter have just the first one named here, and the code adds an
// index to reach the others.
enum GemReg : unsigned {
    R_NWCTRL = 0x000 / 4,
    R_NWCFG = 0x004 / 4,
    R_NWSTATUS = 0x008 / 4,
    R_USERIO = 0x00c / 4,
    R_DMACFG = 0x010 / 4,
    R_TXSTATUS = 0x014 / 4,
    R_RXQBASE = 0x018 / 4,
    R_TXQBASE = 0x01c / 4,
    R_RXSTATUS = 0x020 / 4,
    R_ISR = 0x024 / 4,
    R_IER = 0x028 / 4,
    R_IDR = 0x02c / 4,
    R_IMR = 0x030 / 4,
    R_PHYMNTNC = 0x034 / 4,
    R_RXPAUSE = 0x038 / 4,
    R_TXPAUSE = 0x03c / 4,
    R_TXPARTIALSF = 0x040 / 4,
    R_RXPARTIALSF = 0x044 / 4,
    R_JUMBO_MAX_LEN = 0x048 / 4,
    R_HASHLO = 0x080 / 4,
    R_HASHHI = 0x084 / 4,
    R_SPADDR1LO = 0x088 / 4,
    R_SPADDR1HI = 0x08c / 4,
    R_SPADDR4HI = 0x0a4 / 4,
    R_MODID = 0x0fc / 4,
    R_OCTTXLO = 0x100 / 4,
    R_OCTTXHI = 0x104 / 4,
    R_TXCNT = 0x108 / 4,
    R_TXBCNT = 0x10c / 4,
    R_TXMCNT = 0x110 / 4,
    R_TX64CNT = 0x118 / 4,
    R_OCTRXLO = 0x150 / 4,
    R_OCTRXHI = 0x154 / 4,
    R_RXCNT = 0x158 / 4,
    R_RXBROADCNT = 0x15c / 4,
    R_RXMULTICNT = 0x160 / 4,
    R_RX64CNT = 0x168 / 4,
    R_RXRESERR = 0x1a0 / 4,
    R_DESCONF = 0x280 / 4,
    R_DESCONF2 = 0x284 / 4,
    R_DESCONF5 = 0x290 / 4,
    R_DESCONF6 = 0x294 / 4,
    R_INT_Q1_STATUS = 0x400 / 4,
    R_TRANSMIT_Q1_PTR = 0x440 / 4,
    R_RECEIVE_Q1_PTR = 0x480 / 4,
    R_TBQPH = 0x4c8 / 4,
    R_RBQPH = 0x4d4 / 4,
    R_SCREENING_TYPE1_REG0 = 0x500 / 4,
    R_SCREENING_TYPE2_REG0 = 0x540 / 4,
    R_INT_Q1_ENABLE = 0x600 / 4,
    R_INT_Q1_DISABLE = 0x620 / 4,
    R_INT_Q1_MASK = 0x640 / 4,
    R_SCREENING_TYPE2_ETHERTYPE_REG0 = 0x6e0 / 4,
    R_TYPE2_COMPARE_0_WORD_0 = 0x700 / 4,
};

constexpr uint32_t GEM_NWCTRL_TXSTART = 1u << 9;
constexpr uint32_t GEM_NWCTRL_TXENA = 1u << 3;
constexpr uint32_t GEM_NWCTRL_RXENA = 1u << 2;
constexpr uint32_t GEM_NWCTRL_LOCALLOOP = 1u << 1;
constexpr uint32_t GEM_NWCFG_STRIP_FCS = 1u << 17;
constexpr uint32_t GEM_NWCFG_LERR_DISC = 1u << 16;
// A two-bit count, 0 to 3, of bytes to skip at the start of a receive buffer. With 2, the 14-byte
// Ethernet header ends on a 4-byte boundary.
constexpr uint32_t GEM_NWCFG_BUFF_OFST_M = 0x0000c000;
constexpr unsigned GEM_NWCFG_BUFF_OFST_S = 14;
constexpr uint32_t GEM_NWCFG_RCV_1538 = 1u << 8;
constexpr uint32_t GEM_NWCFG_UCAST_HASH = 1u << 7;
constexpr uint32_t GEM_NWCFG_MCAST_HASH = 1u << 6;
constexpr uint32_t GEM_NWCFG_BCAST_REJ = 1u << 5;
constexpr uint32_t GEM_NWCFG_PROMISC = 1u << 4;
constexpr uint32_t GEM_NWCFG_JUMBO_FRAME = 1u << 3;
constexpr uint32_t GEM_DMACFG_ADDR_64B = 1u << 30;
constexpr uint32_t GEM_DMACFG_TX_BD_EXT = 1u << 29;
constexpr uint32_t GEM_DMACFG_RX_BD_EXT = 1u << 28;
constexpr uint32_t GEM_DMACFG_RBUFSZ_M = 0x00ff0000;
constexpr unsigned GEM_DMACFG_RBUFSZ_S = 16;
// The buffer size field counts in units of 64 bytes: the reset value of the DMA configuration
// holds 2 there, which gives 128-byte buffers.
constexpr uint32_t GEM_DMACFG_RBUFSZ_MUL = 64;
constexpr uint32_t GEM_DMACFG_TXCSUM_OFFL = 1u << 11;
constexpr uint32_t GEM_TXSTATUS_TXCMPL = 1u << 5;
constexpr uint32_t GEM_TXSTATUS_USED = 1u << 0;
constexpr uint32_t GEM_RXSTATUS_FRMRCVD = 1u << 1;
constexpr uint32_t GEM_RXSTATUS_NOBUF = 1u << 0;
constexpr uint32_t GEM_INT_TXCMPL = 1u << 7;
constexpr uint32_t GEM_INT_AMBA_ERR = 1u << 6;
constexpr uint32_t GEM_INT_TXUSED = 1u << 3;
constexpr uint32_t GEM_INT_RXUSED = 1u << 2;
constexpr uint32_t GEM_INT_RXCMPL = 1u << 1;
constexpr uint32_t GEM_PHYMNTNC_OP_R = 1u << 29;
constexpr uint32_t GEM_PHYMNTNC_OP_W = 1u << 28;
constexpr uint32_t GEM_PHYMNTNC_ADDR = 0x0f800000;
constexpr unsigned GEM_PHYMNTNC_ADDR_SHIFT = 23;
constexpr uint32_t GEM_PHYMNTNC_REG = 0x007c0000;
constexpr unsigned GEM_PHYMNTNC_REG_SHIFT = 18;

// Descriptor bits.
constexpr uint32_t DESC_1_USED = 0x80000000;
// Thirteen bits, so one descriptor describes at most 8191 bytes.
constexpr uint32_t DESC_1_LENGTH = 0x00001fff;
constexpr uint32_t DESC_1_TX_WRAP = 0x40000000;
constexpr uint32_t DESC_1_TX_LAST = 0x00008000;
// This flag and the ownership bit below share word 0 with the buffer address, which is why
// rx_desc_get_buffer clears the low two bits.
constexpr uint32_t DESC_0_RX_WRAP = 0x00000002;
constexpr uint32_t DESC_0_RX_OWNERSHIP = 0x00000001;
constexpr uint32_t R_DESC_1_RX_SAR_SHIFT = 25;
constexpr uint32_t R_DESC_1_RX_SAR_MATCH = 1u << 27;
constexpr uint32_t R_DESC_1_RX_UNICAST_HASH = 1u << 29;
constexpr uint32_t R_DESC_1_RX_MULTICAST_HASH = 1u << 30;
constexpr uint32_t R_DESC_1_RX_BROADCAST = 1u << 31;
constexpr uint32_t DESC_1_RX_SOF = 0x00004000;
constexpr uint32_t DESC_1_RX_EOF = 0x00008000;

// Screening registers.
constexpr uint32_t GEM_ST1R_UDP_PORT_MATCH_ENABLE = 1u << 29;
constexpr uint32_t GEM_ST1R_DSTC_ENABLE = 1u << 28;
constexpr unsigned GEM_ST1R_UDP_PORT_MATCH_SHIFT = 12;
constexpr uint32_t GEM_ST1R_UDP_PORT_MATCH_WIDTH = 0xffff;
constexpr unsigned GEM_ST1R_DSTC_MATCH_SHIFT = 4;
constexpr uint32_t GEM_ST1R_DSTC_MATCH_WIDTH = 0xff;
constexpr uint32_t GEM_ST1R_QUEUE_WIDTH = 0xf;
constexpr uint32_t GEM_ST2R_COMPARE_A_ENABLE = 1u << 18;
constexpr unsigned GEM_ST2R_COMPARE_A_SHIFT = 13;
constexpr uint32_t GEM_ST2R_COMPARE_WIDTH = 0x1f;
constexpr uint32_t GEM_ST2R_ETHERTYPE_ENABLE = 1u << 12;
constexpr unsigned GEM_ST2R_ETHERTYPE_INDEX_SHIFT = 9;
constexpr uint32_t GEM_ST2R_ETHERTYPE_INDEX_WIDTH = 0x7;
constexpr uint32_t GEM_ST2R_QUEUE_WIDTH = 0xf;
// Distance in bits between the three compare slots of a type 2 screener: the enables sit at bits
// 18, 24 and 30, and the 5-bit indexes start at bits 13, 19 and 25.
constexpr unsigned GEM_ST2R_STEP = 6;

// Receive address kinds.
enum RxAddr {
    // The special outcomes are negative so that 0 to 3 remain free to name the specific-address
    // filter that matched.
    GEM_RX_REJECT = -1,
    GEM_RX_PROMISCUOUS_ACCEPT = -2,
    GEM_RX_BROADCAST_ACCEPT = -3,
    GEM_RX_MULTICAST_HASH_ACCEPT = -4,
    GEM_RX_UNICAST_HASH_ACCEPT = -5,
    // Base value for a filter match; gem_mac_address_filter adds the filter's index to it.
    GEM_RX_SAR_ACCEPT = 0
};

// The same bits that gem_init_register_masks leaves writable in the enable and disable registers
// of the further queues.
constexpr uint32_t INT_Q1_MASK_RESET = 0x00000ce6;

ZOVA_TRACE_EVENT(cadence_gem_receive, "frame of %zu bytes into queue %u");
ZOVA_TRACE_EVENT(cadence_gem_transmit, "frame of %u bytes from queue %d");

struct CadenceGEMState : SysBusDevice {
    MemoryRegion iomem;
    // Optional link to the memory that DMA goes through. When it is null, dma_space falls back to
    // the system address space and dma_as is never set up.
    MemoryRegion* dma_mr = nullptr;
    AddressSpace dma_as;
    NICState* nic = nullptr;
    NICConfig conf;
    IRQ* irq[MAX_PRIORITY_QUEUES] = {};

    uint8_t num_priority_queues = 1;
    uint8_t num_type1_screeners = 4;
    uint8_t num_type2_screeners = 4;
    uint32_t revision = GEM_MODID_VALUE;
    // Upper bound for the guest's jumbo length register as well as its reset value.
    uint16_t jumbo_max_len = 10240;
    uint8_t phy_addr = 0;

    // Guest-visible register values. Write-only bits may be stored here too; gem_read hides them
    // on the way out.
    uint32_t regs[CADENCE_GEM_MAXREG] = {};
    // Four masks with the same indexing as regs: bits that read as zero, bits that ignore writes,
    // bits cleared by a read, and bits cleared by writing one. gem_init_register_masks derives
    // them from the queue count, so they are not part of the saved state.
    uint32_t regs_wo[CADENCE_GEM_MAXREG] = {};
    uint32_t regs_ro[CADENCE_GEM_MAXREG] = {};
    uint32_t regs_rtc[CADENCE_GEM_MAXREG] = {};
    uint32_t regs_w1c[CADENCE_GEM_MAXREG] = {};

    uint16_t phy_regs[32] = {};
    // Nonzero while the PHY loopback bit is set; gem_transmit then hands frames back to this NIC
    // instead of sending them.
    uint8_t phy_loop = 0;

    // Low 32 bits of the current descriptor address in each queue. gem_ring_addr supplies the
    // upper half, so use it before any memory access.
    uint32_t rx_desc_addr[MAX_PRIORITY_QUEUES] = {};
    uint32_t tx_desc_addr[MAX_PRIORITY_QUEUES] = {};
    // Scratch space for a received frame with padding and CRC appended.
    uint8_t rx_packet[MAX_FRAME_SIZE + 4] = {};
    // Cached copy of the current receive descriptor in each queue. The guest can change the one in
    // memory without notice, so a cached "used" state has to be read again before it is believed.
    uint32_t rx_desc[MAX_PRIORITY_QUEUES][DESC_MAX_NUM_WORDS] = {};
    // Whether each specific address takes part in filtering. Writing the low half of an address
    // switches it off and writing the high half switches it on.
    bool sar_active[4] = {};
    // Gathers the pieces of one outgoing frame. Its length is fixed, and gem_transmit checks the
    // remaining room before each copy.
    std::vector<uint8_t> tx_packet = std::vector<uint8_t>(MAX_FRAME_SIZE);
};

AddressSpace* dma_space(CadenceGEMState* s) { return s->dma_mr ? &s->dma_as : &system_address_space; }

// Length of a descriptor in 32-bit words, which depends on the current DMA configuration. With
// 64-bit addressing and the extended format it is 2 + 2 + 2 = 6 words, so consecutive descriptors
// lie 24 bytes apart; with neither it is 2 words, or 8 bytes.
unsigned gem_get_desc_len(CadenceGEMState* s, bool rx_n_tx) {
    unsigned ret = 2;
    if (s->regs[R_DMACFG] & GEM_DMACFG_ADDR_64B) {
        ret += 2;
    }
    if (s->regs[R_DMACFG] & (rx_n_tx ? GEM_DMACFG_RX_BD_EXT : GEM_DMACFG_TX_BD_EXT)) {
        ret += 2;
    }
    return ret;
}

// Word 0 holds the low half of the buffer address; word 2 is read as the high half just in 64-bit
// mode, since a short descriptor has no such word.
uint64_t tx_desc_get_buffer(CadenceGEMState* s, const uint32_t* desc) {
    uint64_t ret = desc[0];
    if (s->regs[R_DMACFG] & GEM_DMACFG_ADDR_64B) {
        ret |= uint64_t(desc[2]) << 32;
    }
    return ret;
}

// Works as the transmit variant does, but strips the two flag bits first: a word 0 of 0x00200002
// means buffer 0x00200000 with the wrap flag set.
uint64_t rx_desc_get_buffer(CadenceGEMState* s, const uint32_t* desc) {
    uint64_t ret = desc[0] & ~0x3u;
    if (s->regs[R_DMACFG] & GEM_DMACFG_ADDR_64B) {
        ret |= uint64_t(desc[2]) << 32;
    }
    return ret;
}

// Joins a 32-bit ring position with the upper address register of its direction. That register is
// shared by the queues of the direction. Ring positions advance as 32-bit values, so a carry out
// of the low half does not reach the upper one.
uint64_t gem_ring_addr(CadenceGEMState* s, uint32_t addr, bool rx) {
    uint64_t ret = addr;
    if (s->regs[R_DMACFG] & GEM_DMACFG_ADDR_64B) {
        ret |= uint64_t(s->regs[rx ? R_RBQPH : R_TBQPH]) << 32;
    }
    return ret;
}

// Descriptors are little-endian in guest memory whatever the host's byte order. The count must not
// exceed DESC_MAX_NUM_WORDS, the size of the local buffer.
void read_words(CadenceGEMState* s, uint64_t addr, uint32_t* words, unsigned count) {
    uint8_t raw[4 * DESC_MAX_NUM_WORDS];
    address_space_read_bytes(dma_space(s), addr, MEMTXATTRS_UNSPECIFIED, {raw, 4u * count});
    for (unsigned i = 0; i < count; i++) {
        words[i] = load_le<uint32_t>(raw + 4 * i);
    }
}

// The counterpart of read_words, with the same limit on count. The words go out in a single write.
void write_words(CadenceGEMState* s, uint64_t addr, const uint32_t* words, unsigned count) {
    uint8_t raw[4 * DESC_MAX_NUM_WORDS];
    for (unsigned i = 0; i < count; i++) {
        store_le<uint32_t>(raw + 4 * i, words[i]);
    }
    address_space_write(dma_space(s), addr, MEMTXATTRS_UNSPECIFIED, {raw, 4u * count});
}

// ---- Interrupts ----

void gem_update_int_status(CadenceGEMState* s) {
    // Drives each queue's line as a level from its status register. Queue 0 has a register of its
    // own, while queue q above it uses the entry q - 1 places after R_INT_Q1_STATUS. Masks play no
    // part here, because gem_set_isr has already applied them.
    for (unsigned i = 0; i < s->num_priority_queues; ++i) {
        const uint32_t status = i == 0 ? s->regs[R_ISR] : s->regs[R_INT_Q1_STATUS + i - 1];
        zova_set_irq(s->irq[i], status != 0);
    }
}

// Latches an event if its mask bit is clear; a set mask bit means the interrupt is disabled. A
// masked event is not remembered, so unmasking it later does not bring it up. The line itself does
// not change until gem_update_int_status runs.
void gem_set_isr(CadenceGEMState* s, unsigned q, uint32_t flag) {
    if (q == 0) {
        s->regs[R_ISR] |= flag & ~s->regs[R_IMR];
    } else {
        s->regs[R_INT_Q1_STATUS + q - 1] |= flag & ~s->regs[R_INT_Q1_MASK + q - 1];
    }
}

// ---- The PHY ----

void gem_phy_reset(CadenceGEMState* s) {
    // Zero everything first, so registers without a default below, such as 19, lose their old
    // contents. Register 1 gets a value without the link bit, which is why gem_reset calls
    // phy_update_link afterwards.
    std::fill(std::begin(s->phy_regs), std::end(s->phy_regs), 0);
    s->phy_regs[0] = 0x1140;
    s->phy_regs[1] = 0x7969;
    s->phy_regs[2] = 0x0141;
    s->phy_regs[3] = 0x0cc2;
    s->phy_regs[4] = 0x01e1;
    s->phy_regs[5] = 0xcde1;
    s->phy_regs[6] = 0x000f;
    s->phy_regs[7] = 0x2001;
    s->phy_regs[8] = 0x40e6;
    s->phy_regs[9] = 0x0300;
    s->phy_regs[10] = 0x7c00;
    s->phy_regs[15] = 0x3000;
    s->phy_regs[16] = 0x0078;
    s->phy_regs[17] = 0x7c00;
    s->phy_regs[20] = 0x0c60;
    s->phy_regs[24] = 0x4100;
    s->phy_regs[26] = 0x000a;
    s->phy_regs[27] = 0x848b;
}

// Mirrors the state of the network link into the PHY status bits. A device that has no NIC yet
// counts as link down. Starting from the reset value 0x7969, register 1 becomes 0x796d with the
// link up and 0x7949 with it down.
void phy_update_link(CadenceGEMState* s) {
    if (!s->nic || zova_get_queue(s->nic)->link_down) {
        s->phy_regs[1] &= ~(0x0004 | 0x0020);
        s->phy_regs[19] |= 0x0400;
    } else {
        s->phy_regs[1] |= 0x0004 | 0x0020;
        s->phy_regs[19] |= 0x0010 | 0x0400 | 0x0800;
    }
}

// Register 0 is the control register and has side effects; the others simply store the value. The
// caller passes a register number from a 5-bit field, which keeps it inside the 32 entries.
// Writing 0x9140 to register 0 resets the PHY, finishes negotiation and leaves 0x0140 stored,
// because the reset and negotiation bits clear themselves.
void gem_phy_write(CadenceGEMState* s, unsigned reg_num, uint16_t val) {
    if (reg_num == 0) {
        if (val & 0x8000) {
            gem_phy_reset(s);
            // The loopback bit is dropped together with the reset bit, so a write that asks for
            // both ends with loopback off.
            val &= ~(0x8000 | 0x4000);
            s->phy_loop = 0;
        }
        if (val & 0x1000) {
            val &= ~(0x1000 | 0x0200);
            s->phy_regs[1] |= 0x0020;  // negotiation completes at once
        }
        if (val & 0x4000) {
            s->phy_loop = 1;
        } else {
            s->phy_loop = 0;
        }
    }
    s->phy_regs[reg_num] = val;
}

// ---- Receive ----

void gem_get_rx_desc(CadenceGEMState* s, unsigned q) {
    const uint64_t desc_addr = gem_ring_addr(s, s->rx_desc_addr[q], true);
    // The length is taken from the current DMA configuration, so words beyond it keep whatever an
    // earlier, longer read left in the cache.
    read_words(s, desc_addr, s->rx_desc[q], gem_get_desc_len(s, true));
    // Descriptors the guest still owns mean the ring is full.
    if (s->rx_desc[q][0] & DESC_0_RX_OWNERSHIP) {
        s->regs[R_RXSTATUS] |= GEM_RXSTATUS_NOBUF;
        gem_set_isr(s, q, GEM_INT_RXUSED);
        gem_update_int_status(s);
    }
}

// The guest hands descriptors back by clearing their used bit in memory, with no register write that could
// tell the card. So a full ring does not hold frames back: each frame that arrives reads the current descriptor
// again, and when it is still in use the frame is lost, counted, and reported as the chip reports it.
bool gem_can_receive(NetClientState* nc) {
    auto* s = static_cast<CadenceGEMState*>(zova_get_nic_opaque(nc));
    return (s->regs[R_NWCTRL] & GEM_NWCTRL_RXENA) != 0;
}

// Folds the 48 address bits into a 6-bit index: index bit j is the XOR of address bits j, j + 6, j
// + 12 and so on, counting from the lowest bit of the first byte. For 01:00:5e:00:00:01 the bits
// set are 0, 17, 18, 19, 20, 22 and 40. Bits 0 and 18 cancel, as do 22 and 40, which leaves index
// bits 1, 2 and 5, or 38.
unsigned calc_mac_hash(const uint8_t* mac) {
    unsigned index = 0;
    for (int j = 0; j < 6; j++) {
        unsigned bit = 0;
        for (int i = j; i < 48; i += 6) {
            bit ^= (mac[i / 8] >> (i % 8)) & 1;
        }
        index |= bit << j;
    }
    return index;
}

// Returns a negative RxAddr value, or the index 0 to 3 of the specific address that matched. The
// tests run from the widest to the narrowest: promiscuous mode, broadcast, hash, then exact
// addresses. Since the first hit wins, an address that is in both the hash and a filter is
// reported as a hash match. The packet must hold at least six bytes, which gem_receive ensures.
int gem_mac_address_filter(CadenceGEMState* s, const uint8_t* packet) {
    static constexpr uint8_t broadcast_addr[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (s->regs[R_NWCFG] & GEM_NWCFG_PROMISC) {
        return GEM_RX_PROMISCUOUS_ACCEPT;
    }
    if (std::memcmp(packet, broadcast_addr, 6) == 0) {
        // Broadcast is decided here for good: a rejected broadcast frame does not go on to the
        // hash or the specific addresses.
        return (s->regs[R_NWCFG] & GEM_NWCFG_BCAST_REJ) ? GEM_RX_REJECT : GEM_RX_BROADCAST_ACCEPT;
    }
    const bool multicast = packet[0] & 0x01;
    if ((multicast && (s->regs[R_NWCFG] & GEM_NWCFG_MCAST_HASH)) ||
        (!multicast && (s->regs[R_NWCFG] & GEM_NWCFG_UCAST_HASH))) {
        const unsigned hash_index = calc_mac_hash(packet);
        const bool hit =
            hash_index < 32 ? (s->regs[R_HASHLO] >> hash_index) & 1 : (s->regs[R_HASHHI] >> (hash_index - 32)) & 1;
        // A miss is not a refusal, as the specific addresses below may still accept the frame.
        if (hit) {
            return multicast ? GEM_RX_MULTICAST_HASH_ACCEPT : GEM_RX_UNICAST_HASH_ACCEPT;
        }
    }
    // The specific addresses, the last first.
    for (int i = 3; i >= 0; i--) {
        if (!s->sar_active[i]) {
            continue;
        }
        // Each filter takes two consecutive registers, hence the stride of two. The first address
        // byte is the lowest byte of the low register.
        const uint32_t lo = s->regs[R_SPADDR1LO + 2 * i];
        const uint32_t hi = s->regs[R_SPADDR1HI + 2 * i];
        const uint8_t addr[6] = {uint8_t(lo),       uint8_t(lo >> 8), uint8_t(lo >> 16),
                                 uint8_t(lo >> 24), uint8_t(hi),      uint8_t(hi >> 8)};
        if (std::memcmp(packet, addr, 6) == 0) {
            return GEM_RX_SAR_ACCEPT + i;
        }
    }
    return GEM_RX_REJECT;
}

// A frame byte for screening: bytes past what was received compare as zero.
uint8_t frame_byte(const uint8_t* frame, size_t size, size_t at) { return at < size ? frame[at] : 0; }

// Picks a receive queue from the frame's contents. Type 1 screeners are tried before type 2, in
// index order, and the first match decides. Within a screener every enabled comparison has to
// agree, and one with nothing enabled does not match at all. With no match the frame goes to queue
// 0. The result is a raw 4-bit field that can exceed the configured queues, so the caller checks
// it.
unsigned get_queue_from_screen(CadenceGEMState* s, const uint8_t* rxbuf, size_t size) {
    for (unsigned i = 0; i < s->num_type1_screeners; i++) {
        const uint32_t reg = s->regs[R_SCREENING_TYPE1_REG0 + i];
        bool matched = false;
        bool mismatched = false;
        // Offset 14 + 22 is the UDP destination port behind an Ethernet header and a 20-byte IPv4
        // header; the protocol itself is not checked. A register value of 0x20050002 therefore
        // sends port 0x50, which is 80, to queue 2.
        if (reg & GEM_ST1R_UDP_PORT_MATCH_ENABLE) {
            const uint16_t udp_port =
                uint16_t(frame_byte(rxbuf, size, 14 + 22) << 8 | frame_byte(rxbuf, size, 14 + 23));
            if (udp_port == ((reg >> GEM_ST1R_UDP_PORT_MATCH_SHIFT) & GEM_ST1R_UDP_PORT_MATCH_WIDTH)) {
                matched = true;
            } else {
                mismatched = true;
            }
        }
        if (reg & GEM_ST1R_DSTC_ENABLE) {
            // The byte after the IP version and header length: the whole type-of-service byte
            // takes part in the comparison.
            const uint8_t dscp = frame_byte(rxbuf, size, 14 + 1);
            if (dscp == ((reg >> GEM_ST1R_DSTC_MATCH_SHIFT) & GEM_ST1R_DSTC_MATCH_WIDTH)) {
                matched = true;
            } else {
                mismatched = true;
            }
        }
        if (matched && !mismatched) {
            return reg & GEM_ST1R_QUEUE_WIDTH;
        }
    }
    for (unsigned i = 0; i < s->num_type2_screeners; i++) {
        const uint32_t reg = s->regs[R_SCREENING_TYPE2_REG0 + i];
        bool matched = false;
        bool mismatched = false;
        if (reg & GEM_ST2R_ETHERTYPE_ENABLE) {
            const uint16_t type = uint16_t(frame_byte(rxbuf, size, 12) << 8 | frame_byte(rxbuf, size, 13));
            const unsigned et_idx = (reg >> GEM_ST2R_ETHERTYPE_INDEX_SHIFT) & GEM_ST2R_ETHERTYPE_INDEX_WIDTH;
            if (et_idx > s->num_type2_screeners) {
                log_guest_error("Out of range ethertype register index: %d\n", int(et_idx));
                return 0;
            }
            // The full register is compared with a 16-bit type, so a value with bits set above bit
            // 15 matches no frame.
            if (type == s->regs[R_SCREENING_TYPE2_ETHERTYPE_REG0 + et_idx]) {
                matched = true;
            } else {
                mismatched = true;
            }
        }
        // Three compare slots.
        for (unsigned j = 0; j < 3; j++) {
            const uint32_t enable = GEM_ST2R_COMPARE_A_ENABLE << (GEM_ST2R_STEP * j);
            if (!(reg & enable)) {
                continue;
            }
            const unsigned cr_idx = (reg >> (GEM_ST2R_COMPARE_A_SHIFT + GEM_ST2R_STEP * j)) & GEM_ST2R_COMPARE_WIDTH;
            if (cr_idx > s->num_type2_screeners) {
                log_guest_error("Out of range compare register index: %d\n", int(cr_idx));
                return 0;
            }
            // Each comparator is a pair of registers: the first holds the value in its upper half
            // and the mask in its lower half, the second holds the offset and its base.
            const uint32_t cr0 = s->regs[R_TYPE2_COMPARE_0_WORD_0 + cr_idx * 2];
            const uint32_t cr1 = s->regs[R_TYPE2_COMPARE_0_WORD_0 + cr_idx * 2 + 1];
            // The seven low bits are an offset from the base chosen below: start of the frame,
            // after the Ethernet header (14), after a 20-byte IPv4 header (34), or after an 8-byte
            // UDP header as well (42). With 0x102 the base is 34 and the offset 2, giving 36, the
            // UDP destination port.
            size_t offset = cr1 & 0x7f;
            switch ((cr1 >> 7) & 3) {
            case 0: break;
            case 1: offset += 14; break;
            case 2: offset += 34; break;
            case 3:
                log_unimp("TCP compare offsetsunimplemented - assuming UDP\n");
                offset += 42;
                break;
            }
            const uint16_t rx_cmp =
                uint16_t(frame_byte(rxbuf, size, offset) << 8 | frame_byte(rxbuf, size, offset + 1));
            const uint16_t mask = uint16_t(cr0);
            const uint16_t value = uint16_t(cr0 >> 16);
            // Just the bits set in the mask count. A first register of 0x0035ffff requires exactly
            // 0x0035, and a mask of zero matches any frame.
            if (((rx_cmp ^ value) & mask) == 0) {
                matched = true;
            } else {
                mismatched = true;
            }
        }
        if (matched && !mismatched) {
            return reg & GEM_ST2R_QUEUE_WIDTH;
        }
    }
    return 0;
}

// Largest frame accepted in the given direction. Jumbo mode takes the guest's register in both
// directions, cut down to the configured maximum. That cap is what keeps the result within the
// packet buffers. Otherwise the limit is 1518 bytes, or 1538 for receive when that option is set.
uint32_t gem_get_max_buf_len(CadenceGEMState* s, bool tx) {
    uint32_t size;
    if (s->regs[R_NWCFG] & GEM_NWCFG_JUMBO_FRAME) {
        size = s->regs[R_JUMBO_MAX_LEN];
        if (size > s->jumbo_max_len) {
            size = s->jumbo_max_len;
            log_guest_error("GEM_JUMBO_MAX_LEN reg cannot be greater than 0x%x\n", unsigned(s->jumbo_max_len));
        }
    } else if (tx) {
        size = 1518;
    } else {
        size = (s->regs[R_NWCFG] & GEM_NWCFG_RCV_1538) ? 1538 : 1518;
    }
    return size;
}

// The statistics registers of one direction. The octet count is 64 bits wide, its high word in the first register.
struct GemStatsRegs {
    GemReg octets_high;
    GemReg octets_low;
    GemReg frames;
    GemReg broadcast;
    GemReg multicast;
    GemReg size_64;  ///< The first of seven size bins: 64 bytes or less, up to 127, ..., up to 1518, and larger.
};

// These two tables are the whole difference between receive and transmit statistics, which lets
// gem_update_stats serve both.
constexpr GemStatsRegs gem_rx_stats{R_OCTRXLO, R_OCTRXHI, R_RXCNT, R_RXBROADCNT, R_RXMULTICNT, R_RX64CNT};
constexpr GemStatsRegs gem_tx_stats{R_OCTTXLO, R_OCTTXHI, R_TXCNT, R_TXBCNT, R_TXMCNT, R_TX64CNT};

void gem_update_stats(CadenceGEMState* s, const GemStatsRegs& r, const uint8_t* packet, unsigned bytes) {
    // The count is assembled from two registers, increased and split again so that a carry reaches
    // the high word: a low word of 0xffffffff plus 64 bytes leaves 0x3f there and raises the high
    // word by one.
    uint64_t octets = uint64_t(s->regs[r.octets_high]) << 32 | s->regs[r.octets_low];
    octets += bytes;
    s->regs[r.octets_high] = uint32_t(octets >> 32);
    s->regs[r.octets_low] = uint32_t(octets);
    s->regs[r.frames]++;
    static constexpr uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (std::memcmp(packet, broadcast, 6) == 0) {
        s->regs[r.broadcast]++;
    }
    if (packet[0] == 0x01) {
        s->regs[r.multicast]++;
    }
    // The seven bins are consecutive registers, so the bin number is added to the first one. A
    // 64-byte frame falls in bin 0, 65 bytes in bin 1, 1518 in bin 5 and 1519 in bin 6.
    const unsigned bin = bytes <= 64    ? 0
                         : bytes < 128  ? 1
                         : bytes < 256  ? 2
                         : bytes < 512  ? 3
                         : bytes < 1024 ? 4
                         : bytes < 1519 ? 5
                                        : 6;
    s->regs[r.size_64 + bin]++;
}

void gem_receive_updatestats(CadenceGEMState* s, const uint8_t* packet, unsigned bytes) {
    gem_update_stats(s, gem_rx_stats, packet, bytes);
}

void gem_transmit_updatestats(CadenceGEMState* s, const uint8_t* packet, unsigned bytes) {
    gem_update_stats(s, gem_tx_stats, packet, bytes);
}

// Register that holds a queue's ring start, used when a descriptor with the wrap flag sends the
// ring back. Queue 0 has its own register and the further queues follow one another in a block.
uint32_t gem_rx_queue_base_reg(unsigned q) { return q == 0 ? R_RXQBASE : R_RECEIVE_Q1_PTR + q - 1; }
uint32_t gem_tx_queue_base_reg(unsigned q) { return q == 0 ? R_TXQBASE : R_TRANSMIT_Q1_PTR + q - 1; }

// Takes one frame from the network into guest memory: address filter, length checks, CRC, queue
// choice, then one pass of the copy loop per descriptor. A frame refused by the filter, or lost
// because the ring is full, is reported with its full size as if taken, whereas -1 is returned
// where a later check fails.
ssize_t gem_receive(NetClientState* nc, const uint8_t* buf, size_t size) {
    auto* s = static_cast<CadenceGEMState*>(zova_get_nic_opaque(nc));
    uint8_t rxbuf[60];
    if (size < 6) {
        // Too short to carry an address: taken as one the filter refuses.
        return ssize_t(size);
    }
    const int maf = gem_mac_address_filter(s, buf);
    if (maf == GEM_RX_REJECT) {
        return ssize_t(size);
    }
    // Length-field frames longer than they say are discarded.
    if ((s->regs[R_NWCFG] & GEM_NWCFG_LERR_DISC) && size >= 14) {
        // Values below 0x600 are lengths, while those from there up are EtherTypes such as 0x0800,
        // which this check lets through.
        const unsigned type_len = unsigned(buf[12]) << 8 | buf[13];
        if (type_len < 0x600 && size > type_len) {
            return -1;
        }
    }
    uint32_t rxbufsize = ((s->regs[R_DMACFG] & GEM_DMACFG_RBUFSZ_M) >> GEM_DMACFG_RBUFSZ_S) * GEM_DMACFG_RBUFSZ_MUL;
    // A size field of zero would make each chunk empty and the copy loop below would never end, so
    // one unit of 64 bytes is the minimum.
    rxbufsize = std::max(rxbufsize, GEM_DMACFG_RBUFSZ_MUL);
    const uint8_t* rxbuf_ptr = buf;
    size_t bytes_to_copy;
    // The length used for the size check, the last descriptor and the statistics, while
    // bytes_to_copy counts what DMA still has to move.
    size_t image = size;
    if (s->regs[R_NWCFG] & GEM_NWCFG_STRIP_FCS) {
        bytes_to_copy = size;
        image = std::max<size_t>(size, 60);
    } else {
        // The frame, padded to the minimum, then its CRC.
        const size_t cut = std::min<size_t>(size, MAX_FRAME_SIZE - 4);
        // The cut above leaves four bytes for the CRC within MAX_FRAME_SIZE. A 42-byte frame is
        // filled up with zeros to 60 bytes here and becomes 64 once the CRC is added.
        if (cut < sizeof rxbuf) {
            std::memcpy(rxbuf, buf, cut);
            std::memset(rxbuf + cut, 0, sizeof rxbuf - cut);
            image = sizeof rxbuf;
            std::memcpy(s->rx_packet, rxbuf, image);
        } else {
            image = cut;
            std::memcpy(s->rx_packet, buf, image);
        }
        // The CRC covers the padding, so it has to be computed after the frame is filled up.
        // Ethernet sends it with the low byte first, hence the shifts below.
        const uint32_t crc = uint32_t(crc32(0, s->rx_packet, unsigned(image)));
        for (int i = 0; i < 4; i++) {
            s->rx_packet[image + i] = uint8_t(crc >> (8 * i));
        }
        image += 4;
        bytes_to_copy = image;
        rxbuf_ptr = s->rx_packet;
    }
    // Screening looks at the frame as it arrived, without padding or CRC; frame_byte supplies
    // zeros for what lies past its end.
    unsigned q = get_queue_from_screen(s, buf, size);
    // A screener may name a queue the device does not have; the frame then goes to the first.
    if (q >= s->num_priority_queues) {
        q = 0;
    }

    if (image > gem_get_max_buf_len(s, false)) {
        log_guest_error("rx frame too long\n");
        gem_set_isr(s, q, GEM_INT_AMBA_ERR);
        return -1;
    }
    trace_cadence_gem_receive(size, q);
    // A cached descriptor that was free is used as it stands, and one marked used is read again in
    // case the guest has released it since. If it is still used, gem_get_rx_desc has already
    // raised the "no buffer" status, so just the count of lost frames is left to do.
    if (s->rx_desc[q][0] & DESC_0_RX_OWNERSHIP) {
        gem_get_rx_desc(s, q);
        if (s->rx_desc[q][0] & DESC_0_RX_OWNERSHIP) {
            s->regs[R_RXRESERR]++;
            return ssize_t(size);
        }
    }
    bool first_desc = true;
    while (bytes_to_copy) {
        // The frame goes to the selected queue alone: a free descriptor in another queue does not make room.
        if (!gem_can_receive(nc) || (s->rx_desc[q][0] & DESC_0_RX_OWNERSHIP)) {
            return -1;
        }
        // With 128-byte buffers, a 304-byte image takes three descriptors of 128, 128 and 48
        // bytes. The first carries the start flag, and the third the end flag together with the
        // total length 304.
        const size_t chunk = std::min<size_t>(bytes_to_copy, rxbufsize);
        const uint64_t buffer = rx_desc_get_buffer(s, s->rx_desc[q]);
        address_space_write(dma_space(s),
                            buffer + ((s->regs[R_NWCFG] & GEM_NWCFG_BUFF_OFST_M) >> GEM_NWCFG_BUFF_OFST_S),
                            MEMTXATTRS_UNSPECIFIED, {rxbuf_ptr, chunk});
        rxbuf_ptr += chunk;
        bytes_to_copy -= chunk;

        uint32_t* desc = s->rx_desc[q];
        // The guest's old contents of word 1 go first, since the flags below are merged in with
        // OR.
        desc[1] = 0;
        if (first_desc) {
            desc[1] |= DESC_1_RX_SOF;
            first_desc = false;
        }
        if (bytes_to_copy == 0) {
            desc[1] |= DESC_1_RX_EOF | (uint32_t(image) & DESC_1_LENGTH);
        }
        switch (maf) {
        case GEM_RX_PROMISCUOUS_ACCEPT: break;
        case GEM_RX_BROADCAST_ACCEPT: desc[1] |= R_DESC_1_RX_BROADCAST; break;
        case GEM_RX_UNICAST_HASH_ACCEPT: desc[1] |= R_DESC_1_RX_UNICAST_HASH; break;
        case GEM_RX_MULTICAST_HASH_ACCEPT: desc[1] |= R_DESC_1_RX_MULTICAST_HASH; break;
        case GEM_RX_REJECT: break;
        // A match on a specific address gives a result of 0 to 3: filter 2 sets bit 27 and places
        // 2 at bit 25, which makes 0x0c000000.
        default: desc[1] |= R_DESC_1_RX_SAR_MATCH | uint32_t(maf) << R_DESC_1_RX_SAR_SHIFT; break;
        }
        // The data is already in the buffer when the descriptor is marked used and written back.
        // The other order would let the guest see a finished descriptor before its data.
        desc[0] |= DESC_0_RX_OWNERSHIP;
        write_words(s, gem_ring_addr(s, s->rx_desc_addr[q], true), desc, gem_get_desc_len(s, true));
        // The wrap flag sits in the cached word 0 and marks the last descriptor of the ring, so
        // the next position comes from the base register instead of the following address.
        if (desc[0] & DESC_0_RX_WRAP) {
            s->rx_desc_addr[q] = s->regs[gem_rx_queue_base_reg(q)];
        } else {
            s->rx_desc_addr[q] += 4 * gem_get_desc_len(s, true);
        }
        // Loads the next descriptor at once, because the loop condition and the next frame both
        // look at the cached copy. If that descriptor is used, the "no buffer" status is raised
        // now, even when the present frame fitted completely.
        gem_get_rx_desc(s, q);
    }
    gem_receive_updatestats(s, buf, unsigned(image));
    s->regs[R_RXSTATUS] |= GEM_RXSTATUS_FRMRCVD;
    gem_set_isr(s, q, GEM_INT_RXCMPL);
    gem_update_int_status(s);
    return ssize_t(image);
}

// ---- Transmit ----

void gem_transmit(CadenceGEMState* s) {
    // Walks the queues from the highest number to the lowest, sending frames until a used or empty
    // descriptor, an oversized frame or the step limit ends the queue. A frame may be spread over
    // several descriptors and goes out when the one marked last is reached.
    if (!(s->regs[R_NWCTRL] & GEM_NWCTRL_TXENA)) {
        return;
    }
    for (int q = s->num_priority_queues - 1; q >= 0; q--) {
        // A local position: the queue's stored address moves on just when a frame is complete. A
        // walk that stops in the middle of a frame therefore starts again at that frame's first
        // descriptor next time.
        uint32_t packet_desc_addr = s->tx_desc_addr[q];
        uint32_t first_desc_addr = packet_desc_addr;
        size_t total_bytes = 0;
        for (int n = 0; n < MAX_TX_DESCRIPTORS; n++) {
            if (!(s->regs[R_NWCTRL] & GEM_NWCTRL_TXENA)) {
                return;
            }
            uint32_t desc[DESC_MAX_NUM_WORDS];
            const unsigned desc_len = gem_get_desc_len(s, false);
            read_words(s, gem_ring_addr(s, packet_desc_addr, false), desc, desc_len);
            // A used descriptor is the normal end of the ring's pending work. The status bit is
            // set for any queue, but the interrupt is raised for queue 0 alone.
            if (desc[1] & DESC_1_USED) {
                s->regs[R_TXSTATUS] |= GEM_TXSTATUS_USED;
                if (q == 0) {
                    gem_set_isr(s, 0, GEM_INT_TXUSED);
                }
                gem_update_int_status(s);
                break;
            }
            const uint32_t length = desc[1] & DESC_1_LENGTH;
            // A descriptor without an address or a length ends this queue's walk with no status
            // change and no write-back.
            if (tx_desc_get_buffer(s, desc) == 0 || length == 0) {
                break;
            }
            // Room left in the frame: with a limit of 1518 and 1000 bytes gathered, the next piece
            // may hold up to 518. The limit stays within tx_packet because gem_realize bounds
            // jumbo_max_len.
            const size_t space = gem_get_max_buf_len(s, true) - total_bytes;
            if (length > space) {
                log_guest_error("TX descriptor @ 0x%lx too large: size 0x%x space 0x%zx\n",
                                static_cast<unsigned long>(packet_desc_addr), unsigned(length), space);
                gem_set_isr(s, q, GEM_INT_AMBA_ERR);
                gem_update_int_status(s);
                break;
            }
            address_space_read_bytes(dma_space(s), tx_desc_get_buffer(s, desc), MEMTXATTRS_UNSPECIFIED,
                                     {s->tx_packet.data() + total_bytes, length});
            total_bytes += length;

            if (desc[1] & DESC_1_TX_LAST) {
                // Only the frame's first descriptor is given back.
                uint32_t first[DESC_MAX_NUM_WORDS];
                read_words(s, gem_ring_addr(s, first_desc_addr, false), first, DESC_MAX_NUM_WORDS);
                first[1] |= DESC_1_USED;
                write_words(s, gem_ring_addr(s, first_desc_addr, false), first, DESC_MAX_NUM_WORDS);
                // The wrap flag is taken from the last descriptor of the frame, as that is the one
                // the next frame follows.
                if (desc[1] & DESC_1_TX_WRAP) {
                    s->tx_desc_addr[q] = s->regs[gem_tx_queue_base_reg(unsigned(q))];
                } else {
                    s->tx_desc_addr[q] = packet_desc_addr + 4 * desc_len;
                }
                s->regs[R_TXSTATUS] |= GEM_TXSTATUS_TXCMPL;
                gem_set_isr(s, unsigned(q), GEM_INT_TXCMPL);
                gem_update_int_status(s);
                if (s->regs[R_DMACFG] & GEM_DMACFG_TXCSUM_OFFL) {
                    // Works on the gathered frame in place, so it must run after the last piece
                    // has been copied and before the frame is handed on.
                    net_checksum_calculate(s->tx_packet.data(), total_bytes, CSUM_ALL);
                }
                gem_transmit_updatestats(s, s->tx_packet.data(), unsigned(total_bytes));
                trace_cadence_gem_transmit(unsigned(total_bytes), q);
                if (s->phy_loop || (s->regs[R_NWCTRL] & GEM_NWCTRL_LOCALLOOP)) {
                    zova_receive_packet(zova_get_queue(s->nic), s->tx_packet.data(), total_bytes);
                } else {
                    zova_send_packet(zova_get_queue(s->nic), s->tx_packet.data(), total_bytes);
                }
                total_bytes = 0;
            }
            if (desc[1] & DESC_1_TX_WRAP) {
                packet_desc_addr = s->regs[gem_tx_queue_base_reg(unsigned(q))];
            } else {
                packet_desc_addr += 4 * desc_len;
            }
            // Zero here means a frame has just been finished, so the next descriptor starts a new
            // one. While pieces are still being gathered, first_desc_addr has to keep pointing at
            // the start.
            if (total_bytes == 0) {
                first_desc_addr = packet_desc_addr;
            }
        }
    }
}

// ---- Registers ----

void gem_init_register_masks(CadenceGEMState* s) {
    // Fills the four access masks. The loops run over the queues beyond the first and subtract one
    // from an unsigned count, so the count must be at least one; gem_realize checks this before
    // calling. Registers without an entry are plain read and write.
    std::fill(std::begin(s->regs_ro), std::end(s->regs_ro), 0);
    s->regs_ro[R_NWCTRL] = 0xfff80000;
    s->regs_ro[R_NWSTATUS] = 0xffffffff;
    s->regs_ro[R_DMACFG] = 0x8e00f000;
    s->regs_ro[R_TXSTATUS] = 0xfffffe08;
    s->regs_ro[R_RXQBASE] = 0x00000003;
    s->regs_ro[R_TXQBASE] = 0x00000003;
    s->regs_ro[R_RXSTATUS] = 0xfffffff0;
    // Writes cannot change the interrupt status, which is cleared by reading it instead. The mask
    // register is likewise read-only and changes through the enable and disable registers.
    s->regs_ro[R_ISR] = 0xffffffff;
    s->regs_ro[R_IMR] = 0xffffffff;
    s->regs_ro[R_MODID] = 0xffffffff;
    for (unsigned i = 0; i < unsigned(s->num_priority_queues) - 1; i++) {
        s->regs_ro[R_INT_Q1_STATUS + i] = 0xffffffff;
        s->regs_ro[R_INT_Q1_ENABLE + i] = 0xfffff319;
        s->regs_ro[R_INT_Q1_DISABLE + i] = 0xfffff319;
        s->regs_ro[R_INT_Q1_MASK + i] = 0xffffffff;
    }
    std::fill(std::begin(s->regs_rtc), std::end(s->regs_rtc), 0);
    s->regs_rtc[R_ISR] = 0xffffffff;
    for (unsigned i = 0; i < unsigned(s->num_priority_queues) - 1; i++) {
        s->regs_rtc[R_INT_Q1_STATUS + i] = 0x00000ce6;
    }
    std::fill(std::begin(s->regs_w1c), std::end(s->regs_w1c), 0);
    // The transmit and receive status bits are cleared by writing ones, as gem_write carries out.
    s->regs_w1c[R_TXSTATUS] = 0x000001f7;
    s->regs_w1c[R_RXSTATUS] = 0x0000000f;
    std::fill(std::begin(s->regs_wo), std::end(s->regs_wo), 0);
    // The transmit start bit is among these, so it reads back as zero after a write.
    s->regs_wo[R_NWCTRL] = 0x00073e60;
    s->regs_wo[R_IER] = 0x07ffffff;
    s->regs_wo[R_IDR] = 0x07ffffff;
    for (unsigned i = 0; i < unsigned(s->num_priority_queues) - 1; i++) {
        s->regs_wo[R_INT_Q1_ENABLE + i] = 0x00000ce6;
        s->regs_wo[R_INT_Q1_DISABLE + i] = 0x00000ce6;
    }
}

// Puts registers and PHY back to their defaults and then brings the interrupt lines in step with
// the cleared status. Queue 0 starts with its interrupts masked.
void gem_reset(CadenceGEMState* s) {
    std::fill(std::begin(s->regs), std::end(s->regs), 0);
    s->regs[R_NWCFG] = 0x00080000;
    s->regs[R_NWSTATUS] = 0x00000006;
    s->regs[R_DMACFG] = 0x00020784;
    s->regs[R_IMR] = 0x07ffffff;
    s->regs[R_TXPAUSE] = 0x0000ffff;
    s->regs[R_TXPARTIALSF] = 0x000003ff;
    s->regs[R_RXPARTIALSF] = 0x000003ff;
    s->regs[R_MODID] = s->revision;
    s->regs[R_DESCONF] = 0x02d00111;
    s->regs[R_DESCONF2] = 0x2ab10000 | s->jumbo_max_len;
    s->regs[R_DESCONF5] = 0x002f2045;
    s->regs[R_DESCONF6] = 0x00800000;
    s->regs[R_INT_Q1_MASK] = INT_Q1_MASK_RESET;
    s->regs[R_JUMBO_MAX_LEN] = s->jumbo_max_len;
    if (s->num_priority_queues > 1) {
        // Bits 1 upwards announce the additional queues: with three queues the mask is (8 - 1)
        // without bit 0, which is 6.
        const uint32_t queues_mask = ((1u << s->num_priority_queues) - 1) & ~1u;
        s->regs[R_DESCONF6] |= queues_mask;
    }
    const uint8_t* a = s->conf.macaddr.a.data();
    // The configured address appears in the first filter's registers: 52:54:00:12:34:56 gives
    // 0x12005452 and 0x5634. The filter is still inactive after a reset, until the guest writes
    // the high half.
    s->regs[R_SPADDR1LO] = load_le<uint32_t>(a);
    s->regs[R_SPADDR1HI] = uint32_t(a[4]) | uint32_t(a[5]) << 8;
    std::fill(std::begin(s->sar_active), std::end(s->sar_active), false);
    gem_phy_reset(s);
    phy_update_link(s);
    gem_update_int_status(s);
}

void gem_dev_reset(Device* dev) { gem_reset(static_cast<CadenceGEMState*>(dev)); }

uint16_t gem_phy_read(CadenceGEMState* s, unsigned reg_num) { return s->phy_regs[reg_num]; }

// Returns the stored value, with three adjustments: a PHY access is carried out at this point,
// write-only bits are hidden, and clear-on-read bits are cleared after the value has been taken.
// Offsets past the array read as zero.
uint64_t gem_read(CadenceGEMState* s, hwaddr offset, unsigned) {
    offset >>= 2;
    if (offset >= CADENCE_GEM_MAXREG) {
        return 0;
    }
    uint32_t retval = s->regs[offset];
    switch (offset) {
    case R_ISR: break;
    case R_PHYMNTNC:
        // The earlier write just stored the request, and the PHY register is fetched now. For PHY
        // address 0 and register 1, a stored 0x20040000 reads as 0x2004796d once the link is up.
        // Another PHY address yields 0xffff in the low half.
        if (retval & GEM_PHYMNTNC_OP_R) {
            const unsigned phy_addr = (retval & GEM_PHYMNTNC_ADDR) >> GEM_PHYMNTNC_ADDR_SHIFT;
            const unsigned reg_num = (retval & GEM_PHYMNTNC_REG) >> GEM_PHYMNTNC_REG_SHIFT;
            retval &= 0xffff0000;
            retval |= phy_addr == s->phy_addr ? gem_phy_read(s, reg_num) : 0xffff;
        }
        break;
    default: break;
    }
    // Write-only bits read as zero, and clear-on-read bits go.
    retval &= ~s->regs_wo[offset];
    s->regs[offset] &= ~s->regs_rtc[offset];
    // Reading a status register may have cleared its last bit, and the line has to drop with it.
    gem_update_int_status(s);
    return retval;
}

// Merges the value into the register according to its masks and then runs the side effects. The
// switch sees val with the read-only bits already removed, so enable and disable writes touch just
// the permitted mask bits.
void gem_write(CadenceGEMState* s, hwaddr offset, uint64_t val64, unsigned) {
    offset >>= 2;
    if (offset >= CADENCE_GEM_MAXREG) {
        return;
    }
    uint32_t val = uint32_t(val64);
    val &= ~s->regs_ro[offset];
    // Read-only and write-one-to-clear bits keep their old state at first, and the ones written
    // are then removed. With 0x21 in the transmit status, writing 0x20 leaves 0x01.
    const uint32_t readonly = s->regs[offset] & (s->regs_ro[offset] | s->regs_w1c[offset]);
    s->regs[offset] = readonly | (val & ~s->regs_w1c[offset]);
    s->regs[offset] &= ~(val & s->regs_w1c[offset]);

    switch (offset) {
    case R_NWCTRL:
        // The descriptors are read before the queued frames are flushed further down, so those
        // frames find the current state of the ring.
        if (val & GEM_NWCTRL_RXENA) {
            for (unsigned i = 0; i < s->num_priority_queues; ++i) {
                gem_get_rx_desc(s, i);
            }
        }
        if ((val & GEM_NWCTRL_TXSTART) && (s->regs[R_NWCTRL] & GEM_NWCTRL_TXENA)) {
            gem_transmit(s);
        }
        // Switching the transmitter off rewinds each queue to the start of its ring, so the next
        // start begins at the base address.
        if (!(val & GEM_NWCTRL_TXENA)) {
            for (unsigned i = 0; i < s->num_priority_queues; i++) {
                s->tx_desc_addr[i] = s->regs[gem_tx_queue_base_reg(i)];
            }
        }
        if (gem_can_receive(zova_get_queue(s->nic))) {
            zova_flush_queued_packets(zova_get_queue(s->nic));
        }
        break;
    case R_TXSTATUS:
    case R_RXSTATUS: gem_update_int_status(s); break;
    // Moves the current position at once, but the cached descriptor stays as it is until
    // gem_get_rx_desc runs, for instance when receive is enabled.
    case R_RXQBASE: s->rx_desc_addr[0] = val; break;
    // Seven registers serve queues 1 to 7, whatever number is configured; the arrays hold eight
    // entries, so the index stays in range.
    case R_RECEIVE_Q1_PTR ... R_RECEIVE_Q1_PTR + 6: s->rx_desc_addr[offset - R_RECEIVE_Q1_PTR + 1] = val; break;
    case R_TXQBASE: s->tx_desc_addr[0] = val; break;
    case R_TRANSMIT_Q1_PTR ... R_TRANSMIT_Q1_PTR + 6: s->tx_desc_addr[offset - R_TRANSMIT_Q1_PTR + 1] = val; break;
    case R_IER:
        // A one in the enable register clears the mask bit, and a one in the disable register sets
        // it. Bits already latched in the status are unaffected either way.
        s->regs[R_IMR] &= ~val;
        gem_update_int_status(s);
        break;
    case R_JUMBO_MAX_LEN: s->regs[R_JUMBO_MAX_LEN] = val & MAX_JUMBO_FRAME_SIZE_MASK; break;
    case R_INT_Q1_ENABLE ... R_INT_Q1_ENABLE + 6:
        s->regs[R_INT_Q1_MASK + offset - R_INT_Q1_ENABLE] &= ~val;
        gem_update_int_status(s);
        break;
    case R_IDR:
        s->regs[R_IMR] |= val;
        gem_update_int_status(s);
        break;
    case R_INT_Q1_DISABLE ... R_INT_Q1_DISABLE + 6:
        s->regs[R_INT_Q1_MASK + offset - R_INT_Q1_DISABLE] |= val;
        gem_update_int_status(s);
        break;
    case R_SPADDR1LO:
    case R_SPADDR1LO + 2:
    case R_SPADDR1LO + 4:
    // A half-written address must not match, so the filter is off from the low half until the high
    // half arrives. Software therefore writes low first, then high.
    case R_SPADDR1LO + 6: s->sar_active[(offset - R_SPADDR1LO) / 2] = false; break;
    case R_SPADDR1HI:
    case R_SPADDR1HI + 2:
    case R_SPADDR1HI + 4:
    case R_SPADDR1HI + 6: s->sar_active[(offset - R_SPADDR1HI) / 2] = true; break;
    case R_PHYMNTNC:
        // A write operation goes to the PHY right away, while a read is left for gem_read to
        // complete.
        if (val & GEM_PHYMNTNC_OP_W) {
            const unsigned phy_addr = (val & GEM_PHYMNTNC_ADDR) >> GEM_PHYMNTNC_ADDR_SHIFT;
            const unsigned reg_num = (val & GEM_PHYMNTNC_REG) >> GEM_PHYMNTNC_REG_SHIFT;
            if (phy_addr == s->phy_addr) {
                gem_phy_write(s, reg_num, uint16_t(val));
            }
        }
        break;
    default: break;
    }
}

constexpr MemoryRegionOps gem_ops{
    .read = hook<gem_read>,
    .write = hook<gem_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

// Called by the network layer when the link changes. It updates the PHY bits that the guest polls.
void gem_set_link(NetClientState* nc) {
    auto* s = static_cast<CadenceGEMState*>(zova_get_nic_opaque(nc));
    phy_update_link(s);
    gem_update_int_status(s);
}

constexpr NetClientInfo net_gem_info{
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = gem_receive,
    .can_receive = gem_can_receive,
    .link_status_changed = gem_set_link,
};

// Checks the properties before anything depends on them: the queue count bounds the interrupt
// array and the mask loops. The masks are built again here, since gem_init ran with the default
// count.
void gem_realize(CadenceGEMState* s, Error** errp) {
    if (s->dma_mr) {
        address_space_setup(&s->dma_as, s->dma_mr, "dma");
    }
    if (s->num_priority_queues == 0 || s->num_priority_queues > MAX_PRIORITY_QUEUES) {
        error_set_msg(errp, "Invalid num-priority-queues value: %x", unsigned(s->num_priority_queues));
        return;
    }
    if (s->num_type1_screeners > MAX_TYPE1_SCREENERS) {
        error_set_msg(errp, "Invalid num-type1-screeners value: %x", unsigned(s->num_type1_screeners));
        return;
    }
    if (s->num_type2_screeners > MAX_TYPE2_SCREENERS) {
        error_set_msg(errp, "Invalid num-type2-screeners value: %x", unsigned(s->num_type2_screeners));
        return;
    }
    for (unsigned i = 0; i < s->num_priority_queues; ++i) {
        sysbus_init_irq(s, &s->irq[i]);
    }
    gem_init_register_masks(s);
    zova_macaddr_default_if_unset(&s->conf.macaddr);
    s->nic = zova_new_nic<NICState>(&net_gem_info, &s->conf, object_get_typename(s), DEVICE(s)->id.c_str(), s);
    // The packet buffers hold MAX_FRAME_SIZE bytes, so a larger limit would let frames run past
    // them. The NIC exists already at this point and has to be removed before the error returns.
    if (s->jumbo_max_len > MAX_FRAME_SIZE) {
        error_set_msg(errp, "jumbo-max-len is greater than %d", int(MAX_FRAME_SIZE));
        zova_del_nic(s->nic);
        s->nic = nullptr;
        return;
    }
}

// The address space is taken down under the same condition that gem_realize set it up.
void gem_unrealize(CadenceGEMState* s) {
    zova_clear_nic(s->nic);
    if (s->dma_mr) {
        address_space_teardown(&s->dma_as);
    }
}

// Runs before the properties are applied, so these masks cover the default single queue. The
// register window is as large as the register array.
void gem_init(CadenceGEMState* s) {
    gem_init_register_masks(s);
    memory_region_init_with_ops(&s->iomem, s, &gem_ops, s, "enet", sizeof(s->regs));
    sysbus_init_mmio(s, &s->iomem);
}

int gem_post_load(CadenceGEMState* s, int) {
    // Clear-on-read and the other masks depend on the number of queues, which the stream does not carry.
    gem_init_register_masks(s);
    // The cached receive descriptors are not in the stream: read each queue's current one again, without the
    // status that a refresh raises, which the stream already holds.
    for (unsigned q = 0; q < s->num_priority_queues; q++) {
        read_words(s, gem_ring_addr(s, s->rx_desc_addr[q], true), s->rx_desc[q], gem_get_desc_len(s, true));
    }
    // The interrupt lines are not in the stream either, and are driven again from the restored
    // status registers.
    gem_update_int_status(s);
    return 0;
}

// The address halves and activity flags of the filters are both needed: the registers alone do not
// tell whether a filter is active.
constexpr VMStateField gem_fields[] = {
    VMSTATE(CadenceGEMState, regs),         VMSTATE(CadenceGEMState, phy_regs),
    VMSTATE(CadenceGEMState, phy_loop),     VMSTATE(CadenceGEMState, rx_desc_addr),
    VMSTATE(CadenceGEMState, tx_desc_addr), VMSTATE(CadenceGEMState, sar_active),
};

constexpr VMStateDescription vmstate_cadence_gem{
    .name = "cadence_gem",
    .version_id = 4,
    .minimum_version_id = 4,
    .post_load = hook<gem_post_load>,
    .fields = gem_fields,
};

constexpr Property gem_properties[] = {
    PROPERTY_AS(CadenceGEMState, conf.macaddr, "mac", zdev_prop_macaddr),
    PROPERTY(CadenceGEMState, conf.peers, "netdev"),
    PROPERTY(CadenceGEMState, revision, "revision", GEM_MODID_VALUE),
    PROPERTY(CadenceGEMState, phy_addr, "phy-addr", 0),
    PROPERTY(CadenceGEMState, num_priority_queues, "num-priority-queues", 1),
    PROPERTY(CadenceGEMState, num_type1_screeners, "num-type1-screeners", 4),
    PROPERTY(CadenceGEMState, num_type2_screeners, "num-type2-screeners", 4),
    PROPERTY(CadenceGEMState, jumbo_max_len, "jumbo-max-len", 10240),
    PROPERTY_LINK(CadenceGEMState, dma_mr, "dma", TYPE_MEMORY_REGION),
};

void gem_class_init(DeviceClass* dc) {
    dc->realize = hook<gem_realize>;
    dc->unrealize = hook<gem_unrealize>;
    device_class_set_props(dc, gem_properties);
    dc->vmsd = &vmstate_cadence_gem;
    dc->reset = gem_dev_reset;
}

const TypeRegistration<CadenceGEMState> gem_type{{
    .name = TYPE_CADENCE_GEM,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<gem_init>,
    .class_init = hook<gem_class_init>,
}};

}  // namespace
}  // namespace zova
