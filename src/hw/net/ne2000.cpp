// The DP8390 core of the NE2000: registers in four pages behind the command register, remote DMA through the
// data port, transmit from station memory, and a receive ring of 256-byte pages between PSTART and PSTOP.

#include "hw/net/ne2000.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "base/trace/trace.h"
#include "base/vmstate/vmstate.h"
#include "host/net/eth.h"
#include "machine/device/irq.h"

namespace zova {
namespace {

// Page 0 registers, and the page 1 ones that share their offsets.
enum Ne2000Reg : uint32_t {
    EN0_CR = 0x00,
    EN0_STARTPG = 0x01,
    EN0_STOPPG = 0x02,
    EN0_BOUNDARY = 0x03,
    EN0_TPSR = 0x04,
    EN0_TSR = 0x04,
    EN0_TCNTLO = 0x05,
    EN0_TCNTHI = 0x06,
    EN0_ISR = 0x07,
    EN0_RSARLO = 0x08,
    EN0_RSARHI = 0x09,
    EN0_RCNTLO = 0x0a,
    EN0_RTL8029ID0 = 0x0a,
    EN0_RCNTHI = 0x0b,
    EN0_RTL8029ID1 = 0x0b,
    EN0_RXCR = 0x0c,
    EN0_RSR = 0x0c,
    EN0_TXCR = 0x0d,
    EN0_DCFG = 0x0e,
    EN0_IMR = 0x0f,
    EN1_PHYS = 0x11,
    EN1_CURPAG = 0x17,
    EN1_MULT = 0x18,
    EN2_STARTPG = 0x21,
    EN2_STOPPG = 0x22,
    EN3_CONFIG0 = 0x33,
    EN3_CONFIG1 = 0x34,
    EN3_CONFIG2 = 0x35,
    EN3_CONFIG3 = 0x36,
};

constexpr uint8_t E8390_STOP = 0x01;
constexpr uint8_t E8390_TRANS = 0x04;
constexpr uint8_t E8390_RREAD = 0x08;
constexpr uint8_t E8390_RWRITE = 0x10;

constexpr uint8_t ENISR_RX = 0x01;
constexpr uint8_t ENISR_TX = 0x02;
constexpr uint8_t ENISR_OVER = 0x10;
constexpr uint8_t ENISR_RDC = 0x40;
constexpr uint8_t ENISR_RESET = 0x80;
constexpr uint8_t ENISR_ALL = 0x7f;

constexpr uint8_t ENRSR_RXOK = 0x01;
constexpr uint8_t ENRSR_PHY = 0x20;
constexpr uint8_t ENTSR_PTX = 0x01;

constexpr uint8_t RXCR_BROADCAST = 0x04;
constexpr uint8_t RXCR_MULTICAST = 0x08;
constexpr uint8_t RXCR_PROMISCUOUS = 0x10;

constexpr uint8_t DCFG_WORD = 0x01;

constexpr hwaddr NE2000_DATA_PORT = 0x10;
constexpr hwaddr NE2000_RESET_PORT = 0x1f;

// The largest frame and the four bytes of its count, which a ring must have room for.
constexpr uint32_t MAX_ETH_FRAME_SIZE = 1514;
constexpr size_t MIN_BUF_SIZE = 60;
// Station memory below this is the address PROM; the rest up to PMEM_START is not there.
constexpr uint32_t PROM_END = 32;

ZOVA_TRACE_EVENT(ne2000_read, "read addr=0x%x val=0x%02x");
ZOVA_TRACE_EVENT(ne2000_write, "write addr=0x%x val=0x%02x");
ZOVA_TRACE_EVENT(ne2000_ioport_read, "io read addr=0x%02" PRIx64 " val=0x%02" PRIx64);
ZOVA_TRACE_EVENT(ne2000_ioport_write, "io write addr=0x%02" PRIx64 " val=0x%02" PRIx64);
ZOVA_TRACE_EVENT(ne2000_mem_readb, "mem read addr=0x%x val=0x%02x");
ZOVA_TRACE_EVENT(ne2000_mem_readw, "mem read addr=0x%x val=0x%04x");
ZOVA_TRACE_EVENT(ne2000_mem_readl, "mem read addr=0x%x val=0x%08x");
ZOVA_TRACE_EVENT(ne2000_mem_writeb, "mem write addr=0x%x val=0x%02x");
ZOVA_TRACE_EVENT(ne2000_mem_writew, "mem write addr=0x%x val=0x%04x");
ZOVA_TRACE_EVENT(ne2000_mem_writel, "mem write addr=0x%x val=0x%08x");

void ne2000_update_irq(NE2000State* s) {
    const int isr = (s->isr & s->imr) & ENISR_ALL;
    zova_set_irq(s->irq, isr != 0);
}

// Free bytes between CURR and BNRY.
int64_t ne2000_free_room(NE2000State* s) {
    const uint32_t index = uint32_t(s->curpag) << 8;
    const uint32_t boundary = uint32_t(s->boundary) << 8;
    int64_t avail;
    if (index < boundary) {
        avail = int64_t(boundary) - index;
    } else {
        avail = int64_t(s->stop - s->start) - (int64_t(index) - boundary);
    }
    return avail;
}

// The ring counts as full without room for one whole frame.
bool ne2000_buffer_full(NE2000State* s) {
    if (s->stop <= s->start) {
        return true;
    }
    return ne2000_free_room(s) < int64_t(MAX_ETH_FRAME_SIZE + 4);
}

// A frame that finds no room is dropped, and the overwrite warning tells the driver that the ring is full. A driver
// that acknowledged its receive status with frames still unread (it reads a bounded batch per interrupt) hears
// nothing more of a ring that stays full: without this bit it would never read the ring again.
void ne2000_overflow(NE2000State* s) {
    if (s->stop <= s->start) {
        return;
    }
    s->isr |= ENISR_OVER;
    ne2000_update_irq(s);
}

bool ne2000_accepts(NE2000State* s, const uint8_t* buf) {
    if (s->rxcr & RXCR_PROMISCUOUS) {
        return true;
    }
    static constexpr uint8_t broadcast_macaddr[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (std::memcmp(buf, broadcast_macaddr, 6) == 0) {
        return (s->rxcr & RXCR_BROADCAST) != 0;
    }
    if (buf[0] & 0x01) {
        if (!(s->rxcr & RXCR_MULTICAST)) {
            return false;
        }
        const unsigned index = net_crc32(buf, 6) >> 26;
        return (s->mult[index >> 3] & (1 << (index & 7))) != 0;
    }
    // Unicast matches the address in the PROM image, each byte stored twice.
    for (unsigned i = 0; i < 6; i++) {
        if (s->mem[2 * i] != buf[i]) {
            return false;
        }
    }
    return true;
}

void ne2000_transmit(NE2000State* s) {
    uint32_t index = uint32_t(s->tpsr) << 8;
    // Pages above the buffer wrap into it, as on the RTL8029.
    if (index >= NE2000_PMEM_END) {
        index -= NE2000_PMEM_SIZE;
    }
    // A frame that would run past station memory is not sent, yet reported as sent.
    if (index + s->tcnt <= NE2000_PMEM_END) {
        zova_send_packet(zova_get_queue(s->nic), s->mem.data() + index, s->tcnt);
    }
    s->tsr = ENTSR_PTX;
    s->isr |= ENISR_TX;
    s->cmd &= ~E8390_TRANS;
    ne2000_update_irq(s);
}

void ne2000_ioport_write(NE2000State* s, uint32_t addr, uint32_t val) {
    addr &= 0xf;
    trace_ne2000_write(addr, val);
    if (addr == EN0_CR) {
        s->cmd = val;
        if (val & E8390_STOP) {
            return;
        }
        s->isr &= ~ENISR_RESET;
        // A remote DMA of no bytes completes at once.
        if ((val & (E8390_RREAD | E8390_RWRITE)) && s->rcnt == 0) {
            s->isr |= ENISR_RDC;
            ne2000_update_irq(s);
        }
        if (val & E8390_TRANS) {
            ne2000_transmit(s);
        }
        return;
    }
    const uint32_t page = s->cmd >> 6;
    const uint32_t offset = addr | (page << 4);
    switch (offset) {
    case EN0_STARTPG:
        if ((val << 8) <= NE2000_PMEM_END) {
            s->start = val << 8;
        }
        break;
    case EN0_STOPPG:
        if ((val << 8) <= NE2000_PMEM_END) {
            s->stop = val << 8;
        }
        break;
    case EN0_BOUNDARY:
        if ((val << 8) < NE2000_PMEM_END) {
            s->boundary = val;
        }
        break;
    case EN0_IMR:
        s->imr = val;
        ne2000_update_irq(s);
        break;
    case EN0_TPSR: s->tpsr = val; break;
    case EN0_TCNTLO: s->tcnt = (s->tcnt & 0xff00) | val; break;
    case EN0_TCNTHI: s->tcnt = (s->tcnt & 0x00ff) | (val << 8); break;
    case EN0_RSARLO: s->rsar = (s->rsar & 0xff00) | val; break;
    case EN0_RSARHI: s->rsar = (s->rsar & 0x00ff) | (val << 8); break;
    case EN0_RCNTLO: s->rcnt = (s->rcnt & 0xff00) | val; break;
    case EN0_RCNTHI: s->rcnt = (s->rcnt & 0x00ff) | (val << 8); break;
    case EN0_RXCR: s->rxcr = val; break;
    case EN0_DCFG: s->dcfg = val; break;
    case EN0_ISR:
        s->isr &= ~(val & ENISR_ALL);
        ne2000_update_irq(s);
        break;
    case EN1_PHYS ... EN1_PHYS + 5: s->phys[offset - EN1_PHYS] = val; break;
    case EN1_CURPAG:
        if ((val << 8) < NE2000_PMEM_END) {
            s->curpag = val;
        }
        break;
    case EN1_MULT ... EN1_MULT + 7: s->mult[offset - EN1_MULT] = val; break;
    default: break;
    }
}

uint32_t ne2000_ioport_read(NE2000State* s, uint32_t addr) {
    addr &= 0xf;
    if (addr == EN0_CR) {
        trace_ne2000_read(addr, s->cmd);
        return s->cmd;
    }
    const uint32_t page = s->cmd >> 6;
    const uint32_t offset = addr | (page << 4);
    uint32_t ret;
    switch (offset) {
    case EN0_TSR: ret = s->tsr; break;
    case EN0_BOUNDARY: ret = s->boundary; break;
    case EN0_ISR: ret = s->isr; break;
    case EN0_RSARLO: ret = s->rsar & 0x00ff; break;
    case EN0_RSARHI: ret = (s->rsar >> 8) & 0xff; break;
    case EN1_PHYS ... EN1_PHYS + 5: ret = s->phys[offset - EN1_PHYS]; break;
    case EN1_CURPAG: ret = s->curpag; break;
    case EN1_MULT ... EN1_MULT + 7: ret = s->mult[offset - EN1_MULT]; break;
    case EN0_RSR: ret = s->rsr; break;
    case EN2_STARTPG: ret = s->start >> 8; break;
    case EN2_STOPPG: ret = s->stop >> 8; break;
    case EN0_RTL8029ID0: ret = 0x50; break;
    case EN0_RTL8029ID1: ret = 0x43; break;
    case EN3_CONFIG0: ret = 0; break;     // 10BASE-2
    case EN3_CONFIG2: ret = 0x40; break;  // 10BASE-T active
    case EN3_CONFIG3: ret = 0x40; break;  // full duplex
    default: ret = 0; break;
    }
    trace_ne2000_read(addr, ret);
    return ret;
}

// Remote DMA reaches the PROM image and the packet buffer; the hole between them reads as ones.
bool ne2000_dma_reaches(uint32_t addr, unsigned width) {
    if (width == 1) {
        return addr < PROM_END || (addr >= NE2000_PMEM_START && addr < NE2000_MEM_SIZE);
    }
    return addr < PROM_END || (addr >= NE2000_PMEM_START && addr + width <= NE2000_MEM_SIZE);
}

void ne2000_dma_update(NE2000State* s, unsigned len) {
    s->rsar += len;
    // The address wraps only where it meets PSTOP exactly.
    if (s->rsar == s->stop) {
        s->rsar = s->start;
    }
    if (s->rcnt <= len) {
        s->rcnt = 0;
        s->isr |= ENISR_RDC;
        ne2000_update_irq(s);
    } else {
        s->rcnt -= len;
    }
}

unsigned ne2000_data_width(NE2000State* s, unsigned size) {
    if (size == 4) {
        return 4;
    }
    return (s->dcfg & DCFG_WORD) ? 2 : 1;
}

uint32_t ne2000_data_read(NE2000State* s, unsigned size) {
    const unsigned width = ne2000_data_width(s, size);
    const uint32_t addr = width == 1 ? s->rsar : (s->rsar & ~1u);
    uint32_t ret;
    if (!ne2000_dma_reaches(addr, width)) {
        ret = width == 4 ? 0xffffffffu : width == 2 ? 0xffffu : 0xffu;
    } else {
        ret = 0;
        for (unsigned i = 0; i < width; i++) {
            ret |= uint32_t(s->mem[addr + i]) << (8 * i);
        }
    }
    switch (width) {
    case 1: trace_ne2000_mem_readb(addr, ret); break;
    case 2: trace_ne2000_mem_readw(addr, ret); break;
    default: trace_ne2000_mem_readl(addr, ret); break;
    }
    ne2000_dma_update(s, width);
    return ret;
}

void ne2000_data_write(NE2000State* s, uint32_t val, unsigned size) {
    if (s->rcnt == 0) {
        return;
    }
    const unsigned width = ne2000_data_width(s, size);
    const uint32_t addr = width == 1 ? s->rsar : (s->rsar & ~1u);
    switch (width) {
    case 1: trace_ne2000_mem_writeb(addr, val & 0xff); break;
    case 2: trace_ne2000_mem_writew(addr, val & 0xffff); break;
    default: trace_ne2000_mem_writel(addr, val); break;
    }
    if (ne2000_dma_reaches(addr, width)) {
        for (unsigned i = 0; i < width; i++) {
            s->mem[addr + i] = uint8_t(val >> (8 * i));
        }
    }
    ne2000_dma_update(s, width);
}

uint64_t ne2000_read(NE2000State* s, hwaddr addr, unsigned size) {
    uint64_t val;
    if (addr < NE2000_DATA_PORT && size == 1) {
        val = ne2000_ioport_read(s, addr);
    } else if (addr == NE2000_DATA_PORT) {
        val = ne2000_data_read(s, size);
    } else if (addr == NE2000_RESET_PORT && size == 1) {
        ne2000_reset(s);
        val = 0;
    } else {
        val = size == 8 ? ~uint64_t(0) : (uint64_t(1) << (size * 8)) - 1;
    }
    trace_ne2000_ioport_read(addr, val);
    return val;
}

void ne2000_write(NE2000State* s, hwaddr addr, uint64_t data, unsigned size) {
    trace_ne2000_ioport_write(addr, data);
    if (addr < NE2000_DATA_PORT && size == 1) {
        ne2000_ioport_write(s, addr, data);
    } else if (addr == NE2000_DATA_PORT) {
        ne2000_data_write(s, uint32_t(data), size);
    }
    // The reset port ignores writes, as does everything else.
}

constexpr MemoryRegionOps ne2000_ops{
    .read = hook<ne2000_read>,
    .write = hook<ne2000_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

int ne2000_post_load(NE2000State* s, int version_id) {
    if (version_id < 2) {
        s->rxcr = RXCR_BROADCAST | RXCR_MULTICAST;
    }
    // The ring's bounds limit where received frames are written in station memory.
    if (s->start > NE2000_PMEM_END || s->stop > NE2000_PMEM_END) {
        return -EINVAL;
    }
    return 0;
}

constexpr VMStateField ne2000_fields[] = {
    VMSTATE(NE2000State, rxcr).since(2), VMSTATE(NE2000State, cmd),         VMSTATE(NE2000State, start),
    VMSTATE(NE2000State, stop),          VMSTATE(NE2000State, boundary),    VMSTATE(NE2000State, tsr),
    VMSTATE(NE2000State, tpsr),          VMSTATE(NE2000State, tcnt),        VMSTATE(NE2000State, rcnt),
    VMSTATE(NE2000State, rsar),          VMSTATE(NE2000State, rsr),         VMSTATE(NE2000State, isr),
    VMSTATE(NE2000State, dcfg),          VMSTATE(NE2000State, imr),         VMSTATE_BUFFER(NE2000State, phys),
    VMSTATE(NE2000State, curpag),        VMSTATE_BUFFER(NE2000State, mult), VMSTATE_UNUSED(4),
    VMSTATE_BUFFER(NE2000State, mem),
};

}  // namespace

void ne2000_reset(NE2000State* s) {
    s->isr = ENISR_RESET;
    std::memcpy(s->mem.data(), s->c.macaddr.a.data(), 6);
    s->mem[14] = 0x57;
    s->mem[15] = 0x57;
    // Each byte of the 16-byte image appears twice, as the chip's word-wide PROM presents it.
    for (int i = 15; i >= 0; i--) {
        s->mem[2 * i] = s->mem[i];
        s->mem[2 * i + 1] = s->mem[i];
    }
}

ssize_t ne2000_receive(NetClientState* nc, const uint8_t* buf, size_t size_) {
    auto* s = static_cast<NE2000State*>(zova_get_nic_opaque(nc));
    size_t size = size_;
    uint8_t buf1[MIN_BUF_SIZE];

    if (s->cmd & E8390_STOP) {
        return -1;
    }
    if (ne2000_buffer_full(s)) {
        ne2000_overflow(s);
        return -1;
    }
    // Short frames are padded before the filter looks at them, so that it never reads past one that is
    // shorter than its addresses.
    if (size < MIN_BUF_SIZE) {
        std::memcpy(buf1, buf, size);
        std::memset(buf1 + size, 0, MIN_BUF_SIZE - size);
        buf = buf1;
        size = MIN_BUF_SIZE;
    }
    if (!ne2000_accepts(s, buf)) {
        return ssize_t(size_);
    }

    uint32_t index = uint32_t(s->curpag) << 8;
    if (index >= NE2000_PMEM_END) {
        index = s->start;
    }
    // The header, the frame and four bytes for a CRC that is never written, in whole pages.
    const uint32_t total_len = uint32_t(size) + 4;
    const uint32_t pages = (total_len + 4 + 255) & ~0xffu;
    // A frame whose pages would reach BNRY would overwrite frames the driver has not read yet (and leave
    // CURR on BNRY, which reads as an empty ring): it is refused like one that meets a full ring.
    if (int64_t(pages) >= ne2000_free_room(s)) {
        ne2000_overflow(s);
        return -1;
    }
    uint32_t next = index + pages;
    if (next >= s->stop) {
        next -= (s->stop - s->start);
    }
    s->rsr = ENRSR_RXOK;
    if (buf[0] & 0x01) {
        s->rsr |= ENRSR_PHY;
    }
    uint8_t* p = s->mem.data() + index;
    p[0] = s->rsr;
    p[1] = next >> 8;
    p[2] = total_len;
    p[3] = total_len >> 8;
    index += 4;

    // The frame wraps from PSTOP to PSTART and never goes at or past PSTOP.
    size_t remaining = size;
    while (remaining > 0) {
        if (index > s->stop) {
            break;
        }
        const size_t piece = std::min<size_t>(remaining, s->stop - index);
        std::memcpy(s->mem.data() + index, buf, piece);
        buf += piece;
        remaining -= piece;
        index += piece;
        if (index == s->stop) {
            index = s->start;
        }
    }
    s->curpag = next >> 8;
    s->isr |= ENISR_RX;
    ne2000_update_irq(s);
    return ssize_t(size_);
}

void ne2000_setup_io(NE2000State* s, Object* owner, unsigned size) {
    memory_region_init_with_ops(&s->io, owner, &ne2000_ops, s, "ne2000", size);
}

const NetClientInfo net_ne2000_info{
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = ne2000_receive,
};

const VMStateDescription vmstate_ne2000{
    .name = "ne2000",
    .version_id = 2,
    .minimum_version_id = 0,
    .post_load = hook<ne2000_post_load>,
    .fields = ne2000_fields,
};

}  // namespace zova
