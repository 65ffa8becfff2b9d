// The DisplayPort DMA of the ZynqMP: six channels (three video, graphics, two audio) whose descriptor chains the
// display controller runs, copying from system memory into the buffer it registered for the channel.

#include "hw/dma/xlnx_dpdma.h"

#include <algorithm>
#include <cstring>

#include "base/util/byte_order.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"

namespace zova {

// Guest writes to the register window set up and trigger the channels, but move no data. The
// display controller later calls xlnx_dpdma_start_operation, which walks a channel's descriptors
// and copies their lines into the buffer registered with xlnx_dpdma_set_host_data_location, so
// registration has to come before a run for data to arrive. The next-descriptor registers and
// operation_finished carry a channel's position from one call to the following one. Completions
// and errors gather in ISR and EISR, from which a single interrupt line is worked out with the
// help of their masks.
constexpr int DPDMA_CHANNELS = 6;
constexpr unsigned DPDMA_REG_COUNT = 0x1000 / 4;

struct XlnxDPDMAState : SysBusDevice {
    MemoryRegion iomem;
    // Indexed by byte offset / 4. The next-descriptor registers in here are live state: a run that
    // stopped in mid-chain goes on from them.
    uint32_t registers[DPDMA_REG_COUNT] = {};
    IRQ* irq = nullptr;
    // Borrowed host memory: it must stay valid until the client registers another buffer or null,
    // or the device is reset.
    uint8_t* data[DPDMA_CHANNELS] = {};
    size_t data_size[DPDMA_CHANNELS] = {};
    // True when the next run has to begin at the start address, false when it goes on from the
    // next-descriptor registers.
    bool operation_finished[DPDMA_CHANNELS] = {};
};

namespace {

[[maybe_unused]] constexpr ObjectCast<XlnxDPDMAState> XLNX_DPDMA{TYPE_XLNX_DPDMA};

// These are word indices into registers, while the ChanOffset values further down are byte
// offsets.
enum Reg : unsigned {
    DPDMA_ERR_CTRL = 0x000 / 4,
    DPDMA_ISR = 0x004 / 4,
    DPDMA_IMR = 0x008 / 4,
    DPDMA_IEN = 0x00c / 4,
    DPDMA_IDS = 0x010 / 4,
    DPDMA_EISR = 0x014 / 4,
    DPDMA_EIMR = 0x018 / 4,
    DPDMA_EIEN = 0x01c / 4,
    DPDMA_EIDS = 0x020 / 4,
    DPDMA_GBL = 0x104 / 4,
    DPDMA_ALC0_MIN = 0x114 / 4,
    DPDMA_ALC1_MIN = 0x12c / 4,
};

// Word index of a register in a channel's block of 0x100 bytes; channel 0's block begins at 0x200.
// For channel 2 and CNTL it is (0x200 + 0x200 + 0x18) / 4 = 0x106.
constexpr unsigned chan_reg(unsigned channel, hwaddr offset) {
    return unsigned((0x200 + 0x100 * channel + offset) / 4);
}
enum ChanOffset : hwaddr {
    DSCR_STRT_ADDRE = 0x00,
    DSCR_STRT_ADDR = 0x04,
    DSCR_NEXT_ADDRE = 0x08,
    DSCR_NEXT_ADDR = 0x0c,
    PYLD_CUR_ADDRE = 0x10,
    PYLD_CUR_ADDR = 0x14,
    CNTL = 0x18,
    STATUS = 0x1c,
    VDO = 0x20,
    PYLD_SZ = 0x24,
    DSCR_ID = 0x28,
};

constexpr uint32_t CNTL_ENABLE = 1u << 0;
constexpr uint32_t CNTL_PAUSE = 1u << 1;

constexpr uint32_t CONTROL_PREAMBLE_VALUE = 0xa5;
constexpr uint32_t CONTROL_EN_COMPL_INTR = 1u << 8;
constexpr uint32_t CONTROL_UPDATE = 1u << 9;
constexpr uint32_t CONTROL_IGNORE_DONE = 1u << 10;
constexpr uint32_t CONTROL_BURST_TYPE = 1u << 11;
constexpr uint32_t CONTROL_MODE = 1u << 18;
constexpr uint32_t CONTROL_LAST = 1u << 19;
constexpr uint32_t CONTROL_EN_CRC = 1u << 20;
constexpr uint32_t CONTROL_LAST_OF_FRAME = 1u << 21;
constexpr uint32_t DESC_DONE = 1u << 31;

// The 64 bytes of a descriptor as host-order words. Word 3 has the line size in bits 0-17 and the
// stride above them in units of 16 bytes: (8 << 18) | 100 means lines of 100 bytes that start 128
// bytes apart.
struct Descriptor {
    uint32_t w[16];
    uint32_t control() const { return w[0]; }
    uint8_t preamble() const { return uint8_t(w[0]); }
    uint32_t xfer_size() const { return w[2]; }
    uint32_t line_size() const { return w[3] & 0x3ffff; }
    uint32_t line_stride() const { return (w[3] >> 18) * 16; }
    bool done() const { return w[5] & DESC_DONE; }
    uint32_t crc() const { return w[15]; }
    // Adds words 0 to 14 modulo 2^32. Word 15 holds the expected result and so stays out of the
    // sum.
    uint32_t sum() const {
        uint32_t sum = 0;
        for (int i = 0; i < 15; i++) {
            sum += w[i];
        }
        return sum;
    }
};

// Works out the level afresh from both status registers; a bit set in a mask holds its status bit
// back. Code that sets or clears a status bit has to call this for the line to follow.
void xlnx_dpdma_update_irq(XlnxDPDMAState* s) {
    const bool flags =
        (s->registers[DPDMA_ISR] & ~s->registers[DPDMA_IMR]) || (s->registers[DPDMA_EISR] & ~s->registers[DPDMA_EIMR]);
    zova_set_irq(s->irq, flags);
}

// An extension register or field holds the bits of the address above 32, as the drivers write them.
uint64_t xlnx_dpdma_descriptor_start_address(XlnxDPDMAState* s, unsigned channel) {
    return uint64_t(s->registers[chan_reg(channel, DSCR_STRT_ADDRE)]) << 32 |
           s->registers[chan_reg(channel, DSCR_STRT_ADDR)];
}

uint64_t xlnx_dpdma_descriptor_next_address(XlnxDPDMAState* s, unsigned channel) {
    return uint64_t(s->registers[chan_reg(channel, DSCR_NEXT_ADDRE)]) << 32 |
           s->registers[chan_reg(channel, DSCR_NEXT_ADDR)];
}

bool xlnx_dpdma_is_channel_enabled(XlnxDPDMAState* s, unsigned channel) {
    return s->registers[chan_reg(channel, CNTL)] & CNTL_ENABLE;
}

bool xlnx_dpdma_is_channel_paused(XlnxDPDMAState* s, unsigned channel) {
    return s->registers[chan_reg(channel, CNTL)] & CNTL_PAUSE;
}

// Consumes the request, so a second call gives false. The request of channel 2 is bit 8, above the
// six trigger bits.
bool xlnx_dpdma_is_channel_retriggered(XlnxDPDMAState* s, unsigned channel) {
    // Reading the retrigger bit clears it.
    const bool retrigger = s->registers[DPDMA_GBL] & (1u << (channel + 6));
    s->registers[DPDMA_GBL] &= ~(1u << (channel + 6));
    return retrigger;
}

// The test leaves the trigger bit set, so it lasts across runs until the guest writes the
// channel's CNTL register or the device is reset.
bool xlnx_dpdma_is_channel_triggered(XlnxDPDMAState* s, unsigned channel) {
    return s->registers[DPDMA_GBL] & (1u << channel);
}

// Mirrors a fetched descriptor into the channel's read-only registers. This also moves the chain
// forward, as the next address stored here is where the following step fetches from.
void xlnx_dpdma_update_desc_info(XlnxDPDMAState* s, unsigned channel, const Descriptor& d) {
    const uint32_t c = d.control();
    s->registers[chan_reg(channel, DSCR_NEXT_ADDRE)] = d.w[6] & 0xffff;
    s->registers[chan_reg(channel, DSCR_NEXT_ADDR)] = d.w[7];
    s->registers[chan_reg(channel, PYLD_CUR_ADDRE)] = d.w[6] >> 16;
    s->registers[chan_reg(channel, PYLD_CUR_ADDR)] = d.w[8];
    s->registers[chan_reg(channel, VDO)] = (d.line_size() << 14) | (d.w[3] >> 18);
    s->registers[chan_reg(channel, PYLD_SZ)] = d.xfer_size();
    s->registers[chan_reg(channel, DSCR_ID)] = d.w[1];
    uint32_t status = uint32_t(d.preamble()) << 13;
    status |= (c & CONTROL_EN_COMPL_INTR) ? 1u << 12 : 0;
    status |= (c & CONTROL_UPDATE) ? 1u << 11 : 0;
    status |= d.done() ? 1u << 10 : 0;
    status |= (c & CONTROL_IGNORE_DONE) ? 1u << 9 : 0;
    status |= (c & CONTROL_LAST_OF_FRAME) ? 1u << 8 : 0;
    status |= (c & CONTROL_LAST) ? 1u << 7 : 0;
    status |= (c & CONTROL_EN_CRC) ? 1u << 6 : 0;
    status |= (c & CONTROL_MODE) ? 1u << 5 : 0;
    status |= (c & CONTROL_BURST_TYPE) ? 1u << 4 : 0;
    s->registers[chan_reg(channel, STATUS)] = status;
}

uint64_t xlnx_dpdma_read(XlnxDPDMAState* s, hwaddr offset, unsigned) {
    offset >>= 2;
    assert(offset <= (0xffc >> 2) && "offset <= (0xFFC >> 2)");
    switch (offset) {
    case DPDMA_GBL: return 0;  // its bits are commands
    default: return s->registers[offset];
    }
}

void xlnx_dpdma_write(XlnxDPDMAState* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    offset >>= 2;
    assert(offset <= (0xffc >> 2) && "offset <= (0xFFC >> 2)");
    switch (offset) {
    case DPDMA_ISR:
        // A 1 in the value drops that pending bit and a 0 leaves it. The line may have to fall
        // afterwards.
        s->registers[DPDMA_ISR] &= ~value;
        xlnx_dpdma_update_irq(s);
        return;
    case DPDMA_IEN: s->registers[DPDMA_IMR] &= ~value; return;
    case DPDMA_IDS: s->registers[DPDMA_IMR] |= value; return;
    case DPDMA_EISR:
        s->registers[DPDMA_EISR] &= ~value;
        xlnx_dpdma_update_irq(s);
        return;
    case DPDMA_EIEN: s->registers[DPDMA_EIMR] &= ~value; return;
    case DPDMA_EIDS: s->registers[DPDMA_EIMR] |= value; return;
    case DPDMA_IMR:
    case DPDMA_EIMR: return;  // read-only
    // Bits are added, not replaced, so triggering one channel keeps the requests of the others:
    // bits 0-5 trigger, bits 6-11 retrigger.
    case DPDMA_GBL: s->registers[DPDMA_GBL] |= value & 0xfff; return;
    default: break;
    }
    if (offset >= 0x200 / 4 && offset < (0x200 + 0x100 * DPDMA_CHANNELS) / 4) {
        // The offset is a word index by now. Byte offset 0x318 arrives as 0xc6, which gives
        // channel (0xc6 - 0x80) / 0x40 = 1 and, back in bytes, register 0x18, CNTL.
        const unsigned channel = unsigned(offset - 0x200 / 4) / (0x100 / 4);
        switch ((offset * 4 - 0x200) % 0x100) {
        case DSCR_STRT_ADDRE: s->registers[offset] = value & 0xffff; return;
        case CNTL:
            // A new control value withdraws the trigger, so the guest has to trigger the channel
            // after writing CNTL, not before.
            s->registers[DPDMA_GBL] &= ~(1u << channel);
            s->registers[offset] = value & 0x3fffffff;
            return;
        case DSCR_NEXT_ADDRE:
        case DSCR_NEXT_ADDR:
        case PYLD_CUR_ADDRE:
        case PYLD_CUR_ADDR:
        case STATUS:
        case VDO:
        case PYLD_SZ:
        case DSCR_ID: return;  // read-only
        default: break;
        }
    }
    s->registers[offset] = value;
}

constexpr MemoryRegionOps dma_ops{
    .read = hook<xlnx_dpdma_read>,
    .write = hook<xlnx_dpdma_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

void xlnx_dpdma_reset(XlnxDPDMAState* s) {
    std::fill(std::begin(s->registers), std::end(s->registers), 0);
    s->registers[DPDMA_IMR] = 0x07ffffff;
    s->registers[DPDMA_EIMR] = 0xffffffff;
    s->registers[DPDMA_ALC0_MIN] = 0x0000ffff;
    s->registers[DPDMA_ALC1_MIN] = 0x0000ffff;
    for (int i = 0; i < DPDMA_CHANNELS; i++) {
        s->data[i] = nullptr;
        s->data_size[i] = 0;
        // The next-descriptor registers are zero now, so the first run must take the start
        // address.
        s->operation_finished[i] = true;
    }
}

void xlnx_dpdma_init(XlnxDPDMAState* s) {
    memory_region_init_with_ops(&s->iomem, s, &dma_ops, s, TYPE_XLNX_DPDMA, 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
}

constexpr VMStateField xlnx_dpdma_fields[] = {
    VMSTATE(XlnxDPDMAState, registers),
    VMSTATE(XlnxDPDMAState, operation_finished),
};
constexpr VMStateDescription vmstate_xlnx_dpdma{
    .name = TYPE_XLNX_DPDMA,
    .version_id = 1,
    .minimum_version_id = 0,
    .fields = xlnx_dpdma_fields,
};

void xlnx_dpdma_class_init(DeviceClass* dc) {
    dc->vmsd = &vmstate_xlnx_dpdma;
    dc->reset = hook<xlnx_dpdma_reset>;
}

const TypeRegistration<XlnxDPDMAState> xlnx_dpdma_type{{
    .name = TYPE_XLNX_DPDMA,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<xlnx_dpdma_init>,
    .class_init = hook<xlnx_dpdma_class_init>,
}};

// A chain may loop; one run visits at most this many descriptors.
constexpr unsigned DPDMA_MAX_DESCRIPTORS = 4096;

}  // namespace

void xlnx_dpdma_set_host_data_location(XlnxDPDMAState* s, uint8_t channel, void* buffer, size_t size) {
    if (!s) {
        log_unimp("DPDMA client not attached to valid DPDMA instance\n");
        return;
    }
    assert(channel <= 5 && "channel <= 5");
    s->data[channel] = static_cast<uint8_t*>(buffer);
    s->data_size[channel] = buffer ? size : 0;
}

size_t xlnx_dpdma_start_operation(XlnxDPDMAState* s, uint8_t channel, bool one_desc) {
    assert(channel <= 5 && "channel <= 5");
    // Returning here leaves the channel's position alone, so a paused chain can go on later from
    // where it was.
    if (!xlnx_dpdma_is_channel_triggered(s, channel) || !xlnx_dpdma_is_channel_enabled(s, channel) ||
        xlnx_dpdma_is_channel_paused(s, channel)) {
        return 0;
    }
    // Bytes copied by this call over the descriptors it visits. Their lines are packed one after
    // another, and a new call begins at the front of the buffer again.
    size_t ptr = 0;
    for (unsigned visited = 0; visited < DPDMA_MAX_DESCRIPTORS; visited++) {
        uint64_t desc_addr;
        if (s->operation_finished[channel] || xlnx_dpdma_is_channel_retriggered(s, channel)) {
            desc_addr = xlnx_dpdma_descriptor_start_address(s, channel);
            s->operation_finished[channel] = false;
        } else {
            desc_addr = xlnx_dpdma_descriptor_next_address(s, channel);
        }

        uint8_t raw[64];
        if (address_space_read_bytes(&system_address_space, desc_addr, MEMTXATTRS_UNSPECIFIED, raw) != MEMTX_OK) {
            // Each error class has six bits in EISR, one per channel: from bit 1 for a failed
            // fetch, 7 for a wrong preamble, 13 for a bad sum and 25 for a descriptor already
            // done. These errors end the run and send the next one back to the start address.
            s->registers[DPDMA_EISR] |= 1u << (1 + channel);
            xlnx_dpdma_update_irq(s);
            s->operation_finished[channel] = true;
            break;
        }
        Descriptor desc;
        for (int i = 0; i < 16; i++) {
            desc.w[i] = load_le<uint32_t>(raw + 4 * i);
        }
        // Recorded before the checks below, so the registers show the guest which descriptor
        // failed them.
        xlnx_dpdma_update_desc_info(s, channel, desc);

        if (desc.preamble() != CONTROL_PREAMBLE_VALUE) {
            s->registers[DPDMA_EISR] |= 1u << (7 + channel);
            xlnx_dpdma_update_irq(s);
            s->operation_finished[channel] = true;
            break;
        }
        if ((desc.control() & CONTROL_EN_CRC) && desc.sum() != desc.crc()) {
            s->registers[DPDMA_EISR] |= 1u << (13 + channel);
            xlnx_dpdma_update_irq(s);
            s->operation_finished[channel] = true;
            break;
        }
        // A chain that loops over a descriptor marked by CONTROL_UPDATE stops here on the second
        // visit, unless the guest has cleared the mark or set the ignore flag.
        if (desc.done() && !(desc.control() & CONTROL_IGNORE_DONE)) {
            s->registers[DPDMA_EISR] |= 1u << (25 + channel);
            xlnx_dpdma_update_irq(s);
            s->operation_finished[channel] = true;
            break;
        }

        const bool done = desc.control() & (CONTROL_LAST | CONTROL_LAST_OF_FRAME);
        s->operation_finished[channel] = done;

        // Without a buffer the copy is skipped, but the done mark and the completion interrupt
        // below still happen.
        if (s->data[channel] && !(desc.control() & CONTROL_MODE)) {
            // Contiguous: whole lines, one stride apart, while both the transfer and the buffer have room.
            uint64_t source = uint64_t(desc.w[6] >> 16) << 32 | desc.w[8];
            const uint32_t line_size = desc.line_size();
            const uint32_t line_stride = desc.line_stride();
            uint32_t transfer_len = desc.xfer_size();
            // A line size of 0 must not enter the loop, as the other two tests would then hold for
            // ever. With 100-byte lines, a stride of 128 and a transfer of 250 bytes, two lines
            // are copied, from source + 0 and source + 128, and the last 50 bytes are left.
            while (line_size && transfer_len >= line_size && ptr + line_size <= s->data_size[channel]) {
                if (address_space_read_bytes(&system_address_space, source, MEMTXATTRS_UNSPECIFIED,
                                             std::span(s->data[channel] + ptr, line_size)) != MEMTX_OK) {
                    s->registers[DPDMA_ISR] |= 1u << (12 + channel);
                    xlnx_dpdma_update_irq(s);
                    break;
                }
                ptr += line_size;
                transfer_len -= line_size;
                source += line_stride;
            }
        }

        if (desc.control() & CONTROL_UPDATE) {
            desc.w[5] |= DESC_DONE;
            // Word 5 lies at byte 20 of the raw copy, which is still in guest byte order and is
            // written back whole.
            store_le<uint32_t>(raw + 20, desc.w[5]);
            address_space_write(&system_address_space, desc_addr, MEMTXATTRS_UNSPECIFIED,
                                std::span<const uint8_t>(raw, 64));
        }
        if (desc.control() & CONTROL_EN_COMPL_INTR) {
            s->registers[DPDMA_ISR] |= 1u << channel;
            xlnx_dpdma_update_irq(s);
        }
        // After a one_desc stop in mid-chain operation_finished is false, so the next call takes
        // the following descriptor.
        if (one_desc || done) {
            break;
        }
    }
    return ptr;
}

void xlnx_dpdma_signal_vsync(XlnxDPDMAState* s) {
    s->registers[DPDMA_ISR] |= 1u << 27;
    xlnx_dpdma_update_irq(s);
}

}  // namespace zova
