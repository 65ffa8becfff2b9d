// The BCM2835 DMA controller: sixteen channels that walk chains of control blocks in memory and copy 32-bit
// words, in one or two dimensions. A chain runs to its end inside the register write that activates it.

#include <array>

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/property.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr char TYPE_BCM2835_DMA[] = "bcm2835-dma";
constexpr int BCM2835_DMA_NCHANS = 16;

enum ChanReg : hwaddr {
    BCM2708_DMA_CS = 0x00,
    BCM2708_DMA_ADDR = 0x04,
    BCM2708_DMA_TI = 0x08,
    BCM2708_DMA_SOURCE_AD = 0x0c,
    BCM2708_DMA_DEST_AD = 0x10,
    BCM2708_DMA_TXFR_LEN = 0x14,
    BCM2708_DMA_STRIDE = 0x18,
    BCM2708_DMA_NEXTCB = 0x1c,
    BCM2708_DMA_DEBUG = 0x20,
};
constexpr hwaddr BCM2708_DMA_INT_STATUS = 0xfe0;
constexpr hwaddr BCM2708_DMA_ENABLE = 0xff0;

constexpr uint32_t BCM2708_DMA_ACTIVE = 1u << 0;
constexpr uint32_t BCM2708_DMA_END = 1u << 1;
constexpr uint32_t BCM2708_DMA_INT = 1u << 2;
constexpr uint32_t BCM2708_DMA_ISPAUSED = 1u << 4;
constexpr uint32_t BCM2708_DMA_RESET = 1u << 31;
constexpr uint32_t BCM2708_DMA_CS_RW_MASK = 0x30ff0001;

constexpr uint32_t BCM2708_DMA_INT_EN = 1u << 0;
constexpr uint32_t BCM2708_DMA_TDMODE = 1u << 1;
constexpr uint32_t BCM2708_DMA_D_INC = 1u << 4;
constexpr uint32_t BCM2708_DMA_D_IGNORE = 1u << 7;
constexpr uint32_t BCM2708_DMA_S_INC = 1u << 8;
constexpr uint32_t BCM2708_DMA_S_IGNORE = 1u << 11;

/// A chain whose next addresses loop never reaches 0; a channel stops after this many blocks in one run.
constexpr int BCM2835_DMA_MAX_BLOCKS = 4096;

struct BCM2835DMAChannel {
    uint32_t cs = 0;
    uint32_t conblk_ad = 0;
    uint32_t ti = 0;
    uint32_t source_ad = 0;
    uint32_t dest_ad = 0;
    uint32_t txfr_len = 0;
    uint32_t stride = 0;
    uint32_t nextconbk = 0;
    uint32_t debug = 0;
    IRQ* irq = nullptr;
};

struct BCM2835DMAState : SysBusDevice {
    MemoryRegion iomem0;
    MemoryRegion iomem15;
    MemoryRegion* dma_mr = nullptr;
    AddressSpace dma_as;
    std::array<BCM2835DMAChannel, BCM2835_DMA_NCHANS> chan{};
    uint32_t int_status = 0;
    uint32_t enable = 0;
};

[[maybe_unused]] inline constexpr ObjectCast<BCM2835DMAState> BCM2835_DMA{TYPE_BCM2835_DMA};

void bcm2835_dma_run_block(BCM2835DMAState* s, unsigned c) {
    BCM2835DMAChannel& ch = s->chan[c];
    AddressSpace* as = &s->dma_as;
    ch.ti = address_space_load_u32_le(as, ch.conblk_ad);
    ch.source_ad = address_space_load_u32_le(as, ch.conblk_ad + 4);
    ch.dest_ad = address_space_load_u32_le(as, ch.conblk_ad + 8);
    ch.txfr_len = address_space_load_u32_le(as, ch.conblk_ad + 12);
    ch.stride = address_space_load_u32_le(as, ch.conblk_ad + 16);
    ch.nextconbk = address_space_load_u32_le(as, ch.conblk_ad + 20);

    const bool two_d = ch.ti & BCM2708_DMA_TDMODE;
    uint32_t ylen = 1;
    uint32_t xlen_total = ch.txfr_len;
    int32_t src_stride = 0;
    int32_t dst_stride = 0;
    if (two_d) {
        ylen = ((ch.txfr_len >> 16) & 0x3fff) + 1;
        xlen_total = ch.txfr_len & 0xffff;
        src_stride = int16_t(ch.stride & 0xffff);
        dst_stride = int16_t(ch.stride >> 16);
    }

    while (ylen != 0) {
        ylen--;
        // A length that is not a multiple of 4 ends with one more whole word.
        for (uint32_t xlen = xlen_total; xlen != 0;) {
            const uint32_t data = (ch.ti & BCM2708_DMA_S_IGNORE) ? 0 : address_space_load_u32_le(as, ch.source_ad);
            if (ch.ti & BCM2708_DMA_S_INC) {
                ch.source_ad += 4;
            }
            if (!(ch.ti & BCM2708_DMA_D_IGNORE)) {
                address_space_store_u32_le(as, ch.dest_ad, data);
            }
            if (ch.ti & BCM2708_DMA_D_INC) {
                ch.dest_ad += 4;
            }
            xlen = xlen > 4 ? xlen - 4 : 0;
            ch.txfr_len = two_d ? (ylen << 16) | xlen : xlen;
        }
        if (ylen != 0) {
            ch.source_ad += uint32_t(src_stride);
            ch.dest_ad += uint32_t(dst_stride);
        }
    }

    ch.cs |= BCM2708_DMA_END;
    if (ch.ti & BCM2708_DMA_INT_EN) {
        ch.cs |= BCM2708_DMA_INT;
        s->int_status |= 1u << c;
        zova_set_irq(ch.irq, 1);
    }
    ch.conblk_ad = ch.nextconbk;
}

void bcm2835_dma_update(BCM2835DMAState* s, unsigned c) {
    BCM2835DMAChannel& ch = s->chan[c];
    int blocks = 0;
    while ((s->enable & (1u << c)) && ch.conblk_ad != 0) {
        if (blocks++ == BCM2835_DMA_MAX_BLOCKS) {
            log_guest_error("bcm2835_dma: chain of channel %u longer than %d blocks, stopped\n", c,
                            BCM2835_DMA_MAX_BLOCKS);
            break;
        }
        bcm2835_dma_run_block(s, c);
    }
    ch.cs &= ~BCM2708_DMA_ACTIVE;
    ch.cs |= BCM2708_DMA_ISPAUSED;
}

uint64_t bcm2835_dma_read(BCM2835DMAState* s, hwaddr offset, unsigned c) {
    const BCM2835DMAChannel& ch = s->chan[c];
    switch (offset) {
    case BCM2708_DMA_CS: return ch.cs;
    case BCM2708_DMA_ADDR: return ch.conblk_ad;
    case BCM2708_DMA_TI: return ch.ti;
    case BCM2708_DMA_SOURCE_AD: return ch.source_ad;
    case BCM2708_DMA_DEST_AD: return ch.dest_ad;
    case BCM2708_DMA_TXFR_LEN: return ch.txfr_len;
    case BCM2708_DMA_STRIDE: return ch.stride;
    case BCM2708_DMA_NEXTCB: return ch.nextconbk;
    case BCM2708_DMA_DEBUG: return ch.debug;
    default: log_guest_error("bcm2835_dma_read: Bad offset 0x%lx\n", uint64_t(offset)); return 0;
    }
}

void bcm2835_dma_write(BCM2835DMAState* s, hwaddr offset, uint64_t value64, unsigned c) {
    BCM2835DMAChannel& ch = s->chan[c];
    const uint32_t value = uint32_t(value64);
    switch (offset) {
    case BCM2708_DMA_CS: {
        const uint32_t oldcs = ch.cs;
        if (value & BCM2708_DMA_RESET) {
            ch.cs = 0;
            ch.conblk_ad = 0;
        }
        if (value & BCM2708_DMA_END) {
            ch.cs &= ~BCM2708_DMA_END;
        }
        if (value & BCM2708_DMA_INT) {
            ch.cs &= ~BCM2708_DMA_INT;
            s->int_status &= ~(1u << c);
            zova_set_irq(ch.irq, 0);
        }
        ch.cs = (ch.cs & ~BCM2708_DMA_CS_RW_MASK) | (value & BCM2708_DMA_CS_RW_MASK);
        if (!(oldcs & BCM2708_DMA_ACTIVE) && (ch.cs & BCM2708_DMA_ACTIVE) && (s->enable & (1u << c))) {
            bcm2835_dma_update(s, c);
        }
        break;
    }
    case BCM2708_DMA_ADDR: ch.conblk_ad = value; break;
    case BCM2708_DMA_DEBUG: ch.debug = value; break;
    default: log_guest_error("bcm2835_dma_write: Bad offset 0x%lx\n", uint64_t(offset)); break;
    }
}

uint64_t bcm2835_dma0_read(BCM2835DMAState* s, hwaddr offset, unsigned) {
    if (offset < 0xf00) {
        return bcm2835_dma_read(s, offset & 0xff, unsigned(offset >> 8));
    }
    switch (offset) {
    case BCM2708_DMA_INT_STATUS: return s->int_status;
    case BCM2708_DMA_ENABLE: return s->enable;
    default: log_guest_error("bcm2835_dma0_read: Bad offset 0x%lx\n", uint64_t(offset)); return 0;
    }
}

void bcm2835_dma0_write(BCM2835DMAState* s, hwaddr offset, uint64_t value, unsigned) {
    if (offset < 0xf00) {
        bcm2835_dma_write(s, offset & 0xff, value, unsigned(offset >> 8));
        return;
    }
    switch (offset) {
    case BCM2708_DMA_INT_STATUS: break;
    case BCM2708_DMA_ENABLE: s->enable = uint32_t(value) & 0xffff; break;
    default: log_guest_error("bcm2835_dma0_write: Bad offset 0x%lx\n", uint64_t(offset)); break;
    }
}

uint64_t bcm2835_dma15_read(BCM2835DMAState* s, hwaddr offset, unsigned) {
    return bcm2835_dma_read(s, offset & 0xff, 15);
}

void bcm2835_dma15_write(BCM2835DMAState* s, hwaddr offset, uint64_t value, unsigned) {
    bcm2835_dma_write(s, offset & 0xff, value, 15);
}

constexpr MemoryRegionOps bcm2835_dma0_ops{
    .read = hook<bcm2835_dma0_read>,
    .write = hook<bcm2835_dma0_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

constexpr MemoryRegionOps bcm2835_dma15_ops{
    .read = hook<bcm2835_dma15_read>,
    .write = hook<bcm2835_dma15_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void bcm2835_dma_reset(BCM2835DMAState* s) {
    s->int_status = 0;
    s->enable = 0xffff;
    for (BCM2835DMAChannel& ch : s->chan) {
        ch.cs = 0;
        ch.conblk_ad = 0;
    }
}

void bcm2835_dma_init(BCM2835DMAState* s) {
    memory_region_init_with_ops(&s->iomem0, s, &bcm2835_dma0_ops, s, "bcm2835-dma", 0x1000);
    memory_region_init_with_ops(&s->iomem15, s, &bcm2835_dma15_ops, s, "bcm2835-dma-chan15", 0x100);
    sysbus_init_mmio(s, &s->iomem0);
    sysbus_init_mmio(s, &s->iomem15);
    for (BCM2835DMAChannel& ch : s->chan) {
        sysbus_init_irq(s, &ch.irq);
    }
}

void bcm2835_dma_realize(BCM2835DMAState* s, Error**) {
    // The creator must give the memory the channels move data in.
    Object* obj = object_property_get_link(s, "dma-mr", &error_abort);
    s->dma_mr = static_cast<MemoryRegion*>(obj);
    address_space_setup(&s->dma_as, s->dma_mr, "bcm2835-dma-memory");
    bcm2835_dma_reset(s);
}

void bcm2835_dma_unrealize(BCM2835DMAState* s) { address_space_teardown(&s->dma_as); }

constexpr VMStateField bcm2835_dma_chan_fields[] = {
    VMSTATE(BCM2835DMAChannel, cs),        VMSTATE(BCM2835DMAChannel, conblk_ad), VMSTATE(BCM2835DMAChannel, ti),
    VMSTATE(BCM2835DMAChannel, source_ad), VMSTATE(BCM2835DMAChannel, dest_ad),   VMSTATE(BCM2835DMAChannel, txfr_len),
    VMSTATE(BCM2835DMAChannel, stride),    VMSTATE(BCM2835DMAChannel, nextconbk), VMSTATE(BCM2835DMAChannel, debug),
};
constexpr VMStateDescription bcm2835_dma_chan_vmstate{
    .name = "bcm2835-dma-chan",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = bcm2835_dma_chan_fields,
};

constexpr VMStateField bcm2835_dma_fields[] = {
    VMSTATE_STRUCT(BCM2835DMAState, chan, bcm2835_dma_chan_vmstate),
    VMSTATE(BCM2835DMAState, int_status),
    VMSTATE(BCM2835DMAState, enable),
};
constexpr VMStateDescription bcm2835_dma_vmstate{
    .name = TYPE_BCM2835_DMA,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = bcm2835_dma_fields,
};

void bcm2835_dma_class_init(DeviceClass* dc) {
    dc->realize = hook<bcm2835_dma_realize>;
    dc->unrealize = hook<bcm2835_dma_unrealize>;
    dc->reset = hook<bcm2835_dma_reset>;
    dc->vmsd = &bcm2835_dma_vmstate;
}

const TypeRegistration<BCM2835DMAState> bcm2835_dma_type{{
    .name = TYPE_BCM2835_DMA,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<bcm2835_dma_init>,
    .class_init = hook<bcm2835_dma_class_init>,
}};

}  // namespace
}  // namespace zova
