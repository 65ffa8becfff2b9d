// The OMAP2420 STI: its registers, and 1024 channels of 64 bytes in the FIFO window, whose bytes are printed.
// The block shows no transmit status that a driver could wait on, so bytes that the character device cannot take
// wait in a buffer of its own, and once that is full they are lost and counted, as the output of a trace port
// that nobody reads would be; a peer that stops reading never holds the vCPU in the write.

#include "hw/char/omap_sti.h"

#include <cinttypes>

#include "base/util/error.h"
#include "base/util/log.h"
#include "host/chardev/char_fe.h"
#include "hw/arm/omap.h"
#include "hw/char/char_tx_fifo.h"
#include "hw/misc/omap_l4.h"
#include "machine/device/irq.h"

namespace zova {

struct OmapStiState {
    MemoryRegion iomem;
    MemoryRegion iomem_fifo;
    CharFrontEnd chr;
    CharTxFifo tx;
    uint64_t lost = 0;  ///< Bytes dropped because the character device had no room for them.
    IRQ* irq = nullptr;

    uint32_t sysconfig = 0;
    uint32_t systest = 0;
    uint32_t irqst = 0;
    uint32_t irqen = 0;
    uint32_t clkcontrol = 0;
    uint32_t serial_config = 0;
};

namespace {

constexpr int STI_TRACE_CONTROL_CHANNEL = 253;

void omap_sti_interrupt_update(OmapStiState* s) { zova_set_irq(s->irq, (s->irqst & s->irqen) != 0); }

void omap_sti_reset(OmapStiState* s) {
    s->sysconfig = 0;
    s->irqst = 0;
    s->irqen = 0;
    s->clkcontrol = 0;
    s->serial_config = 0;
    omap_sti_interrupt_update(s);
}

uint64_t omap_sti_read(OmapStiState* s, hwaddr addr, unsigned size) {
    if (size != 4) {
        return omap_badwidth_read32(s, addr);
    }
    switch (addr) {
    case 0x00: return 0x10;              // STI_REVISION
    case 0x10: return s->sysconfig;      // STI_SYSCONFIG
    case 0x14: return 0x00;              // STI_SYSSTATUS / STI_RX_STATUS / XTI_SYSSTATUS
    case 0x18: return s->irqst;          // STI_IRQSTATUS
    case 0x1c: return s->irqen;          // STI_IRQSETEN / STI_IRQCLREN
    case 0x24:                           // STI_ER / STI_DR / XTI_TRACESELECT
    case 0x28: return 0;                 // STI_RX_DR / XTI_RXDATA
    case 0x2c: return s->clkcontrol;     // STI_CLK_CTRL / XTI_SCLKCRTL
    case 0x30: return s->serial_config;  // STI_SERIAL_CFG / XTI_SCONFIG
    default: break;
    }
    log_guest_error("%s: Bad register %#08lx\n", "omap_sti_read", uint64_t(addr));
    return 0;
}

void omap_sti_write(OmapStiState* s, hwaddr addr, uint64_t value64, unsigned size) {
    const uint32_t value = uint32_t(value64);
    if (size != 4) {
        omap_badwidth_write32(s, addr, value64);
        return;
    }
    switch (addr) {
    case 0x00:  // STI_REVISION
    case 0x14:  // STI_SYSSTATUS / STI_RX_STATUS / XTI_SYSSTATUS
        log_guest_error("%s: Read-only register %#08lx\n", "omap_sti_write", uint64_t(addr));
        return;
    case 0x10:                   // STI_SYSCONFIG
        if (value & (1 << 1)) {  // SOFTRESET
            omap_sti_reset(s);
        }
        s->sysconfig = value & 0xfe;
        return;
    case 0x18:  // STI_IRQSTATUS
        s->irqst &= ~value;
        omap_sti_interrupt_update(s);
        return;
    case 0x1c:  // STI_IRQSETEN / STI_IRQCLREN
        s->irqen = value & 0xffff;
        omap_sti_interrupt_update(s);
        return;
    case 0x2c: s->clkcontrol = value & 0xff; return;     // STI_CLK_CTRL / XTI_SCLKCRTL
    case 0x30: s->serial_config = value & 0xff; return;  // STI_SERIAL_CFG / XTI_SCONFIG
    case 0x24:                                           // STI_ER / STI_DR / XTI_TRACESELECT
    case 0x28: return;                                   // STI_RX_DR / XTI_RXDATA
    default: break;
    }
    log_guest_error("%s: Bad register %#08lx\n", "omap_sti_write", uint64_t(addr));
}

constexpr MemoryRegionOps omap_sti_ops{
    .read = hook<omap_sti_read>,
    .write = hook<omap_sti_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

uint64_t omap_sti_fifo_read(OmapStiState*, hwaddr addr, unsigned) {
    log_guest_error("%s: Bad register %#08lx\n", "omap_sti_fifo_read", uint64_t(addr));
    return 0;
}

void omap_sti_fifo_write(OmapStiState* s, hwaddr addr, uint64_t value, unsigned size) {
    const int ch = int(addr >> 6);
    uint8_t byte = uint8_t(value);
    if (size != 1) {
        omap_badwidth_write8(s, addr, value);
        return;
    }
    if (ch == STI_TRACE_CONTROL_CHANNEL) {
        // A flush of the channel the byte names.
        byte = '\r';
    } else {
        // Every other channel prints, the console channel among them; 0xc0 and 0xc3 open a channel.
        if (byte == 0xc0 || byte == 0xc3) {
            return;
        }
        if (byte == 0x00) {
            byte = '\n';
        }
    }
    if (char_tx_fifo_full(&s->tx, CharTxFifo::MAX_DEPTH)) {
        s->lost++;
        log_guest_error("omap_sti_fifo_write: output buffer full, character 0x%x lost (%" PRIu64 " in all)\n", byte,
                        s->lost);
        return;
    }
    char_tx_fifo_push(&s->tx, &byte, 1);
}

constexpr MemoryRegionOps omap_sti_fifo_ops{
    .read = hook<omap_sti_fifo_read>,
    .write = hook<omap_sti_fifo_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

}  // namespace

OmapStiPtr omap_sti_init(OmapTargetAgent* ta, MemoryRegion* sysmem, hwaddr channel_base, IRQ* irq, OmapClk*,
                         Chardev* chr) {
    OmapStiPtr owner(new OmapStiState);
    OmapStiState* s = owner.get();
    s->irq = irq;
    omap_sti_reset(s);
    zova_chr_fe_init(&s->chr, chr, &error_abort);
    char_tx_fifo_init(&s->tx, &s->chr, CharTxFifo::MAX_DEPTH, nullptr, nullptr);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_sti_ops, s, "omap.sti", omap_l4ta_region_size(ta, 0));
    omap_l4_attach(ta, 0, &s->iomem);
    memory_region_init_with_ops(&s->iomem_fifo, nullptr, &omap_sti_fifo_ops, s, "omap.sti.fifo", 0x10000);
    memory_region_attach_subregion(sysmem, channel_base, &s->iomem_fifo);
    return owner;
}

void omap_sti_free(OmapStiState* s) {
    char_tx_fifo_clear(&s->tx);
    zova_chr_fe_deinit(&s->chr, false);
    omap_block_retire(s, {&s->iomem, &s->iomem_fifo});
}

}  // namespace zova
