// The Ethernet controller of the Stellaris microcontrollers: received frames wait in a queue of 31 frame
// buffers and are read a word at a time through the data register, and frames to send are written a word at a
// time into a 2048-byte FIFO that goes out when complete or on request. There is no DMA, and the MII registers
// are stored only.

#include <zlib.h>

#include <cstring>

#include "base/util/byte_order.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/net/net.h"
#include "host/net/net_prop.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr int RX_FRAMES = 31;
constexpr uint32_t FRAME_SIZE = 2048;

enum Reg : hwaddr {
    ENET_RIS = 0x00,  // IACK on writes
    ENET_IM = 0x04,
    ENET_RCTL = 0x08,
    ENET_TCTL = 0x0c,
    ENET_DATA = 0x10,
    ENET_IA0 = 0x14,
    ENET_IA1 = 0x18,
    ENET_THR = 0x1c,
    ENET_MCTL = 0x20,
    ENET_MDV = 0x24,
    ENET_MADD = 0x28,
    ENET_MTXD = 0x2c,
    ENET_MRXD = 0x30,
    ENET_NP = 0x34,
    ENET_TXRQ = 0x38,
    ENET_TS = 0x3c,
};

constexpr uint32_t SE_INT_RX = 0x01;
constexpr uint32_t SE_INT_TXER = 0x02;
constexpr uint32_t SE_INT_TXEMP = 0x04;
constexpr uint32_t SE_INT_FOV = 0x08;

constexpr uint32_t SE_RCTL_RXEN = 0x01;
constexpr uint32_t SE_RCTL_RSTFIFO = 0x10;

constexpr uint32_t SE_TCTL_PADEN = 0x02;
constexpr uint32_t SE_TCTL_CRC = 0x04;

struct StellarisEnetRxFrame {
    uint8_t data[FRAME_SIZE] = {};
    uint32_t len = 0;
};

struct StellarisEnetNic : NICState {};

struct StellarisEnetState : SysBusDevice {
    uint32_t ris = 0;
    uint32_t im = 0;
    uint32_t rctl = 0;
    uint32_t tctl = 0;
    uint32_t thr = 0;
    uint32_t mctl = 0;
    uint32_t mdv = 0;
    uint32_t mtxd = 0;
    uint32_t mrxd = 0;
    uint32_t np = 0;
    uint32_t tx_fifo_len = 0;
    uint8_t tx_fifo[FRAME_SIZE] = {};
    StellarisEnetRxFrame rx[RX_FRAMES];
    uint32_t rx_fifo_offset = 0;
    uint32_t next_packet = 0;
    NICState* nic = nullptr;
    NICConfig conf;
    IRQ* irq = nullptr;
    MemoryRegion mmio;
};

void stellaris_enet_update(StellarisEnetState* s) { zova_set_irq(s->irq, (s->ris & s->im) != 0); }

// The payload length that the first FIFO word gives: the frame without its 14-byte header.
uint32_t stellaris_txpacket_datalen(const StellarisEnetState* s) { return s->tx_fifo[0] | s->tx_fifo[1] << 8; }

bool stellaris_tx_thr_reached(const StellarisEnetState* s) {
    return s->thr < 0x3f && s->tx_fifo_len >= s->thr * 32 + 4;
}

bool stellaris_txpacket_complete(const StellarisEnetState* s) {
    uint32_t framelen = stellaris_txpacket_datalen(s) + 4;  // the length word and the FCS
    if (!(s->tctl & SE_TCTL_CRC)) {
        framelen += 4;
    }
    // The frame and the two length bytes that precede it.
    framelen += 14 - 2;
    if (framelen > FRAME_SIZE) {
        framelen = FRAME_SIZE;
    }
    return s->tx_fifo_len >= framelen;
}

void stellaris_enet_send(StellarisEnetState* s) {
    int framelen = int(stellaris_txpacket_datalen(s)) + 14;
    if ((s->tctl & SE_TCTL_PADEN) && framelen < 60) {
        std::memset(&s->tx_fifo[framelen + 2], 0, size_t(60 - framelen));
        framelen = 60;
    }
    // The FIFO holds at most 2046 bytes of frame after the length.
    if (framelen > int(FRAME_SIZE) - 2) {
        framelen = int(FRAME_SIZE) - 2;
    }
    zova_send_packet(zova_get_queue(s->nic), s->tx_fifo + 2, size_t(framelen));
    s->tx_fifo_len = 0;
    s->ris |= SE_INT_TXEMP;
    stellaris_enet_update(s);
}

ssize_t stellaris_enet_receive(NetClientState* nc, const uint8_t* buf, size_t size) {
    auto* s = static_cast<StellarisEnetState*>(zova_get_nic_opaque(nc));
    if (!(s->rctl & SE_RCTL_RXEN)) {
        return -1;
    }
    if (s->np >= RX_FRAMES) {
        return 0;  // held in the net layer until the queue is read empty
    }
    // The length word, the frame and the CRC must fit one buffer.
    if (size >= FRAME_SIZE - 6) {
        s->ris |= SE_INT_FOV;
        stellaris_enet_update(s);
        return -1;
    }
    const uint32_t n = (s->next_packet + s->np) % RX_FRAMES;
    s->np++;
    StellarisEnetRxFrame& frame = s->rx[n];
    frame.len = uint32_t(size) + 6;
    uint8_t* p = frame.data;
    store_le<uint16_t>(p, uint16_t(frame.len));
    p += 2;
    std::memcpy(p, buf, size);
    p += size;
    const uint32_t crc = uint32_t(crc32(~0u, buf, uInt(size)));
    store_le<uint32_t>(p, crc);
    p += 4;
    // Zero-fill to a whole word.
    const size_t pad = (6 - size) & 3;
    std::memset(p, 0, pad);
    s->ris |= SE_INT_RX;
    stellaris_enet_update(s);
    return ssize_t(size);
}

uint32_t stellaris_enet_read_data(StellarisEnetState* s) {
    if (s->np == 0) {
        // The guest's mistake: logged, so that it cannot flood the host's error output.
        log_guest_error("stellaris_enet: error: RX underflow\n");
        return 0;
    }
    StellarisEnetRxFrame& frame = s->rx[s->next_packet];
    const uint32_t value = load_le<uint32_t>(frame.data + s->rx_fifo_offset);
    s->rx_fifo_offset += 4;
    if (s->rx_fifo_offset >= frame.len) {
        s->rx_fifo_offset = 0;
        s->next_packet = (s->next_packet + 1) % RX_FRAMES;
        s->np--;
        if (s->np == 0) {
            zova_flush_queued_packets(zova_get_queue(s->nic));
        }
    }
    return value;
}

uint64_t stellaris_enet_read(StellarisEnetState* s, hwaddr offset, unsigned size) {
    switch (offset) {
    case ENET_RIS: return s->ris;
    case ENET_IM: return s->im;
    case ENET_RCTL: return s->rctl;
    case ENET_TCTL: return s->tctl;
    case ENET_DATA: return stellaris_enet_read_data(s);
    case ENET_IA0: return load_le<uint32_t>(s->conf.macaddr.a.data());
    case ENET_IA1: return load_le<uint16_t>(s->conf.macaddr.a.data() + 4);
    case ENET_THR: return s->thr;
    case ENET_MCTL: return s->mctl;
    case ENET_MDV: return s->mdv;
    case ENET_MADD: return 0;
    case ENET_MTXD: return s->mtxd;
    case ENET_MRXD: return s->mrxd;
    case ENET_NP: return s->np;
    case ENET_TXRQ: return 0;
    case ENET_TS: return 0;
    default:
        log_guest_error("stellaris_enet_rd%d: Illegal register 0x02%lx\n", int(size * 8), uint64_t(offset));
        return 0;
    }
}

void stellaris_enet_write_data(StellarisEnetState* s, uint32_t value) {
    if (s->tx_fifo_len == 0) {
        // The first word starts with the payload length.
        if ((value & 0xffff) > FRAME_SIZE - 16) {
            s->ris |= SE_INT_TXER;
            stellaris_enet_update(s);
            return;
        }
    }
    if (s->tx_fifo_len + 4 <= FRAME_SIZE) {
        store_le<uint32_t>(s->tx_fifo + s->tx_fifo_len, value);
        s->tx_fifo_len += 4;
    }
    if (stellaris_tx_thr_reached(s) && stellaris_txpacket_complete(s)) {
        stellaris_enet_send(s);
    }
}

void stellaris_enet_write(StellarisEnetState* s, hwaddr offset, uint64_t value64, unsigned size) {
    const uint32_t value = uint32_t(value64);
    switch (offset) {
    case ENET_RIS:  // IACK
        s->ris &= ~value;
        stellaris_enet_update(s);
        // Acknowledging a transmit error throws away the frame that caused it.
        if (value & SE_INT_TXER) {
            s->tx_fifo_len = 0;
        }
        break;
    case ENET_IM:
        s->im = value;
        stellaris_enet_update(s);
        break;
    case ENET_RCTL:
        s->rctl = value;
        if (value & SE_RCTL_RSTFIFO) {
            s->np = 0;
            s->rx_fifo_offset = 0;
            stellaris_enet_update(s);
            // The queue is empty now as after its last frame was read: frames held for room come in.
            zova_flush_queued_packets(zova_get_queue(s->nic));
        }
        break;
    case ENET_TCTL: s->tctl = value; break;
    case ENET_DATA: stellaris_enet_write_data(s, value); break;
    case ENET_IA0: store_le<uint32_t>(s->conf.macaddr.a.data(), value); break;
    case ENET_IA1: store_le<uint16_t>(s->conf.macaddr.a.data() + 4, uint16_t(value)); break;
    case ENET_THR: s->thr = value; break;
    case ENET_MCTL: s->mctl = value & ~1u; break;  // the MII transaction completes at once
    case ENET_MDV: s->mdv = value; break;
    case ENET_MADD: break;
    case ENET_MTXD: s->mtxd = value & 0xff; break;
    case ENET_MRXD:
    case ENET_NP: break;
    case ENET_TXRQ:
        if (value & 1) {
            stellaris_enet_send(s);
        }
        break;
    case ENET_TS: break;
    default:
        log_guest_error("stellaris_enet_wr%d: Illegal register 0x02%lx = 0x%lx\n", int(size * 8), uint64_t(offset),
                        uint64_t(value));
        break;
    }
}

constexpr MemoryRegionOps stellaris_enet_ops{
    .read = hook<stellaris_enet_read>,
    .write = hook<stellaris_enet_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

constexpr NetClientInfo net_stellaris_enet_info{
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = stellaris_enet_receive,
};

void stellaris_enet_realize(StellarisEnetState* s, Error**) {
    memory_region_init_with_ops(&s->mmio, s, &stellaris_enet_ops, s, "stellaris_enet", 0x1000);
    sysbus_init_mmio(s, &s->mmio);
    sysbus_init_irq(s, &s->irq);
    zova_macaddr_default_if_unset(&s->conf.macaddr);
    s->nic = zova_new_nic<StellarisEnetNic>(&net_stellaris_enet_info, &s->conf, object_get_typename(s),
                                            s->id.empty() ? nullptr : s->id.c_str(), s);
    zova_format_nic_info_str(zova_get_queue(s->nic), s->conf.macaddr.a.data());
}

void stellaris_enet_reset(StellarisEnetState* s) {
    s->mdv = 0x80;
    s->rctl = 0x8;
    s->im = 0x7f;
    s->thr = 0x3f;
    s->tx_fifo_len = 0;
}

// The counts and positions index the frame buffers: a stream must keep them in range. The read position moves
// a word at a time, so one that is not a whole number of words could step past the end of a full buffer.
int stellaris_enet_post_load(StellarisEnetState* s, int) {
    if (s->next_packet >= RX_FRAMES || s->np > RX_FRAMES || s->rx_fifo_offset > FRAME_SIZE - 4 ||
        s->rx_fifo_offset % 4 != 0 || s->tx_fifo_len > FRAME_SIZE) {
        return -EINVAL;
    }
    for (const StellarisEnetRxFrame& frame : s->rx) {
        if (frame.len > FRAME_SIZE) {
            return -EINVAL;
        }
    }
    return 0;
}

constexpr Property stellaris_enet_properties[] = {
    PROPERTY_AS(StellarisEnetState, conf.macaddr, "mac", zdev_prop_macaddr),
    PROPERTY(StellarisEnetState, conf.peers, "netdev"),
};

constexpr VMStateField stellaris_enet_rx_fields[] = {
    VMSTATE(StellarisEnetRxFrame, data),
    VMSTATE(StellarisEnetRxFrame, len),
};

constexpr VMStateDescription stellaris_enet_rx_vmstate{
    .name = "stellaris_enet/rx_frame",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = stellaris_enet_rx_fields,
};

constexpr VMStateField stellaris_enet_fields[] = {
    VMSTATE(StellarisEnetState, ris),
    VMSTATE(StellarisEnetState, im),
    VMSTATE(StellarisEnetState, rctl),
    VMSTATE(StellarisEnetState, tctl),
    VMSTATE(StellarisEnetState, thr),
    VMSTATE(StellarisEnetState, mctl),
    VMSTATE(StellarisEnetState, mdv),
    VMSTATE(StellarisEnetState, mtxd),
    VMSTATE(StellarisEnetState, mrxd),
    VMSTATE(StellarisEnetState, np),
    VMSTATE(StellarisEnetState, tx_fifo_len),
    VMSTATE(StellarisEnetState, tx_fifo),
    VMSTATE_STRUCT(StellarisEnetState, rx, stellaris_enet_rx_vmstate),
    VMSTATE(StellarisEnetState, rx_fifo_offset),
    VMSTATE(StellarisEnetState, next_packet),
};

constexpr VMStateDescription stellaris_enet_vmstate{
    .name = "stellaris_enet",
    .version_id = 2,
    .minimum_version_id = 2,
    .post_load = hook<stellaris_enet_post_load>,
    .fields = stellaris_enet_fields,
};

// The card leaves the network with the device: a client left behind would point into the freed device.
void stellaris_enet_unrealize(StellarisEnetState* s) { zova_clear_nic(s->nic); }

void stellaris_enet_class_init(DeviceClass* dc, void*) {
    dc->realize = hook<stellaris_enet_realize>;
    dc->unrealize = hook<stellaris_enet_unrealize>;
    dc->reset = hook<stellaris_enet_reset>;
    dc->vmsd = &stellaris_enet_vmstate;
    device_class_set_props(dc, stellaris_enet_properties);
}

const TypeRegistration<StellarisEnetState> stellaris_enet_type{{
    .name = "stellaris_enet",
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<stellaris_enet_class_init>,
}};

}  // namespace
}  // namespace zova
