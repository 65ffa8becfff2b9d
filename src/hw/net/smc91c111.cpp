// The SMC91C111 Ethernet controller: four 2 KiB packet buffers behind a pointer and a data port, allocated
// through a small MMU command register, with receive and transmit-done FIFOs of buffer numbers.

#include "hw/net/smc91c111.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/net/config.h"
#include "host/net/net.h"
#include "host/net/net_prop.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

constexpr int NUM_PACKETS = 4;
constexpr int PACKET_SIZE = 2048;

constexpr uint16_t TCR_EN = 0x0001;
constexpr uint16_t TCR_PAD_EN = 0x0080;
constexpr uint16_t RCR_RXEN = 0x0100;
constexpr uint16_t RCR_STRIP_CRC = 0x0200;
constexpr uint16_t RCR_SOFT_RST = 0x8000;
constexpr uint16_t CTR_AUTO_RELEASE = 0x0800;
constexpr uint16_t PTR_AUTOINCR = 0x4000;
constexpr uint16_t PTR_RCV = 0x8000;

constexpr uint8_t INT_RCV = 0x01;
constexpr uint8_t INT_TX = 0x02;
constexpr uint8_t INT_TX_EMPTY = 0x04;
constexpr uint8_t INT_ALLOC = 0x08;

constexpr uint16_t RS_TOOLONG = 0x0800;
constexpr uint16_t RS_ODDFRAME = 0x1000;

struct Smc91c111Nic : NICState {};

struct smc91c111_state : SysBusDevice {
    NICState* nic = nullptr;
    NICConfig conf;
    uint16_t tcr = 0;
    uint16_t rcr = 0;
    uint16_t cr = 0;
    uint16_t ctr = 0;
    uint16_t gpr = 0;
    uint16_t ptr = 0;
    uint16_t ercv = 0;
    IRQ* irq = nullptr;
    int32_t bank = 0;
    int32_t packet_num = 0;
    int32_t tx_alloc = 0;
    int32_t allocated = 0;
    int32_t tx_fifo_len = 0;
    int32_t tx_fifo[NUM_PACKETS] = {};
    int32_t rx_fifo_len = 0;
    int32_t rx_fifo[NUM_PACKETS] = {};
    int32_t tx_fifo_done_len = 0;
    int32_t tx_fifo_done[NUM_PACKETS] = {};
    uint8_t data[NUM_PACKETS][PACKET_SIZE] = {};
    uint8_t int_level = 0;
    uint8_t int_mask = 0;
    MemoryRegion mmio;
};

/// Buffer numbers come from the guest as whole bytes; only four buffers exist.
int packet_index(int32_t n) { return n & (NUM_PACKETS - 1); }

bool smc91c111_can_receive(smc91c111_state* s) {
    if ((s->rcr & RCR_RXEN) == 0 || (s->rcr & RCR_SOFT_RST)) {
        return true;
    }
    return s->allocated != (1 << NUM_PACKETS) - 1 && s->rx_fifo_len != NUM_PACKETS;
}

void smc91c111_flush_queued_packets(smc91c111_state* s) {
    if (smc91c111_can_receive(s)) {
        zova_flush_queued_packets(zova_get_queue(s->nic));
    }
}

void smc91c111_update(smc91c111_state* s) {
    if (s->tx_fifo_len == 0) {
        s->int_level |= INT_TX_EMPTY;
    }
    if (s->tx_fifo_done_len != 0) {
        s->int_level |= INT_TX;
    }
    zova_set_irq(s->irq, (s->int_level & s->int_mask) != 0);
}

int smc91c111_allocate_packet(smc91c111_state* s) {
    if (s->allocated == (1 << NUM_PACKETS) - 1) {
        return 0x80;
    }
    int i = 0;
    while (s->allocated & (1 << i)) {
        i++;
    }
    s->allocated |= 1 << i;
    return i;
}

void smc91c111_tx_alloc(smc91c111_state* s) {
    s->tx_alloc = smc91c111_allocate_packet(s);
    if (s->tx_alloc == 0x80) {
        return;  // pending until a buffer is released
    }
    s->int_level |= INT_ALLOC;
    smc91c111_update(s);
}

void smc91c111_pop_rx_fifo(smc91c111_state* s) {
    if (s->rx_fifo_len > 0) {
        s->rx_fifo_len--;
    }
    if (s->rx_fifo_len) {
        for (int i = 0; i < s->rx_fifo_len; i++) {
            s->rx_fifo[i] = s->rx_fifo[i + 1];
        }
        s->int_level |= INT_RCV;
    } else {
        s->int_level &= ~INT_RCV;
    }
    smc91c111_flush_queued_packets(s);
    smc91c111_update(s);
}

void smc91c111_pop_tx_fifo_done(smc91c111_state* s) {
    if (s->tx_fifo_done_len == 0) {
        return;
    }
    s->tx_fifo_done_len--;
    for (int i = 0; i < s->tx_fifo_done_len; i++) {
        s->tx_fifo_done[i] = s->tx_fifo_done[i + 1];
    }
}

void smc91c111_release_packet(smc91c111_state* s, int packet) {
    s->allocated &= ~(1 << packet_index(packet));
    if (s->tx_alloc == 0x80) {
        smc91c111_tx_alloc(s);
    }
    smc91c111_flush_queued_packets(s);
}

void smc91c111_do_tx(smc91c111_state* s) {
    if ((s->tcr & TCR_EN) == 0) {
        return;
    }
    if (s->tx_fifo_len == 0) {
        return;
    }
    for (int i = 0; i < s->tx_fifo_len; i++) {
        const int packetnum = s->tx_fifo[i];
        uint8_t* p = s->data[packetnum];
        // Status: transmitted successfully.
        p[0] = 0x01;
        p[1] = 0x40;
        int len = p[2] | (p[3] << 8);
        len &= 0x7ff;
        // A byte count without its own six bytes, or past the buffer, has no frame.
        if (len < 6) {
            len = 6;
        }
        const uint8_t control = p[len - 1];
        len -= 6;
        if (control & 0x20) {
            len++;
        }
        len = std::min(len, PACKET_SIZE - 4);
        // The frame is padded in place, within the buffer.
        if (len < 64 && (s->tcr & TCR_PAD_EN)) {
            std::memset(p + 4 + len, 0, size_t(64 - len));
            len = 64;
        }
        // The frame goes out before an automatic release, which hands the buffer to waiting received frames.
        zova_send_packet(zova_get_queue(s->nic), p + 4, size_t(len));
        if (s->ctr & CTR_AUTO_RELEASE) {
            smc91c111_release_packet(s, packetnum);
        } else if (s->tx_fifo_done_len < NUM_PACKETS) {
            s->tx_fifo_done[s->tx_fifo_done_len++] = packetnum;
        }
    }
    s->tx_fifo_len = 0;
    smc91c111_update(s);
}

void smc91c111_queue_tx(smc91c111_state* s, int packet) {
    if (s->tx_fifo_len == NUM_PACKETS) {
        return;
    }
    s->tx_fifo[s->tx_fifo_len++] = packet_index(packet);
    smc91c111_do_tx(s);
}

void smc91c111_reset(smc91c111_state* s) {
    s->bank = 0;
    s->tx_fifo_len = 0;
    s->tx_fifo_done_len = 0;
    s->rx_fifo_len = 0;
    s->allocated = 0;
    s->packet_num = 0;
    s->tx_alloc = 0;
    s->tcr = 0;
    s->rcr = 0;
    s->cr = 0xa0b1;
    s->ctr = 0x1210;
    s->ptr = 0;
    s->ercv = 0x1f;
    s->int_level = INT_TX_EMPTY;
    s->int_mask = 0;
    smc91c111_update(s);
}

// The low or high byte of a 16-bit register, written alone.
void set_low(uint16_t& reg, uint32_t value) { reg = uint16_t((reg & 0xff00) | uint16_t(value)); }
void set_high(uint16_t& reg, uint32_t value) { reg = uint16_t((reg & 0x00ff) | uint16_t(value << 8)); }

/// The byte of the selected buffer that the data port reaches at `offset`.
uint8_t* smc91c111_data_byte(smc91c111_state* s, hwaddr offset) {
    const int n = packet_index((s->ptr & PTR_RCV) ? s->rx_fifo[0] : s->packet_num);
    int p = s->ptr & 0x07ff;
    if (s->ptr & PTR_AUTOINCR) {
        s->ptr = (s->ptr & 0xf800) | ((s->ptr + 1) & 0x7ff);
    } else {
        p += int(offset & 3);
    }
    // Without auto-increment the index can pass the end of the buffer; it wraps within it.
    return &s->data[n][p & (PACKET_SIZE - 1)];
}

void smc91c111_writeb(smc91c111_state* s, hwaddr offset, uint32_t value, uint32_t whole) {
    if (offset == 14) {
        s->bank = int32_t(value);
        return;
    }
    if (offset == 15) {
        return;
    }
    switch (s->bank) {
    case 0:
        switch (offset) {
        case 0: set_low(s->tcr, value); return;
        case 1: set_high(s->tcr, value); return;
        case 4: set_low(s->rcr, value); return;
        case 5:
            set_high(s->rcr, value);
            if (s->rcr & RCR_SOFT_RST) {
                smc91c111_reset(s);
            }
            smc91c111_flush_queued_packets(s);
            return;
        case 10:
        case 11:
        case 12:
        case 13: return;
        default: break;
        }
        break;
    case 1:
        switch (offset) {
        case 0: set_low(s->cr, value); return;
        case 1: set_high(s->cr, value); return;
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9: return;
        case 10: set_low(s->gpr, value); return;
        case 11: set_high(s->gpr, value); return;
        case 12:
            if (value & 1) {
                log_unimp("smc91c111: EEPROM store not implemented\n");
            }
            if (value & 2) {
                log_unimp("smc91c111: EEPROM reload not implemented\n");
            }
            value &= ~3u;
            set_low(s->ctr, value);
            return;
        case 13: set_high(s->ctr, value); return;
        default: break;
        }
        break;
    case 2:
        switch (offset) {
        case 0:  // MMU command
            switch (value >> 5) {
            case 0: break;
            case 1:
                s->int_level &= ~INT_ALLOC;
                s->tx_alloc = 0x80;
                smc91c111_update(s);
                smc91c111_tx_alloc(s);
                break;
            case 2:
                s->allocated = 0;
                s->tx_fifo_len = 0;
                s->tx_fifo_done_len = 0;
                s->rx_fifo_len = 0;
                s->tx_alloc = 0;
                // Every buffer is free again: frames held for one come in.
                smc91c111_flush_queued_packets(s);
                break;
            case 3: smc91c111_pop_rx_fifo(s); break;
            case 4:
                if (s->rx_fifo_len) {
                    smc91c111_release_packet(s, s->rx_fifo[0]);
                }
                smc91c111_pop_rx_fifo(s);
                break;
            case 5: smc91c111_release_packet(s, s->packet_num); break;
            case 6: smc91c111_queue_tx(s, s->packet_num); break;
            case 7:
                s->tx_fifo_len = 0;
                s->tx_fifo_done_len = 0;
                break;
            default: break;
            }
            return;
        case 1: return;
        case 2: s->packet_num = int32_t(value); return;
        case 3:
        case 4:
        case 5: return;
        case 6: set_low(s->ptr, value); return;
        case 7: set_high(s->ptr, value); return;
        case 8:
        case 9:
        case 10:
        case 11: *smc91c111_data_byte(s, offset) = uint8_t(value); return;
        case 12:
            s->int_level &= ~(value & 0xd6);
            if (value & INT_TX) {
                smc91c111_pop_tx_fifo_done(s);
            }
            smc91c111_update(s);
            return;
        case 13:
            s->int_mask = uint8_t(value);
            smc91c111_update(s);
            return;
        default: break;
        }
        break;
    case 3:
        switch (offset) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9: return;
        case 12: s->ercv = uint16_t(value & 0x1f); return;
        case 13: return;
        default: break;
        }
        break;
    default: break;
    }
    log_guest_error("smc91c111_write(bank:%d) Illegal register 0x%lx = 0x%x\n", int(s->bank), uint64_t(offset), whole);
}

uint32_t smc91c111_readb(smc91c111_state* s, hwaddr offset) {
    if (offset == 14) {
        return uint32_t(s->bank) & 0xff;
    }
    if (offset == 15) {
        return 0x33;
    }
    switch (s->bank) {
    case 0:
        switch (offset) {
        case 0: return s->tcr & 0xff;
        case 1: return s->tcr >> 8;
        case 2: return 0;
        case 3: return 0x40;
        case 4: return s->rcr & 0xff;
        case 5: return s->rcr >> 8;
        case 6:
        case 7: return 0;
        case 8: return NUM_PACKETS;
        case 9: return uint32_t(std::popcount(uint32_t(s->allocated)));
        case 10:
        case 11:
        case 12:
        case 13: return 0;
        default: break;
        }
        break;
    case 1:
        switch (offset) {
        case 0: return s->cr & 0xff;
        case 1: return s->cr >> 8;
        case 2:
        case 3: return 0;
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9: return s->conf.macaddr.a[offset - 4];
        case 10: return s->gpr & 0xff;
        case 11: return s->gpr >> 8;
        case 12: return s->ctr & 0xff;
        case 13: return s->ctr >> 8;
        default: break;
        }
        break;
    case 2:
        switch (offset) {
        case 0:
        case 1: return 0;
        case 2: return uint32_t(s->packet_num) & 0xff;
        case 3: return uint32_t(s->tx_alloc) & 0xff;
        case 4: return s->tx_fifo_done_len == 0 ? 0x80 : uint32_t(s->tx_fifo_done[0]);
        case 5: return s->rx_fifo_len == 0 ? 0x80 : uint32_t(s->rx_fifo[0]);
        case 6: return s->ptr & 0xff;
        case 7: return (s->ptr >> 8) & 0xf7;
        case 8:
        case 9:
        case 10:
        case 11: return *smc91c111_data_byte(s, offset);
        case 12: return s->int_level;
        case 13: return s->int_mask;
        default: break;
        }
        break;
    case 3:
        switch (offset) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7: return 0;  // the multicast table
        case 8: return 0x30;
        case 9: return 0x33;
        case 10: return 0x91;  // revision
        case 11: return 0x33;
        case 12: return s->ercv;
        case 13: return 0;
        default: break;
        }
        break;
    default: break;
    }
    log_guest_error("smc91c111_read(bank:%d) Illegal register 0x%lx\n", int(s->bank), uint64_t(offset));
    return 0;
}

/// Bank 0 offsets 2, 3 and 6 to 9 and bank 3 offsets 10 and 11 refuse writes.
bool smc91c111_write_refused(smc91c111_state* s, hwaddr offset) {
    if (offset >= 14) {
        return false;
    }
    return (s->bank == 0 && (offset == 2 || offset == 3 || (offset >= 6 && offset <= 9))) ||
           (s->bank == 3 && (offset == 10 || offset == 11));
}

void smc91c111_write(smc91c111_state* s, hwaddr addr, uint64_t value, unsigned size) {
    // A 32-bit write at 12 reaches only the bank select.
    unsigned first = 0;
    if (size == 4 && (addr & 0xf) == 12) {
        first = 2;
    }
    for (unsigned i = first; i < size; i++) {
        const hwaddr offset = (addr + i) & 0xf;
        const uint32_t byte = uint32_t(value >> (8 * i)) & 0xff;
        if (smc91c111_write_refused(s, offset)) {
            log_guest_error("smc91c111_write(bank:%d) Illegal register 0x%lx = 0x%x\n", int(s->bank), uint64_t(offset),
                            uint32_t(value));
            continue;
        }
        smc91c111_writeb(s, offset, byte, uint32_t(value));
    }
}

uint64_t smc91c111_read(smc91c111_state* s, hwaddr addr, unsigned size) {
    uint64_t value = 0;
    for (unsigned i = 0; i < size; i++) {
        value |= uint64_t(smc91c111_readb(s, (addr + i) & 0xf)) << (8 * i);
    }
    return value;
}

constexpr MemoryRegionOps smc91c111_mem_ops{
    .read = hook<smc91c111_read>,
    .write = hook<smc91c111_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

bool smc91c111_can_receive_nc(NetClientState* nc) {
    return smc91c111_can_receive(static_cast<smc91c111_state*>(zova_get_nic_opaque(nc)));
}

ssize_t smc91c111_receive(NetClientState* nc, const uint8_t* buf, size_t size) {
    auto* s = static_cast<smc91c111_state*>(zova_get_nic_opaque(nc));
    if ((s->rcr & RCR_RXEN) == 0 || (s->rcr & RCR_SOFT_RST)) {
        return -1;
    }
    // Short frames are padded to the 64-byte minimum; the CRC is stored unless stripped.
    int packetsize;
    if (size < 64) {
        packetsize = 64;
    } else {
        packetsize = int(size & ~size_t(1));
    }
    packetsize += 6;
    const bool crc = (s->rcr & RCR_STRIP_CRC) == 0;
    if (crc) {
        packetsize += 4;
    }
    if (packetsize > PACKET_SIZE) {
        return -1;
    }
    // A buffer released while still in the receive FIFO leaves the FIFO full with a buffer free.
    if (s->rx_fifo_len == NUM_PACKETS) {
        return -1;
    }
    const int packetnum = smc91c111_allocate_packet(s);
    if (packetnum == 0x80) {
        return -1;
    }
    s->rx_fifo[s->rx_fifo_len++] = packetnum;

    uint8_t* p = s->data[packetnum];
    uint16_t status = 0;
    if (size > 1518) {
        status |= RS_TOOLONG;
    }
    if (size & 1) {
        status |= RS_ODDFRAME;
    }
    *p++ = uint8_t(status);
    *p++ = uint8_t(status >> 8);
    *p++ = uint8_t(packetsize);
    *p++ = uint8_t(packetsize >> 8);
    std::memcpy(p, buf, size & ~size_t(1));
    p += size & ~size_t(1);
    size_t len = size;
    if (size < 64) {
        // The odd last byte goes with the frame, and the rest is zero up to the minimum.
        if (size & 1) {
            *p++ = buf[size - 1];
        }
        std::memset(p, 0, 64 - size);
        p = s->data[packetnum] + 4 + 64;
        len = 64;
    }
    if (crc) {
        // The CRC covers every byte of the frame; an odd frame's last byte is stored behind it, not before.
        const uint8_t* covered = size < 64 ? s->data[packetnum] + 4 : buf;
        const uint32_t c = uint32_t(crc32(~0ul, covered, uInt(len)));
        *p++ = uint8_t(c);
        *p++ = uint8_t(c >> 8);
        *p++ = uint8_t(c >> 16);
        *p++ = uint8_t(c >> 24);
    }
    if (len & 1) {
        *p++ = buf[size - 1];
        *p++ = 0x60;
    } else {
        *p++ = 0x00;
        *p++ = 0x40;
    }
    s->int_level |= INT_RCV;
    smc91c111_update(s);
    return ssize_t(len);
}

constexpr NetClientInfo net_smc91c111_info{
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = smc91c111_receive,
    .can_receive = smc91c111_can_receive_nc,
};

void smc91c111_realize(smc91c111_state* s, Error**) {
    memory_region_init_with_ops(&s->mmio, s, &smc91c111_mem_ops, s, "smc91c111-mmio", 16);
    sysbus_init_mmio(s, &s->mmio);
    sysbus_init_irq(s, &s->irq);
    zova_macaddr_default_if_unset(&s->conf.macaddr);
    s->nic = zova_new_nic<Smc91c111Nic>(&net_smc91c111_info, &s->conf, object_get_typename(s),
                                        s->id.empty() ? nullptr : s->id.c_str(), s);
    zova_format_nic_info_str(zova_get_queue(s->nic), s->conf.macaddr.a.data());
}

constexpr Property smc91c111_properties[] = {
    PROPERTY_AS(smc91c111_state, conf.macaddr, "mac", zdev_prop_macaddr),
    PROPERTY(smc91c111_state, conf.peers, "netdev"),
};

constexpr VMStateField smc91c111_fields[] = {
    VMSTATE(smc91c111_state, tcr),          VMSTATE(smc91c111_state, rcr),
    VMSTATE(smc91c111_state, cr),           VMSTATE(smc91c111_state, ctr),
    VMSTATE(smc91c111_state, gpr),          VMSTATE(smc91c111_state, ptr),
    VMSTATE(smc91c111_state, ercv),         VMSTATE(smc91c111_state, bank),
    VMSTATE(smc91c111_state, packet_num),   VMSTATE(smc91c111_state, tx_alloc),
    VMSTATE(smc91c111_state, allocated),    VMSTATE(smc91c111_state, tx_fifo_len),
    VMSTATE(smc91c111_state, tx_fifo),      VMSTATE(smc91c111_state, rx_fifo_len),
    VMSTATE(smc91c111_state, rx_fifo),      VMSTATE(smc91c111_state, tx_fifo_done_len),
    VMSTATE(smc91c111_state, tx_fifo_done), VMSTATE(smc91c111_state, data),
    VMSTATE(smc91c111_state, int_level),    VMSTATE(smc91c111_state, int_mask),
};

/// The FIFO counts and buffer numbers index the device's arrays: a stream must keep them in range.
int smc91c111_post_load(smc91c111_state* s, int) {
    // One bit for each of the buffers: allocation takes the lowest clear bit as the buffer's number.
    if (s->allocated & ~((1 << NUM_PACKETS) - 1)) {
        return -1;
    }
    for (int32_t len : {s->tx_fifo_len, s->rx_fifo_len, s->tx_fifo_done_len}) {
        if (len < 0 || len > NUM_PACKETS) {
            return -1;
        }
    }
    for (int i = 0; i < NUM_PACKETS; i++) {
        for (int32_t n : {s->tx_fifo[i], s->rx_fifo[i], s->tx_fifo_done[i]}) {
            if (n < 0 || n >= NUM_PACKETS) {
                return -1;
            }
        }
    }
    return 0;
}

constexpr VMStateDescription smc91c111_vmstate{
    .name = "smc91c111",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<smc91c111_post_load>,
    .fields = smc91c111_fields,
};

// The card leaves the network with the device: a client left behind would point into the freed device.
void smc91c111_unrealize(smc91c111_state* s) { zova_clear_nic(s->nic); }

void smc91c111_class_init(DeviceClass* dc) {
    dc->realize = hook<smc91c111_realize>;
    dc->unrealize = hook<smc91c111_unrealize>;
    dc->reset = hook<smc91c111_reset>;
    dc->vmsd = &smc91c111_vmstate;
    device_class_set_props(dc, smc91c111_properties);
}

const TypeRegistration<smc91c111_state> smc91c111_type{{
    .name = TYPE_SMC91C111,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<smc91c111_class_init>,
}};

}  // namespace

void smc91c111_init(NICDescription* nd, hwaddr base, IRQ* irq) {
    zova_check_nic_model(nd, "smc91c111");
    SysBusDevice* dev = sysbus_new(TYPE_SMC91C111);
    zdev_set_nic_properties(dev, nd);
    sysbus_realize_and_unref(dev, &error_fatal);
    sysbus_mmio_map(dev, 0, base);
    sysbus_connect_irq(dev, 0, irq);
}

}  // namespace zova
